// Every reader of the agent's files over 2,000 seeded random files of 0 to 400 bytes and over
// every prefix of one good file of each kind: the number parsers, both route file formats, the
// name files, the heartbeat and the route-update stamp, the weight route map and the key-range
// rule files. The sanitizer build checks every access;
// each reader's answer is checked against what the bytes allow.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "framework/cx_common/clock.h"
#include "ruvoapi/agent_file.h"
#include "ruvoapi/anti_parallel.h"
#include "ruvoapi/client_state.h"
#include "ruvoapi/mdolv_ext.h"
#include "ruvoapi/route_table.h"
#include "ruvoapi/ruvoapi_testing.h"
#include "ruvoapi/service_names.h"
#include "ruvoapi/static_route.h"
#include "testing/support/temp_dir.h"

namespace ruvoapi {
namespace {

// clang-format off
constexpr const char* kPieces[] = {
    "1", "2", "0", "65535", "65536", "-1", "+7", "007", "10.0.0.1", "1.2.3", "255.255.255.255", "svc",
    " ", "  ", "\n", "\r\n", "\t", ".", "2147483647", "99999999999999999999", "x"};
// clang-format on

// Files that are mostly pieces of real lines (`pieces`), so that the readers get past their first
// field.
std::vector<std::string> RandomFiles(size_t count, uint32_t seed, std::span<const char* const> pieces = kPieces) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<size_t> length(0, 400);
  std::uniform_int_distribution<size_t> piece(0, pieces.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> kind(0, 3);
  std::vector<std::string> files;
  for (size_t i = 0; i < count; ++i) {
    const size_t n = length(gen);
    std::string f;
    while (f.size() < n) {
      if (kind(gen) == 0) {
        f.push_back(static_cast<char>(byte(gen)));
      } else {
        f += pieces[piece(gen)];
      }
    }
    f.resize(n);
    files.push_back(std::move(f));
  }
  return files;
}

// The good files whose every prefix is read too.
std::vector<std::string> Prefixes() {
  const std::string good[] = {
      "1 2 10.0.0.1 80 100\n1 2 10.0.0.2 81 50\n3 4 192.168.0.1 65535 0\n-5 7 10.0.0.1 80 -3\n",
      "svc.a 12 34\nsvc.b 1 -2\nsvc.a 5 6\n",
      StampBytes(1700000000) + "tail",
  };
  std::vector<std::string> out;
  for (const auto& g : good) {
    for (size_t n = 0; n <= g.size(); ++n) out.push_back(g.substr(0, n));
  }
  return out;
}

// A text the strict parsers accept: an optional sign, then "0" or digits without a leading 0.
bool StrictForm(std::string_view t, bool sign) {
  if (!t.empty() && (t[0] == '+' || (sign && t[0] == '-'))) t.remove_prefix(1);
  if (t.empty() || (t[0] == '0' && t.size() > 1)) return false;
  return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void CheckNumbers(std::string_view text) {
  uint32_t u = 0;
  int32_t s = 0;
  EXPECT_EQ(IO_BASE::safe_strtoul(text, u) == 0, StrictForm(text, false));
  EXPECT_EQ(IO_BASE::safe_atoi(text, s) == 0, StrictForm(text, true));
  // The C form reads up to the first NUL.
  const std::string c(text);
  const std::string_view upToNul(c.c_str());
  EXPECT_EQ(IO_BASE::safe_atoi(c.c_str(), s) == 0, StrictForm(upToNul, true));
}

void CheckRouteTable(const StaticRouteTable& table) {
  for (const auto& [key, entry] : table) {
    ASSERT_FALSE(entry._nodes.empty());
    std::set<std::pair<uint32_t, uint16_t>> seen;
    int64_t total = 0;
    std::vector<index_weight> want;
    for (size_t i = 0; i < entry._nodes.size(); ++i) {
      EXPECT_TRUE(seen.emplace(entry._nodes[i]._ip, entry._nodes[i]._port).second) << "a repeated node";
      if (entry._nodes[i]._weight > 0) {
        total += entry._nodes[i]._weight;
        want.push_back({static_cast<uint32_t>(i), static_cast<int32_t>(total)});
      }
    }
    const auto& got = entry._rand_weight._index_weights;
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i]._index, want[i]._index);
      EXPECT_EQ(got[i]._total, want[i]._total);
    }
  }
}

void CheckNames(const SnameMap& map) {
  for (const auto& [name, ids] : map) {
    EXPECT_FALSE(name.empty());
    EXPECT_LE(name.size(), 299u);
    EXPECT_EQ(name.find_first_of(" \t\n"), std::string::npos) << name;
  }
}

