// The crash guard of served calls: a throw that escapes the rest of the chain becomes status 13
// "panic: <what>" (a unary call then has no response), every installed crash handler runs, and
// the process goes on serving. LogPanicWithStackTrace, installed by the bootstrapper, writes the
// "recovered from panic" record with the stack.
#pragma once

#include <functional>
#include <string_view>

#include "framework/cx_interceptor/chain.h"

namespace cx_interceptor::panichandler {

using PanicHandler = std::function<void(const cx_common::ContextPtr& ctx, std::string_view crash)>;

// Appends to the process's crash handlers; set-up only.
void InstallPanicHandler(PanicHandler handler);
void ClearPanicHandlersForTest();

cx_interceptor::UnaryServerInterceptor UnaryServerInterceptor();

// The error record "recovered from panic" on the call's query logger, with "panic" (the crash
// text) and "stacktrace" (one "file(line): function" per frame, innermost first).
void LogPanicWithStackTrace(const cx_common::ContextPtr& ctx, std::string_view crash);

}  // namespace cx_interceptor::panichandler
