/*
 * Turns a module id, key and function id into a command id by means of two rule tables, and offers
 * the route and result calls that take a key instead of a command. Each such call goes through
 * KeyRangeCmd to CalcCmdid, which first lets StateCheckLocked reload the tables if the agent's
 * stamp file has moved, then looks the key up, and the call goes on as an ordinary request.
 * Tables, stamp and flags are shared under `_mutex`: the public methods take it, and the methods
 * ending in Locked expect it held.
 */
#include "ruvoapi/mdolv_ext.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <tuple>

#include "framework/cx_common/context.h"
#include "ruvoapi/client_state.h"
#include "ruvoapi/helpers.h"
#include "ruvoapi/report.h"
#include "ruvoapi/route_lookup.h"
#include "ruvoapi/time_extended.h"
#include "ruvoapi/transport.h"

namespace ruvoapi {
namespace Ruvo_MDOLV_EXT {
namespace {

// Fills the FILE[...] field of the messages built here.
constexpr const char* kUnit = "mdolv_ext";
constexpr size_t kRuleLineBuffer = 256;
constexpr std::string_view kRuleSeparators = " \n";
constexpr off_t kStampBytes = 2 * sizeof(int32_t);
// While the stamp words disagree a check waits this many times this long for the agent to
// finish writing.
constexpr int kStampWaits = 100;
// 100 waits of 10000 microseconds make a check give up after about one second, during which
// `_mutex` stays held and other lookups wait.
constexpr int64_t kStampWaitMicros = 10000;
constexpr int64_t kStampRecheckMicros = 100;

// A refusal text goes first because it says more than an error number; ENODATA is reworded since
// its system text would not mention the size.
std::string ProblemText(const FileProblem& why) {
  if (why.refusal != nullptr) return why.refusal;
  if (why.err == ENODATA) return "shorter than 8 bytes";
  return std::strerror(why.err);
}

// What both directories said of a file: the base directory's reason, then the second one's.
std::string BothProblems(const FileProblem& base, const std::string& secondPath, const FileProblem& second) {
  return ProblemText(base) + "; " + secondPath + ": " + ProblemText(second);
}

// Takes the first N fields in order and ignores whatever follows them. On false the fields before
// the bad one are already overwritten, so the caller must drop the whole array.
template <size_t N>
bool ParseRuleLine(std::string_view line, std::array<uint32_t, N>& fields) {
  std::string_view rest = line;
  for (uint32_t& v : fields) {
    if (IO_BASE::safe_strtoul(NextField(rest, kRuleSeparators), v) != 0) return false;
  }
  return true;
}

// Hands each line of `fd` that holds N valid fields to `add`; `parseFailed` is called when a line
// follows one that did not, so that a bad last line leaves no trace.
template <size_t N, typename Add, typename ParseFailed>
void ReadRuleLines(int fd, Add add, ParseFailed parseFailed) {
  LineReader lines(fd, kRuleLineBuffer);
  std::string_view line;
  bool previousBad = false;
  while (lines.Next(line)) {
    // The failure of one line is reported here, before the next line is added. With lines good,
    // bad, good the callback runs once, at the third line, and a message from adding that line
    // then replaces it.
    if (previousBad) parseFailed();
    std::array<uint32_t, N> f{};
    previousBad = !ParseRuleLine(line, f);
    if (!previousBad) add(f);
  }
}

// Gives the signed reading of an id or bound, for %d and for signed comparison: 4294967295 becomes
// -1.
int32_t Signed(uint32_t v) { return static_cast<int32_t>(v); }

}  // namespace

RuvoMdolvExt::RuvoMdolvExt(const ClientState& state) : state_(state) {}

// Sleeps on the client state's clock, so a test clock can make the waits return at once.
// StateCheckLocked calls it with `_mutex` held.
void RuvoMdolvExt::Pause(int64_t micros) const {
  state_.clock()->SleepFor(cx_common::Background(), std::chrono::microseconds(micros));
}

// Both words come from a single read of the stamp file, or nullopt when that read gives nothing.
// StateCheckLocked takes differing words as a write still in progress.
std::optional<std::pair<int32_t, int32_t>> RuvoMdolvExt::StampWords() const {
  const auto word = _TimeStampMap.Read();
  if (!word) return std::nullopt;
  // The file's two words in host byte order, as they lie in the 8 bytes read.
  int32_t w[2];
  std::memcpy(w, &*word, sizeof w);
  return std::pair{w[0], w[1]};
}

// Tries the base directory first and the second rule directory after it, the latter under the
// kSharedDir rule. The caller owns the returned descriptor and must close it. `info` is written
// only when both attempts fail, and then holds both reasons.
int RuvoMdolvExt::OpenRuleFile(std::string_view name, std::string& info) const {
  struct stat st{};
  FileProblem base;
  int fd = OpenAgentFile(state_.FilePath(name), st, base);
  if (fd >= 0) return fd;
  const std::string second = state_.secondRuleDir() + std::string(name);
  FileProblem shared;
  fd = OpenAgentFile(second, st, shared, FileTrust::kSharedDir);
  if (fd < 0) info = BothProblems(base, second, shared);
  return fd;
}

int32_t RuvoMdolvExt::LoadTimeStamp(std::string& err) {
  std::lock_guard lock(_mutex);
  return LoadTimeStampLocked(err);
}

// Opens the stamp file from the base directory or, failing that, from the second one, and marks
// the object as initialised. On -4 the flag keeps its value, so a check that found it unset tries
// again next time.
int32_t RuvoMdolvExt::LoadTimeStampLocked(std::string& err) {
  const std::string path = state_.FilePath(kRuleStampFile);
  FileProblem base;
  if (!_TimeStampMap.Open(path, &base, kStampBytes)) {
    const std::string second = state_.secondRuleDir() + std::string(kRuleStampFile);
    FileProblem shared;
    if (!_TimeStampMap.Open(second, &shared, kStampBytes, FileTrust::kSharedDir)) {
      err = FormatPadded("FILE[%s] LINE[%d]:Load Mdolv TimeStamp [%s] Error,info:%s\n", kUnit, __LINE__, path.c_str(),
                         BothProblems(base, second, shared).c_str());
      return -4;
    }
  }
  _InitFlag = 1;
  return 0;
}

int32_t RuvoMdolvExt::StateCheck(std::string& err) {
  std::lock_guard lock(_mutex);
  return StateCheckLocked(err);
}

// Brings the tables up to date with the stamp and returns 0, or -4 when the stamp cannot be read.
// Example: tables loaded at 7 and a stamp of 8,8 lead to one load and a remembered 8; a stamp of
// 8,7 still counts as current, because the second word decides. A return of 0 does not promise
// loaded tables: failures to load the rule files show only in `err`.
int32_t RuvoMdolvExt::StateCheckLocked(std::string& err) {
  if (_InitFlag != 1) {
    if (const int32_t rc = LoadTimeStampLocked(err); rc != 0) return rc;
  }
  // A stamp file the agent cut short after it was opened counts as missing from then on: it is
  // opened again at the next check, and the tables in hand stay.
  const auto words = [&](int32_t& w0, int32_t& w1) {
    // Refreshes the caller's two words, or on failure resets the object so that the next check
    // opens the file again.
    const auto w = StampWords();
    if (w) {
      std::tie(w0, w1) = *w;
      return true;
    }
    _TimeStampMap.Close();
    _InitFlag = 0;
    err = FormatPadded("FILE[%s] LINE[%d]:Load Mdolv TimeStamp [%s] Error,info:%s\n", kUnit, __LINE__,
                       state_.FilePath(kRuleStampFile).c_str(), "shorter than 8 bytes");
    return false;
  };
  int32_t w0 = 0;
  int32_t w1 = 0;
  if (!words(w0, w1)) return -4;
  // When an earlier check asked for a reload, this first word is used at once, without comparing
  // or waiting.
  int32_t stamp = w0;
  if (!_IsNeedReload) {
    if (w1 == _LastTimeStamp) return 0;
    if (w0 != w1) {
      bool agreed = false;
      for (int i = 0; i < kStampWaits && !agreed; ++i) {
        Pause(kStampWaitMicros);
        // Read anew after every pause; both words may have moved on, so the stamp is taken from
        // them only once they agree.
        if (!words(w0, w1)) return -4;
        agreed = w0 == w1;
      }
      if (!agreed) {
        // The tables in hand serve this lookup; the next one loads without waiting.
        _IsNeedReload = true;
        return 0;
      }
      stamp = w0;
    }
  }
  // The stamp is read again after each load, since the agent may replace the files meanwhile.
  // Example: loaded at 7, then the words read 8,8, so a second pass loads 8 and returns if the
  // second word is still 8. Two passes at most keep a busy agent from holding the lookup here.
  for (int pass = 0; pass < 2; ++pass) {
    // Loading adds to the tables, so they are emptied first; otherwise a policy still held would
    // meet itself as a duplicate and be dropped.
    ClearConfLocked();
    // Sub-rules are useless without policies, so the second file is read only if the first could
    // be opened. If it could not, both tables stay empty.
    if (LoadPolicyFileLocked(err) == 0) LoadRuleFileLocked(err);
    _IsNeedReload = false;
    // Remembered whether or not the files could be opened, so the next attempt normally waits for
    // the second word to change.
    _LastTimeStamp = stamp;
    if (!words(w0, w1)) {
      _IsNeedReload = true;
      return -4;
    }
    if (w1 == stamp) return 0;
    if (w0 == w1) {
      // A newer complete version was written meanwhile.
      stamp = w0;
      continue;
    }
    // The words disagree, so the agent may be in the middle of a write; one short pause gives it
    // the chance to finish before the second pass.
    Pause(kStampRecheckMicros);
    if (!words(w0, w1)) {
      _IsNeedReload = true;
      return -4;
    }
    // Still being written: the tables just loaded serve this lookup, and the flag makes the next
    // check load again.
    if (w0 != w1) {
      _IsNeedReload = true;
      return 0;
    }
    stamp = w1;
  }
  // Reached when the stamp moved during the second pass too; the next check loads without waiting.
  _IsNeedReload = true;
  return 0;
}

int32_t RuvoMdolvExt::LoadPolicyFile(std::string& err) {
  std::lock_guard lock(_mutex);
  return LoadPolicyFileLocked(err);
}

// Returns 0 once the file could be opened, even if lines were refused; `err` then holds the latest
// message. It does not clear the table, so whoever loads a second time must clear first.
int32_t RuvoMdolvExt::LoadPolicyFileLocked(std::string& err) {
  const std::string path = state_.FilePath(kPolicyFile);
  std::string info;
  const int fd = OpenRuleFile(kPolicyFile, info);
  if (fd < 0) {
    err = FormatPadded("FILE[%s] LINE[%d]:Load Mdolv Policy Rule FILE[%s] Error,Error Info:%s\n", kUnit, __LINE__,
                       path.c_str(), info.c_str());
    return -4;
  }
  ReadRuleLines<8>(
      fd,
      [&](const std::array<uint32_t, 8>& f) {
        AddPolicyLocked({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]}, err);
      },
      [&] {
        err = FormatPadded("FILE[%s] LINE[%d]:Parse Mdolv Policy FILE[%s] Error\n", kUnit, __LINE__, path.c_str());
      });
  ::close(fd);
  return 0;
}

int32_t RuvoMdolvExt::LoadRuleFile(std::string& err) {
  std::lock_guard lock(_mutex);
  return LoadRuleFileLocked(err);
}

// Works like LoadPolicyFileLocked, with four fields a line. A refused range costs just that line;
// the ranges accepted before and after it stay.
int32_t RuvoMdolvExt::LoadRuleFileLocked(std::string& err) {
  const std::string path = state_.FilePath(kSubRuleFile);
  std::string info;
  const int fd = OpenRuleFile(kSubRuleFile, info);
  if (fd < 0) {
    err = FormatPadded("FILE[%s] LINE[%d]:Load Mdolv RULE Rule FILE[%s] Error,Error Info:%s\n", kUnit, __LINE__,
                       path.c_str(), info.c_str());
    return -4;
  }
  ReadRuleLines<4>(
      fd, [&](const std::array<uint32_t, 4>& f) { AddSubRuleLocked({f[0], f[1], f[2], f[3]}, err); },
      [&] {
        err = FormatPadded("FILE[%s] LINE[%d]:Parse Mdolv  Rule FILE[%s] Error\n", kUnit, __LINE__, path.c_str());
      });
  ::close(fd);
  return 0;
}

int32_t RuvoMdolvExt::AddPolicy(const MdolvPolicy& policy, std::string& err) {
  std::lock_guard lock(_mutex);
  return AddPolicyLocked(policy, err);
}

// Accepts at most one policy per module id. The value checks come before the duplicate checks, so
// a line with a bad divisor or modulus does not spoil a good policy of the same id.
int32_t RuvoMdolvExt::AddPolicyLocked(const MdolvPolicy& p, std::string& err) {
  // A remainder is smaller in size than its modulus, so this cap also bounds the reduced value in
  // CalcCmdid.
  if (p._modulus > kMaxModulus) {
    err = FormatPadded(
        "FILE[%s] LINE[%d]:Cehck Mdolv Policy Item Error,Policy Details:\t\t\t\t  %u,%u,%u,%u,%u,%u,%u,%u\n", kUnit,
        __LINE__, p._modid, p._aux1, p._aux2, p._aux3, p._divisor, p._modulus, p._aux4, p._aux5);
    return -1;
  }
  // A zero divisor or modulus gives no reduced value: such a line is as good as one that did not
  // parse.
  if (p._divisor == 0 || p._modulus == 0) {
    err = FormatPadded("FILE[%s] LINE[%d]:Parse Mdolv Policy FILE[%s] Error\n", kUnit, __LINE__,
                       state_.FilePath(kPolicyFile).c_str());
    return -1;
  }
  // Needed for a third line of the same id: the first is inserted, the second removes it and
  // leaves this mark, and without the mark the third would be taken as if it were unique.
  if (_MdolvDupPolicyMap.count(p._modid) != 0) {
    err = FormatPadded("FILE[%s] LINE[%d]:Add Mdolv Policy Item Error,modid[%d] overlap\n", kUnit, __LINE__,
                       Signed(p._modid));
    return -1;
  }
  if (const auto [it, inserted] = _MdolvPolicyMap.emplace(p._modid, p); !inserted) {
    // Neither of two policies of one module id is taken, now or in any later load.
    _MdolvPolicyMap.erase(it);
    _MdolvDupPolicyMap[p._modid] = true;
    err = FormatPadded("FILE[%s] LINE[%d]:Add Mdolv Policy Item Error,modid[%d] overlap\n", kUnit, __LINE__,
                       Signed(p._modid));
    return -1;
  }
  return 0;
}

int32_t RuvoMdolvExt::AddSubRule(const MdolvSubRule& rule, std::string& err) {
  std::lock_guard lock(_mutex);
  return AddSubRuleLocked(rule, err);
}

// Keeps the ranges of one module id disjoint and keyed by their end, both bounds included, which
// lets CalcCmdid find a range with one search. With 0-9 and 20-29 held, 10-19 fits between them,
// 5-15 is refused because of 0-9, and 15-20 because of 20-29.
int32_t RuvoMdolvExt::AddSubRuleLocked(const MdolvSubRule& r, std::string& err) {
  if (r._begin > r._end) {
    err = FormatPadded(
        "FILE[%s] LINE[%d]:Cehck Mdolv SubRule Item Error,SubRuleItem Deatails:\t\t\t\t%u,%u,%u,%u\n", kUnit,
        __LINE__, r._modid, r._begin, r._end, r._value);
    return -2;
  }
  auto& rules = _MdolvRuleMap[r._modid];
  if (rules.empty()) {
    rules.emplace(r._end, r);
    return 0;
  }
  // The first range ending at or after the new end. As held ranges are disjoint and sorted, this
  // one and the one before it are the only neighbours that need checking.
  const auto next = rules.lower_bound(r._end);
  // The new range ends after all held ones, so it can overlap them only by beginning at or before
  // the highest end.
  if (next == rules.end()) {
    const MdolvSubRule& prev = std::prev(rules.end())->second;
    if (prev._end >= r._begin) {
      err = FormatPadded(
          "FILE[%s] LINE[%d]:Add MdolvSubRule Crash ,SubRulle Details:\t\t\t\t\t%u,%u,%u,%u; PreSubRule "
          "Details:%u,%u,%u,%u\n",
          kUnit, __LINE__, r._modid, r._begin, r._end, r._value, prev._modid, prev._begin, prev._end, prev._value);
      return -2;
    }
    rules.emplace(r._end, r);
    return 0;
  }
  const MdolvSubRule& n = next->second;
  // `n` ends at or after the new end, so the two overlap exactly when it begins no later than that
  // end. A range with an equal end is caught here as well.
  if (n._begin <= r._end) {
    err = FormatPadded(
        "FILE[%s] LINE[%d]:Add MdolvSubRule Crash ,SubRulle Details:\t\t\t\t%u,%u,%u,%u; NextSubRule "
        "Details:%u,%u,%u,%u\n",
        kUnit, __LINE__, r._modid, r._begin, r._end, r._value, n._modid, n._begin, n._end, n._value);
    return -2;
  }
  if (next != rules.begin()) {
    const MdolvSubRule& prev = std::prev(next)->second;
    if (prev._end >= r._begin) {
      err = FormatPadded(
          "FILE[%s] LINE[%d]:Add MdolvSubRule Crash ,SubRulle Details:\t\t\t\t%u,%u,%u,%u; PreSubRule "
          "Details:%u,%u,%u,%u\n",
          kUnit, __LINE__, r._modid, r._begin, r._end, r._value, prev._modid, prev._begin, prev._end, prev._value);
      return -2;
    }
  }
  // `next` is the element right after the new key, so the hint spares a second search.
  rules.emplace_hint(next, r._end, r);
  return 0;
}

// Leaves `_MdolvDupPolicyMap` alone, as the other clearing methods do, so an id once seen twice
// stays refused after a reload.
void RuvoMdolvExt::ClearPolicy() {
  std::lock_guard lock(_mutex);
  _MdolvPolicyMap.clear();
}

void RuvoMdolvExt::ClearRule() {
  std::lock_guard lock(_mutex);
  _MdolvRuleMap.clear();
}

void RuvoMdolvExt::ClearConf() {
  std::lock_guard lock(_mutex);
  ClearConfLocked();
}

void RuvoMdolvExt::ClearConfLocked() {
  _MdolvPolicyMap.clear();
  _MdolvRuleMap.clear();
}

// Divides the key by the policy's divisor, takes the remainder by its modulus, finds the range
// holding the result and joins that range's value to the function id. Example: key 12345 with
// divisor 10 and modulus 100 gives 1234, then 34; a range 0-49 with value 7 and funid 2 gives 2 *
// 65536 + 7 = 131079.
int32_t RuvoMdolvExt::CalcCmdid(int32_t modid, int64_t key, int32_t funid, int32_t& cmdid, std::string& err) {
  // As unsigned, a negative funid becomes at least 2147483648, so one comparison refuses both
  // ends. `cmdid` is not written on this path.
  if (static_cast<uint32_t>(funid) > static_cast<uint32_t>(kMaxFunid)) {
    err = FormatPadded("FILE[%s] LINE[%d]:illegal Funid%d,\n", kUnit, __LINE__, funid);
    return -3;
  }
  // Held from the check to the end of the lookup, so policy and range come from the same load.
  std::lock_guard lock(_mutex);
  // A check that failed leaves the tables as they are; they answer, or say what is missing.
  StateCheckLocked(err);
  // Later failures leave -1 here. `err` may hold a message from the check even when the lookup
  // succeeds, so callers must go by the return value.
  cmdid = -1;
  const auto policy = _MdolvPolicyMap.find(static_cast<uint32_t>(modid));
  if (policy == _MdolvPolicyMap.end()) {
    err = FormatPadded("FILE[%s] LINE[%d]:Search MdolvPolicy Failed,modid:%d\n", kUnit, __LINE__, modid);
    return -3;
  }
  const auto rules = _MdolvRuleMap.find(static_cast<uint32_t>(modid));
  if (rules == _MdolvRuleMap.end() || rules->second.empty()) {
    err = FormatPadded("FILE[%s] LINE[%d]:Search MdolvRule Failed,modid:%d\n", kUnit, __LINE__, modid);
    return -3;
  }
  // Division truncates toward zero and the remainder takes the dividend's sign, so a negative key
  // reduces to 0 or below; divisor and modulus are never 0 (AddPolicy).
  const int64_t reduced = key / static_cast<int64_t>(policy->second._divisor) %
                          static_cast<int64_t>(policy->second._modulus);
  const auto v = static_cast<int32_t>(reduced);
  // The search finds the first range ending at or after `v`, and the second test catches gaps: 15
  // between 0-9 and 20-29 finds 20-29 but lies below 20. A negative value is searched by its
  // unsigned form, -3 as 4294967293, and the signed comparison then keeps a range that begins at 0
  // from taking it.
  const auto rule = rules->second.lower_bound(static_cast<uint32_t>(v));
  if (rule == rules->second.end() || v < Signed(rule->second._begin)) {
    err = FormatPadded("FILE[%s] LINE[%d]:Search MdolvSubRule Failed,modid:%d,V:%d\n", kUnit, __LINE__, modid, v);
    return -3;
  }
  // The product is unsigned so that a large funid wraps and does not overflow a signed integer.
  cmdid = static_cast<int32_t>(static_cast<uint32_t>(funid) * 65536u + rule->second._value);
  return 0;
}

}  // namespace Ruvo_MDOLV_EXT

