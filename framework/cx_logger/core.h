// Cores: where a logger's records go. An IO core accepts the levels its enabler admits, encodes
// a record outside any lock and hands the bytes to its sink (which the builder wraps in a lock);
// a tee hands each record to every core that accepts its level. Cores are shared by loggers
// made from one another and are safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "framework/cx_logger/encoder.h"
#include "framework/cx_logger/writer.h"

namespace cx_logger {

class Core {
 public:
  virtual ~Core() = default;
  virtual bool Enabled(Level level) const = 0;
  // Writes the record if this core accepts its level.
  virtual cx_common::Status Write(const Entry& entry, Fields context, Fields fields) = 0;
  virtual cx_common::Status Sync() = 0;
};

using CorePtr = std::shared_ptr<Core>;
using LevelEnabler = std::function<bool(Level)>;

// Records at or above the level's current value.
LevelEnabler AtLeast(AtomicLevel level);
// Records with low <= level <= high.
LevelEnabler Window(Level low, Level high);

CorePtr NewIOCore(std::shared_ptr<const Encoder> encoder, WriteSyncerPtr sink, LevelEnabler enabler);
CorePtr NewTee(std::vector<CorePtr> cores);

}  // namespace cx_logger
