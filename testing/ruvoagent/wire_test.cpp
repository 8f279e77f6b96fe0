// The agent's encoders and decoders against datagrams written out byte by byte from the
// layouts (little-endian words, address words in network order, unaligned fields).
#include "testing/ruvoagent/wire.h"

#include <gtest/gtest.h>

namespace testing_ruvoagent {
namespace {

// Hex with blanks between groups for readability.
Bytes H(std::string_view spaced) {
  // Only blanks are dropped; another stray character makes FromHex fail. That is reported with the
  // literal as written, and the test goes on with an empty buffer.
  std::string hex;
  for (char c : spaced) {
    if (c != ' ') hex += c;
  }
  auto b = FromHex(hex);
  EXPECT_TRUE(b) << spaced;
  return b.value_or("");
}

// Both sides are built before the loop compares them, so `name` is what ties a failure to its row.
struct EncodeCase {
  const char* name;
  Bytes got;
  Bytes want;
};

TEST(Encoders, MatchTheLayoutsByteForByte) {
  // The structs are filled by position, so reordering or inserting a member in the header shifts
  // the values here. Some bytes worked out: 56 bytes in total is 0x38, sent as 38000000; port 8080
  // is 0x1f90, sent as 901f; result -10000 is 0xffffd8f0, sent as f0d8ffff. In the service name
  // row, 36 bytes of words, 2 of name and 254 zeros make 292.
  const EncodeCase cases[] = {
      {"batch answer, two servers (one probe)",
       Encode(BatchAnswer{kBatchGet, 7, 1, 100, 200, 0x01020304, 5000,
                          {{"10.0.0.1", 8080, 100}, {"192.168.1.2", 80, -2}}}),
       H("18000000 38000000 07000000 01000000 00000000 64000000 c8000000 04030201 88130000"
         " 0a000001 901f 64000000"
         " c0a80102 5000 feffffff")},
      {"batch answer, no server, refusal", Encode(BatchAnswer{kBatchGet, -3, -10000, 1, 2, 0, 0, {}}),
       H("18000000 24000000 fdffffff f0d8ffff 00000000 01000000 02000000 00000000 00000000")},
      {"batch answer, address text that is no IPv4 address",
       Encode(BatchAnswer{kBatchGet, 1, 1, 1, 2, 0, 0, {{"host.example", 1, 0}}}),
       H("18000000 2e000000 01000000 01000000 00000000 01000000 02000000 00000000 00000000 ffffffff 0100 00000000")},
      {"single route", Encode(SingleRouteAnswer{0x11223344, 1, 5, 6, "127.0.0.1", 0x1234, 3, 0x5f000000, -1}),
       H("15000000 2e000000 44332211 01000000 00000000 05000000 06000000 7f000001 3412 03000000 0000005f ffffffff")},
      {"specific route", Encode(SpecificRouteAnswer{9, 1, 1, 2, "10.1.2.3", 40000, 5, 100}),
       H("16000000 2a000000 09000000 01000000 00000000 01000000 02000000 0a010203 409c 05000000 64000000")},
      {"short answer", Encode(ShortAnswer{kAddWeightedNode, -2, 3, 9}),
       H("19000000 15000000 feffffff 03000000 09000000 00")},
      {"cycle times", Encode(CycleTimesAnswer{1, 0, {1, 2, 3, 4, 5, 6, 7}}),
       H("14000000 30000000 01000000 00000000 01000000 01000000 02000000 03000000 04000000 05000000 06000000"
         " 07000000")},
      {"service name", Encode(SnameAnswer{2, 0, 12, 34, "ab", std::nullopt}),
       H("1c000000 24010000 02000000 00000000 00000000 0c000000 22000000 00000000 03000000 6162") +
           Bytes(254, '\0')},
      {"service name, stated length word", Encode(SnameAnswer{2, 5, 0, 0, "", 40}),
       H("1c000000 24010000 02000000 05000000 00000000 00000000 00000000 00000000 28000000") + Bytes(256, '\0')},
  };
  for (const auto& c : cases) {
    // Compared as hex so that a failure prints readable digits rather than raw bytes with zeros in
    // them.
    EXPECT_EQ(Hex(c.got), Hex(c.want)) << c.name;
  }
}

TEST(Decoders, ReadEveryRequestAndReportLayout) {
  // The five fields hold different values, so a swapped offset shows up. The last two words are
  // 0x3039 = 12345 and 0x75f9 = 30201.
  auto batch = DecodeBatchRequest(H("18000000 24000000 05000000 00000000 00000000 64000000 c8000000 39300000 f9750000"));
  // ASSERT, not EXPECT, since the lines below dereference the result.
  ASSERT_TRUE(batch) << batch.error().Text();
  EXPECT_EQ(batch->key, 5);
  EXPECT_EQ(batch->modid, 100);
  EXPECT_EQ(batch->cmd, 200);
  EXPECT_EQ(batch->tid, 12345);
  EXPECT_EQ(batch->marker, 30201);

  // One row for each command that shares the 44-byte layout. The port is a full word here:
  // 409c0000 is 0x9c40 = 40000, where the answers have only two bytes. The second row carries the
  // all-ones address word and must come back as ordinary dotted text, not as an error.
  struct RouteCase {
    const char* hex;
    int32_t command, key, word16;
    const char* ip;
    int32_t port, word36, tid;
  } routes[] = {
      {"11000000 2c000000 01000000 00000000 02000000 01000000 02000000 0a000001 50000000 01000000 d2040000",
       kRouteUse, 1, 2, "10.0.0.1", 80, 1, 1234},
      {"12000000 2c000000 01000000 00000000 01000000 01000000 02000000 ffffffff 50000000 07000000 d2040000",
       kRouteUseStat, 1, 1, "255.255.255.255", 80, 7, 1234},
      {"15000000 2c000000 2a000000 00000000 00000000 01000000 02000000 7f000001 00000000 01000000 d2040000",
       kSingleRoute, 42, 0, "127.0.0.1", 0, 1, 1234},
      {"16000000 2c000000 2a000000 00000000 00000000 01000000 02000000 0a000002 409c0000 01000000 d2040000",
       kSpecificRoute, 42, 0, "10.0.0.2", 40000, 1, 1234},
  };
  for (const auto& c : routes) {
    auto d = DecodeRouteDatagram(H(c.hex));
    ASSERT_TRUE(d) << c.hex << ": " << d.error().Text();
    EXPECT_EQ(d->command, c.command) << c.hex;
    EXPECT_EQ(d->key, c.key) << c.hex;
    EXPECT_EQ(d->word16, c.word16) << c.hex;
    // Service id 1 and 2 is the same in all four rows, so it is checked as a constant rather than
    // held in the struct.
    EXPECT_EQ(d->modid, 1) << c.hex;
    EXPECT_EQ(d->cmd, 2) << c.hex;
    EXPECT_EQ(d->ip, c.ip) << c.hex;
    EXPECT_EQ(d->port, c.port) << c.hex;
    EXPECT_EQ(d->word36, c.word36) << c.hex;
    EXPECT_EQ(d->tid, c.tid) << c.hex;
  }

  // The time starts at offset 52, which is no multiple of 8, so this row also covers the unaligned
  // 64-bit read: 2c01 followed by zeros is 0x012c = 300. The word ffffffff before the count checks
  // that `ret` keeps its sign and reads as -1.
  auto result = DecodeCallerResult(H("1d000000 40000000 01000000 00000000 01000000 07000000 00000000 64000000 c8000000"
                                     " 0a000001 50000000 ffffffff 02000000 2c01000000000000 39300000"));
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->flow, 1);
  EXPECT_EQ(result->caller_modid, 7);
  EXPECT_EQ(result->caller_cmd, 0);
  EXPECT_EQ(result->modid, 100);
  EXPECT_EQ(result->cmd, 200);
  EXPECT_EQ(result->ip, "10.0.0.1");
  EXPECT_EQ(result->port, 80);
  EXPECT_EQ(result->ret, -1);
  EXPECT_EQ(result->count, 2);
  EXPECT_EQ(result->usetime, 300);
  EXPECT_EQ(result->tid, 12345);

