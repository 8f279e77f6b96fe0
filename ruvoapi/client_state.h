// The route client's process-wide state as one object: the caches, statistics and per-thread
// tables with the mutexes that guard them, the key-range rules, the caller id, the agent's base
// port and the view of the agent's route-update stamp, over one base directory of agent files
// and one clock.
//
// A program has one of them, ClientState::Global(), built before `main` by the start-up unit
// (ruvoapi/startup) and never destroyed, so that no order of static destruction can reach it.
// Tests build their own over a temporary directory, with their own clock and agent port.
//
// Thread safety: each table is guarded by the mutex its comment names; lock order is
// `s_route_mutex_` before `thd_sockmap_mutex_`, and `s_routeMap_mutex_` is held alone. The
// integers are atomics read and written without a lock. StartUp and ExitStep run on one thread
// (the one that loads or ends the program); the rest is safe for concurrent use.
#pragma once

#include <atomic>
#include <ctime>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/clock.h"
#include "ruvoapi/agent_file.h"
#include "ruvoapi/mdolv_ext.h"
#include "ruvoapi/records.h"
#include "ruvoapi/service_names.h"
#include "ruvoapi/static_route.h"

namespace ruvoapi {

struct Options {
  // The directory of the agent's shared files; a missing trailing "/" is added.
  std::string baseDir = "/data/RuvoBackup/";
  // The second directory the key-range rule files are looked for in when the base directory has
  // none; any local user may write there, so only files of root or of this process's user that
  // neither group nor others can write, and no links, are read from it (FileTrust::kSharedDir).
  std::string secondRuleDir = "/tmp/";
  // Null: the system clock.
  cx_common::ClockPtr clock;
  // The agent listens on this port and the next two.
  int32_t agentPort = 8888;
};

// The options of the global state: the defaults, with the base directory taken from the
// environment variable RUVO_BACKUP_DIR when it is set and not empty.
Options OptionsFromEnvironment();

class ClientState {
 public:
  // Flush interval of a thread's statistics, and the shorter one after a failed call (seconds).
  static constexpr int32_t g_update_interval = 5;
  static constexpr int32_t g_errupdate_interval = 1;
  static constexpr int32_t g_caller_cmdid = 0;

  explicit ClientState(Options options);
  ClientState(const ClientState&) = delete;
  ClientState& operator=(const ClientState&) = delete;

  // The process's state, built on first use from OptionsFromEnvironment() and never destroyed.
  // Building it touches no file; StartUp does.
  static ClientState& Global();

  // The start-up steps: the tables exist (empty) from construction; this opens the agent's
  // route-update stamp and heartbeat, then registers the process in the caller table of the
  // base directory (caller_table.h), creating its files when missing, and keeps the id in
  // g_caller_modid. It pauses 100 ms on the clock when the lock file exists already, and waits
  // for the host-wide lock at most kLockWait. No datagram, no route file read, no thread. True
  // when this call ran the steps, false when they had run already.
  bool StartUp();
  bool started() const { return started_.load(std::memory_order_acquire); }

  // The exit step after the statistics are sent (report.h ExitStep): closes every per-thread
  // socket whose descriptor is greater than 0 and empties the socket map, empties the key-range
  // policies and sub-rules, then the route map, the control records and the service-name cache.
  void ExitStep();

  const std::string& baseDir() const { return baseDir_; }
  const std::string& secondRuleDir() const { return secondRuleDir_; }
  const cx_common::ClockPtr& clock() const { return clock_; }
  // `name` inside the base directory.
  std::string FilePath(std::string_view name) const { return baseDir_ + std::string(name); }

  std::optional<int64_t> RouteUpdateStamp() const { return g_route_update_hb.Read(); }

  // The service-name cache g_succ_sname_sid_map, each call under sname_cache_mutex_ alone. A
  // store or a stamp that finds more than 9999 names empties the cache first.
  // 0 with the name's pair; -1 for a name not in the cache; -3 when its pair is no valid one (an
  // id below 1). Unless the result is -1, `lastCall` gets the name's last-call second.
  int32_t get_sname_sid_map_cache(const std::string& sname, int32_t& modid, int32_t& cmd, int32_t& lastCall);
  // Stores a valid pair (both ids 1 or more; another is not stored) for the name at `now`.
  void set_sname_sid_map_cache(const std::string& sname, int32_t modid, int32_t cmd, int32_t now);
  // Stamps the name's last request to the agent at `now`; a new name's entry holds no pair.
  void set_sname_last_call_time(const std::string& sname, int32_t now);