namespace {

// The command id of a key-range request into `cmd`, or false with CalcCmdid's message in `err`.
bool KeyRangeCmd(Transport& transport, int32_t modid, int64_t key, int32_t funid, int32_t& cmd, std::string& err) {
  // A local receives the result because CalcCmdid writes -1 on failure; the request's own command
  // changes only on success.
  int32_t cmdid = 0;
  if (transport.state().g_mdolv_ext.CalcCmdid(modid, key, funid, cmdid, err) != 0) return false;
  cmd = cmdid;
  return true;
}

// Builds the plain request that the ordinary route and report calls take, with flow and pre at 0
// and the rest from the arguments.
QOSREQUESTtag BasicOf(int32_t modid, int32_t cmd, const std::string& hostIp, uint16_t hostPort) {
  QOSREQUESTtag basic;
  basic._flow = 0;
  basic._modid = modid;
  basic._cmd = cmd;
  basic._host_ip = hostIp;
  basic._host_port = hostPort;
  basic._pre = 0;
  return basic;
}

}  // namespace

// Stores the derived command in the request, so the caller can see which one was used, and then
// asks for a route as a plain request would. When no command can be derived it returns kNoRoute
// with the host fields untouched.
int32_t ApiGetRoute(Transport& transport, QOSREQUESTMDOLVEXTtag& req, float timeout, std::string& err,
                    const timeval* now) {
  if (!KeyRangeCmd(transport, req._modid, req._key, req._funid, req._cmd, err)) return kNoRoute;
  QOSREQUESTtag basic = BasicOf(req._modid, req._cmd, req._host_ip, req._host_port);
  const int32_t rc = ApiGetRoute(transport, basic, timeout, err, now);
  // Copied back whatever `rc` is, since the plain call works on its own copy of the request.
  req._host_ip = basic._host_ip;
  req._host_port = basic._host_port;
  return rc;
}

