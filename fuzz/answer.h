// A transport that answers every request with one fixed answer: the status and body a target
// chose. The targets whose decoder sits behind a client call (sign, send, read, decode) feed the
// fuzzed bytes to that call through it, so that the client's own reading of the answer runs.
#pragma once

#include <memory>
#include <string>

#include "framework/fennic/transport.h"

namespace cx_fuzz {

class AnswerTransport final : public fennic::Transport {
 public:
  AnswerTransport(int status, std::string body) : status_(status), body_(std::move(body)) {}
  cx_common::Result<fennic::Response> Send(fennic::Request req) override {
    fennic::Response resp;
    resp.status = status_;
    resp.protocol = "HTTP/1.1";
    resp.url = std::move(req.url);
    resp.headers.Set("Content-Type", "application/json");
    resp.body = fennic::StringBody(body_);
    return resp;
  }

 private:
  const int status_;
  const std::string body_;
};

inline fennic::TransportPtr Answer(int status, std::string body) {
  return std::make_shared<AnswerTransport>(status, std::move(body));
}

}  // namespace cx_fuzz
