// Service names: a caller may name its target by a service name, which becomes a service id
// (modid, cmd) through the process's name cache (ClientState::g_succ_sname_sid_map), the
// agent's answer to command 0x1c, or the static name map over the agent's two name files
// "name2sid.cache.bin" and "name2sid.backup".
//
// Name files: lines read through a 300-byte buffer (a longer line is read as pieces of 299
// bytes and a rest); each holds the name, the modid and the cmd, separated by blanks (space or
// tab), the cmd ending at a blank or the line end, both ids in the strict form of
// IO_BASE::safe_atoi; later tokens are ignored and a later line of a name wins. A line that is
// not so (a carriage return before the line end included) gives no pair: the name is left out.
// A file with such lines is still used when it gave a name; an empty one leaves the names in
// force. Each file is looked at no more often than once per 5 s and read again when its
// modification second differs from that of its last clean load (every line good, a name or
// more), so a file caught half-written is read again at the next look.
//
// Messages of the static map begin with "FILE[static_sname_map] LINE[n]" (or "read file=") and
// are cut to 127 characters; those of the agent's answer are cut to 511.
//
// Thread safety: safe for concurrent use. The static map's mutex is held across its looks,
// loads and lookups; the agent is asked without any lock held.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace ruvoapi {

class ClientState;
class Transport;

// name -> (modid, cmd)
using SnameMap = std::map<std::string, std::pair<int32_t, int32_t>>;

class static_sname_map {
 public:
  // Over the state's base directory and clock; no file is read yet.
  explicit static_sname_map(const ClientState& state);
  static_sname_map(const static_sname_map&) = delete;
  static_sname_map& operator=(const static_sname_map&) = delete;

  // The pair of `sname` from the cache file, else from the backup file, each looked at (and
  // read again when changed) first: true with the pair, else false. Messages of the looks and
  // loads stay in `err` even when the name is found; an unknown name, or an empty backup map
  // while `err` is still empty, adds its own.
  bool GetSid(const std::string& sname, int32_t& modid, int32_t& cmd, std::string& err);

  // Whether `file` is to be read again at `now`: when `now` or `checkTm` is 0, or 5 s or more
  // have passed since `checkTm`, the file's status is read: when that fails (or the file is
  // refused) `err` says why and the answer is no with `checkTm` kept, so the next call looks
  // again; else `checkTm` becomes `now` and the answer is whether its modification second
  // differs from `mtime`. Otherwise no, without a look.
  static bool IsNeedReload(const std::string& file, int64_t now, int64_t& checkTm, int64_t mtime, std::string& err);
  // Reads `file` into `map` as the header says: false only when it cannot be opened (or is
  // refused). `mtime` takes the file's modification second after a clean load only.
  static bool ReloadFile(const std::string& file, SnameMap& map, int64_t& mtime, std::string& err);

 private:
  const ClientState& state_;
  std::string _cache_file;
  int64_t _cache_mtime = 0;
  int64_t _cache_check_tm = 0;
  SnameMap _cache_map;
  std::string _backup_file;
  int64_t _backup_mtime = 0;
  int64_t _backup_check_tm = 0;
  SnameMap _backup_map;
  std::mutex _mutex;
};

// Asks the agent for the service id of `sname` (command 0x1c, 292 bytes, on the calling
// thread's socket) with `modid` and `cmd` sent as they are; a time-out not above 1e-9 s is
// 0.02 s. 0 with the pair; -9991 for an empty name or one over 255 bytes (not sent); -9998 for
// a failed exchange, an answer of another command or key, an id 0 (the pair is set to the
// answer's), a length word or a name other than the request's; the answer's own status when
// it is not 0. `err` is cleared, then says what failed.
int32_t ApiQuerySidOfSname(Transport& transport, const std::string& sname, int32_t& modid, int32_t& cmd, float timeout,
                           std::string& err);

// The service id of `sname` for a lookup at `now` (seconds) over the transport's state: while
// the agent is judged dead (`switched`) the static map alone; else the cached pair while the
// name's last request to the agent is at most 60 s old; else the agent, the request stamped in
// the cache first and a good answer stored; else the static map. 0 with the pair, or -9998
// with the reason in `err`.
int32_t ResolveSnameSid(Transport& transport, const std::string& sname, int32_t& modid, int32_t& cmd, float timeout,
                        int32_t now, std::string& err, bool& switched);

}  // namespace ruvoapi
