// The key-range extension over rule files in a test's own directories, on a clock that counts
// its sleeps: the command id and its failures, both rule loaders with the overlap rules and
// their messages, the stamp pair, the second rule directory's checks and the exit step's clear.
#include "ruvoapi/mdolv_ext.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/cx_common/clock.h"
#include "ruvoapi/client_state.h"
#include "ruvoapi/helpers.h"
#include "ruvoapi/report_testing.h"
#include "ruvoapi/route_lookup.h"
#include "ruvoapi/ruvoapi_testing.h"
#include "ruvoapi/time_extended.h"
#include "testing/ruvoagent/files.h"
#include "testing/ruvoagent/standin.h"
#include "testing/ruvoagent/wire.h"
#include "testing/support/temp_dir.h"

namespace ruvoapi {
namespace mdolv_ext_testing {
namespace {

namespace agent = testing_ruvoagent;
using Ruvo_MDOLV_EXT::MdolvPolicy;
using Ruvo_MDOLV_EXT::MdolvSubRule;
using Ruvo_MDOLV_EXT::RuvoMdolvExt;
using Policy = std::array<uint32_t, 8>;
using SubRule = std::array<uint32_t, 4>;

constexpr uint32_t k2p31 = 2147483648u;
constexpr uint32_t kMax32 = 4294967295u;

Policy PolicyOf(uint32_t modid, uint32_t divisor, uint32_t modulus) { return {modid, 0, 0, 0, divisor, modulus, 0, 0}; }

// The text of a message after its "FILE[mdolv_ext] LINE[n]:" and up to its NUL padding, or what
// is wrong with its form: every message is exactly 512 bytes with that head.
std::string Body(const std::string& err) {
  if (err.size() != 512) return "not 512 bytes but " + std::to_string(err.size()) + ": " + err;
  const std::string head = "FILE[mdolv_ext] LINE[";
  if (err.compare(0, head.size(), head) != 0) return "no head: " + err;
  size_t i = head.size();
  const size_t digits = i;
  while (i < err.size() && err[i] >= '0' && err[i] <= '9') ++i;
  if (i == digits || err.compare(i, 2, "]:") != 0) return "no line: " + err;
  const size_t end = err.find('\0');
  if (end == std::string::npos || err.find_first_not_of('\0', end) != std::string::npos) return "not padded: " + err;
  return err.substr(i + 2, end - i - 2);
}

// A client state over a base directory and a second rule directory of its own, on a clock whose
// sleeps return at once and are counted.
class MdolvTest : public ::testing::Test {
 protected:
  MdolvTest() : clock_(std::make_shared<cx_common::StepClock>()) {
    Options o;
    o.baseDir = base_.path();
    o.secondRuleDir = second_.path();
    o.clock = clock_;
    state_ = std::make_unique<ClientState>(o);
  }
  RuvoMdolvExt& Ext() { return state_->g_mdolv_ext; }
  agent::AgentFiles Files() { return agent::AgentFiles(base_.path()); }
  agent::AgentFiles SecondFiles() { return agent::AgentFiles(second_.path()); }
  // The rule files and the stamp pair, both words `stamp`.
  void Write(const std::vector<Policy>& policies, const std::vector<SubRule>& rules, int32_t stamp) {
    ASSERT_TRUE(Files().WritePolicies(policies));
    ASSERT_TRUE(Files().WriteSubRules(rules));
    ASSERT_TRUE(Files().WriteRuleStamps(stamp, stamp));
  }
  int32_t Calc(int32_t modid, int64_t key, int32_t funid) {
    err_.clear();
    return Ext().CalcCmdid(modid, key, funid, cmdid_, err_);
  }
  // A module id's sub-rules as "[begin,end]=value ...".
  std::string Rules(uint32_t modid) {
    std::lock_guard lock(Ext()._mutex);
    const auto it = Ext()._MdolvRuleMap.find(modid);
    if (it == Ext()._MdolvRuleMap.end()) return "none";
    std::string out;
    for (const auto& [end, r] : it->second) {
      EXPECT_EQ(end, r._end);
      out += (out.empty() ? "" : " ") + ("[" + std::to_string(r._begin) + "," + std::to_string(r._end) + "]=") +
             std::to_string(r._value);
    }
    return out;
  }
  bool HasPolicy(uint32_t modid) {
    std::lock_guard lock(Ext()._mutex);
    return Ext()._MdolvPolicyMap.count(modid) != 0;
  }
  std::vector<cx_common::Duration> Sleeps() {
    auto s = clock_->Sleeps();
    clock_->ClearSleeps();
    return s;
  }

