// The contract between the rate-limit windows and the server connector's rate-limit streams: the
// connector (AsyncRateLimitConnector) keeps one stream per rate-limit server, a sender
// (RateLimitMsgSender) is that stream as a window sees it, and a window (RemoteWindow) is what
// the connector calls back with the servers' answers.
//
// Windows are held by shared pointer; the connector keeps only weak references to them, so a
// window that is gone is never called back. Connector and senders are safe for concurrent use;
// a window's callbacks run on a stream's receive thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "framework/cx_common/error.h"
#include "vestrel/pkg/model/types.h"

namespace vestrel::metric::v2 {
class QuotaCounter;
class QuotaLeft;
class RateLimitInitRequest;
}  // namespace vestrel::metric::v2

namespace vestrel::plugin::serverconnector {

// The one key type of the maps from a limit's duration.
using LimitDuration = std::chrono::milliseconds;

enum RemoteWindowStatus : int {
  NeedInitialization = 0,
  WaitingResponse = 1,
  WaitingRequest = 2,
};

// What a window holds for the connector: made by GetMessageHandler, opaque to the window.
class RemoteMessageHandler {
 public:
  virtual ~RemoteMessageHandler() = default;
};

class RemoteWindow {
 public:
  virtual ~RemoteWindow() = default;
  // The window's label key.
  virtual std::string GetLabels() const = 0;
  virtual std::shared_ptr<RemoteMessageHandler> GetRemoteMessageHandler() const = 0;
  virtual model::ServiceKey GetService() const = 0;
  virtual bool IsExpired() const = 0;
  // `serverTimeMilli` is the answer's timestamp, on the server's clock.
  virtual void OnInitResponse(const metric::v2::QuotaCounter& counter, LimitDuration duration,
                              int64_t serverTimeMilli) = 0;
  virtual void OnReportResponse(const metric::v2::QuotaLeft& left, LimitDuration duration,
                                int64_t serverTimeMilli) = 0;
};
using RemoteWindowPtr = std::shared_ptr<RemoteWindow>;

// What one limit duration of a window passed and refused since its last report.
struct QuotaSum {
  uint32_t Used = 0;
  uint32_t Limited = 0;
};

// One usage report of a window.
struct ClientRateLimitReportRequest {
  std::string Service;
  std::string Namespace;
  std::string Labels;
  // Per limit duration; the connector adds the duration's counter key.
  std::map<LimitDuration, QuotaSum> QuotaUsed;
  // When the usage was taken, on the server's clock as the window estimates it (ms).
  int64_t Timestamp = 0;
};

class RateLimitMsgSender {
 public:
  virtual ~RateLimitMsgSender() = default;
  // Server time minus client time in ms, asked of the server at most once every 30 s.
  virtual int64_t AdjustTime() = 0;
  virtual bool HasInitialized(const RemoteWindowPtr& window) = 0;
  virtual cx_common::Status SendInitRequest(const metric::v2::RateLimitInitRequest& request,
                                            const RemoteWindowPtr& window) = 0;
  virtual cx_common::Status SendReportRequest(const ClientRateLimitReportRequest& request,
                                              const RemoteWindowPtr& window) = 0;
  virtual void SetupMessageHandler(const RemoteWindowPtr& window) = 0;
};
using RateLimitMsgSenderPtr = std::shared_ptr<RateLimitMsgSender>;

class AsyncRateLimitConnector {
 public:
  virtual ~AsyncRateLimitConnector() = default;
  virtual RemoteWindowStatus CheckRemoteWindowStatus(const RemoteWindowPtr& window, int64_t nowMilli) = 0;
  virtual void Destroy() = 0;
  virtual std::shared_ptr<RemoteMessageHandler> GetMessageHandler(const RemoteWindowPtr& window) = 0;
  // The sender for the server that `hashValue` picks in the rate-limit cluster `cluster`.
  virtual cx_common::Result<RateLimitMsgSenderPtr> GetMessageSender(const model::ServiceKey& cluster,
                                                                    uint64_t hashValue) = 0;
  virtual void ResetMessageHandler(const RemoteWindowPtr& window) = 0;
  virtual int StreamCount() const = 0;
};

}  // namespace vestrel::plugin::serverconnector
