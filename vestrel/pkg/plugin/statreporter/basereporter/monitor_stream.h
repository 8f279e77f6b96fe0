// The monitor calls as a reporter sees them: one lock-step stream of "v1.GrpcAPI" (one record
// sent, then its one reply read) with the record signed at the moment it is sent, and the signed
// unary configuration report.
//
// A stream belongs to the task that opened it; its operations are not safe for concurrent use.
// Closing and cancelling may be repeated; every wait of a stream is bounded by its deadline.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <grpcpp/grpcpp.h>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/error.h"
#include "monitor/vestrel/v1/grpcapi.grpc.pb.h"
#include "vestrel/pkg/grpcclient/authority.h"

namespace vestrel::plugin::statreporter::basereporter {

inline constexpr std::string_view kMonitorPathPrefix = "/v1.GrpcAPI/";

// Signs monitor records with the client's authority key, at the time of its clock; with an empty
// app id nothing is signed.
struct Signer {
  grpcclient::AuthorityKey key;
  cx_common::ClockPtr clock;

  void SignStreamRecord(std::string_view method, google::protobuf::Message& record) const {
    grpcclient::StreamAddAuthority(key, method, record, cx_common::OrSystemClock(clock)->WallNow());
  }
  void SignUnaryRequest(std::string_view method, google::protobuf::Message& request) const {
    (void)grpcclient::UnaryAddAuthority(key, method, request, cx_common::OrSystemClock(clock)->WallNow());
  }
};

// What a base-reporter slot holds of a stream: the sending side it closes.
class ClientStreamCall {
 public:
  virtual ~ClientStreamCall() = default;
  // Ends the sending side and waits (within the stream's deadline) for the monitor to end its own.
  virtual void CloseSend() = 0;
  // Cancels the stream's context; the stream is unusable afterwards.
  virtual void Cancel() = 0;
};

// A gRPC status as a client error text, never quoting a record.
inline cx_common::Error StreamError(std::string_view what, const grpc::Status& status) {
  return cx_common::Error(status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ? cx_common::ErrorKind::kDeadline
                                                                                      : cx_common::ErrorKind::kUnavailable,
                          std::string(what) + ": rpc error: code = " + std::to_string(status.error_code()) +
                              " desc = " + status.error_message());
}

template <class Req>
class MonitorStream final : public ClientStreamCall {
 public:
  using Call = grpc::ClientReaderWriter<Req, v1::StatResponse>;
  using Opener = std::unique_ptr<Call> (v1::GrpcAPI::Stub::*)(grpc::ClientContext*);

  // Opens the call `name` ("CollectSDKAPIStatistics") with a deadline `timeout` from now.
  static cx_common::Result<std::shared_ptr<MonitorStream>> Open(v1::GrpcAPI::Stub& client, Opener open,
                                                                std::string_view name,
                                                                std::chrono::nanoseconds timeout, Signer signer) {
    auto s = std::shared_ptr<MonitorStream>(new MonitorStream(std::string(kMonitorPathPrefix) + std::string(name),
                                                              std::move(signer)));
    s->ctx_.set_deadline(cx_common::SystemClock()->WallNow() + timeout);
    s->call_ = (client.*open)(&s->ctx_);
    if (!s->call_) return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "stream " + s->method_ + " not opened");
    return s;
  }

  ~MonitorStream() override {
    Cancel();
    Finish();
  }

  const std::string& Method() const { return method_; }

  // Signs the record now (when the method is one that carries signatures) and writes it.
  cx_common::Status Send(Req& record) {
    signer_.SignStreamRecord(method_, record);
    if (sendClosed_ || !call_->Write(record)) {
      sendClosed_ = true;
      return cx_common::Fail(StreamError("send " + method_, Finish()));
    }
    return cx_common::Ok();
  }

  // The next reply.
  cx_common::Result<v1::StatResponse> Receive() {
    v1::StatResponse reply;
    if (!call_->Read(&reply)) return cx_common::Fail(StreamError("receive " + method_, Finish()));
    return reply;
  }

  void CloseSend() override {
    if (!sendClosed_) {
      sendClosed_ = true;
      (void)call_->WritesDone();
    }
    (void)Finish();
  }

  void Cancel() override { ctx_.TryCancel(); }

 private:
  MonitorStream(std::string method, Signer signer) : method_(std::move(method)), signer_(std::move(signer)) {}

  // The call's status, asked for once.
  grpc::Status Finish() {
    if (!finished_ && call_) {
      finished_ = true;
      status_ = call_->Finish();
    }
    return status_;
  }

  const std::string method_;
  const Signer signer_;
  grpc::ClientContext ctx_;
  std::unique_ptr<Call> call_;
  bool sendClosed_ = false;
  bool finished_ = false;
  grpc::Status status_;
};

// The unary configuration report, signed on the way out with its token's uid, within `timeout`.
inline cx_common::Result<v1::StatResponse> CollectSDKConfiguration(v1::GrpcAPI::Stub& client, v1::SDKConfig& request,
                                                                   std::chrono::nanoseconds timeout,
                                                                   const Signer& signer) {
  static const std::string method = std::string(kMonitorPathPrefix) + "CollectSDKConfiguration";
  signer.SignUnaryRequest(method, request);
  grpc::ClientContext ctx;
  ctx.set_deadline(cx_common::SystemClock()->WallNow() + timeout);
  v1::StatResponse reply;
  grpc::Status st = client.CollectSDKConfiguration(&ctx, request, &reply);
  if (!st.ok()) return cx_common::Fail(StreamError(method, st));
  return reply;
}

}  // namespace vestrel::plugin::statreporter::basereporter