  testing_support::TempDir base_{"ruvoapi"};
  testing_support::TempDir second_{"ruvoapi"};
  std::shared_ptr<cx_common::StepClock> clock_;
  std::unique_ptr<ClientState> state_;
  int32_t cmdid_ = 0;
  std::string err_;
};

TEST_F(MdolvTest, CalcCmdidTable) {
  Write(
      {
          PolicyOf(7, 1, 100),
          PolicyOf(8, 10, 100),
          PolicyOf(9, 1, 100),  // no sub-rules
          PolicyOf(10, 1, 100),
          PolicyOf(11, 1, 65535),
          PolicyOf(12, 1, 65535),
          PolicyOf(13, 0, 100),  // refused: no reduced value
          PolicyOf(14, 1, 0),    // refused
      },
      {
          {7, 0, 49, 1},
          {7, 50, 99, 2},
          {8, 0, 22, 1},
          {8, 23, 23, 9},
          {8, 24, 99, 2},
          {10, 0, 9, 1},
          {10, 20, 29, 2},
          {11, k2p31, kMax32, 5},
          {11, 0, 100, 6},
          {12, 0, kMax32, 1},
          {13, 0, kMax32, 1},
          {14, 0, kMax32, 1},
      },
      1);
  struct Case {
    int32_t modid;
    int64_t key;
    int32_t funid;
    int32_t rc;
    int32_t cmdid;  // -2: untouched
    std::string message;
  };
  const Case cases[] = {
      {7, 1234, 3, 0, 196609, ""},  // V 34
      {7, 1299, 3, 0, 196610, ""},  // V 99
      {8, 1234, 3, 0, 3 * 65536 + 9, ""},  // V 123 mod 100 = 23
      {7, 1234, 0, 0, 1, ""},
      {7, 1234, 4095, 0, 4095 * 65536 + 1, ""},
      {7, 1234, 4096, -3, -2, "illegal Funid4096,\n"},
      {7, 1234, -3, -3, -2, "illegal Funid-3,\n"},
      {99, 1234, 3, -3, -1, "Search MdolvPolicy Failed,modid:99\n"},
      {9, 1234, 3, -3, -1, "Search MdolvRule Failed,modid:9\n"},
      {13, 1234, 3, -3, -1, "Search MdolvPolicy Failed,modid:13\n"},
      {14, 1234, 3, -3, -1, "Search MdolvPolicy Failed,modid:14\n"},
      {10, 15, 0, -3, -1, "Search MdolvSubRule Failed,modid:10,V:15\n"},  // a gap
      {10, 35, 0, -3, -1, "Search MdolvSubRule Failed,modid:10,V:35\n"},  // above the last _end
      {10, 120, 0, 0, 2, ""},  // V 20
      // A negative key reduces to 0 or below, which as unsigned lies above 2^31.
      {7, -1234, 3, -3, -1, "Search MdolvSubRule Failed,modid:7,V:-34\n"},
      {12, -34, 0, -3, -1, "Search MdolvSubRule Failed,modid:12,V:-34\n"},  // [0, 2^32-1]: _begin below 2^31
      {11, -34, 1, 0, 65536 + 5, ""},  // [2^31, 2^32-1]: _begin -2^31 as signed
      {11, 34, 1, 0, 65536 + 6, ""},
      {7, -1200, 3, 0, 196609, ""},  // V 0
      {7, std::numeric_limits<int64_t>::min(), 3, -3, -1, "Search MdolvSubRule Failed,modid:7,V:-8\n"},
      // 2^63 - 1 mod 65535 = 32767, above [0, 100]: the next sub-rule's _begin, 2^31, is below it
      // as a signed number.
      {11, std::numeric_limits<int64_t>::max(), 2, 0, 2 * 65536 + 5, ""},
      {12, std::numeric_limits<int64_t>::max(), 2, 0, 2 * 65536 + 1, ""},
  };
  // The first lookup loads; the load's last message (the refusal of module 14) stays in `err`
  // of a lookup that succeeds.
  EXPECT_EQ(Calc(7, 1234, 3), 0);
  EXPECT_EQ(Body(err_), "Parse Mdolv Policy FILE[" + base_.Path("dolv_rule_poly.list") + "] Error\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.modid) + " " + std::to_string(c.key) + " " + std::to_string(c.funid));
    cmdid_ = -2;
    EXPECT_EQ(Calc(c.modid, c.key, c.funid), c.rc);
    EXPECT_EQ(cmdid_, c.cmdid);
    if (c.message.empty()) {
      EXPECT_EQ(err_, "") << "no load, no message";
    } else {
      EXPECT_EQ(Body(err_), c.message);
    }
  }
  EXPECT_TRUE(Sleeps().empty()) << "equal stamp words: no wait";
}

TEST_F(MdolvTest, SubRuleLoaderTable) {
  struct Case {
    const char* what;
    std::vector<SubRule> lines;
    std::string rules;    // what module 7 holds after the load
    std::string message;  // the last message of the load
  };
  const Case cases[] = {
      {"listed out of order", {{7, 50, 99, 2}, {7, 0, 49, 1}}, "[0,49]=1 [50,99]=2", ""},
      {"reaching past all others",
       {{7, 0, 49, 1}, {7, 40, 60, 3}},
       "[0,49]=1",
       "Add MdolvSubRule Crash ,SubRulle Details:\t\t\t\t\t7,40,60,3; PreSubRule Details:7,0,49,1\n"},
      {"with a following one",
       {{7, 0, 49, 1}, {7, 70, 80, 4}, {7, 40, 60, 3}},
       "[0,49]=1 [70,80]=4",
       "Add MdolvSubRule Crash ,SubRulle Details:\t\t\t\t7,40,60,3; PreSubRule Details:7,0,49,1\n"},
      {"overlapping the following one",
       {{7, 50, 99, 2}, {7, 40, 60, 3}},
       "[50,99]=2",
       "Add MdolvSubRule Crash ,SubRulle Details:\t\t\t\t7,40,60,3; NextSubRule Details:7,50,99,2\n"},
      {"the same range twice",
       {{7, 0, 49, 1}, {7, 0, 49, 5}},
       "[0,49]=1",
       "Add MdolvSubRule Crash ,SubRulle Details:\t\t\t\t7,0,49,5; NextSubRule Details:7,0,49,1\n"},
      {"touching ranges", {{7, 50, 99, 2}, {7, 0, 49, 1}, {7, 100, 100, 3}}, "[0,49]=1 [50,99]=2 [100,100]=3", ""},
      {"in a gap", {{7, 0, 9, 1}, {7, 30, 39, 3}, {7, 10, 29, 2}}, "[0,9]=1 [10,29]=2 [30,39]=3", ""},
      {"begin above end",
       {{7, 0, 9, 1}, {7, 20, 19, 2}},
       "[0,9]=1",
       "Cehck Mdolv SubRule Item Error,SubRuleItem Deatails:\t\t\t\t7,20,19,2\n"},
      {"other module ids are apart", {{7, 0, 49, 1}, {8, 0, 49, 2}, {8, 40, 60, 3}}, "[0,49]=1",
       "Add MdolvSubRule Crash ,SubRulle Details:\t\t\t\t\t8,40,60,3; PreSubRule Details:8,0,49,2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Files().WriteSubRules(c.lines));
    Ext().ClearConf();
    err_.clear();
    EXPECT_EQ(Ext().LoadRuleFile(err_), 0);
    EXPECT_EQ(Rules(7), c.rules);
    if (c.message.empty()) {
      EXPECT_EQ(err_, "");
    } else {
      EXPECT_EQ(Body(err_), c.message);
    }
  }
  // AddSubRule itself, on what the last load left: -2 and the table as it was.
  const MdolvSubRule overlap{7, 5, 5, 9};
  EXPECT_EQ(Ext().AddSubRule(overlap, err_), -2);
  EXPECT_EQ(Body(err_), "Add MdolvSubRule Crash ,SubRulle Details:\t\t\t\t7,5,5,9; NextSubRule Details:7,0,49,1\n");
  EXPECT_EQ(Ext().AddSubRule({7, 50, kMax32, 9}, err_), 0);
  EXPECT_EQ(Rules(7), "[0,49]=1 [50,4294967295]=9");
}

TEST_F(MdolvTest, PolicyLoaderTable) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<uint32_t> policies;  // the module ids with a policy after the load
    std::string message;
  };
  const std::string path = base_.Path("dolv_rule_poly.list");
  const std::string parse = "Parse Mdolv Policy FILE[" + path + "] Error\n";
  const Case cases[] = {
      {"eight fields, later tokens ignored", "7 0 0 0 1 100 0 0 extra\n8 1 2 3 10 50 4 5\n", {7, 8}, ""},
      {"seven fields, another line after", "7 0 0 0 1 100 0\n8 1 2 3 10 50 4 5\n", {8}, parse},
      {"seven fields last", "8 1 2 3 10 50 4 5\n7 0 0 0 1 100 0\n", {8}, ""},
      {"seven fields last, no line end", "8 1 2 3 10 50 4 5\n7 0 0 0 1 100 0", {8}, ""},
      {"a tab", "7\t0 0 0 1 100 0 0\n8 1 2 3 10 50 4 5\n", {8}, parse},
      {"runs of spaces", "  7   0 0 0 1 100 0 0   \n", {7}, ""},
      {"a leading zero", "7 0 0 0 01 100 0 0\n8 1 2 3 10 50 4 5\n", {8}, parse},
      {"an empty line", "\n8 1 2 3 10 50 4 5\n", {8}, parse},
      {"a line over 255 bytes is read as two",
       "7 0 0 0 1 100 0 0" + std::string(250, ' ') + "8 1 2 3 10 50 4 5\n", {7, 8}, ""},
      {"modulus 65535", "7 0 0 0 1 65535 0 0\n", {7}, ""},
      {"modulus 65536", "7 1 2 3 4 65536 5 6\n",
       {},
       "Cehck Mdolv Policy Item Error,Policy Details:\t\t\t\t  7,1,2,3,4,65536,5,6\n"},
      {"divisor 0", "7 0 0 0 0 100 0 0\n", {}, parse},
      {"modulus 0", "7 0 0 0 1 0 0 0\n", {}, parse},
      {"modulus 2^32 reads as 0", "7 0 0 0 1 4294967296 0 0\n", {}, parse},
      {"a zero divisor beside a good line", "7 0 0 0 1 100 0 0\n7 0 0 0 0 100 0 0\n", {7}, parse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Files().WriteText("dolv_rule_poly.list", c.text));
    Ext().ClearConf();
    err_.clear();
    EXPECT_EQ(Ext().LoadPolicyFile(err_), 0);
    std::vector<uint32_t> got;
    {
      std::lock_guard lock(Ext()._mutex);
      for (const auto& [modid, p] : Ext()._MdolvPolicyMap) {
        EXPECT_EQ(modid, p._modid);
        got.push_back(modid);
      }
      EXPECT_TRUE(Ext()._MdolvDupPolicyMap.empty());
    }
    EXPECT_EQ(got, c.policies);
    if (c.message.empty()) {
      EXPECT_EQ(err_, "");
    } else {
      EXPECT_EQ(Body(err_), c.message);
    }
  }
  // The eight fields land in file order.
  ASSERT_TRUE(Files().WriteText("dolv_rule_poly.list", "8 1 2 3 10 50 4 5\n"));
  Ext().ClearConf();
  ASSERT_EQ(Ext().LoadPolicyFile(err_), 0);
  {
    std::lock_guard lock(Ext()._mutex);
    const MdolvPolicy& p = Ext()._MdolvPolicyMap.at(8);
    EXPECT_EQ(std::vector<uint32_t>({p._modid, p._aux1, p._aux2, p._aux3, p._divisor, p._modulus, p._aux4, p._aux5}),
              std::vector<uint32_t>({8, 1, 2, 3, 10, 50, 4, 5}));
  }
  // AddPolicy's results.
  EXPECT_EQ(Ext().AddPolicy({9, 0, 0, 0, 0, 10, 0, 0}, err_), -1);
  EXPECT_EQ(Body(err_), parse);
  EXPECT_EQ(Ext().AddPolicy({9, 0, 0, 0, 10, 0, 0, 0}, err_), -1);
  EXPECT_EQ(Body(err_), parse);
  EXPECT_EQ(Ext().AddPolicy({9, 0, 0, 0, 10, 65536, 0, 0}, err_), -1);
  EXPECT_FALSE(HasPolicy(9));
  EXPECT_EQ(Ext().AddPolicy({9, 0, 0, 0, 10, 65535, 0, 0}, err_), 0);
  EXPECT_TRUE(HasPolicy(9));
}

TEST_F(MdolvTest, ADuplicatedModuleIdStaysRefused) {
  Write({PolicyOf(7, 1, 100), PolicyOf(7, 1, 100), PolicyOf(8, 1, 100)}, {{7, 0, 99, 1}, {8, 0, 99, 2}}, 1);
  EXPECT_EQ(Calc(7, 5, 0), -3);
  EXPECT_EQ(Body(err_), "Search MdolvPolicy Failed,modid:7\n");
  EXPECT_EQ(Calc(8, 5, 0), 0);
  // The load's own message, read directly.
  Ext().ClearConf();
  std::string loadErr;
  EXPECT_EQ(Ext().LoadPolicyFile(loadErr), 0);
  EXPECT_EQ(Body(loadErr), "Add Mdolv Policy Item Error,modid[7] overlap\n");
  // A later version of the files lists it once: still refused, with the overlap message.
  Write({PolicyOf(7, 1, 100), PolicyOf(8, 1, 100)}, {{7, 0, 99, 1}, {8, 0, 99, 2}}, 2);
  EXPECT_EQ(Calc(7, 5, 0), -3);
  EXPECT_EQ(Body(err_), "Search MdolvPolicy Failed,modid:7\n");
  Ext().ClearConf();
  EXPECT_EQ(Ext().LoadPolicyFile(loadErr), 0);
  EXPECT_EQ(Body(loadErr), "Add Mdolv Policy Item Error,modid[7] overlap\n");
  EXPECT_FALSE(HasPolicy(7));
  // Nor does the exit step's clear forget it.
  state_->ExitStep();
  EXPECT_FALSE(HasPolicy(8));
  EXPECT_EQ(Rules(8), "none");
  std::lock_guard lock(Ext()._mutex);
  EXPECT_EQ(Ext()._MdolvDupPolicyMap.count(7), 1u);
}

TEST_F(MdolvTest, FilesThatCannotBeOpened) {
  const std::string second = second_.path() + "/";
  const auto stampMessage = [&](const std::string& info) {
    return "Load Mdolv TimeStamp [" + base_.Path("dolv_rule_timestamp") + "] Error,info:" + info + "\n";
  };
  // No stamp file: -4, the tables stay empty, and every lookup tries again.
  Write({PolicyOf(7, 1, 100)}, {{7, 0, 99, 1}}, 1);
  ASSERT_TRUE(Files().Remove("dolv_rule_timestamp"));
  std::string err;
  EXPECT_EQ(Ext().StateCheck(err), -4);
  EXPECT_EQ(Body(err), stampMessage("No such file or directory; " + second +
                                     "dolv_rule_timestamp: No such file or directory"));
  EXPECT_EQ(Calc(7, 5, 0), -3);
  EXPECT_EQ(Body(err_), "Search MdolvPolicy Failed,modid:7\n");
  // Four bytes count as missing.
  ASSERT_TRUE(Files().WriteText("dolv_rule_timestamp", std::string("\1\0\0\0", 4)));
  EXPECT_EQ(Ext().LoadTimeStamp(err), -4);
  EXPECT_EQ(Body(err), stampMessage("shorter than 8 bytes; " + second + "dolv_rule_timestamp: No such file or directory"));
  EXPECT_EQ(Calc(7, 5, 0), -3);
  EXPECT_EQ(Body(err_), "Search MdolvPolicy Failed,modid:7\n");
  EXPECT_FALSE(HasPolicy(7));
  // Eight bytes: the next lookup loads.
  ASSERT_TRUE(Files().WriteRuleStamps(1, 1));
  EXPECT_EQ(Calc(7, 5, 0), 0);
  EXPECT_EQ(cmdid_, 1);
  // Cut short after it was opened: missing from then on, and the tables in hand answer.
  std::filesystem::resize_file(base_.Path("dolv_rule_timestamp"), 4);
  EXPECT_EQ(Ext().StateCheck(err), -4);
  EXPECT_EQ(Body(err), stampMessage("shorter than 8 bytes"));
  EXPECT_EQ(Calc(7, 5, 0), 0);
  EXPECT_EQ(cmdid_, 1);
  ASSERT_TRUE(Files().WriteRuleStamps(2, 2));
  ASSERT_TRUE(Files().WriteSubRules({{7, 0, 99, 3}}));
  EXPECT_EQ(Calc(7, 5, 0), 0);
  EXPECT_EQ(cmdid_, 3) << "opened again and loaded";

  // No policy file: both tables empty, the sub-rule file not read.
  ASSERT_TRUE(Files().Remove("dolv_rule_poly.list"));
  ASSERT_TRUE(Files().WriteRuleStamps(3, 3));
  EXPECT_EQ(Calc(7, 5, 0), -3);
  EXPECT_EQ(Body(err_), "Search MdolvPolicy Failed,modid:7\n");
  EXPECT_EQ(Rules(7), "none");
  EXPECT_EQ(Ext().LoadPolicyFile(err), -4);
  EXPECT_EQ(Body(err), "Load Mdolv Policy Rule FILE[" + base_.Path("dolv_rule_poly.list") +
                           "] Error,Error Info:No such file or directory; " + second +
                           "dolv_rule_poly.list: No such file or directory\n");
  // No sub-rule file: the policies load, the lookup finds no sub-rules.
  ASSERT_TRUE(Files().WritePolicies({PolicyOf(7, 1, 100)}));
  ASSERT_TRUE(Files().Remove("dolv_rule_sect.list"));
  ASSERT_TRUE(Files().WriteRuleStamps(4, 4));
  EXPECT_EQ(Calc(7, 5, 0), -3);
  EXPECT_EQ(Body(err_), "Search MdolvRule Failed,modid:7\n");
  EXPECT_EQ(Ext().LoadRuleFile(err), -4);
  EXPECT_EQ(Body(err), "Load Mdolv RULE Rule FILE[" + base_.Path("dolv_rule_sect.list") +
                           "] Error,Error Info:No such file or directory; " + second +
                           "dolv_rule_sect.list: No such file or directory\n");
}

// Words 5 and 6 for more than a second: the tables in hand serve, the next lookup loads at once,
// and so does every lookup while the words disagree.
TEST_F(MdolvTest, StampWordsThatDisagree) {
  const auto value = [&](uint32_t v) { ASSERT_TRUE(Files().WriteSubRules({{7, 0, 99, v}})); };
  Write({PolicyOf(7, 1, 100)}, {{7, 0, 99, 1}}, 5);
  EXPECT_EQ(Calc(7, 5, 0), 0);
  EXPECT_EQ(cmdid_, 1);
  EXPECT_TRUE(Sleeps().empty());

  // The agent changed word 0 and is rewriting: word 1 still names the tables in hand.
  value(2);
  ASSERT_TRUE(Files().WriteRuleStamps(6, 5));
  EXPECT_EQ(Calc(7, 5, 0), 0);
  EXPECT_EQ(cmdid_, 1);
  EXPECT_TRUE(Sleeps().empty());

  ASSERT_TRUE(Files().WriteRuleStamps(5, 6));
  EXPECT_EQ(Calc(7, 5, 0), 0);
  EXPECT_EQ(cmdid_, 1) << "the tables in hand";
  const std::vector<cx_common::Duration> waits(100, std::chrono::milliseconds(10));
  EXPECT_EQ(Sleeps(), waits) << "100 waits of 10 ms";
  EXPECT_EQ(Calc(7, 5, 0), 0);
  EXPECT_EQ(cmdid_, 2) << "loaded at once";
  EXPECT_EQ(Sleeps(), std::vector<cx_common::Duration>{std::chrono::microseconds(100)})
      << "only the look after the load";
  value(3);
  EXPECT_EQ(Calc(7, 5, 0), 0);
  EXPECT_EQ(cmdid_, 3) << "every lookup loads while they disagree";
  EXPECT_EQ(Sleeps().size(), 1u);

  // They agree: one more load, then the tables stand until the stamp changes.
  ASSERT_TRUE(Files().WriteRuleStamps(6, 6));
  value(4);
  EXPECT_EQ(Calc(7, 5, 0), 0);
  EXPECT_EQ(cmdid_, 4);
  value(5);
  EXPECT_EQ(Calc(7, 5, 0), 0);
  EXPECT_EQ(cmdid_, 4) << "the files are not read while the stamp stands";
  EXPECT_TRUE(Sleeps().empty());
  ASSERT_TRUE(Files().WriteRuleStamps(7, 7));
  EXPECT_EQ(Calc(7, 5, 0), 0);
  EXPECT_EQ(cmdid_, 5);
  EXPECT_TRUE(Sleeps().empty());
}

// The words come to agree while a lookup waits: it loads the version they name.
TEST(MdolvStampWaitTest, WordsThatAgreeDuringTheWaitLoadTheNewVersion) {
  testing_support::TempDir dir("ruvoapi");
  auto clock = std::make_shared<cx_common::FakeClock>();
  Options o;
  o.baseDir = dir.path();
  o.secondRuleDir = dir.Path("none");
  o.clock = clock;
  ClientState state(o);
  agent::AgentFiles files(dir.path());
  ASSERT_TRUE(files.WritePolicies({PolicyOf(7, 1, 100)}));
  ASSERT_TRUE(files.WriteSubRules({{7, 0, 99, 1}}));
  ASSERT_TRUE(files.WriteRuleStamps(5, 5));
  int32_t cmdid = 0;
  std::string err;
  ASSERT_EQ(state.g_mdolv_ext.CalcCmdid(7, 5, 0, cmdid, err), 0);
  ASSERT_EQ(cmdid, 1);

  ASSERT_TRUE(files.WriteSubRules({{7, 0, 99, 2}}));
  ASSERT_TRUE(files.WriteRuleStamps(5, 6));
  int32_t rc = -100;
  int32_t got = 0;
  std::string gotErr;
  const uint64_t entries = clock->SleepEntries();
  std::jthread lookup([&] { rc = state.g_mdolv_ext.CalcCmdid(7, 5, 0, got, gotErr); });
  for (uint64_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(clock->WaitForSleepEntries(entries + n));
    ASSERT_TRUE(clock->WaitForSleepers(1));
    if (n == 3) ASSERT_TRUE(files.WriteRuleStamps(6, 6));
    clock->Advance(std::chrono::milliseconds(10));
  }
  lookup.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(got, 2);
  EXPECT_EQ(clock->SleepEntries(), entries + 3) << "three waits, no more";
  std::lock_guard lock(state.g_mdolv_ext._mutex);
  EXPECT_EQ(state.g_mdolv_ext._LastTimeStamp, 6);
  EXPECT_FALSE(state.g_mdolv_ext._IsNeedReload);
}

// A rule file found only in the second directory is read when it is a regular file of root or of
// this process's user that neither group nor others can write, opened without following a link.
TEST_F(MdolvTest, SecondDirectoryTrustsOnlyFilesNoOtherUserCouldHaveWritten) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> make;
    const char* refusal;  // null: read
  };
  const std::vector<Case> cases = {
      {"0644 of this process's user (root when run as root)", [](const std::string&) {}, nullptr},
      {"0600", [](const std::string& p) { ::chmod(p.c_str(), 0600); }, nullptr},
      {"writable by others", [](const std::string& p) { ::chmod(p.c_str(), 0646); }, "writable by others"},
      {"writable by group", [](const std::string& p) { ::chmod(p.c_str(), 0664); }, "writable by group"},
      {"owned by another user",
       [](const std::string& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); }, "owned by another user"},
      {"a link to a good file",
       [](const std::string& p) {
         std::filesystem::rename(p, p + ".real");
         std::filesystem::create_symlink(p + ".real", p);
       },
       "a symbolic link"},
  };
  const char* const names[] = {"dolv_rule_timestamp", "dolv_rule_poly.list", "dolv_rule_sect.list"};
  int32_t stamp = 1;
  for (const char* name : names) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + ", " + c.what);
      // Only root can give a file to another user: without it that row is left out, and the
      // test ends as skipped.
      if (!root && std::string(c.what) == "owned by another user") continue;
      // Every file in the second directory, a new version of them each time.
      for (const char* n : names) {
        std::filesystem::remove(base_.Path(n));
        std::filesystem::remove(second_.Path(n));
        std::filesystem::remove(second_.Path(std::string(n) + ".real"));
      }
      ++stamp;
      ASSERT_TRUE(SecondFiles().WritePolicies({PolicyOf(7, 1, 100)}));
      ASSERT_TRUE(SecondFiles().WriteSubRules({{7, 0, 99, static_cast<uint32_t>(stamp)}}));
      ASSERT_TRUE(SecondFiles().WriteRuleStamps(stamp, stamp));
      c.make(second_.Path(name));
      // A new state each time: the stamp is opened once.
      Options o;
      o.baseDir = base_.path();
      o.secondRuleDir = second_.path();
      o.clock = clock_;
      ClientState state(o);
      int32_t cmdid = 0;
      std::string err;
      const int32_t rc = state.g_mdolv_ext.CalcCmdid(7, 5, 0, cmdid, err);
      if (c.refusal == nullptr) {
        EXPECT_EQ(rc, 0) << Body(err);
        EXPECT_EQ(cmdid, stamp);
        continue;
      }
      EXPECT_EQ(rc, -3);
      EXPECT_EQ(cmdid, -1);
      // The loader names why the file was passed over.
      const std::string why = std::string(": ") + c.refusal + "\n";
      std::string loadErr;
      if (std::string(name) == "dolv_rule_timestamp") {
        EXPECT_EQ(state.g_mdolv_ext.LoadTimeStamp(loadErr), -4);
      } else if (std::string(name) == "dolv_rule_poly.list") {
        EXPECT_EQ(state.g_mdolv_ext.LoadPolicyFile(loadErr), -4);
        EXPECT_EQ(Body(err), "Search MdolvPolicy Failed,modid:7\n");
      } else {
        EXPECT_EQ(state.g_mdolv_ext.LoadRuleFile(loadErr), -4);
        EXPECT_EQ(Body(err), "Search MdolvRule Failed,modid:7\n");
      }
      const std::string body = Body(loadErr);
      EXPECT_EQ(body.substr(body.size() - std::min(body.size(), why.size())), why) << body;
    }
  }
  // The base directory is looked at first, under the agent directory's own rule (a group-writable
  // file is read there).
  ASSERT_TRUE(Files().WritePolicies({PolicyOf(7, 1, 100)}));
  ASSERT_TRUE(Files().WriteSubRules({{7, 0, 99, 99}}));
  ASSERT_TRUE(Files().WriteRuleStamps(100, 100));
  ::chmod(base_.Path("dolv_rule_sect.list").c_str(), 0664);
  EXPECT_EQ(Calc(7, 5, 0), 0);
  EXPECT_EQ(cmdid_, 99);
  if (!root) GTEST_SKIP() << "not run as root: no file could be given to another user";
}

