// For tests: a store engine that hands every call to another one. A test derives from it and
// overrides the one call it watches or breaks (a refused batch, a count of writes).
#pragma once

#include <memory>

#include "lister/pkg/jobstore/store.h"

namespace lister::jobstore {

class ForwardingBackend : public KvBackend {
 public:
  explicit ForwardingBackend(std::unique_ptr<KvBackend> inner) : inner_(std::move(inner)) {}
  cx_common::Status Put(std::string_view k, std::string_view v) override { return inner_->Put(k, v); }
  cx_common::Result<std::optional<std::string>> Get(std::string_view k) override { return inner_->Get(k); }
  cx_common::Status Delete(std::string_view k) override { return inner_->Delete(k); }
  cx_common::Status Write(const WriteBatch& b) override { return inner_->Write(b); }
  cx_common::Status Scan(std::string_view p, const std::function<bool(std::string_view, std::string_view)>& fn) override {
    return inner_->Scan(p, fn);
  }
  cx_common::Status Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<KvBackend> inner_;
};

}  // namespace lister::jobstore
