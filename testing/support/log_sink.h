// A log sink for tests: everything the logger writes, kept in memory, with a count of how often a
// text occurs in it. Safe for concurrent writes.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "framework/cx_logger/writer.h"

namespace testing_support {

class LogSink : public cx_logger::WriteSyncer {
 public:
  cx_common::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text.append(data);
    return cx_common::Ok();
  }
  size_t Count(std::string_view what) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text;
  }
  std::string text;

 private:
  std::mutex mu_;
};

}  // namespace testing_support