// Lookups on several threads while the agent writes new versions: each answer is one the rule
// files held (the thread checker's build looks at the locking).
TEST_F(MdolvTest, LookupsOnSeveralThreadsWhileTheRulesChange) {
  Write({PolicyOf(7, 1, 100)}, {{7, 0, 99, 0}}, 0);
  constexpr int kVersions = 30;
  std::atomic<bool> bad{false};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          int32_t cmdid = 0;
          std::string err;
          if (Ext().CalcCmdid(7, 5, 1, cmdid, err) != 0 || cmdid < 65536 || cmdid > 65536 + kVersions) bad = true;
        }
      });
    }
    agent::AgentFiles files = Files();
    for (int v = 1; v <= kVersions; ++v) {
      ASSERT_TRUE(files.WriteRuleStamps(v, v - 1));
      ASSERT_TRUE(files.WriteSubRules({{7, 0, 99, static_cast<uint32_t>(v)}}));
      ASSERT_TRUE(files.WriteRuleStamps(v, v));
    }
  }
  EXPECT_FALSE(bad);
  // A new version after them all is loaded.
  Write({PolicyOf(7, 1, 100)}, {{7, 0, 99, kVersions + 1}}, kVersions + 1);
  EXPECT_EQ(Calc(7, 5, 1), 0);
  EXPECT_EQ(cmdid_, 65536 + kVersions + 1);
}

