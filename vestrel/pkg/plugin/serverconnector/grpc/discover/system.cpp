// The system routine: the registry's own discover service, learnt with one-shot requests from
// the discover cluster, the built-in servers or the backup servers.
#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>

#include "framework/cx_common/retry.h"
#include "v1/model/request.pb.h"
#include "v1/model/response.pb.h"
#include "vestrel/pkg/model/duration.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/pb/answers.h"
#include "vestrel/pkg/network/logs.h"
#include "vestrel/pkg/plugin/serverconnector/common/common.h"
#include "vestrel/pkg/plugin/serverconnector/grpc/discover/discover.h"

namespace vestrel::plugin::serverconnector::grpc::discover {

namespace logs = network::logs;

namespace {

// Passes after a failed one wait longer each time, from the 10 ms retry up to this.
constexpr auto kMaxSystemBackoff = std::chrono::seconds(1);
// Also the wait after a pass that succeeded while the manager is not ready yet or a task has no
// answer so far.
constexpr auto kSystemRetry = std::chrono::milliseconds(10);

// Building the JSON costs time on large answers, so the level check comes first and nothing is
// serialised unless debug logging is on.
void logSystemResponse(const google::protobuf::Message& message, const v1::DiscoverResponse& answer,
                       const network::Connection& conn) {
  log::Logger* l = logs::Net();
  if (l == nullptr || !l->IsLevelEnabled(log::DebugLog)) return;
  std::string text;
  (void)google::protobuf::util::MessageToJsonString(message, &text);
  // The limit applies to the JSON text. A text over it is left out whole rather than cut short;
  // one of exactly the limit is still logged in full.
  if (text.size() > kMaxLoggedAnswer) {
    logs::Write(l, log::DebugLog, "received system response from {} for service {}, message size exceed {}", conn.String(),
                answer.service().name().value(), kMaxLoggedAnswer);
  } else {
    logs::Write(l, log::DebugLog, "received system response from {} for service {}: {}", conn.String(),
                answer.service().name().value(), text);
  }
}

}  // namespace

// Collects the two system tasks, then loops until runCtx_ ends. Each turn waits for either an
// addressing failure or the time `next`, runs one pass over both tasks, and sets `next` from the
// result.
void DiscoverConnector::doSystem() {
  std::vector<TaskPtr> tasks;
  // No pass starts until both tasks have arrived, since a pass covers them together. An empty
  // receive ends the routine before it has asked any server.
  while (tasks.size() < 2) {
    std::optional<TaskPtr> got = systemTaskChannel_->Receive(runCtx_);
    if (!got) {
      logs::Write(logs::Base(), log::InfoLog, "doSystem routine of grpc connector has been terminated");
      return;
    }
    (*got)->isSystemTask.store(true);
    tasks.push_back(*got);
    updateTaskSet_.Store((*got)->ServiceEventKey, *got);
  }
  // Stays null without a connection manager or when registration fails; the loop then sleeps until
  // `next` and cannot be woken early by an addressing failure.
  std::shared_ptr<network::AddressErrorQueue> notify;
  if (opts_.connManager != nullptr) {
    if (auto q = opts_.connManager->RegisterAddressingNotify("discover")) notify = *q;
  }
  bool lastSucceeded = false;
  int failedPasses = 0;
  // Starting at the current time makes the first pass due at once.
  auto next = clock_->Now();
  auto ready = [this] { return opts_.connManager != nullptr && opts_.connManager->IsReady(); };
  for (;;) {
    std::optional<cx_common::Error> addressFailure;
    // The queue doubles as the timer: the wait ends with an error when addressing fails, or empty
    // once `next` is reached or the routine is stopped.
    if (notify) {
      auto [waitCtx, cancelWait] = cx_common::WithDeadline(runCtx_, next);
      addressFailure = notify->Receive(waitCtx);
      cancelWait();
    } else {
      clock_->SleepUntil(runCtx_, next);
    }
    // Checked before the failure is handled, so a stopped routine does not begin another pass.
    if (runCtx_->Done()) break;
    if (addressFailure) {
      logs::Write(logs::Net(), log::InfoLog, "fail to get address of cluster {}, err: {}, using builtin cluster to update",
                  "discover", addressFailure->Text());
      // This extra pass leaves `next` and failedPasses alone, so the scheduled pass still runs at
      // its time. Its result does count for the choice of cluster there: after a failure the
      // scheduled pass starts at the built-in servers.
      lastSucceeded = runSystemPass(tasks, network::kBuiltinCluster);
      continue;
    }
    // The wait can end early without a failure to handle; go back and wait out the rest.
    if (clock_->Now() < next) continue;
    // The first pass goes to the built-in servers because lastSucceeded starts false. After a
    // failed pass the discover cluster is skipped too, which saves a full round of attempts per
    // task against it.
    const network::ClusterType cluster = ready() && lastSucceeded ? "discover" : network::kBuiltinCluster;
    lastSucceeded = runSystemPass(tasks, cluster);
    bool allInitialized = true;
    for (const auto& t : tasks) allInitialized = allInitialized && t->initialized.load() == 1;
    if (lastSucceeded) failedPasses = 0;
    // The long interval needs all three conditions. A good pass with the manager still not ready
    // comes round again after 10 ms, with no back-off because failedPasses was just reset.
    if (ready() && allInitialized && lastSucceeded) {
      next = clock_->Now() + opts_.discoverUpdateInterval;
    } else {
      // A failing pass retries soon, but not in a hot loop against servers that keep failing.
      cx_common::Duration wait = kSystemRetry;
      if (!lastSucceeded) {
        ++failedPasses;
        // The first failure waits 10 ms, the second 20 ms, the seventh 640 ms; the eighth reaches
        // 1280 ms and is cut to 1 s. The loop stops at the cap, so a long run of failures cannot
        // overflow the value.
        for (int i = 1; i < failedPasses && wait < kMaxSystemBackoff; ++i) wait *= 2;
        wait = std::min<cx_common::Duration>(wait, kMaxSystemBackoff);
      }
      next = clock_->Now() + wait;
    }
  }
  logs::Write(logs::Base(), log::InfoLog, "doSystem routine of grpc connector has benn terminated");
}

// Stops at the first task that fails, so later tasks are not asked in that pass. Each task starts
// again at the given cluster, even if the one before had to fall back.
bool DiscoverConnector::runSystemPass(const std::vector<TaskPtr>& tasks, const network::ClusterType& cluster) {
  for (const auto& t : tasks) {
    if (!updateDiscoverWithClusterDegrade(t, cluster)) return false;
  }
  return true;
}

// Falls back from discover to built-in to backup, with a full set of attempts at each, and gives
// up after the backup. `cluster` is a by-value copy, so the change stays within this task.
bool DiscoverConnector::updateDiscoverWithClusterDegrade(const TaskPtr& task, network::ClusterType cluster) {
  for (;;) {
    if (runCtx_->Done()) return false;
    if (updateDiscoverWithRetry(task, cluster, kSystemAttempts)) return true;
    if (cluster == "discover") {
      cluster = network::kBuiltinCluster;
    } else if (cluster == network::kBuiltinCluster) {
      cluster = network::kBackupBuiltinCluster;
    } else {
      return false;
    }
  }
}

// Without a configured backup list this fails with no attempt made, which ends the fallback chain.
bool DiscoverConnector::updateDiscoverWithRetry(const TaskPtr& task, const network::ClusterType& cluster, int attempts) {
  if (cluster == network::kBackupBuiltinCluster && !opts_.usingBackupBuiltin) return false;
  // Back to back, each try after a failure on a new connection; the connector's end ends them.
  if (attempts < 1 || runCtx_->Done()) return false;
  return cx_common::Retry(runCtx_, *clock_, cx_common::RetryPolicy::Fixed(attempts, cx_common::Duration::zero()),
                          [&](int attempt) { return syncUpdateDiscover(task, cluster, attempt > 1); })
      .has_value();
}

// Makes one attempt: get a connection, send one request, check the answer, then publish it. Task
// state and the handler are touched only after both checks on the answer pass.
cx_common::Status DiscoverConnector::syncUpdateDiscover(const TaskPtr& task, const network::ClusterType& cluster,
                                                        bool newConnection) {
  if (opts_.connManager == nullptr) return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "no connection manager");
  auto got = opts_.connManager->GetConnection(kDiscoverOp, cluster, newConnection);
  if (!got) {
    logs::Write(logs::Net(), log::InfoLog, "fail to get connection of {}, err {}", cluster, got.error().Text());
    return cx_common::Fail(got.error());
  }
  network::ConnectionPtr conn = *got;
  // Gives the connection back on every return path below, including the failures.
  struct Release {
    network::ConnectionPtr c;
    ~Release() { c->Release(kDiscoverOp); }
  } release{conn};
  const std::string reqID = common::NextDiscoverReqID();
  auto received = updateDiscoverV1(conn, reqID, task);
  if (!received) {
    // A receive cut off by shutdown is not the server's fault: the connection is not reported
    // down, and Ok stops the retries. The loop in doSystem then ends at its own check.
    if (runCtx_->Done()) return cx_common::Ok();
    opts_.connManager->ReportConnectionDown(*conn);
    logs::Write(logs::Base(), log::ErrorLog, "fail to update discover, err: {}", received.error().Text());
    return cx_common::Fail(model::NewSDKError(model::ErrCodeNetworkError, received.error(),
                                              "error while receiving from {}({}), reqID {}", conn->String(),
                                              conn->Address, reqID));
  }
  std::shared_ptr<v1::DiscoverResponse> answer = *received;
  logSystemResponse(*answer, *answer, *conn);
  // An answer with an error is no answer: the key is not announced (the manager would count the
  // discover service as known) and the attempt fails, so the pass retries.
  if (auto valid = model::pb::ValidateDiscoverResponse(task->ServiceEventKey, *answer); !valid) {
    opts_.connManager->ReportConnectionDown(*conn);
    logs::Write(logs::Base(), log::ErrorLog, "fail to update discover, invalid answer from {}: {}", conn->String(),
                valid.error().Text());
    return cx_common::Fail(valid.error());
  }
  const uint32_t code = answer->code().value();
  // Integer division drops the remainder, so any code of the 200 class passes. An absent code
  // reads as 0 and fails.
  if (code / model::RetCodeDivFactor != 200) {
    opts_.connManager->ReportConnectionDown(*conn);
    logs::Write(logs::Base(), log::ErrorLog, "fail to update discover, server code {} from {}: {}", code, conn->String(),
                answer->info().value());
    return cx_common::Fail(model::NewServerSDKError(code, answer->info().value(), std::nullopt, "server error from {}: {}",
                                                    conn->Address, answer->info().value()));
  }
  auto [event, reported] = discoverResponseToEvent(answer, answer, task->ServiceEventKey, conn.get());
  (void)reported;
  task->successUpdates.fetch_add(1);
  uint32_t expected = 0;
  // Succeeds for the first valid answer alone, so the message appears once per task. doSystem
  // reads this flag before it moves to the long interval.
  if (task->initialized.compare_exchange_strong(expected, 1)) {
    logs::Write(logs::Net(), log::InfoLog, "{}, receiveAndNotify of streamingClient {} receives first response of system task {}",
                opts_.sdkID, reqID, task->String());
  }
  task->lastUpdateTime.Store(clock_->Now());
  // A std::exception from the handler is logged and the attempt still counts as a success, so the
  // servers are updated below and the request is not repeated.
  if (task->handler) {
    try {
      (void)task->handler->OnServiceUpdate(std::move(event));
    } catch (const std::exception& e) {
      logs::Write(logs::Base(), log::ErrorLog, "{}, handler of system task {} failed: {}", opts_.sdkID, task->String(),
                  e.what());
    }
  }
  (void)UpdateServers(task->ServiceEventKey);
  // Comes after the update above, as this very answer may be what made the manager ready. From
  // then on passes can use the discover cluster, so a built-in or backup connection is no longer
  // kept.
  if (opts_.connManager->IsReady() && cluster != "discover") conn->LazyClose(false);
  return cx_common::Ok();
}

