// The diversion service's check of one diversion id: the job intake in inner mode asks it, for
// each configured id, whether the id is known before it fetches that id's jobs.
//
// Each Get is one HTTP POST with a bounded time-out: the intake holds its lock across the call,
// so a diversion service that never answers must delay one pass, not every pass after it. An
// answer with a status other than 200 is an error, whatever its body says.
//
// Safe for concurrent use (the transport is).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "framework/cx_common/error.h"
#include "framework/fennic/transport.h"

namespace lister::service::cron {

struct TaskDiversion {
  uint32_t Id = 0;
  uint64_t AppId = 0;  // sent as a JSON string of decimal digits
  std::string DiversionId;
};

struct GetTaskDiversionResponse {
  std::optional<TaskDiversion> Response;
};

// The request body: {"Action":"GetTaskDiversion","DiversionId":id} on one line, each key left out
// when its value is empty.
std::string EncodeDiversionRequest(const std::string& diversionId);
// Every key may be absent; a JSON null is an empty reply. "AppId" as a bare number is an error.
cx_common::Result<GetTaskDiversionResponse> DecodeDiversionResponse(std::string_view body);

class DRAVOAdminTaskDiversionRepo {
 public:
  // `transport` null: a plain connection pool of the HTTP layer.
  explicit DRAVOAdminTaskDiversionRepo(std::string url, fennic::TransportPtr transport = nullptr,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The decoded reply when it names `diversionId` exactly; otherwise
  // "diversionId mismtach, want=<id>, got=<id>", or the transport's, status or decoding error.
  cx_common::Result<GetTaskDiversionResponse> Get(const std::string& diversionId) const;

 private:
  std::string url_;
  fennic::TransportPtr transport_;
  std::chrono::milliseconds timeout_;
};

}  // namespace lister::service::cron
