// The key-range extension: for a partitioned target service the command id depends on a key the
// caller holds and a function id. The agent keeps the rules in two text files, a policy per
// module id ("dolv_rule_poly.list": the key is divided by `_divisor`, the quotient reduced modulo
// `_modulus`) and sub-rules mapping ranges of the reduced value to the command id's low part
// ("dolv_rule_sect.list"), and marks a consistent pair of them with two equal words in
// "dolv_rule_timestamp" (it changes word 0, rewrites the files, then sets word 1). CalcCmdid
// turns (modid, key, funid) into funid × 65536 + value; the key-range entry points compute the
// command id and then run the basic lookup or report.
//
// Files: each is looked for in the base directory, and when it cannot be opened there (or is
// refused by the agent-file rule) in the second rule directory, where only a regular file opened
// without following links, owned by root or by this process's user and writable by neither group
// nor others is read (FileTrust::kSharedDir); any other counts as missing. Each file is chosen
// on its own. The stamp pair is read with one 8-byte pread on a held read-only descriptor; a
// stamp file shorter than 8 bytes counts as missing.
//
// Rule files: lines read through a 256-byte buffer (a longer line is read as several), fields
// split at spaces and line ends only, each read by IO_BASE::safe_strtoul; eight fields per
// policy, four per sub-rule, later tokens ignored. A line that does not parse is skipped, and
// the "Parse" message is written when the next line is read. A policy whose divisor or modulus
// is 0 is refused with the "Parse Mdolv Policy" message (it gives no reduced value), one whose
// modulus is above 65535 with the "Cehck" message. A module id listed twice has no policy, and
// stays refused for the life of the object. A sub-rule that overlaps one of its module id
// already loaded is refused and the loaded one stays.
//
// Messages replace `err` with exactly 512 bytes: "FILE[mdolv_ext] LINE[n]:" and the text, cut to
// 511 characters, NUL-padded. Their spellings ("Cehck", "SubRulle", "Deatails", "Mdolv  Rule")
// are kept as they stand: programs of the host match them.
//
// Thread safety: safe for concurrent use. `_mutex` serialises every operation, each public one
// taking it itself, and is held through a whole CalcCmdid: the stamp check, its waits (up to
// 100 × 10 ms while the stamp words disagree) and any reload. No other lock is taken under it.
// Sleeps go through the state's clock.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ruvoapi/agent_file.h"
#include "ruvoapi/records.h"

namespace ruvoapi {

class ClientState;
class Transport;

namespace Ruvo_MDOLV_EXT {

inline constexpr std::string_view kRuleStampFile = "dolv_rule_timestamp";
inline constexpr std::string_view kPolicyFile = "dolv_rule_poly.list";
inline constexpr std::string_view kSubRuleFile = "dolv_rule_sect.list";
inline constexpr uint32_t kMaxModulus = 65535;
inline constexpr int32_t kMaxFunid = 4095;

struct MdolvPolicy {
  uint32_t _modid = 0;  // the target service's module id
  uint32_t _aux1 = 0, _aux2 = 0, _aux3 = 0;  // carried, shown in messages
  uint32_t _divisor = 0;
  uint32_t _modulus = 0;  // at most 65535
  uint32_t _aux4 = 0, _aux5 = 0;
};

// The closed range [`_begin`, `_end`] of reduced values of a module id, and the command id's
// low part for them.
struct MdolvSubRule {
  uint32_t _modid = 0;
  uint32_t _begin = 0;
  uint32_t _end = 0;
  uint32_t _value = 0;
};

class RuvoMdolvExt {
 public:
  // Over the state's base directory, second rule directory and clock; nothing is opened yet.
  explicit RuvoMdolvExt(const ClientState& state);
  RuvoMdolvExt(const RuvoMdolvExt&) = delete;
  RuvoMdolvExt& operator=(const RuvoMdolvExt&) = delete;

  // The command id of `key` for `modid` and `funid`: 0 with `cmdid`, or -3 with the message.
  // A funid above 4095 (as unsigned) fails at once, `cmdid` untouched; otherwise the tables are
  // first brought up to date (StateCheck, whose result is not looked at), `cmdid` is -1 until a
  // sub-rule is found, and V = (key / divisor) mod modulus in signed 64 bits (truncating) picks
  // the sub-rule with the smallest `_end` >= V as unsigned, which must have `_begin` <= V as
  // signed 32-bit numbers.
  int32_t CalcCmdid(int32_t modid, int64_t key, int32_t funid, int32_t& cmdid, std::string& err);

