// Stack traces of the calling thread, for crash records: one entry per frame, innermost first,
// with the frame's file, line and function where the binary's debug information has them.
// Resolving names is slow (it reads the debug information): use it on crash paths only.
#pragma once

#include <string>
#include <vector>

namespace cx_common {

struct StackFrame {
  std::string file;
  int line = 0;
  std::string function;
};

// The frames of the caller's stack; `skip` leaves out that many innermost frames besides this
// function's own.
std::vector<StackFrame> CurrentStack(int skip = 0);

// "file(line): function" for each frame.
std::vector<std::string> FormatStack(const std::vector<StackFrame>& frames);

// The caller's stack as one text, a formatted frame per line: the "stack" of crash records.
std::string CurrentStackText(int skip = 0);

}  // namespace cx_common