  // The text "svc" takes 3 bytes and 253 zeros fill its 256-byte field, for 36 + 256 = 292 in all.
  // The length word says 4 because it counts the terminator, while the decoded text stops before
  // it.
  auto name = DecodeSnameRequest(H("1c000000 24010000 05000000 00000000 00000000 00000000 00000000 39300000"
                                   " 04000000 737663") +
                                 Bytes(253, '\0'));
  ASSERT_TRUE(name) << name.error().Text();
  EXPECT_EQ(name->key, 5);
  EXPECT_EQ(name->tid, 12345);
  EXPECT_EQ(name->name_len, 4);
  EXPECT_EQ(name->name, "svc");

  // Covers the three sizes of node datagram: 48, 44 or 36 bytes of words, then 16 of text, give
  // 64, 60 and 52. Only the weighted command has a weight to read, 0x0a = 10 at offset 36; the
  // others must leave it at 0.
  struct NodeCase {
    Bytes bytes;
    int32_t command, weight;
    const char* ip;
  } nodes[] = {
      {H("19000000 40000000 0b000000 00000000 00000000 64000000 c8000000 0a000001 50000000 0a000000 00000000"
         " 00000000") + Bytes(16, '\0'),
       kAddWeightedNode, 10, "10.0.0.1"},
      {H("0c000000 3c000000 0b000000 00000000 00000000 64000000 c8000000 0a000001 50000000 00000000 00000000") +
           Bytes(16, '\0'),
       kAddNode, 0, "10.0.0.1"},
      {H("0d000000 34000000 0b000000 00000000 00000000 64000000 c8000000 0a000001 50000000") + Bytes(16, '\0'),
       kDeleteNode, 0, "10.0.0.1"},
      {H("0e000000 34000000 0b000000 00000000 00000000 00000000 00000000 7f000001 00000000") + Bytes(16, '\0'),
       kOutRouteTable, 0, "127.0.0.1"},
  };
  for (const auto& c : nodes) {
    auto n = DecodeNodeRequest(c.bytes);
    ASSERT_TRUE(n) << c.command << ": " << n.error().Text();
    EXPECT_EQ(n->command, c.command);
    EXPECT_EQ(n->key, 11) << c.command;
    EXPECT_EQ(n->weight, c.weight) << c.command;
    EXPECT_EQ(n->ip, c.ip) << c.command;
    // A text field of nothing but zeros decodes to an empty string, not to 16 zero bytes.
    EXPECT_EQ(n->text, "") << c.command;
  }