  int32_t RuvoPort() const { return g_ruvo_port.load(std::memory_order_relaxed); }
  void SetRuvoPort(int32_t port) { g_ruvo_port.store(port, std::memory_order_relaxed); }

  std::mutex s_route_mutex_;
  std::mutex s_routeMap_mutex_;
  std::mutex thd_sockmap_mutex_;
  // Guards g_succ_sname_sid_map alone; no other lock is taken while it is held.
  std::mutex sname_cache_mutex_;

  // Under s_route_mutex_: sid key -> thread id -> route the agent told that thread to reuse.
  std::map<int64_t, std::map<int32_t, route_local>> g_to_route_info;
  // Under s_route_mutex_: sid key -> last route handed out.
  std::map<int64_t, route_local> g_last_route;
  // Under s_route_mutex_: thread id -> route-use statistics.
  std::map<int32_t, std::map<route_local, route_local>> g_get_route;
  // Under s_route_mutex_: thread id -> call-result statistics.
  std::map<int32_t, std::map<CALLERQOSREQUEST_stat, CALLERQOSREQUEST_stat>> g_callerupdate_result;
  // Under s_route_mutex_: thread id -> sid key -> the server list the thread last received.
  std::map<int32_t, std::map<int64_t, server_info_of_sid>> g_server_info;
  // Under s_route_mutex_: thread id -> next request key.
  std::map<int32_t, int32_t> g_pack_key;
  // Under thd_sockmap_mutex_: thread id -> that thread's socket.
  std::map<int32_t, int32_t> g_thd_sockmap;
  // Under s_route_mutex_: thread id -> control record.
  std::map<int32_t, TaskO> g_task_send_ctl;
  // Under sname_cache_mutex_: service name -> resolved service id.
  std::map<std::string, sid_data> g_succ_sname_sid_map;
  // Under s_routeMap_mutex_: sid key -> nodes of the weight route map, kept by insertSortVector.
  std::map<int64_t, std::vector<routeNodeTidTag>> routeMap;
  // Under s_routeMap_mutex_: the weight route map's modification second when last found changed.
  time_t g_route_conf_tm = 0;
  // Under s_route_mutex_: the route-update stamp the to-route cache was last checked against.
  int64_t last_route_update_tm = 0;

  StampFile g_route_update_hb;
  // This process's caller id, or a negative code (initCallerModid); -1 until it is registered.
  std::atomic<int32_t> g_caller_modid{-1};
  std::atomic<int32_t> g_ruvo_port;
  // Seconds since the epoch of the operation in progress.
  std::atomic<int32_t> s_now_tm{0};
  // The second the time-extended lookup last emptied its thread's socket of stale replies.
  std::atomic<int32_t> s_last_clear_recvque_tm{0};

 private:
  const std::string baseDir_;
  const std::string secondRuleDir_;
  const cx_common::ClockPtr clock_;
  std::atomic<bool> started_{false};
  std::mutex startMu_;
  // The cache's size rule, under sname_cache_mutex_: above 9999 names it is emptied.
  void SnameSizeRuleLocked();

 public:
  // Declared after the base directory and the clock, which they read from construction on.
  // The static route table and the heartbeat, under their own mutex.
  StaticRouteMgr g_static_route_mgr{*this};
  // The static service-name map, under its own mutex.
  static_sname_map g_static_sname_map{*this};
  // The key-range rules, under their own mutex: made after the core tables; ExitStep empties
  // them, and they go only with the state.
  Ruvo_MDOLV_EXT::RuvoMdolvExt g_mdolv_ext{*this};
};

// Builds and starts the global state and registers its exit step with std::atexit, once per
// process; later calls do nothing. The start-up unit calls it before `main`; a program without
// that unit may call it itself. True when this call did the work.
bool StartUp();

// The agent's base port of the global state, and setting it; the new value applies to the next
// datagram sent. Neither checks the value.
void ApiGetRuvoPort(int32_t& port);
void ApiSetRuvoPort(int32_t port);

}  // namespace ruvoapi