// Uses a stream for a single exchange: open, send one request, receive one answer.
cx_common::Result<std::shared_ptr<v1::DiscoverResponse>> DiscoverConnector::updateDiscoverV1(
    const network::ConnectionPtr& conn, const std::string& reqID, const TaskPtr& task) {
  if (!opts_.createDiscoverClient) return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "no discover stream creator");
  auto opened = opts_.createDiscoverClient(reqID, conn, opts_.messageTimeout);
  if (!opened) {
    logs::Write(logs::Net(), log::ErrorLog, "fail to create discover client for connection {}, err: {}", conn->String(),
                opened.error().Text());
    return cx_common::Fail(opened.error());
  }
  // Ends the stream on every return after this point. On the last one, the received result is
  // built before the cancel runs.
  struct Cancel {
    cx_common::CancelFunc f;
    ~Cancel() {
      if (f) f();
    }
  } cancel{opened->cancel};
  logs::Write(logs::Net(), log::DebugLog, "sync stream {} created, connection {}, timeout {}", reqID, conn->String(),
              model::DurationText(opts_.connectionIdleTimeout));
  v1::DiscoverRequest req = toDiscoverRequest(*task);
  logs::Write(logs::Net(), log::InfoLog, "updateDiscoverV1 send request {} to {}", task->ServiceEventKey.String(),
              conn->String());
  // Recorded before the send, so a request that fails to go out is counted in totalRequests as
  // well.
  task->msgSendTime.Store(clock_->Now());
  task->totalRequests.fetch_add(1);
  if (auto st = opened->client->Send(req); !st) {
    logs::Write(logs::Net(), log::ErrorLog, "fail to send request for service {}, error is {}",
                task->ServiceEventKey.String(), st.error().Text());
    return cx_common::Fail(st.error());
  }
  return opened->client->Recv();
}

}  // namespace vestrel::plugin::serverconnector::grpc::discover
