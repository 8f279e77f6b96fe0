// Two small lifetime helpers that the registry client's plugins embed.
//
// RunContext: a cancellable context made when its plugin is initialised; Destroy ends it, and
// the plugin's tasks watch it to stop. Notifier: tells the waiters of a remote load that the load
// finished, and with which error; waiters wait on its context, which Notify cancels.
//
// Both are safe for concurrent use: Destroy and Notify may be called repeatedly and from several
// threads, and GetError may run while another thread notifies.
#pragma once

#include <mutex>
#include <optional>

#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"

namespace vestrel::model {

class RunContext {
 public:
  RunContext();
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  // Ends the context; never fails.
  cx_common::Status Destroy();
  // Whether the context has ended, without blocking.
  bool IsDestroyed() const { return ctx_->Done(); }
  const cx_common::ContextPtr& GetContext() const { return ctx_; }
  // The completion signal: the context, which ends (and wakes its waiters) on Destroy.
  const cx_common::ContextPtr& Done() const { return ctx_; }

 private:
  cx_common::ContextPtr ctx_;
  cx_common::CancelFunc cancel_;
};

class Notifier {
 public:
  Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Stores `error` when there is one, then wakes every waiter on the context.
  void Notify(std::optional<cx_common::Error> error);
  // The error stored last, or none.
  std::optional<cx_common::Error> GetError() const;
  const cx_common::ContextPtr& GetContext() const { return ctx_; }

 private:
  // Written once or twice per load and read by its waiters: a plain lock is cheap here and the
  // thread checker sees it.
  mutable std::mutex mu_;
  std::optional<cx_common::Error> sdkError_;
  cx_common::ContextPtr ctx_;
  cx_common::CancelFunc cancel_;
};

}  // namespace vestrel::model
