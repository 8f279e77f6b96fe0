// For crash tests: a store engine that kills its own process (SIGKILL, no clean-up) when it is
// asked for its n-th write (put, delete or batch), before that write lands. A test runs the code
// under test in a child process on a store opened through KillingOpener and then checks what a
// restart finds in the store.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <memory>

#include "lister/pkg/jobstore/store.h"

namespace lister::jobstore {

class KillingBackend final : public KvBackend {
 public:
  KillingBackend(std::unique_ptr<KvBackend> inner, int killAt) : inner_(std::move(inner)), left_(killAt) {}
  cx_common::Status Put(std::string_view k, std::string_view v) override {
    Tick();
    return inner_->Put(k, v);
  }
  cx_common::Result<std::optional<std::string>> Get(std::string_view k) override { return inner_->Get(k); }
  cx_common::Status Delete(std::string_view k) override {
    Tick();
    return inner_->Delete(k);
  }
  cx_common::Status Write(const WriteBatch& b) override {
    Tick();
    return inner_->Write(b);
  }
  cx_common::Status Scan(std::string_view p, const std::function<bool(std::string_view, std::string_view)>& fn) override {
    return inner_->Scan(p, fn);
  }
  cx_common::Status Close() override { return inner_->Close(); }

 private:
  void Tick() {
    if (--left_ == 0) kill(getpid(), SIGKILL);
  }
  std::unique_ptr<KvBackend> inner_;
  int left_;
};

// The LevelDB engine behind a KillingBackend that kills at write `killAt`.
inline KvOpener KillingOpener(int killAt) {
  return [inner = LevelDbOpener(), killAt](const std::string& p) -> cx_common::Result<std::unique_ptr<KvBackend>> {
    auto db = inner(p);
    if (!db) return std::unexpected(db.error());
    return std::unique_ptr<KvBackend>(std::make_unique<KillingBackend>(std::move(*db), killAt));
  };
}

}  // namespace lister::jobstore
