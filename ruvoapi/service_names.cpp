/*
 * Turns a service name into its (modid, cmd) pair, trying quicker or fresher sources before the
 * static files. ResolveSnameSid picks the source: the name cache in ClientState, then the agent
 * through ApiQuerySidOfSname, then static_sname_map::GetSid, which is also the only source while
 * the agent is judged dead. GetSid works under its mutex and, for the cache file and then the
 * backup file, lets IsNeedReload decide whether ReloadFile runs before the lookup. The check times
 * and modification seconds kept between calls limit how often the disk is touched.
 */
#include "ruvoapi/service_names.h"

#include <unistd.h>

#include <cstring>
#include <string_view>

#include "ruvoapi/agent_file.h"
#include "ruvoapi/client_state.h"
#include "ruvoapi/helpers.h"
#include "ruvoapi/transport.h"

namespace ruvoapi {
namespace {

constexpr const char* kSnameUnit = "static_sname_map";
constexpr const char* kCoreUnit = "qos_client";
constexpr size_t kMapChars = 127;
constexpr size_t kAnswerChars = 511;
constexpr size_t kNameLineBuffer = 300;
constexpr std::string_view kBlanks = " \t\n";

constexpr int32_t kSnameCommand = 0x1c;
constexpr size_t kSnameBytes = 292;
constexpr size_t kNameOffset = 36;
constexpr size_t kNameField = kSnameBytes - kNameOffset;  // 256: names of 255 bytes and a NUL
constexpr int32_t kInvalidArgument = -9991;
constexpr int32_t kNoAnswer = -9998;

// Copies the bytes instead of casting the pointer, which keeps the read free of alignment and
// aliasing trouble. The caller must keep `off` + 4 within the buffer.
int32_t WordAt(const char* b, size_t off) {
  int32_t v = 0;
  std::memcpy(&v, b + off, sizeof v);
  return v;
}
void PutWordAt(char* b, size_t off, int32_t v) { std::memcpy(b + off, &v, sizeof v); }

}  // namespace

// Keeps a reference to `state`, which must therefore outlive the map. Both paths are fixed here.
static_sname_map::static_sname_map(const ClientState& state)
    : state_(state),
      _cache_file(state.FilePath("name2sid.cache.bin")),
      _backup_file(state.FilePath("name2sid.backup")) {}

bool static_sname_map::IsNeedReload(const std::string& file, int64_t now, int64_t& checkTm, int64_t mtime,
                                    std::string& err) {
  // After a look at second 100, calls up to 104 return at once and 105 looks again. A zero on
  // either side skips the limit, so the first call looks at the file.
  if (now != 0 && checkTm != 0 && now - checkTm < 5) return false;
  struct stat st{};
  FileProblem why;
  if (!StatAgentFile(file, st, why)) {
    err = why.refusal != nullptr
              ? FormatCut(kMapChars, "read file=%s,refused:%s", file.c_str(), why.refusal)
              : FormatCut(kMapChars, "read file=%s,err=%d,%s", file.c_str(), why.err, std::strerror(why.err));
    return false;
  }
  // Set only after a successful status read, so a file that is missing now is tried on the next
  // call without the 5 s wait.
  checkTm = now;
  // Any difference counts, not just a later time: a file replaced by one with an older stamp is
  // read too.
  return static_cast<int64_t>(st.st_mtime) != mtime;
}

bool static_sname_map::ReloadFile(const std::string& file, SnameMap& map, int64_t& mtime, std::string& err) {
  struct stat st{};
  FileProblem why;
  const int fd = OpenAgentFile(file, st, why);
  if (fd < 0) {
    err = why.refusal != nullptr
              ? FormatCut(kMapChars, "FILE[%s] LINE[%d]:refused sname_map file=%s,%s\n", kSnameUnit, 37, file.c_str(),
                          why.refusal)
              : FormatCut(kMapChars, "FILE[%s] LINE[%d]:fail to open sname_map file=%s,errno=%d,%s\n", kSnameUnit, 37,
                          file.c_str(), why.err, std::strerror(why.err));
    return false;
  }
  // Pairs are gathered aside and swapped in at the end, so a file without a usable line cannot
  // wipe the names in force.
  SnameMap fresh;
  bool badLine = false;
  LineReader lines(fd, kNameLineBuffer);
  std::string_view line;
  while (lines.Next(line)) {
    const std::string_view name = NextField(line, kBlanks);
    int32_t modid = 0;
    int32_t cmd = 0;
    // The order of the operands matters: each NextField call takes the next token off `line`, so
    // name, modid and cmd must be read in this sequence. An empty line has no name and counts as
    // bad.
    if (name.empty() || IO_BASE::safe_atoi(NextField(line, kBlanks), modid) != 0 ||
        IO_BASE::safe_atoi(NextField(line, kBlanks), cmd) != 0) {
      badLine = true;
      continue;
    }
    fresh[std::string(name)] = {modid, cmd};
  }
  // A read error is treated like a bad line: the pairs read so far may be used, but the load is
  // not clean.
  badLine = badLine || lines.failed();
  ::close(fd);
  if (badLine) {
    err = FormatCut(kMapChars, "FILE[%s] LINE[%d] invalid format file=%s,has read %u line\n", kSnameUnit, 109,
                    file.c_str(), static_cast<unsigned>(fresh.size()));
    // `mtime` stays as it was, so the file is read again at a later look. With three good names
    // and one bad line, the map takes the three, the message says "has read 3 line" and the result
    // is still true.
    if (!fresh.empty()) map.swap(fresh);
  } else if (fresh.empty()) {
    err = FormatCut(kMapChars, "FILE[%s] LINE[%d] empty sname_sid file=%s\n", kSnameUnit, 117, file.c_str());
  } else {
    map.swap(fresh);
    mtime = st.st_mtime;
  }
  return true;
}

bool static_sname_map::GetSid(const std::string& sname, int32_t& modid, int32_t& cmd, std::string& err) {
  if (sname.empty()) {
    err = FormatCut(kMapChars, "FILE[%s] LINE[%d][GetSid],invalid parameter sname length=0\n", kSnameUnit, 132);
    return false;
  }
  std::lock_guard lock(_mutex);
  const int64_t now = WallSeconds(*state_.clock());
  // Writes `modid` and `cmd` only on a hit, so a name that is not found leaves the caller's values
  // alone.
  const auto found = [&](const SnameMap& map) {
    const auto it = map.find(sname);
    if (it == map.end()) return false;
    modid = it->second.first;
    cmd = it->second.second;
    return true;
  };
  if (IsNeedReload(_cache_file, now, _cache_check_tm, _cache_mtime, err)) {
    // The result is not needed: when the load fails, the lookup goes on with the map from an
    // earlier load.
    ReloadFile(_cache_file, _cache_map, _cache_mtime, err);
  }
  // A hit here ends the call before the backup file is even looked at.
  if (found(_cache_map)) return true;
  if (IsNeedReload(_backup_file, now, _backup_check_tm, _backup_mtime, err)) {
    ReloadFile(_backup_file, _backup_map, _backup_mtime, err);
  }
  if (_backup_map.empty()) {
    // Text already in `err`, from a failed look or from the caller's earlier agent request, is
    // kept as the more telling reason.
    if (err.empty()) {
      err += FormatCut(kMapChars, "FILE[%s] LINE[%d] empty file name2sid.backup, cache size=%u\n", kSnameUnit, 159,
                       static_cast<unsigned>(_cache_map.size()));
    }
    return false;
  }
  if (found(_backup_map)) return true;
  err +=
      FormatCut(kMapChars, "FILE[%s] LINE[%d][GetSid],NOT FOUND,invalid sname[%s]\n", kSnameUnit, 167, sname.c_str());
  return false;
}

int32_t ApiQuerySidOfSname(Transport& transport, const std::string& sname, int32_t& modid, int32_t& cmd, float timeout,
                           std::string& err) {
  // The field has 256 bytes and needs one for the NUL, so 255 characters pass and 256 do not.
  if (sname.empty() || sname.size() >= kNameField) {
    // A longer name would not fit the request with its NUL.
    err = FormatCut(kAnswerChars, "invalid param sname length=%d", static_cast<int>(sname.size()));
    return kInvalidArgument;
  }
  if (timeout <= 1e-9f) timeout = 0.02f;
  err.clear();
  const int32_t tid = gettid();
  const int32_t key = transport.KeyFor(*FindCommand(kSnameCommand));
  // Zero-filled, so the name copied below is followed by a NUL and the rest of its field is zeros.
  char req[kSnameBytes] = {};
  WriteHeader({kSnameCommand, static_cast<int32_t>(kSnameBytes), key, 0, 0}, req, sizeof req);
  PutWordAt(req, 20, modid);
  PutWordAt(req, 24, cmd);
  PutWordAt(req, 28, tid);
  // The length counts the NUL: "abc" is sent as 4, and the answer must repeat 4.
  const auto lengthWord = static_cast<int32_t>(sname.size() + 1);
  PutWordAt(req, 32, lengthWord);
  std::memcpy(req + kNameOffset, sname.data(), sname.size());

  char rsp[kSnameBytes] = {};
  int32_t rspLen = 0;
  if (transport.Send2Recv(req, sizeof req, rsp, sizeof rsp, rspLen, timeout, err) != 0) {
    err += FormatCut(99, "ApiQuerySidOfSname tid=%d sname=%s", tid, sname.c_str());
    return kNoAnswer;
  }
  if (WordAt(rsp, 0) != kSnameCommand || WordAt(rsp, 8) != key) {
    err = FormatCut(kAnswerChars, "[%s][%d]invalid rsp req-key:%d rsp-cmd:%d rsp-key:%d\n", kCoreUnit, 2816, key,
                    WordAt(rsp, 0), WordAt(rsp, 8));
    return kNoAnswer;
  }
  // Returned before the ids are stored, so a refusal by the agent leaves `modid` and `cmd` as the
  // caller passed them.
  if (const int32_t status = WordAt(rsp, 12); status != 0) return status;
  // Stored before the checks that follow, so after a failure the caller's ids may already be the
  // answer's; they count only when 0 is returned.
  modid = WordAt(rsp, 20);
  cmd = WordAt(rsp, 24);
  if (modid == 0 || cmd == 0) {
    err = FormatCut(kAnswerChars, "invalid modid=%d,cmdid=%d,sname=%s\n", modid, cmd, sname.c_str());
    return kNoAnswer;
  }
  if (const int32_t got = WordAt(rsp, 32); got != lengthWord) {
    err = FormatCut(kAnswerChars, "invalid new sname_len=%d,sname=%s\n", got, sname.c_str());
    return kNoAnswer;
  }
  // The answer's name field need not end in a NUL: it is read within its 256 bytes.
  const std::string answered(rsp + kNameOffset, strnlen(rsp + kNameOffset, kNameField));
  if (answered != sname) {
    err = FormatCut(kAnswerChars, "not match new_sname=%s\n", answered.c_str());
    return kNoAnswer;
  }
  return 0;
}

int32_t ResolveSnameSid(Transport& transport, const std::string& sname, int32_t& modid, int32_t& cmd, float timeout,
                        int32_t now, std::string& err, bool& switched) {
  ClientState& state = transport.state();
  switched = state.g_static_route_mgr.IsSwitchToStatic(now);
  if (!switched) {
    int32_t cachedModid = 0;
    int32_t cachedCmd = 0;
    int32_t lastCall = 0;
    // With the last request at 1000, the cached pair serves up to 1060 and 1061 asks the agent.
    // The sum is taken in 64 bits so that adding 60 cannot overflow.
    if (state.get_sname_sid_map_cache(sname, cachedModid, cachedCmd, lastCall) == 0 && lastCall != 0 &&
        static_cast<int64_t>(now) <= static_cast<int64_t>(lastCall) + 60) {
      modid = cachedModid;
      cmd = cachedCmd;
      return 0;
    }
    // Stamped before the exchange, so a request that fails is recorded as well.
    state.set_sname_last_call_time(sname, now);
    if (ApiQuerySidOfSname(transport, sname, modid, cmd, timeout, err) == 0) {
      state.set_sname_sid_map_cache(sname, modid, cmd, now);
      return 0;
    }
  }
  // Reached when the agent is judged dead or its query failed for whatever reason, an error status
  // included; that status is not passed on, the caller sees 0 or -9998.
  return state.g_static_sname_map.GetSid(sname, modid, cmd, err) ? 0 : kNoAnswer;
}

}  // namespace ruvoapi
