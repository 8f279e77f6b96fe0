// TrySend: a non-blocking offer to a Channel, for producers that must never wait on a slow
// receiver (they drop or retry on their own terms instead).
#pragma once

#include <utility>

#include "framework/cx_common/channel.h"
#include "framework/cx_common/context.h"

namespace cx_common {

// A context that has ended already: a Send on it queues only when there is room at once.
inline const ContextPtr& EndedContext() {
  static const ContextPtr ended = [] {
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    return ctx;
  }();
  return ended;
}

// Queues `v` when the buffered channel has room now; false (and `v` dropped) when it is full or
// closed. An unbuffered channel never has room for a value nobody waits for.
template <typename T>
bool TrySend(Channel<T>& channel, T v) {
  return channel.Send(EndedContext(), std::move(v)).has_value();
}

}  // namespace cx_common
