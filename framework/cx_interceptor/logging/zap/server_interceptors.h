// The call logger of served gRPC calls: it gives each call its request context (ctxzap.h) and
// event data, writes one "gRPC_request" record per call to the query log, returns the payload's
// outgoing metadata as the response headers, and updates the server metrics.
//
// Payloads are rendered for the record with their secrets masked: in JSON (schema field names,
// default values included), or, with truncation on and a text form longer than the limit, the
// first `limit` bytes of the text form and " ...TRUNCATED".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "framework/cx_interceptor/chain.h"
#include "framework/cx_logger/level.h"
#include "framework/cx_logger/logger.h"

namespace cx_interceptor::logging::zap {

struct cxOptions {
  std::function<cx_logger::Level(int code)> levelFunc;
  std::function<bool(const std::string& fullMethod, const grpc::Status& st)> shouldMetrics;
  std::function<bool(const std::string& fullMethod, const grpc::Status& st)> shouldLog;
  std::function<int(const grpc::Status& st)> codeFunc;
  std::function<cx_logger::Field(std::chrono::nanoseconds elapsed)> durationFunc;
  std::function<int64_t(const std::string& fullMethod, const grpc::Status& st)> logPayloadSize;
  std::function<bool(const std::string& fullMethod, const grpc::Status& st)> shouldTruncate;
  std::function<std::vector<std::string>()> needLogMetadatas;
  std::function<std::vector<std::string>()> allowTransmitMetadatas;
};
using Option = std::function<void(cxOptions&)>;

cx_logger::Level CxServerCodeToLevel(int code);
cx_logger::Level CxClientCodeToLevel(int code);
cx_logger::Field CxDuration(std::chrono::nanoseconds elapsed);  // "elapsed_ms": whole microseconds / 1000

Option WithCxLevels(std::function<cx_logger::Level(int)> f);
Option WithCxMetricsDecider(std::function<bool(const std::string&, const grpc::Status&)> f);
Option WithCxLogDecider(std::function<bool(const std::string&, const grpc::Status&)> f);
Option WithCxCodes(std::function<int(const grpc::Status&)> f);
Option WithCxDurationField(std::function<cx_logger::Field(std::chrono::nanoseconds)> f);
Option WithCxLogPayloadSize(std::function<int64_t(const std::string&, const grpc::Status&)> f);
Option WithCxLogPayloadDecider(std::function<bool(const std::string&, const grpc::Status&)> f);
Option WithCxNeedLogMetadatas(std::function<std::vector<std::string>()> f);
Option WithCxAllowTransmitMetadatas(std::function<std::vector<std::string>()> f);

// The nine options at their defaults.
std::vector<Option> CxServerOpts();

cx_interceptor::UnaryServerInterceptor CxUnaryServerInterceptor(cx_logger::Logger queryLogger,
                                                                cx_logger::Logger appLogger,
                                                                const std::vector<Option>& options);

// Registers the server (and unused client) metric families once per process.
void RegisterServerMetrics();

// A payload as the record shows it.
std::string RenderPayload(const google::protobuf::Message* msg, bool truncate, int64_t limit);

}  // namespace cx_interceptor::logging::zap