TEST(AgentFileFuzzTest, EveryReaderOverRandomFilesAndPrefixes) {
  testing_support::TempDir dir("ruvoapi");
  const std::string path = dir.Path("hb_map.bin");
  std::vector<std::string> inputs = RandomFiles(2000, 89);
  for (auto& p : Prefixes()) inputs.push_back(std::move(p));
  const int64_t now = 1700000001;
  size_t routesLoaded = 0;
  size_t namesLoaded = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE("input " + std::to_string(i) + " of " + std::to_string(inputs[i].size()) + " bytes");
    const std::string& bytes = inputs[i];
    PutFile(path, bytes);

    CheckNumbers(bytes);
    std::string_view rest = bytes;
    for (std::string_view f; !(f = NextField(rest, " \n")).empty();) CheckNumbers(f);

    for (int32_t version : {0, 1}) {
      StaticRouteTable table;
      table[7]._nodes.push_back({1, 1, 1});  // what was in force
      int64_t mtime = -1;
      std::string err;
      if (LoadStaticRoutes(path, version, table, mtime, err)) {
        ++routesLoaded;
        EXPECT_NE(mtime, -1);
        CheckRouteTable(table);
      } else {
        EXPECT_EQ(table.size(), 1u) << "a rejected file leaves the table";
        EXPECT_EQ(table.count(7), 1u);
        EXPECT_LE(err.size(), 511u);
      }
    }

    SnameMap names{{"old", {1, 1}}};
    int64_t mtime = -1;
    std::string err;
    EXPECT_TRUE(static_sname_map::ReloadFile(path, names, mtime, err));
    if (!names.count("old")) ++namesLoaded;
    CheckNames(names);
    EXPECT_LE(err.size(), 127u);

    std::optional<int64_t> word;
    if (bytes.size() >= sizeof(int64_t)) {
      int64_t v = 0;
      std::memcpy(&v, bytes.data(), sizeof v);
      word = v;
    }
    StampFile stamp;
    ASSERT_TRUE(stamp.Open(path));
    EXPECT_EQ(stamp.Read(), word);
    Options o;
    o.baseDir = dir.path();
    ClientState state(o);
    EXPECT_EQ(state.g_static_route_mgr.IsSwitchToStatic(now),
              word.has_value() && static_cast<uint64_t>(now) - static_cast<uint64_t>(*word) > 1);
  }
  // The inputs reach past the first line: some of each kind load.
  EXPECT_GT(routesLoaded, 20u);
  EXPECT_GT(namesLoaded, 20u);
}

// Both readers of the weight route map: the key-based selection's (into the state's map, over
// what was there) and the route table's.
TEST(AgentFileFuzzTest, BothWeightMapReadersOverRandomFilesAndPrefixes) {
  testing_support::TempDir dir("ruvoapi");
  Options o;
  o.baseDir = dir.path();
  ClientState state(o);
  const std::string path = state.FilePath(kWeightRouteMapFile);
  std::vector<std::string> inputs = RandomFiles(2000, 93);
  const std::string good = "1 2 10.0.0.1 80 100\n1 2 10.0.0.200 81 50\n3 4 192.168.0.1 65535 0\n1 2 10.0.0.2 80";
  for (size_t n = 0; n <= good.size(); ++n) inputs.push_back(good.substr(0, n));
  size_t mapsLoaded = 0;
  size_t tablesRead = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE("input " + std::to_string(i) + " of " + std::to_string(inputs[i].size()) + " bytes");
    PutFile(path, inputs[i]);
    {
      std::lock_guard lock(state.s_routeMap_mutex_);
      ASSERT_EQ(reloadRouteMap(state, path), 0);
      EXPECT_EQ(state.routeMap.size(), ParseWeightRouteMap(inputs[i]).size());
      for (const auto& [sid, list] : state.routeMap) {
        ASSERT_FALSE(list.empty());
        for (size_t k = 0; k < list.size(); ++k) {
          EXPECT_EQ(SidKey(list[k]._modid, list[k]._cmd), sid);
          if (k == 0) continue;
          const auto& a = list[k - 1];
          const auto& b = list[k];
          EXPECT_LT(std::make_tuple(static_cast<int32_t>(a._ip), a._port),
                    std::make_tuple(static_cast<int32_t>(b._ip), b._port))
              << "sorted, no node twice";
        }
      }
      if (!state.routeMap.empty()) ++mapsLoaded;
    }
    for (const auto& [modid, cmd] : {std::pair{1, 2}, std::pair{3, 4}}) {
      std::vector<ROUTEtag> routes;
      std::string err;
      if (getRouteTb(state, modid, cmd, routes, err)) {
        ++tablesRead;
        EXPECT_FALSE(routes.empty());
        EXPECT_EQ(err, "");
      } else {
        EXPECT_LE(err.size(), 511u);
      }
      for (const auto& r : routes) EXPECT_FALSE(r._host_ip.empty());
    }
  }
  EXPECT_GT(mapsLoaded, 20u);
  EXPECT_GT(tablesRead, 20u);
}

