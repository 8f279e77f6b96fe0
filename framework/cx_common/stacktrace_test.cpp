/*
 * Checks a real stack taken through two nested helpers, then the text made from hand-written
 * frames. The helpers are marked noinline so that they are not folded into their callers.
 */
#include "framework/cx_common/stacktrace.h"

#include <gtest/gtest.h>

namespace {

[[gnu::noinline]] std::vector<cx_common::StackFrame> Inner() { return cx_common::CurrentStack(); }
[[gnu::noinline]] std::vector<cx_common::StackFrame> Outer() {
  auto s = Inner();
  asm volatile("");  // keeps the call from becoming a tail call
  return s;
}

}  // namespace

TEST(StackTraceTest, InnermostFirstWithFileLineAndFunction) {
  auto frames = Outer();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_NE(frames[0].function.find("Inner"), std::string::npos) << frames[0].function;
  EXPECT_NE(frames[1].function.find("Outer"), std::string::npos) << frames[1].function;
  EXPECT_NE(frames[0].file.find("stacktrace_test.cpp"), std::string::npos) << frames[0].file;
  EXPECT_GT(frames[0].line, 0);
  auto text = cx_common::FormatStack({{"a.cpp", 12, "f()"}, {"", 0, "??"}});
  // An empty file is shown as two question marks. The backslashes keep two question marks and a
  // parenthesis from forming a trigraph.
  EXPECT_EQ(text, (std::vector<std::string>{"a.cpp(12): f()", "?\?(0): ?\?"}));
}