int32_t ApiGetRoute(QOSREQUESTMDOLVEXTtag& req, float timeout, std::string& err, const timeval* now) {
  return ApiGetRoute(Transport::Global(), req, timeout, err, now);
}

// Follows the same steps through the time-extended request, whose `_tm_ext` also has to be copied
// back to the caller.
int32_t ApiGetRoute(Transport& transport, QOSREQUESTMDOLV_TMEXTtag& req, float timeout, std::string& err,
                    const timeval* now) {
  if (!KeyRangeCmd(transport, req._modid, req._key, req._funid, req._cmd, err)) return kNoRoute;
  QOSREQUESTTMEXTtag tm = ToTmExt(BasicOf(req._modid, req._cmd, req._host_ip, req._host_port));
  const int32_t rc = ApiGetRoute(transport, tm, timeout, err, now);
  req._host_ip = tm._host_ip;
  req._host_port = tm._host_port;
  req._tm_ext = tm._tm_ext;
  return rc;
}

int32_t ApiGetRoute(QOSREQUESTMDOLV_TMEXTtag& req, float timeout, std::string& err, const timeval* now) {
  return ApiGetRoute(Transport::Global(), req, timeout, err, now);
}

// Derives the command anew from key and function id and overwrites `_cmd`. If the tables were
// reloaded since the route was fetched, the result is reported under the command they give now.
int32_t ApiRouteResultUpdate(Transport& transport, QOSREQUESTMDOLVEXTtag& req, int32_t ret, int32_t usetime,
                             std::string& err, const timeval* now) {
  if (!KeyRangeCmd(transport, req._modid, req._key, req._funid, req._cmd, err)) return kNoRoute;
  return ApiRouteResultUpdate(transport, BasicOf(req._modid, req._cmd, req._host_ip, req._host_port), ret, usetime,
                              err, now);
}

