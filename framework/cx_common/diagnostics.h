// Start-up diagnostics: one line per message on standard output, "LEVEL date time message",
// written before (and independently of) the structured loggers. Warnings are dropped unless
// shown on purpose. Tests may redirect the lines to a sink of their own.
#pragma once

#include <functional>
#include <string_view>

namespace cx_common {

void DiagError(std::string_view message);
void DiagWarn(std::string_view message);

// Replaces the output (standard output when empty) and whether warnings are shown.
using DiagnosticsSink = std::function<void(std::string_view line)>;
void SetDiagnostics(DiagnosticsSink sink, bool showWarnings = false);

}  // namespace cx_common
