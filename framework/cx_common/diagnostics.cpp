/*
 * Writes one stamped line per message to a sink or to standard output, with one mutex guarding
 * both the settings and the output, so that lines from several threads do not mix.
 */
#include "framework/cx_common/diagnostics.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "framework/cx_common/date.h"

namespace cx_common {
namespace {

struct Diagnostics {
  std::mutex mu;
  DiagnosticsSink sink;
  bool showWarnings = false;
};

Diagnostics& State() {
  // Never deleted, so messages written while static objects are destroyed still find a live mutex.
  static Diagnostics* d = new Diagnostics();
  return *d;
}

void Write(std::string_view level, std::string_view message, bool isWarning) {
  const std::string stamp = FormatLayout(SystemClock()->WallNow(), "%Y-%m-%d %H:%M:%S", Zone::kLocal);
  std::string line;
  line.reserve(message.size() + 32);
  line.append(level).append(" ").append(stamp).append(" ").append(message);

  Diagnostics& d = State();
  std::lock_guard lock(d.mu);
  if (isWarning && !d.showWarnings) return;
  if (d.sink) {
    // Runs with the lock held: a sink must not call DiagError, DiagWarn or SetDiagnostics.
    d.sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

void DiagError(std::string_view message) { Write("ERROR", message, false); }
void DiagWarn(std::string_view message) { Write("WARN", message, true); }

void SetDiagnostics(DiagnosticsSink sink, bool showWarnings) {
  Diagnostics& d = State();
  std::lock_guard lock(d.mu);
  d.sink = std::move(sink);
  d.showWarnings = showWarnings;
}

}  // namespace cx_common