  // The seven values rise in steps of ten, so a word read from the wrong slot would be noticed.
  auto cycle = DecodeCycleTimesRequest(
      H("14000000 30000000 01000000 00000000 01000000 0a000000 14000000 1e000000 28000000 32000000 3c000000 46000000"));
  ASSERT_TRUE(cycle) << cycle.error().Text();
  EXPECT_EQ(cycle->key, 1);
  EXPECT_EQ(cycle->word16, 1);
  EXPECT_EQ(cycle->cyc_tm, (std::array<int32_t, 7>{10, 20, 30, 40, 50, 60, 70}));
}

TEST(Decoders, RefuseWhatIsNotTheirLayout) {
  // A valid request that the cases below spoil in one way each, so the message must come from that
  // one check. Cutting or adding a byte leaves the length word at 36, and the size check has to
  // answer before the length check does. The lying word 0x23 is 35 on a datagram that still has 36
  // bytes. Command 0x19 = 25 is in the table, yet this decoder must not take it.
  const Bytes batch = H("18000000 24000000 05000000 00000000 00000000 64000000 c8000000 39300000 f9750000");
  struct Case {
    const char* name;
    Bytes bytes;
    const char* text;
  } cases[] = {
      {"shorter than a header", batch.substr(0, 19), "no header"},
      {"another command", H("19000000") + batch.substr(4), "unexpected command 25"},
      {"one byte short", batch.substr(0, 35), "35 bytes, not 36"},
      {"one byte long", batch + Bytes(1, '\0'), "37 bytes, not 36"},
      {"length word that lies", batch.substr(0, 4) + H("23000000") + batch.substr(8), "length word 35"},
  };
  for (const auto& c : cases) {
    auto r = DecodeBatchRequest(c.bytes);
    ASSERT_FALSE(r) << c.name;
    // Only a part of the message is matched, so the wording around it may change but the numbers
    // may not.
    EXPECT_NE(r.error().Text().find(c.text), std::string::npos) << c.name << ": " << r.error().Text();
  }
  // A route datagram decoder takes only the four 44-byte commands.
  EXPECT_FALSE(DecodeRouteDatagram(batch));
  // The node decoder must also refuse by command, although the batch request is well formed.
  EXPECT_FALSE(DecodeNodeRequest(batch));
}

TEST(CheckDatagram, TakesEachCommandAtItsTableSizeOnly) {
  // (command, its request size)
  const std::pair<int32_t, size_t> table[] = {
      {kAddNode, 60},    {kDeleteNode, 52},   {kOutRouteTable, 52}, {kRouteUse, 44},
      {kRouteUseStat, 44}, {kCycleTimes, 48}, {kSingleRoute, 44},   {kSpecificRoute, 44},
      {kBatchGet, 36},   {kAddWeightedNode, 64}, {kSnameQuery, 292}, {kCallerResult, 64},
  };
  // The sizes are written out above instead of being read from Commands(), so an accidental change
  // to the table fails here.
  for (const auto& [command, size] : table) {
    for (size_t n : {size - 1, size, size + 1}) {
      Bytes b(n, '\0');
      // The length word follows the real size `n`, so only the size check can refuse the
      // neighbours: for a 44-byte command 43 and 45 must fail and 44 must pass.
      WriteHeader(b, {command, static_cast<int32_t>(n), 1, 0, 0});
      EXPECT_EQ(CheckDatagram(b).has_value(), n == size) << "command " << command << ", " << n << " bytes";
    }
    // The opposite case: the size is right and only the length word is off by 4, so the length
    // check alone has to refuse it.
    Bytes lying(size, '\0');
    WriteHeader(lying, {command, static_cast<int32_t>(size) + 4, 1, 0, 0});
    EXPECT_FALSE(CheckDatagram(lying)) << "command " << command << " with a length word that lies";
  }
  // 0x13 = 19 lies between two route commands but has no table row. Its 44 bytes and matching
  // length word leave the command as the only reason to refuse.
  Bytes unknown(44, '\0');
  WriteHeader(unknown, {0x13, 44, 1, 0, 0});
  auto st = CheckDatagram(unknown);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("unknown command 19"), std::string::npos) << st.error().Text();
  // One byte less than a header, so there is no command to dispatch on.
  EXPECT_FALSE(CheckDatagram(Bytes(19, '\0')));
}

TEST(Fields, ReadsPastTheEndGiveNothing) {
  // Six bytes, enough for one word and one half word. The words also pin the byte order: 01020304
  // in memory reads as 0x04030201.
  const Bytes b = H("01020304 0506");
  EXPECT_EQ(GetI32(b, 0), 0x04030201);
  EXPECT_EQ(GetU16(b, 4), 0x0605);
  // Starts inside the buffer but only 3 of the 4 bytes are there.
  EXPECT_FALSE(GetI32(b, 3));
  EXPECT_FALSE(GetI64(b, 0));
  // Starts past the end, where an unsigned "bytes left" would wrap if the offset were not compared
  // first.
  EXPECT_FALSE(GetU16(b, 7));
  EXPECT_FALSE(ReadHeader(b));
  // Refused for its odd length before a digit is looked at; the next one has an even length and
  // fails on the digit itself.
  EXPECT_FALSE(FromHex("abc"));
  EXPECT_FALSE(FromHex("zz"));
}

}  // namespace
}  // namespace testing_ruvoagent
