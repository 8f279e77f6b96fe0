// Job-store keys that several records write (the job record, the frag results, the engine), and
// the far-future moment of frag heartbeats.
//
// Pure functions; safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace lister::jobstore {

// "Task.FragIdSet." + the frag id in decimal.
std::string BuildTaskFragIdSetKey(int64_t fragId);
// "Task.QuickCurMarker." + the listing prefix.
std::string BuildTaskQuickCurMarkerKey(std::string_view prefix);
// "Task.SlowCurMarker." + the listing prefix.
std::string BuildTaskSlowCurMarkerKey(std::string_view prefix);
// "Task.WorkResult." + the worker's URL.
std::string BuildTaskWorkResultKey(std::string_view url);
// "Task.AgentResult." + the worker's IP.
std::string BuildTaskAgentResultKey(std::string_view ip);

// 2050-01-01 00:00:00 in the process's local time zone, fixed the first time it is asked for (at
// start): a heartbeat set to it is never old enough for a time-out.
std::chrono::system_clock::time_point FUTURE_DATE();

}  // namespace lister::jobstore