// Both key-range rule loaders, the files loaded by a state's first lookup: every table they leave holds only what AddPolicy and AddSubRule allow, every
// message is 512 bytes, and every lookup answers as a plain search of those tables does.
TEST(AgentFileFuzzTest, BothRuleLoadersOverRandomFilesAndPrefixes) {
  // clang-format off
  static constexpr const char* kRulePieces[] = {
      "7", "8", "0", "1", "10", "49", "50", "99", "100", "65535", "65536", "4294967295", "4294967296",
      "+3", "007", "-1", " ", " ", " ", "  ", "\n", "\n", "\t", "x"};
  // clang-format on
  testing_support::TempDir dir("ruvoapi");
  PutFile(dir.Path("dolv_rule_timestamp"), StampBytes(0));
  std::vector<std::string> inputs = RandomFiles(2000, 113, kRulePieces);
  const std::string goodPolicies = "7 0 0 0 1 100 0 0\n8 1 2 3 10 50 4 5\n9 0 0 0 3 7 0 0";
  const std::string goodRules = "7 50 99 2\n7 0 49 1\n8 0 4 3\n9 0 6 4\n9 7 7 5";
  for (size_t n = 0; n <= std::max(goodPolicies.size(), goodRules.size()); ++n) {
    inputs.push_back(goodPolicies.substr(0, n) + "\x01" + goodRules.substr(0, n));
  }
  size_t policiesLoaded = 0;
  size_t rulesLoaded = 0;
  size_t found = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE("input " + std::to_string(i));
    // A random file is both rule files; a good one's prefix holds both, apart at the \x01.
    const std::string& in = inputs[i];
    const size_t cut = in.find('\x01');
    PutFile(dir.Path("dolv_rule_poly.list"), cut == std::string::npos ? in : in.substr(0, cut));
    PutFile(dir.Path("dolv_rule_sect.list"), cut == std::string::npos ? in : in.substr(cut + 1));
    // A state of its own (a module id listed twice stays refused for the life of one), which
    // loads at its first lookup.
    Options o;
    o.baseDir = dir.path();
    o.secondRuleDir = dir.Path("none");
    o.clock = std::make_shared<cx_common::StepClock>();
    ClientState state(o);
    auto& ext = state.g_mdolv_ext;
    std::set<uint32_t> modids = {7, 4294967295u};
    for (int pass = 0; pass < 2; ++pass) {
      for (uint32_t modid : std::set<uint32_t>(modids)) {
        for (int64_t key : {int64_t{0}, int64_t{34}, int64_t{-34}, int64_t{1234567}, int64_t{-1234567}}) {
          int32_t cmdid = -2;
          std::string err;
          const int32_t rc = ext.CalcCmdid(static_cast<int32_t>(modid), key, 1, cmdid, err);
          EXPECT_TRUE(err.empty() || err.size() == 512) << err.size();
          std::lock_guard lock(ext._mutex);
          // The sub-rule with the smallest end not below V, by a plain walk.
          int32_t wantCmd = -1;
          const auto p = ext._MdolvPolicyMap.find(modid);
          const auto r = ext._MdolvRuleMap.find(modid);
          if (p != ext._MdolvPolicyMap.end() && r != ext._MdolvRuleMap.end()) {
            const auto v = static_cast<int32_t>(key / p->second._divisor % p->second._modulus);
            for (const auto& [end, rule] : r->second) {
              if (end < static_cast<uint32_t>(v)) continue;
              if (v >= static_cast<int32_t>(rule._begin)) wantCmd = static_cast<int32_t>(65536u + rule._value);
              break;
            }
          }
          EXPECT_EQ(rc, wantCmd == -1 ? -3 : 0) << modid << " " << key;
          EXPECT_EQ(cmdid, wantCmd) << modid << " " << key;
          if (rc == 0) ++found;
          for (const auto& [m, unused] : ext._MdolvPolicyMap) modids.insert(m);
        }
      }
    }
    std::lock_guard lock(ext._mutex);
    EXPECT_FALSE(ext._IsNeedReload);
    for (const auto& [modid, p] : ext._MdolvPolicyMap) {
      EXPECT_EQ(modid, p._modid);
      EXPECT_NE(p._divisor, 0u);
      EXPECT_NE(p._modulus, 0u);
      EXPECT_LE(p._modulus, 65535u);
      EXPECT_EQ(ext._MdolvDupPolicyMap.count(modid), 0u) << "a duplicated module id has no policy";
    }
    for (const auto& [modid, rules] : ext._MdolvRuleMap) {
      const Ruvo_MDOLV_EXT::MdolvSubRule* prev = nullptr;
      for (const auto& [end, rule] : rules) {
        EXPECT_EQ(rule._modid, modid);
        EXPECT_EQ(rule._end, end);
        EXPECT_LE(rule._begin, rule._end);
        if (prev != nullptr) EXPECT_GT(rule._begin, prev->_end) << "disjoint";
        prev = &rule;
      }
    }
    policiesLoaded += ext._MdolvPolicyMap.empty() ? 0 : 1;
    rulesLoaded += ext._MdolvRuleMap.empty() ? 0 : 1;
  }
  // The inputs reach past the first line: some of each kind load, and some lookups find a rule.
  EXPECT_GT(policiesLoaded, 20u);
  EXPECT_GT(rulesLoaded, 20u);
  EXPECT_GT(found, 20u);
}

}  // namespace
}  // namespace ruvoapi
