/*
 * Captures the calling thread's stack with Boost.Stacktrace and renders it as text.
 * CurrentStackText chains the other two functions and ends each line with a newline. An exception
 * during capture ends the list early, possibly leaving it empty. The define must precede the Boost
 * header, which chooses its backend by it.
 */
#define BOOST_STACKTRACE_USE_BACKTRACE
#include "framework/cx_common/stacktrace.h"

#include <boost/stacktrace.hpp>

namespace cx_common {

std::vector<StackFrame> CurrentStack(int skip) {
  std::vector<StackFrame> out;
  try {
    // The extra 1 leaves out this function's own frame; at most 64 frames are taken.
    boost::stacktrace::stacktrace st(static_cast<std::size_t>(skip) + 1, 64);
    out.reserve(st.size());
    for (const auto& f : st) {
      StackFrame frame;
      frame.file = f.source_file();
      frame.line = static_cast<int>(f.source_line());
      frame.function = f.name();
      if (frame.function.empty()) frame.function = "??";
      out.push_back(std::move(frame));
    }
  } catch (...) {
    // A trace that cannot be taken leaves the record without frames rather than failing it.
  }
  return out;
}

std::vector<std::string> FormatStack(const std::vector<StackFrame>& frames) {
  std::vector<std::string> out;
  out.reserve(frames.size());
  for (const auto& f : frames) {
    out.push_back((f.file.empty() ? std::string("??") : f.file) + "(" + std::to_string(f.line) + "): " + f.function);
  }
  return out;
}

std::string CurrentStackText(int skip) {
  std::string out;
  // One more is skipped so that the text starts at the caller, not here.
  for (const std::string& line : FormatStack(CurrentStack(skip + 1))) {
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace cx_common
