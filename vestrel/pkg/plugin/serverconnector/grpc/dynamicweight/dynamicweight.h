// The asynchronous dynamic-weight connector of the "grpc" server connector: query handlers per
// service (event 8199) and instance load reports (8200) are filed in a task table; a tick task
// finds the due ones every tick and queues them for one processing task, which makes the unary
// calls "/v1.DynamicWeightGRPC/Query" and "/v1.DynamicWeightGRPC/Report" on the registry's
// dynamic-weight cluster one at a time and hands each query answer to its handler.
//
// No work is lost: every due task is queued (a task waits in the queue at most once) instead of
// being dropped when the processing task is busy, a report stays in the table until it is sent,
// and reports are kept per instance, so two instances of one service keep both. Message ids are
// one process-wide sequence from 1.
//
// Safe for concurrent use: the table and the queue are under one mutex, held for no call.
// Destroy (or the destructor) cancels the run context and joins both tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/ticker.h"
#include "vestrel/pkg/network/manager.h"
#include "vestrel/pkg/plugin/serverconnector/dynamic_weight_connector.h"

namespace grpc {
class Channel;
}
namespace api::v1::model {
class DynamicWeightReportRequest;
class DynamicWeightResponse;
}  // namespace api::v1::model

namespace vestrel::plugin::serverconnector::grpc::dynamicweight {

// The channel of a connection the connector made.
using ChannelOfFn = std::function<std::shared_ptr<::grpc::Channel>(const network::Connection&)>;

struct Options {
  network::ConnectionManager* connManager = nullptr;
  ChannelOfFn channelOf;
  cx_common::Duration messageTimeout = std::chrono::milliseconds(1500);
  cx_common::Duration tickInterval = std::chrono::seconds(1);
  cx_common::ClockPtr clock;  // the system clock when none
};

// The next message id of the process (the first is 1).
uint64_t NextDynamicWeightMsgId();

class AsyncDynamicWeightConnector final : public DynamicWeightConnector {
 public:
  explicit AsyncDynamicWeightConnector(Options options);
  ~AsyncDynamicWeightConnector() override;
  AsyncDynamicWeightConnector(const AsyncDynamicWeightConnector&) = delete;
  AsyncDynamicWeightConnector& operator=(const AsyncDynamicWeightConnector&) = delete;

  cx_common::Status DeRegisterServiceHandler(const model::ServiceEventKey& key) override;
  cx_common::Status RegisterServiceHandler(const std::shared_ptr<ServiceEventHandler>& handler) override;
  cx_common::Status Report(const model::DynamicWeightReportRequest& request) override;

  // Ends both tasks; work filed afterwards is kept but never sent.
  void Destroy();

  struct Task;

 private:
  void StartUpdateRoutines();
  // One tick: queues every task that is due and not queued yet.
  void tickPass();
  void processLoop(std::stop_token stop);
  cx_common::Status processUpdateTask(const std::shared_ptr<Task>& task);

  const Options options_;
  cx_common::ContextPtr runCtx_;
  cx_common::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  // Queries by (namespace, service, type); reports by (namespace, service, type, instance id).
  std::map<std::pair<model::ServiceEventKey, std::string>, std::shared_ptr<Task>> updateTaskSet_;
  std::deque<std::shared_ptr<Task>> queue_;
  std::once_flag once_;
  std::unique_ptr<cx_common::Ticker> tick_;  // every tickInterval on the run context
  std::jthread processor_;
};

}  // namespace vestrel::plugin::serverconnector::grpc::dynamicweight