  // Brings the tables up to date with the rule files: 0, or -4 when no stamp file could be
  // opened (the tables stay). Loads when the stamp words are equal and word 1 differs from the
  // stamp of the tables in hand; while they differ it waits up to 100 × 10 ms for them to agree,
  // and after that keeps the tables in hand and marks a reload for the next check, which then
  // loads at once, as every check does while the words disagree.
  int32_t StateCheck(std::string& err);
  // Opens the stamp file: 0, or -4 with the "Load Mdolv TimeStamp" message.
  int32_t LoadTimeStamp(std::string& err);
  // Read a rule file into the tables (added to what is there): 0 once the file was opened,
  // whatever its lines held; -4 with the file's "Load" message when it cannot be.
  int32_t LoadPolicyFile(std::string& err);
  int32_t LoadRuleFile(std::string& err);
  // 0, or -1 (policy) / -2 (sub-rule) with the refusal's message.
  int32_t AddPolicy(const MdolvPolicy& policy, std::string& err);
  int32_t AddSubRule(const MdolvSubRule& rule, std::string& err);
  // Empty the policies, the sub-rules, or both; the module ids refused as duplicated stay.
  void ClearPolicy();
  void ClearRule();
  void ClearConf();

  // The tables, under _mutex. _MdolvRuleMap's inner maps are keyed by `_end`; the ranges of one
  // module id are disjoint, so that order is also the order of `_begin`.
  std::map<uint32_t, MdolvPolicy> _MdolvPolicyMap;
  std::map<uint32_t, std::map<uint32_t, MdolvSubRule>> _MdolvRuleMap;
  std::map<uint32_t, bool> _MdolvDupPolicyMap;
  // The stamp pair, held once opened (the pread form of the agent's shared mapping).
  StampFile _TimeStampMap;
  int32_t _InitFlag = 0;
  bool _IsNeedReload = true;
  int32_t _LastTimeStamp = 0;
  mutable std::mutex _mutex;

 private:
  int32_t StateCheckLocked(std::string& err);
  int32_t LoadTimeStampLocked(std::string& err);
  int32_t LoadPolicyFileLocked(std::string& err);
  int32_t LoadRuleFileLocked(std::string& err);
  int32_t AddPolicyLocked(const MdolvPolicy& policy, std::string& err);
  int32_t AddSubRuleLocked(const MdolvSubRule& rule, std::string& err);
  void ClearConfLocked();
  // The stamp words, or nothing while the stamp file is not held or reads short.
  std::optional<std::pair<int32_t, int32_t>> StampWords() const;
  // The descriptor of rule file `name` (base directory, else the second one), or -1 with the
  // reason in `info`: the system error or refusal for each directory.
  int OpenRuleFile(std::string_view name, std::string& info) const;
  // Sleeps on the state's clock.
  void Pause(int64_t micros) const;

  const ClientState& state_;
};

}  // namespace Ruvo_MDOLV_EXT

// ---- the key-range entry points: each computes `_cmd` with the state's RuvoMdolvExt, returns
// -9998 with CalcCmdid's message in `err` when it fails (the basic operation not called, `_cmd`
// not written), else the basic operation's result ----

// The basic lookup (route_lookup.h) of (`_modid`, computed `_cmd`); `_cmd`, `_host_ip` and
// `_host_port` out.
int32_t ApiGetRoute(Transport& transport, QOSREQUESTMDOLVEXTtag& req, float timeout, std::string& err,
                    const timeval* now);
int32_t ApiGetRoute(QOSREQUESTMDOLVEXTtag& req, float timeout, std::string& err, const timeval* now);
// The time-extended lookup (time_extended.h); `_tm_ext` out as well.
int32_t ApiGetRoute(Transport& transport, QOSREQUESTMDOLV_TMEXTtag& req, float timeout, std::string& err,
                    const timeval* now);
int32_t ApiGetRoute(QOSREQUESTMDOLV_TMEXTtag& req, float timeout, std::string& err, const timeval* now);
// The basic result report (report.h) of the server in `req`; `_cmd` out.
int32_t ApiRouteResultUpdate(Transport& transport, QOSREQUESTMDOLVEXTtag& req, int32_t ret, int32_t usetime,
                             std::string& err, const timeval* now);
int32_t ApiRouteResultUpdate(QOSREQUESTMDOLVEXTtag& req, int32_t ret, int32_t usetime, std::string& err,
                             const timeval* now);
// The same report; the computed command id is not written into `req`, and `_tm_ext` plays no
// part.
int32_t ApiRouteResultUpdate(Transport& transport, const QOSREQUESTMDOLV_TMEXTtag& req, int32_t ret,
                             int32_t usetime, std::string& err, const timeval* now);
int32_t ApiRouteResultUpdate(const QOSREQUESTMDOLV_TMEXTtag& req, int32_t ret, int32_t usetime, std::string& err,
                             const timeval* now);
// The caller result report (report.h) with the request's caller ids; `_cmd` out.
int32_t ApiCallerRouteResultUpdate(Transport& transport, CALLERQOSREQUESTMDOLVEXTtag& req, int32_t ret,
                                   int32_t usetime, std::string& err, const timeval* now);
int32_t ApiCallerRouteResultUpdate(CALLERQOSREQUESTMDOLVEXTtag& req, int32_t ret, int32_t usetime,
                                   std::string& err, const timeval* now);

}  // namespace ruvoapi
