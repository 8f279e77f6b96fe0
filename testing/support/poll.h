// Bounded waiting for tests: a condition that another thread or process makes true is checked
// again and again until it holds or a limit passes. The limit turns a hang into a failed test;
// it is not a measure of speed, so make it generous.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(30);

// Checks `done` every `every` until it returns true (then true) or `limit` has passed (then
// false). `done` is always checked at least once, and once more when the limit has passed, so a
// condition that came true during the last sleep is not reported as a time-out.
template <typename Done>
[[nodiscard]] bool PollUntil(Done&& done, std::chrono::milliseconds limit = kPatience,
                             std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return done();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(every, until - now));
  }
  return true;
}

}  // namespace testing_support