// ---- the key-range entry points, against the route agent's stand-in ----

constexpr int64_t kStart = 1700000000;
// The command id of key 1234 (V 34) with funid 3 under the rules KeyRangeTest writes, and of key
// 1299 (V 99).
constexpr int32_t kCmd34 = 3 * 65536 + 1;
constexpr int32_t kCmd99 = 3 * 65536 + 2;

agent::BatchAnswer List(int32_t cmd, std::vector<agent::BatchServer> servers, int32_t result = 1) {
  agent::BatchAnswer a;
  a.result = result;
  a.modid = 7;
  a.cmd = cmd;
  a.route_expire = static_cast<int32_t>(kStart) + 30;
  a.valid_ms = 10000;
  a.servers = std::move(servers);
  return a;
}

QOSREQUESTMDOLVEXTtag KeyRequest(int64_t key, int32_t funid) {
  QOSREQUESTMDOLVEXTtag r;
  r._modid = 7;
  r._key = key;
  r._funid = funid;
  return r;
}

// A client state over its own directory on a fake clock at kStart, caller id 77, with the rules
// of module 7 (divisor 1, modulus 100, [0, 49] -> 1, [50, 99] -> 2) and a stand-in that answers
// only what a test pushes.
class KeyRangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = SilentAgent();
    ASSERT_NE(agent_, nullptr);
    Fresh();
  }
  void Fresh() {
    client_.reset();
    client_ = std::make_unique<AgentClient>(*agent_, kStart);
    state_ = client_->state.get();
    transport_ = client_->transport.get();
    state_->s_last_clear_recvque_tm = static_cast<int32_t>(kStart);
    agent_->SetScript({});
    agent_->Push(agent::kAnyCommand, agent::Silence());
    agent_->ClearRecords();
    ASSERT_TRUE(Files().WritePolicies({PolicyOf(7, 1, 100)}));
    ASSERT_TRUE(Files().WriteSubRules({{7, 0, 49, 1}, {7, 50, 99, 2}}));
    ASSERT_TRUE(Files().WriteRuleStamps(1, 1));
  }
  agent::AgentFiles Files() { return agent::AgentFiles(client_->dir->path()); }
  timeval Now() {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(kStart);
    return tv;
  }
  // The requests of `command` the stand-in received, decoded as (modid, cmd).
  std::vector<std::pair<int32_t, int32_t>> Asked(int32_t command) {
    std::vector<std::pair<int32_t, int32_t>> out;
    for (const agent::Record& r : agent_->Records()) {
      if (r.command() != command) continue;
      EXPECT_EQ(r.problem, "");
      if (command == agent::kBatchGet) {
        if (auto b = agent::DecodeBatchRequest(r.bytes)) out.emplace_back(b->modid, b->cmd);
      } else if (auto d = agent::DecodeRouteDatagram(r.bytes)) {
        out.emplace_back(d->modid, d->cmd);
      }
    }
    return out;
  }
  // The thread's pending call results, one "ret caller=M/C M:C ip:port n=N" each.
  std::vector<std::string> Results() {
    std::lock_guard lock(state_->s_route_mutex_);
    std::vector<std::string> out;
    for (const auto& [k, v] : state_->g_callerupdate_result[gettid()]) {
      out.push_back(std::to_string(v._ret) + " caller=" + std::to_string(v._caller_modid) + "/" +
                    std::to_string(v._caller_cmd) + " " + std::to_string(v._modid) + ":" + std::to_string(v._cmd) +
                    " " + v._host_ip + ":" + std::to_string(v._host_port) + " n=" + std::to_string(v._count));
    }
    return out;
  }
  bool SocketMade() {
    std::lock_guard lock(state_->thd_sockmap_mutex_);
    return !state_->g_thd_sockmap.empty();
  }

  std::unique_ptr<agent::Agent> agent_;
  std::unique_ptr<AgentClient> client_;
  ClientState* state_ = nullptr;
  Transport* transport_ = nullptr;
};

