// A loopback port reserved for the rest of the test program (see ReservedPort): for ports that
// a configuration file names before the process that binds them starts. A port the system
// refused fails the current test and reads 0.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "testing/support/ports.h"

namespace testing_support {

inline int HeldPort() {
  static std::mutex mu;
  static std::vector<std::unique_ptr<ReservedPort>> held;
  std::lock_guard lock(mu);
  held.push_back(std::make_unique<ReservedPort>());
  EXPECT_GT(held.back()->port(), 0) << held.back()->error();
  return held.back()->port();
}

}  // namespace testing_support
