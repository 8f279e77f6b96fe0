#include "testing/ruvoagent/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "framework/cx_common/json.h"

namespace testing_ruvoagent {
namespace {

using cx_common::ErrorKind;
using cx_common::Fail;

// Reads errno when it is called, so a caller has to get here before another library call can
// overwrite the value.
cx_common::Status SystemError(const std::string& what) {
  return Fail(ErrorKind::kInternal, what + ": " + std::strerror(errno));
}

std::string JoinLine(std::initializer_list<std::string> fields) {
  std::string line;
  // The separator depends on whether the line is still empty, so {"1", "2"} gives "1 2", and an
  // empty first field adds neither text nor a space.
  for (const auto& f : fields) line += (line.empty() ? "" : " ") + f;
  return line + "\n";
}

}  // namespace

// An absolute name replaces the directory instead of being joined to it, as the path operator of
// std::filesystem defines.
std::string AgentFiles::Path(std::string_view name) const { return (std::filesystem::path(dir_) / name).string(); }

// Tries an exclusive create first, which tells a new file from an existing one. An existing file
// is opened without O_TRUNC, so it keeps its inode, and bytes beyond `size` stay as they were.
cx_common::Status AgentFiles::WriteInPlace(std::string_view name, const void* data, size_t size) const {
  const std::string path = Path(name);
  // A new file gets the agent's mode whatever the umask; an existing one keeps its own.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::fchmod(fd, 0644);
  } else if (errno == EEXIST) {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  if (fd < 0) return SystemError("open " + path);
  const ssize_t n = ::pwrite(fd, data, size, 0);
  // close may change errno, so the value left by pwrite is kept for the message below.
  const int saved = errno;
  ::close(fd);
  errno = saved;
  if (n != static_cast<ssize_t>(size)) return SystemError("write " + path);
  return cx_common::Ok();
}

cx_common::Status AgentFiles::WriteHeartbeat(int64_t second) const {
  return WriteInPlace(kHeartbeatFile, &second, sizeof second);
}

cx_common::Status AgentFiles::WriteRouteStamp(int64_t stamp) const {
  return WriteInPlace(kRouteStampFile, &stamp, sizeof stamp);
}

cx_common::Status AgentFiles::WriteRuleStamps(int32_t word0, int32_t word1) const {
  // word0 lands at offset 0 and word1 at offset 4, and both go out in a single 8-byte write.
  const int32_t words[2] = {word0, word1};
  return WriteInPlace(kRuleStampFile, words, sizeof words);
}

cx_common::Status AgentFiles::WriteStaticRoutes(int version, const std::vector<RouteLine>& lines) const {
  // Checked before any text is built, so a refused version leaves both tables as they were.
  if (version != 1 && version != 2) return Fail(ErrorKind::kInvalidArgument, "static route format 1 or 2");
  std::string text;
  for (const auto& l : lines) {
    text += version == 2 ? JoinLine({std::to_string(l.modid), std::to_string(l.cmd), l.ip, std::to_string(l.port),
                                     std::to_string(l.weight)})
                         : JoinLine({std::to_string(l.modid), std::to_string(l.cmd), l.ip, std::to_string(l.port)});
  }
  return WriteText(version == 2 ? kStaticRoutesV2File : kStaticRoutesV1File, text);
}

cx_common::Status AgentFiles::WriteWeightMap(const std::vector<RouteLine>& lines) const {
  std::string text;
  for (const auto& l : lines) {
    text += JoinLine({std::to_string(l.modid), std::to_string(l.cmd), l.ip, std::to_string(l.port), std::to_string(l.weight)});
  }
  return WriteText(kWeightMapFile, text);
}

cx_common::Status AgentFiles::WriteNames(bool cache, const std::vector<NameLine>& lines) const {
  std::string text;
  for (const auto& l : lines) text += JoinLine({l.name, std::to_string(l.modid), std::to_string(l.cmd)});
  return WriteText(cache ? kNameCacheFile : kNameBackupFile, text);
}

cx_common::Status AgentFiles::WritePolicies(const std::vector<std::array<uint32_t, 8>>& lines) const {
  std::string text;
  for (const auto& l : lines) {
    std::string line;
    // JoinLine takes an initializer list, which a loop cannot fill, so the eight fields are joined
    // here with the same separator rule.
    for (uint32_t v : l) line += (line.empty() ? "" : " ") + std::to_string(v);
    text += line + "\n";
  }
  return WriteText(kPolicyFile, text);
}

cx_common::Status AgentFiles::WriteSubRules(const std::vector<std::array<uint32_t, 4>>& lines) const {
  std::string text;
  for (const auto& l : lines) text += JoinLine({std::to_string(l[0]), std::to_string(l[1]), std::to_string(l[2]), std::to_string(l[3])});
  return WriteText(kSubRuleFile, text);
}

// The temporary name lies in the same directory, so the rename stays within one file system. If a
// step before the rename fails, the target keeps its old content, and the .tmp file may stay
// behind. Empty text gives an empty file, not a missing one.
cx_common::Status AgentFiles::WriteText(std::string_view name, std::string_view text) const {
  const std::string path = Path(name);
  const std::string tmp = path + ".tmp";
  {
    // The inner scope destroys the stream, which flushes and closes it, before the rename gives
    // the file its final name.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) return SystemError("write " + tmp);
  }
  // The mode is set before the rename, so the file does not appear under its final name with a
  // mode narrowed by the umask.
  if (::chmod(tmp.c_str(), 0644) != 0) return SystemError("chmod " + tmp);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return SystemError("rename to " + path);
  return cx_common::Ok();
}

cx_common::Status AgentFiles::SetModified(std::string_view name, int64_t second) const {
  const std::string path = Path(name);
  // The first entry is the access time and the second the modification time; both get zero
  // nanoseconds.
  timespec times[2] = {{static_cast<time_t>(second), 0}, {static_cast<time_t>(second), 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return SystemError("utimensat " + path);
  return cx_common::Ok();
}

cx_common::Status AgentFiles::Remove(std::string_view name) const {
  const std::string path = Path(name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SystemError("unlink " + path);
  return cx_common::Ok();
}

cx_common::Status WriteScriptFiles(std::string_view script_json, const AgentFiles& files) {
  using nlohmann::json;
  try {
    const json doc = json::parse(script_json);
    if (!doc.is_object() || !doc.contains("files")) return cx_common::Ok();
    const json& f = doc.at("files");
    static const char* kKeys[] = {"static_routes_v2", "static_routes", "weight_map", "names_cache", "names_backup",
                                  "route_stamp", "rule_stamps", "policies", "subrules", "heartbeat"};
    // All keys are checked before the first write, so an unknown key leaves the directory
    // untouched.
    for (const auto& [k, v] : f.items()) {
      if (std::find_if(std::begin(kKeys), std::end(kKeys), [&](const char* n) { return k == n; }) == std::end(kKeys)) {
        return Fail(ErrorKind::kInvalidArgument, "unknown files key \"" + k + "\"");
      }
    }
    // Rows are positional: modid, cmd, ip, port and, if weighted, weight. at() throws on a missing
    // element and get() on a wrong type; the catch below turns both into a Status.
    auto routes = [&](const char* key, bool weighted) {
      std::vector<RouteLine> out;
      for (const json& r : f.at(key)) {
        out.push_back({r.at(0).get<int32_t>(), r.at(1).get<int32_t>(), r.at(2).get<std::string>(), r.at(3).get<int32_t>(),
                       weighted ? r.at(4).get<int32_t>() : 100});
      }
      return out;
    };
    auto names = [&](const char* key) {
      std::vector<NameLine> out;
      for (const json& r : f.at(key)) out.push_back({r.at(0).get<std::string>(), r.at(1).get<int32_t>(), r.at(2).get<int32_t>()});
      return out;
    };
    cx_common::Status st = cx_common::Ok();
    // Once a write has failed, the later keys are skipped, but files already written stay. The
    // JSON is converted inside `write`, so an absent key is not looked up.
    auto run = [&](const char* key, auto&& write) {
      if (st && f.contains(key)) st = write();
    };
    run("static_routes_v2", [&] { return files.WriteStaticRoutes(2, routes("static_routes_v2", true)); });
    run("static_routes", [&] { return files.WriteStaticRoutes(1, routes("static_routes", false)); });
    run("weight_map", [&] { return files.WriteWeightMap(routes("weight_map", true)); });
    run("names_cache", [&] { return files.WriteNames(true, names("names_cache")); });
    run("names_backup", [&] { return files.WriteNames(false, names("names_backup")); });
    run("route_stamp", [&] { return files.WriteRouteStamp(f.at("route_stamp").get<int64_t>()); });
    run("heartbeat", [&] { return files.WriteHeartbeat(f.at("heartbeat").get<int64_t>()); });
    run("rule_stamps", [&] {
      return files.WriteRuleStamps(f.at("rule_stamps").at(0).get<int32_t>(), f.at("rule_stamps").at(1).get<int32_t>());
    });
    run("policies", [&] { return files.WritePolicies(f.at("policies").get<std::vector<std::array<uint32_t, 8>>>()); });
    run("subrules", [&] { return files.WriteSubRules(f.at("subrules").get<std::vector<std::array<uint32_t, 4>>>()); });
    return st;
  } catch (const std::exception& e) {
    return Fail(ErrorKind::kInvalidArgument, std::string("script files: ") + e.what());
  }
}

Heartbeat::Heartbeat(AgentFiles files, bool alive, cx_common::ClockPtr clock, cx_common::Duration period)
    : files_(std::move(files)), clock_(cx_common::OrSystemClock(std::move(clock))), period_(period), alive_(alive) {
  // Stamped before the thread starts, so the first write has been tried by the time the
  // constructor returns.
  Stamp();
  // Must come before the thread is created, since its loop reads ctx_.
  std::tie(ctx_, cancel_) = cx_common::WithCancel(cx_common::Background());
  thread_ = std::jthread([this] {
    while (clock_->SleepFor(ctx_, period_)) {
      // Alive() releases the mutex before Stamp() takes it again. If the agent is switched off in
      // between, Stamp() reads alive_ afresh and writes the old second, not a current one.
      if (Alive()) Stamp();
    }
  });
}

Heartbeat::~Heartbeat() {
  // The loop watches ctx_ and not the jthread's stop token, so without this cancel the join would
  // not end.
  cancel_();
  thread_.join();
}

void Heartbeat::SetAlive(bool alive) {
  {
    std::lock_guard lock(mu_);
    alive_ = alive;
  }
  // Called after the lock is released, because Stamp() locks the same non-recursive mutex. The
  // switch thus reaches the file without waiting for the next period.
  Stamp();
}

bool Heartbeat::Alive() const {
  std::lock_guard lock(mu_);
  return alive_;
}

cx_common::Status Heartbeat::LastWrite() const {
  std::lock_guard lock(mu_);
  return last_;
}

// The mutex is held across the file write, which keeps the thread and SetAlive from writing at
// once. At second 1700000000 a live agent writes that value and a dead one 1699996400.
void Heartbeat::Stamp() {
  std::lock_guard lock(mu_);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_->WallNow().time_since_epoch()).count();
  // A dead agent's stamp is an hour old: readers judge the agent dead once the stamp is more
  // than a second behind their time.
  last_ = files_.WriteHeartbeat(alive_ ? now : now - 3600);
}

}  // namespace testing_ruvoagent
