#include "framework/cx_logger/core.h"

#include <utility>

namespace cx_logger {
namespace {

class IOCore final : public Core {
 public:
  IOCore(std::shared_ptr<const Encoder> encoder, WriteSyncerPtr sink, LevelEnabler enabler)
      : encoder_(std::move(encoder)), sink_(std::move(sink)), enabler_(std::move(enabler)) {}

  bool Enabled(Level level) const override { return enabler_(level); }

  cx_common::Status Write(const Entry& entry, Fields context, Fields fields) override {
    if (!enabler_(entry.level)) return cx_common::Ok();
    std::string buf;
    buf.reserve(256);
    encoder_->EncodeEntry(entry, context, fields, buf);
    auto st = sink_->Write(buf);
    // Records that end a process must reach the disk before it goes.
    if (entry.level > Level::Error) (void)sink_->Sync();
    return st;
  }

  cx_common::Status Sync() override { return sink_->Sync(); }

 private:
  std::shared_ptr<const Encoder> encoder_;
  WriteSyncerPtr sink_;
  LevelEnabler enabler_;
};

class Tee final : public Core {
 public:
  explicit Tee(std::vector<CorePtr> cores) : cores_(std::move(cores)) {}

  bool Enabled(Level level) const override {
    for (auto& c : cores_) {
      if (c->Enabled(level)) return true;
    }
    return false;
  }

  cx_common::Status Write(const Entry& entry, Fields context, Fields fields) override {
    cx_common::Status first = cx_common::Ok();
    for (auto& c : cores_) {
      auto st = c->Write(entry, context, fields);
      if (!st && first) first = st;
    }
    return first;
  }

  cx_common::Status Sync() override {
    cx_common::Status first = cx_common::Ok();
    for (auto& c : cores_) {
      auto st = c->Sync();
      if (!st && first) first = st;
    }
    return first;
  }

 private:
  std::vector<CorePtr> cores_;
};

}  // namespace

LevelEnabler AtLeast(AtomicLevel level) {
  return [level](Level l) { return level.Enabled(l); };
}

LevelEnabler Window(Level low, Level high) {
  return [low, high](Level l) { return low <= l && l <= high; };
}

CorePtr NewIOCore(std::shared_ptr<const Encoder> encoder, WriteSyncerPtr sink, LevelEnabler enabler) {
  return std::make_shared<IOCore>(std::move(encoder), std::move(sink), std::move(enabler));
}

CorePtr NewTee(std::vector<CorePtr> cores) { return std::make_shared<Tee>(std::move(cores)); }

}  // namespace cx_logger
