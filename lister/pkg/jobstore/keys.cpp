/*
 * Builds store keys by putting a fixed head before the caller's value, and supplies one far-off
 * date.
 */
#include "lister/pkg/jobstore/keys.h"

#include <ctime>

namespace lister::jobstore {
namespace {

// The tail is appended unescaped, so keys differ exactly as their values do.
std::string Join(std::string_view head, std::string_view tail) {
  std::string out;
  out.reserve(head.size() + tail.size());
  out += head;
  out += tail;
  return out;
}

std::chrono::system_clock::time_point LocalNewYear2050() {
  std::tm tm{};
  // Years count from 1900 and months from 0, giving 150 and January.
  tm.tm_year = 2050 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;  // whatever the zone's rule says for that day
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

}  // namespace

// Plain decimal without padding: 7 gives "Task.FragIdSet.7", and in byte order 10 comes before 9.
std::string BuildTaskFragIdSetKey(int64_t fragId) { return Join("Task.FragIdSet.", std::to_string(fragId)); }
std::string BuildTaskQuickCurMarkerKey(std::string_view prefix) { return Join("Task.QuickCurMarker.", prefix); }
std::string BuildTaskSlowCurMarkerKey(std::string_view prefix) { return Join("Task.SlowCurMarker.", prefix); }
std::string BuildTaskWorkResultKey(std::string_view url) { return Join("Task.WorkResult.", url); }
std::string BuildTaskAgentResultKey(std::string_view ip) { return Join("Task.AgentResult.", ip); }

std::chrono::system_clock::time_point FUTURE_DATE() {
  // Computed once, on first call, in the time zone then in force.
  static const std::chrono::system_clock::time_point date = LocalNewYear2050();
  return date;
}

}  // namespace lister::jobstore
