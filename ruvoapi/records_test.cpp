/*
 * Checks the value rules that the statistics tables and the sorted node list lean on: how a
 * service key is packed, which fields decide equality and order, where an insertion lands, and
 * what survives a conversion. All but the conversion test walk a table of cases and print the
 * failing row's name or values. Route and Node build the operands; Node also plants a mark, so
 * that nodes equal in order can be told apart afterwards. The tests share no changing state and
 * can run in any order.
 */
#include "ruvoapi/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ruvoapi {
namespace {

// The key is modid * 2^32 plus the low half: (1, 2) gives 4294967296 + 2 = 4294967298. The last
// row fills both halves with the largest int32_t, 0x7FFFFFFF7FFFFFFF.
TEST(SidKeyTest, ModidHighCmdLow) {
  struct Case {
    int32_t modid, cmd;
    int64_t key;
  };
  const Case cases[] = {
      {1, 2, 4294967298LL},
      {0, 7, 7},
      {7, 0, 7LL << 32},
      // The command id fills the low half as an unsigned value: no sign reaches the module id.
      {0, -1, 4294967295LL},
      {2147483647, 2147483647, 9223372034707292159LL},
  };
  for (const auto& c : cases) EXPECT_EQ(SidKey(c.modid, c.cmd), c.key) << c.modid << "," << c.cmd;
}

// Sets only the four fields that identify a route. A test that needs a count or a time sets it
// itself.
route_local Route(int32_t modid, int32_t cmd, uint32_t ip, int32_t port) {
  route_local r;
  r._modid = modid;
  r._cmd = cmd;
  r._ip = ip;
  r._port = port;
  return r;
}

// A row changes one field of a fresh copy, so the result hangs on that field alone. The rows with
// true are data an entry carries along; the four with false make up its identity.
TEST(RouteLocalTest, EqualityIsTheRouteOnly) {
  struct Case {
    const char* name;
    void (*change)(route_local&);
    bool equal;
  };
  const Case cases[] = {
      {"_count", [](route_local& r) { r._count = 9; }, true},
      {"_expire_tm", [](route_local& r) { r._expire_tm = 1700000000; }, true},
      {"_tm_ext", [](route_local& r) { r._tm_ext = -1; }, true},
      {"_modid", [](route_local& r) { r._modid = 2; }, false},
      {"_cmd", [](route_local& r) { r._cmd = 3; }, false},
      {"_ip", [](route_local& r) { r._ip = 0x0100007F; }, false},
      {"_port", [](route_local& r) { r._port = 81; }, false},
  };
  for (const auto& c : cases) {
    const route_local a = Route(1, 2, 0x04030201, 80);
    route_local b = a;
    c.change(b);
    EXPECT_EQ(a == b, c.equal) << c.name;
    // An ordering that disagreed with equality would split one statistics entry in two.
    EXPECT_EQ(!(a < b) && !(b < a), c.equal) << c.name;
  }
}

// Except where the port decides, the lesser side holds larger values in the fields after the
// deciding one, so comparing the fields in another order fails. An unsigned comparison fails too:
// -1 would read as 4294967295 and come last.
TEST(RouteLocalTest, OrderingIsSigned) {
  struct Case {
    route_local less, greater;
  };
  const Case cases[] = {
      {Route(-1, 9, 9, 9), Route(0, 0, 0, 0)},
      {Route(1, -1, 9, 9), Route(1, 0, 0, 0)},
      // An address with its top bit set is a negative value.
      {Route(1, 1, 0x80000000u, 9), Route(1, 1, 0, 0)},
      {Route(1, 1, 1, -80), Route(1, 1, 1, 80)},
      {Route(1, 2, 9, 9), Route(1, 3, 0, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.less < c.greater) << c.less._modid << "/" << c.less._cmd << "/" << c.less._ip << "/" << c.less._port;
    // The reverse is checked as well, since a comparison that held in both directions would pass
    // the first check alone.
    EXPECT_FALSE(c.greater < c.less);
  }
}

routeNodeTidTag Node(int32_t modid, int32_t cmd, uint32_t ip, int32_t port, int32_t mark) {
  routeNodeTidTag n;
  n._modid = modid;
  n._cmd = cmd;
  n._ip = ip;
  n._port = port;
  // The mark becomes the key of the node's only per-thread element, so the test below can read it
  // back through begin()->first.
  n._per_thread[mark] = routeNodeInfoTag{mark, 0};  // tells equal nodes apart
  return n;
}

// In ascending order and both below 0x80000000, so their signed and unsigned orders agree.
constexpr uint32_t kX = 0x0A000001, kY = 0x0A000002;

// The expected position is the index of the first node greater than the new one, or the list's
// size when there is none. With marks 1 and 2 at kX and 3 at kY, a new kX node passes both equal
// ones and lands at 2, giving 1, 2, 9, 3. The address 0xC0000000 reads as -1073741824, so it goes
// before address 0.
TEST(InsertSortVectorTest, PlacesAfterEveryNodeNotGreater) {
  struct Case {
    const char* name;
    std::vector<routeNodeTidTag> list;
    routeNodeTidTag node;
    size_t pos;
    std::vector<int32_t> marks;  // the order of the nodes afterwards
  };
  const Case cases[] = {
      {"after an equal node", {Node(1, 2, kX, 80, 1), Node(1, 3, kY, 80, 2)}, Node(1, 2, kX, 80, 9), 1, {1, 9, 2}},
      {"empty list", {}, Node(1, 2, kX, 80, 9), 0, {9}},
      {"greater than all", {Node(1, 2, kX, 80, 1), Node(1, 3, kY, 80, 2)}, Node(2, 0, 0, 0, 9), 2, {1, 2, 9}},
      {"less than all", {Node(1, 2, kX, 80, 1)}, Node(1, 2, kX, 79, 9), 0, {9, 1}},
      {"after every equal one", {Node(1, 2, kX, 80, 1), Node(1, 2, kX, 80, 2), Node(1, 2, kY, 80, 3)},
       Node(1, 2, kX, 80, 9), 2, {1, 2, 9, 3}},
      {"signed module id", {Node(0, 0, 0, 0, 1)}, Node(-1, 5, 5, 5, 9), 0, {9, 1}},
      {"signed address", {Node(1, 1, 0, 0, 1), Node(1, 1, 5, 0, 2)}, Node(1, 1, 0xC0000000u, 0, 9), 0, {9, 1, 2}},
  };
  for (const auto& c : cases) {
    // A copy, because the insertion changes the list and the rows are const.
    auto list = c.list;
    EXPECT_EQ(insertSortVector(list, c.node), c.pos) << c.name;
    std::vector<int32_t> marks;
    for (const auto& n : list) marks.push_back(n._per_thread.begin()->first);
    EXPECT_EQ(marks, c.marks) << c.name;
  }
}

// The values would show a narrowed or unsigned field: 65536 needs more than 16 bits, 65535 is the
// largest port and -7 needs its sign. `_tm_ext` is not compared after the way back, as it is not
// one of the shared fields.
TEST(RequestConversionTest, TmExtToBasicAndBackKeepsTheSharedFields) {
  QOSREQUESTTMEXTtag ext;
  ext._flow = 1;
  ext._modid = 64001;
  ext._cmd = 65536;
  ext._host_ip = "192.168.10.200";
  ext._host_port = 65535;
  ext._pre = -7;
  ext._tm_ext = 42;

  const QOSREQUESTtag basic = ToBasic(ext);
  EXPECT_EQ(basic._flow, 1);
  EXPECT_EQ(basic._modid, 64001);
  EXPECT_EQ(basic._cmd, 65536);
  EXPECT_EQ(basic._host_ip, "192.168.10.200");
  EXPECT_EQ(basic._host_port, 65535);
  EXPECT_EQ(basic._pre, -7);

  const QOSREQUESTTMEXTtag back = ToTmExt(basic);
  EXPECT_EQ(back._flow, ext._flow);
  EXPECT_EQ(back._modid, ext._modid);
  EXPECT_EQ(back._cmd, ext._cmd);
  EXPECT_EQ(back._host_ip, ext._host_ip);
  EXPECT_EQ(back._host_port, ext._host_port);
  EXPECT_EQ(back._pre, ext._pre);
}

// Two results fall into one entry when neither is less than the other. So codes 0 and -1 from one
// server are counted apart, while results that differ only in `_flow` or `_caller_cmd` are merged.
TEST(CallerStatTest, KeyLeavesOutFlowCallerCmdAndCounts) {
  CALLERQOSREQUEST_stat base;
  base._ret = 0;
  base._caller_modid = 5;
  base._modid = 1;
  base._cmd = 2;
  base._host_ip = "10.0.0.1";
  base._host_port = 80;
  struct Case {
    const char* name;
    void (*change)(CALLERQOSREQUEST_stat&);
    bool sameEntry;
  };
  const Case cases[] = {
      {"_flow", [](CALLERQOSREQUEST_stat& s) { s._flow = 3; }, true},
      {"_caller_cmd", [](CALLERQOSREQUEST_stat& s) { s._caller_cmd = 3; }, true},
      {"_count", [](CALLERQOSREQUEST_stat& s) { s._count = 3; }, true},
      {"_usetime_sum", [](CALLERQOSREQUEST_stat& s) { s._usetime_sum = 3; }, true},
      {"_expire_tm", [](CALLERQOSREQUEST_stat& s) { s._expire_tm = 3; }, true},
      {"_ret", [](CALLERQOSREQUEST_stat& s) { s._ret = -1; }, false},
      {"_caller_modid", [](CALLERQOSREQUEST_stat& s) { s._caller_modid = 6; }, false},
      {"_modid", [](CALLERQOSREQUEST_stat& s) { s._modid = 6; }, false},
      {"_cmd", [](CALLERQOSREQUEST_stat& s) { s._cmd = 6; }, false},
      {"_host_port", [](CALLERQOSREQUEST_stat& s) { s._host_port = 65000; }, false},
      {"_host_ip", [](CALLERQOSREQUEST_stat& s) { s._host_ip = "10.0.0.10"; }, false},
  };
  for (const auto& c : cases) {
    CALLERQOSREQUEST_stat other = base;
    c.change(other);
    EXPECT_EQ(!(base < other) && !(other < base), c.sameEntry) << c.name;
  }
}

}  // namespace
}  // namespace ruvoapi