// After a good CalcCmdid the key-range lookup is the basic lookup of the computed id: the same
// result, route and text, whatever they are.
TEST_F(KeyRangeTest, TheLookupIsTheBasicLookupOfTheComputedId) {
  struct Case {
    const char* what;
    std::function<void()> setUp;
    int32_t rc;
    std::string route;
  };
  const std::vector<Case> cases = {
      {"a list", [&] { agent_->Push(agent::kBatchGet, agent::Answering(agent::Encode(List(kCmd34, {{"10.0.0.1", 80, 5}})))); },
       0, "10.0.0.1:80"},
      {"the static table while the agent is dead",
       [&] {
         ASSERT_TRUE(Files().WriteHeartbeat(kStart - 3600));
         ASSERT_TRUE(Files().WriteStaticRoutes(2, {{7, kCmd34, "10.0.0.7", 87, 100}}));
         state_->g_static_route_mgr.OpenHeartbeat();
       },
       4, "10.0.0.7:87"},
      {"no answer", [] {}, -9996, ":0"},
      {"an answer without a list", [&] { agent_->Push(agent::kBatchGet, agent::Answering(agent::Encode(List(kCmd34, {}, 0)))); },
       -9998, ":0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    c.setUp();
    QOSREQUESTMDOLVEXTtag req = KeyRequest(1234, 3);
    std::string err = "earlier text";
    const timeval now = Now();
    const int32_t rc = ApiGetRoute(*transport_, req, 0.05f, err, &now);
    EXPECT_EQ(rc, c.rc) << err;
    EXPECT_EQ(req._cmd, kCmd34);
    EXPECT_EQ(req._host_ip + ":" + std::to_string(req._host_port), c.route);
    const auto asked = Asked(agent::kBatchGet);

    Fresh();
    c.setUp();
    QOSREQUESTtag basic;
    basic._modid = 7;
    basic._cmd = kCmd34;
    std::string basicErr = "earlier text";
    EXPECT_EQ(ApiGetRoute(*transport_, basic, 0.05f, basicErr, &now), rc);
    EXPECT_EQ(basic._host_ip, req._host_ip);
    EXPECT_EQ(basic._host_port, req._host_port);
    EXPECT_EQ(err, basicErr);
    EXPECT_EQ(Asked(agent::kBatchGet), asked);
    if (c.rc != 4) EXPECT_EQ(asked, (std::vector<std::pair<int32_t, int32_t>>{{7, kCmd34}}));
  }
}

TEST_F(KeyRangeTest, TheTimeExtendedLookupCopiesTheExtensionValueBack) {
  agent::SingleRouteAnswer a{0, 1, 7, kCmd99, "10.0.0.9", 89, 3, static_cast<int32_t>(kStart) + 100, 42};
  agent_->Push(agent::kSingleRoute, agent::Answering(agent::Encode(a)));
  QOSREQUESTMDOLV_TMEXTtag req;
  req._modid = 7;
  req._key = 1299;
  req._funid = 3;
  req._tm_ext = 5;
  std::string err;
  const timeval now = Now();
  EXPECT_EQ(ApiGetRoute(*transport_, req, 0.2f, err, &now), 1) << err;
  EXPECT_EQ(req._cmd, kCmd99);
  EXPECT_EQ(req._host_ip + ":" + std::to_string(req._host_port), "10.0.0.9:89");
  EXPECT_EQ(req._tm_ext, 42);
  EXPECT_EQ(Asked(agent::kSingleRoute), (std::vector<std::pair<int32_t, int32_t>>{{7, kCmd99}}));
}

// A failed CalcCmdid: -9998 with its message, nothing asked or counted, `_cmd` as it was.
TEST_F(KeyRangeTest, AFailedCommandIdEndsEveryEntryPointWithNoRoute) {
  const timeval now = Now();
  const std::string illegal = "illegal Funid4096,\n";
  QOSREQUESTMDOLVEXTtag req = KeyRequest(1234, 4096);
  req._cmd = 5;
  std::string err;
  EXPECT_EQ(ApiGetRoute(*transport_, req, 0.05f, err, &now), -9998);
  EXPECT_EQ(Body(err), illegal);
  EXPECT_EQ(req._cmd, 5);
  QOSREQUESTMDOLV_TMEXTtag tm;
  tm._modid = 7;
  tm._key = 1234;
  tm._funid = 4095;
  tm._cmd = 5;
  ASSERT_TRUE(Files().WriteSubRules({{7, 50, 99, 2}}));
  ASSERT_TRUE(Files().WriteRuleStamps(2, 2));
  EXPECT_EQ(ApiGetRoute(*transport_, tm, 0.05f, err, &now), -9998);
  EXPECT_EQ(Body(err), "Search MdolvSubRule Failed,modid:7,V:34\n");
  EXPECT_EQ(tm._cmd, 5);
  EXPECT_EQ(ApiRouteResultUpdate(*transport_, req, 0, 10, err, &now), -9998);
  EXPECT_EQ(ApiRouteResultUpdate(*transport_, tm, 0, 10, err, &now), -9998);
  CALLERQOSREQUESTMDOLVEXTtag caller;
  caller._modid = 8;
  caller._key = 1;
  caller._cmd = 5;
  EXPECT_EQ(ApiCallerRouteResultUpdate(*transport_, caller, 0, 10, err, &now), -9998);
  EXPECT_EQ(Body(err), "Search MdolvPolicy Failed,modid:8\n");
  EXPECT_EQ(caller._cmd, 5);
  EXPECT_EQ(req._cmd, 5);
  EXPECT_TRUE(Results().empty());
  EXPECT_FALSE(SocketMade()) << "no datagram was sent";
}

// The result reports: the basic-record one writes the computed id into the request, the
// time-extended one leaves it, and each counts the result under the computed id.
TEST_F(KeyRangeTest, TheResultReportsCountUnderTheComputedId) {
  const timeval now = Now();
  std::string err;
  QOSREQUESTMDOLVEXTtag req = KeyRequest(1234, 3);
  req._host_ip = "10.0.0.1";
  req._host_port = 80;
  EXPECT_EQ(ApiRouteResultUpdate(*transport_, req, 0, 10, err, &now), 0) << err;
  EXPECT_EQ(req._cmd, kCmd34);

  QOSREQUESTMDOLV_TMEXTtag tm;
  tm._modid = 7;
  tm._cmd = 5;
  tm._key = 1299;
  tm._funid = 3;
  tm._host_ip = "10.0.0.2";
  tm._host_port = 81;
  tm._tm_ext = 9;
  EXPECT_EQ(ApiRouteResultUpdate(*transport_, tm, -1, 10, err, &now), 0) << err;
  EXPECT_EQ(tm._cmd, 5) << "not written back";

  CALLERQOSREQUESTMDOLVEXTtag caller;
  caller._caller_modid = 41;
  caller._caller_cmd = 42;
  caller._modid = 7;
  caller._key = 1299;
  caller._funid = 3;
  caller._host_ip = "10.0.0.3";
  caller._host_port = 82;
  EXPECT_EQ(ApiCallerRouteResultUpdate(*transport_, caller, 2, 10, err, &now), 0) << err;
  EXPECT_EQ(caller._cmd, kCmd99);

  const std::string c34 = std::to_string(kCmd34);
  const std::string c99 = std::to_string(kCmd99);
  EXPECT_EQ(Results(), (std::vector<std::string>{
                           "-1 caller=77/0 7:" + c99 + " 10.0.0.2:81 n=1",
                           "0 caller=77/0 7:" + c34 + " 10.0.0.1:80 n=1",
                           "2 caller=41/42 7:" + c99 + " 10.0.0.3:82 n=1",
                       }));
}

}  // namespace
}  // namespace mdolv_ext_testing
}  // namespace ruvoapi
