// For tests and fuzz targets: a store engine in memory, in key order like the real engine, so
// that a test puts records in as the engine would hold them and runs the real readers on them.
// Safe for concurrent use.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lister/pkg/jobstore/store.h"

namespace lister::jobstore {

class MemoryBackend final : public KvBackend {
 public:
  cx_common::Status Put(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu_);
    kv_[std::string(key)] = std::string(value);
    return cx_common::Ok();
  }
  cx_common::Result<std::optional<std::string>> Get(std::string_view key) override {
    std::lock_guard lock(mu_);
    auto it = kv_.find(std::string(key));
    if (it == kv_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  cx_common::Status Delete(std::string_view key) override {
    std::lock_guard lock(mu_);
    kv_.erase(std::string(key));
    return cx_common::Ok();
  }
  cx_common::Status Write(const WriteBatch& b) override {
    std::lock_guard lock(mu_);
    for (const auto& op : b.ops) {
      if (op.value) {
        kv_[op.key] = *op.value;
      } else {
        kv_.erase(op.key);
      }
    }
    return cx_common::Ok();
  }
  cx_common::Status Scan(std::string_view prefix,
                         const std::function<bool(std::string_view, std::string_view)>& fn) override {
    std::lock_guard lock(mu_);
    for (auto it = kv_.lower_bound(std::string(prefix)); it != kv_.end() && it->first.starts_with(prefix); ++it) {
      if (!fn(it->first, it->second)) break;
    }
    return cx_common::Ok();
  }
  cx_common::Status Close() override { return cx_common::Ok(); }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> kv_;
};

// A store on a fresh MemoryBackend under the given path (no directory is made).
inline std::shared_ptr<Store> NewMemoryStore(std::string path = "/mem/job") {
  return std::make_shared<Store>(std::move(path), std::make_unique<MemoryBackend>());
}

}  // namespace lister::jobstore