int32_t ApiRouteResultUpdate(QOSREQUESTMDOLVEXTtag& req, int32_t ret, int32_t usetime, std::string& err,
                             const timeval* now) {
  return ApiRouteResultUpdate(Transport::Global(), req, ret, usetime, err, now);
}

// Goes through the form without the time extension, so `_tm_ext` is not passed on. The copied
// `_cmd` does not decide the report, because that form derives the command again.
int32_t ApiRouteResultUpdate(Transport& transport, const QOSREQUESTMDOLV_TMEXTtag& req, int32_t ret,
                             int32_t usetime, std::string& err, const timeval* now) {
  // Reported through a copy: the caller's `_cmd` stays as it was.
  QOSREQUESTMDOLVEXTtag copy;
  copy._modid = req._modid;
  copy._cmd = req._cmd;
  copy._key = req._key;
  copy._funid = req._funid;
  copy._host_ip = req._host_ip;
  copy._host_port = req._host_port;
  return ApiRouteResultUpdate(transport, copy, ret, usetime, err, now);
}

int32_t ApiRouteResultUpdate(const QOSREQUESTMDOLV_TMEXTtag& req, int32_t ret, int32_t usetime, std::string& err,
                             const timeval* now) {
  return ApiRouteResultUpdate(Transport::Global(), req, ret, usetime, err, now);
}

// Derives only the called side's command from the key; the caller's module and command ids go into
// the report as given.
int32_t ApiCallerRouteResultUpdate(Transport& transport, CALLERQOSREQUESTMDOLVEXTtag& req, int32_t ret,
                                   int32_t usetime, std::string& err, const timeval* now) {
  if (!KeyRangeCmd(transport, req._modid, req._key, req._funid, req._cmd, err)) return kNoRoute;
  CALLERQOSREQUESTtag rec;
  rec._flow = 0;
  rec._caller_modid = req._caller_modid;
  rec._caller_cmd = req._caller_cmd;
  rec._modid = req._modid;
  rec._cmd = req._cmd;
  rec._host_ip = req._host_ip;
  rec._host_port = req._host_port;
  return ApiCallerRouteResultUpdate(transport, rec, ret, usetime, err, now);
}

int32_t ApiCallerRouteResultUpdate(CALLERQOSREQUESTMDOLVEXTtag& req, int32_t ret, int32_t usetime,
                                   std::string& err, const timeval* now) {
  return ApiCallerRouteResultUpdate(Transport::Global(), req, ret, usetime, err, now);
}

}  // namespace ruvoapi
