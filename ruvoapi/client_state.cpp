/*
 * Builds the one shared client state, starts it and empties its tables at exit, and keeps a cache
 * from service names to id pairs. The free StartUp makes the global object, runs its start-up
 * steps once and registers the exit step with the C library. Cache calls run under one mutex; a
 * pair arrives through a store, while a stamp may create an entry that has a time but no pair yet.
 */
#include "ruvoapi/client_state.h"

#include <unistd.h>

#include <cstdlib>

#include "ruvoapi/caller_table.h"
#include "ruvoapi/report.h"
#include "ruvoapi/transport.h"

namespace ruvoapi {
namespace {

// Lets FilePath join a name by plain appending: "/a" becomes "/a/", and "/a/" stays as it is.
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
  // startMu_ is held, so a relaxed load is enough here; the release store at the end pairs with
  // the acquire in started().
  if (started_.load(std::memory_order_relaxed)) return false;
  // The tables were made empty with the object; what is left is the agent's route-update stamp
  // and this process's place in the host's caller table.
  g_route_update_hb.Open(FilePath("route_hb_map.bin"));
  g_static_route_mgr.OpenHeartbeat();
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
  g_mdolv_ext.ClearConf();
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

void ClientState::SnameSizeRuleLocked() {
  // Tested before the insert: 10000 names can be present, and the next store or stamp empties
  // them.
  if (g_succ_sname_sid_map.size() > 9999) g_succ_sname_sid_map.clear();
}

int32_t ClientState::get_sname_sid_map_cache(const std::string& sname, int32_t& modid, int32_t& cmd,
                                             int32_t& lastCall) {
  std::lock_guard lock(sname_cache_mutex_);
  const auto it = g_succ_sname_sid_map.find(sname);
  if (it == g_succ_sname_sid_map.end()) return -1;
  // Set before the pair is checked, so a caller that gets -3 still learns when the name was last
  // asked for.
  lastCall = it->second._call_tm;
  if (it->second._modid < 1 || it->second._cmd < 1) return -3;
  modid = it->second._modid;
  cmd = it->second._cmd;
  return 0;
}

void ClientState::set_sname_sid_map_cache(const std::string& sname, int32_t modid, int32_t cmd, int32_t now) {
  std::lock_guard lock(sname_cache_mutex_);
  SnameSizeRuleLocked();
  if (modid < 1 || cmd < 1) return;
  sid_data& e = g_succ_sname_sid_map[sname];
  e._modid = modid;
  e._cmd = cmd;
  // A smaller now leaves the newer time in place.
  if (e._update_tm < now) e._update_tm = now;
  if (e._call_tm == 0) e._call_tm = now;
}

void ClientState::set_sname_last_call_time(const std::string& sname, int32_t now) {
  std::lock_guard lock(sname_cache_mutex_);
  SnameSizeRuleLocked();
  g_succ_sname_sid_map[sname]._call_tm = now;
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
