// Helpers of the cached-value tests: answers written in the JSON form the registry sends, and a
// logger that keeps its lines.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "v1/model/response.pb.h"
#include "vestrel-server-api/codec/json.h"
#include "vestrel/pkg/log/registry.h"

namespace vestrel::model::pb::testing {

inline std::shared_ptr<::api::v1::model::DiscoverResponse> Answer(std::string_view json) {
  auto resp = std::make_shared<::api::v1::model::DiscoverResponse>();
  auto st = vestrel_server_api::codec::FromJson(json, resp.get());
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Text()) << "\n" << json;
  return resp;
}

class Lines final : public log::Logger {
 public:
  bool IsLevelEnabled(int) const override { return true; }
  cx_common::Status SetLogLevel(int) override { return cx_common::Ok(); }
  void Write(int, const std::source_location&, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message);
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }
  // How many lines hold `part`.
  int Count(std::string_view part) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Puts a recording logger into the base slot for the test's lifetime.
inline std::shared_ptr<Lines> CaptureBaseLog() {
  auto lines = std::make_shared<Lines>();
  auto& loggers = log::Loggers(Version::kCurrent);
  loggers.RegisterLoggerCreator("pb-capture", [lines](const std::string&, const log::Options&, int) {
    return cx_common::Result<std::shared_ptr<log::Logger>>(lines);
  });
  EXPECT_TRUE(loggers.ConfigBaseLogger("pb-capture", log::DefaultOptions(log::BaseLogger)).has_value());
  return lines;
}

}  // namespace vestrel::model::pb::testing
