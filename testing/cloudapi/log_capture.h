// A logger for tests that keeps every record as a parsed JSON object, so that tests can look
// for messages and fields and can search every line for texts that must never appear (secrets).
// Header-only; the including test links cx_logger. Safe for concurrent logging.
#pragma once

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/json.h"
#include "framework/cx_logger/core.h"
#include "framework/cx_logger/encoder.h"
#include "framework/cx_logger/logger.h"

namespace testing_cloudapi {

class LogCapture final : public cx_logger::WriteSyncer {
 public:
  cx_common::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return cx_common::Ok();
  }

  static std::pair<std::shared_ptr<LogCapture>, cx_logger::Logger> Make() {
    auto sink = std::make_shared<LogCapture>();
    cx_logger::EncoderConfig c;
    c.messageKey = "msg";
    c.levelKey = "level";
    c.timeKey = "ts";
    c.nameKey = "logger";
    c.timeEncoder = "iso8601";
    cx_logger::Logger log(cx_logger::NewIOCore(cx_logger::NewJSONEncoder(c), sink,
                                               cx_logger::AtLeast(cx_logger::AtomicLevel(cx_logger::Level::Debug))),
                          {});
    return {sink, log};
  }

  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  std::vector<nlohmann::json> Records() const {
    std::vector<nlohmann::json> out;
    std::stringstream in(Text());
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      out.push_back(j.is_discarded() ? nlohmann::json{{"msg", line}} : j);
    }
    return out;
  }
  // The records with this message (and level, when given).
  std::vector<nlohmann::json> With(std::string_view msg, std::string_view level = "") const {
    std::vector<nlohmann::json> out;
    for (auto& r : Records()) {
      if (r.value("msg", "") == msg && (level.empty() || r.value("level", "") == level)) out.push_back(r);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace testing_cloudapi
