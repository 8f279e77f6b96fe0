#include "framework/cx_logger/core.h"

#include <utility>

namespace cx_logger {
namespace {

// The text of one record. Each thread encodes into a buffer it keeps between records: a call
// record is a kilobyte or two, and growing a new string to that size three times per record,
// with the heap consolidating its small free chunks whenever a request passes a kilobyte, costs
// more than encoding it. A record written while the thread's buffer is in use (a sink that logs)
// takes a string of its own, and a buffer grown past kKeep by a huge record is let go.
class LineBuffer {
 public:
  LineBuffer() : own_(!inUse_), text(own_ ? kept_ : spare_) {
    if (own_) inUse_ = true;
    text.clear();
  }
  ~LineBuffer() {
    if (!own_) return;
    if (text.capacity() > kKeep) std::string().swap(text);
    inUse_ = false;
  }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

 private:
  static constexpr size_t kKeep = 64 * 1024;
  static thread_local std::string kept_;
  static thread_local bool inUse_;
  std::string spare_;
  const bool own_;

 public:
  std::string& text;
};
thread_local std::string LineBuffer::kept_;
thread_local bool LineBuffer::inUse_ = false;

class IOCore final : public Core {
 public:
  IOCore(std::shared_ptr<const Encoder> encoder, WriteSyncerPtr sink, LevelEnabler enabler)
      : encoder_(std::move(encoder)), sink_(std::move(sink)), enabler_(std::move(enabler)) {}

  bool Enabled(Level level) const override { return enabler_(level); }

  cx_common::Status Write(const Entry& entry, Fields context, Fields fields) override {
    if (!enabler_(entry.level)) return cx_common::Ok();
    LineBuffer line;
    encoder_->EncodeEntry(entry, context, fields, line.text);
    auto st = sink_->Write(line.text);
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
