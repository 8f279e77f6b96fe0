#include "ruvoapi/client_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "ruvoapi/caller_table.h"
#include "ruvoapi/report.h"
#include "ruvoapi/transport.h"

namespace ruvoapi {
namespace {

std::string WithSlash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  return dir;
}

void RunGlobalExitStep() { ExitStep(Transport::Global()); }

}  // namespace

Options OptionsFromEnvironment() {
  Options o;
  // An empty value would put the agent's files at the file system's root: it counts as unset.
  if (const char* dir = std::getenv("RUVO_BACKUP_DIR"); dir != nullptr && *dir != '\0') o.baseDir = dir;
  return o;
}

StampFile::~StampFile() { Close(); }

void StampFile::Open(const std::string& path) {
  Close();
  // O_NONBLOCK: a FIFO planted at the path would otherwise hold the program before `main` until
  // someone writes to it. Only a regular file is kept.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st{};
  if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) Close();
}

void StampFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<int64_t> StampFile::Read() const {
  if (fd_ < 0) return std::nullopt;
  unsigned char buf[sizeof(int64_t)];
  if (::pread(fd_, buf, sizeof buf, 0) != static_cast<ssize_t>(sizeof buf)) return std::nullopt;
  int64_t v = 0;
  std::memcpy(&v, buf, sizeof v);
  return v;
}

ClientState::ClientState(Options options)
    : g_ruvo_port(options.agentPort),
      baseDir_(WithSlash(std::move(options.baseDir))),
      secondRuleDir_(WithSlash(std::move(options.secondRuleDir))),
      clock_(cx_common::OrSystemClock(std::move(options.clock))) {}

ClientState& ClientState::Global() {
  static ClientState* const state = new ClientState(OptionsFromEnvironment());
  return *state;
}

bool ClientState::StartUp() {
  std::lock_guard lock(startMu_);
  if (started_.load(std::memory_order_relaxed)) return false;
  // The tables were made empty with the object; what is left is the agent's route-update stamp
  // and this process's place in the host's caller table.
  g_route_update_hb.Open(FilePath("route_hb_map.bin"));
  g_caller_modid.store(initCallerModid(baseDir_, clock_), std::memory_order_relaxed);
  started_.store(true, std::memory_order_release);
  return true;
}

void ClientState::ExitStep() {
  {
    std::lock_guard lock(thd_sockmap_mutex_);
    for (const auto& [tid, fd] : g_thd_sockmap) {
      if (fd > 0) ::close(fd);
    }
    g_thd_sockmap.clear();
  }
  {
    std::lock_guard lock(s_routeMap_mutex_);
    routeMap.clear();
  }
  {
    std::lock_guard lock(s_route_mutex_);
    g_task_send_ctl.clear();
  }
  std::lock_guard lock(sname_cache_mutex_);
  g_succ_sname_sid_map.clear();
}

bool StartUp() {
  static std::once_flag once;
  bool ran = false;
  std::call_once(once, [&ran] {
    ClientState::Global().StartUp();
    std::atexit(&RunGlobalExitStep);
    ran = true;
  });
  return ran;
}

void ApiGetRuvoPort(int32_t& port) { port = ClientState::Global().RuvoPort(); }

void ApiSetRuvoPort(int32_t port) { ClientState::Global().SetRuvoPort(port); }

}  // namespace ruvoapi
