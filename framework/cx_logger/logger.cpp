/*
 * Turns a log call into an entry and hands it to the core. The state behind a Logger is shared and
 * not changed once a handle holds it: With, Named and the other deriving methods change a copy and
 * wrap that in a new handle. Attached fields are masked when they are stored, so Log masks just
 * the message and the call's own fields. A state with a null core marks the discarding logger,
 * which the deriving methods return as it is.
 */
#include "framework/cx_logger/logger.h"

#include <execinfo.h>

#include <chrono>
#include <cstdlib>
#include <utility>

#include "framework/cx_common/clock.h"
#include "framework/cx_logger/mask.h"

namespace cx_logger {
namespace {

std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // backtrace_symbols returns a single allocation, so one free releases all the names; on failure
  // it returns null and each frame prints as "?".
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  // Frame 0 is this function and frame 1 the logger's own Log.
  for (int i = 2; i < n; ++i) {
    if (!out.empty()) out.push_back('\n');
    out += names != nullptr ? names[i] : "?";
  }
  std::free(names);  // NOLINT: allocated by backtrace_symbols
  return out;
}

const std::shared_ptr<const LoggerState>& NopState() {
  // Allocated once and not deleted, so loggers used while static objects are being destroyed still
  // find it.
  static const auto* s = new std::shared_ptr<const LoggerState>(std::make_shared<LoggerState>());
  return *s;
}

}  // namespace

Option WithCaller(bool enabled) {
  return [enabled](LoggerState& s) { s.addCaller = enabled; };
}
Option AddStacktrace(Level level) {
  return [level](LoggerState& s) { s.stackLevel = static_cast<int>(level); };
}
Option ErrorOutput(WriteSyncerPtr sink) {
  // Copied, not moved: one option may be applied to several loggers.
  return [sink = std::move(sink)](LoggerState& s) { s.errorOutput = sink; };
}
Option WithFields(std::vector<Field> fields) {
  return [fields = std::move(fields)](LoggerState& s) {
    for (const auto& f : fields) s.context.push_back(MaskField(f));
  };
}
Option OnFatal(std::function<void()> hook) {
  return [hook = std::move(hook)](LoggerState& s) { s.fatalHook = hook; };
}

Logger::Logger() : state_(NopState()) {}

Logger::Logger(CorePtr core, const std::vector<Option>& options) {
  auto s = std::make_shared<LoggerState>();
  s->core = std::move(core);
  s->errorOutput = StderrWriter();
  // Options run after the defaults above, in list order, so ErrorOutput can replace stderr and a
  // later option overrides an earlier one.
  for (const auto& o : options) o(*s);
  state_ = std::move(s);
}

Logger Logger::With(Fields fields) const {
  if (fields.empty() || IsNop()) return *this;
  auto s = std::make_shared<LoggerState>(*state_);
  for (const auto& f : fields) s->context.push_back(MaskField(f));
  return Logger(std::move(s));
}

Logger Logger::WithFields(std::vector<Field>&& fields) const {
  if (fields.empty() || IsNop()) return *this;
  // The state is copied without its fields, which are laid out once at their final size.
  const LoggerState& parent = *state_;
  auto s = std::make_shared<LoggerState>();
  s->core = parent.core;
  s->name = parent.name;
  s->addCaller = parent.addCaller;
  s->stackLevel = parent.stackLevel;
  s->errorOutput = parent.errorOutput;
  s->fatalHook = parent.fatalHook;
  s->context.reserve(parent.context.size() + fields.size());
  s->context.insert(s->context.end(), parent.context.begin(), parent.context.end());
  // Masking happens before anything is stored; a field with nothing to mask is moved, which spares
  // copying its text.
  for (auto& f : fields) s->context.push_back(NeedsMask(f) ? MaskField(f) : std::move(f));
  fields.clear();
  return Logger(std::move(s));
}

Logger Logger::Named(std::string_view name) const {
  if (name.empty() || IsNop()) return *this;
  auto s = std::make_shared<LoggerState>(*state_);
  s->name = s->name.empty() ? std::string(name) : s->name + "." + std::string(name);
  return Logger(std::move(s));
}

Logger Logger::WithOptions(const std::vector<Option>& options) const {
  if (IsNop()) return *this;
  auto s = std::make_shared<LoggerState>(*state_);
  for (const auto& o : options) o(*s);
  return Logger(std::move(s));
}

bool Logger::Enabled(Level level) const { return state_->core != nullptr && state_->core->Enabled(level); }

void Logger::Log(Level level, std::string_view message, Fields fields, Loc loc) const {
  const LoggerState& s = *state_;
  if (s.core == nullptr || !s.core->Enabled(level)) {
    // A fatal call ends the process even when its level is filtered out; only the discarding
    // logger never ends anything.
    if (level == Level::Fatal && s.core != nullptr) {
      if (s.fatalHook) {
        s.fatalHook();
      } else {
        std::exit(1);
      }
    }
    return;
  }
  Entry e;
  e.level = level;
  e.time = cx_common::SystemClock()->WallNow();
  e.loggerName = s.name;
  e.message = MaskSecretsInText(message);
  if (s.addCaller) {
    e.caller.defined = true;
    e.caller.file = loc.file_name();
    e.caller.line = static_cast<int>(loc.line());
    e.caller.function = loc.function_name();
  }
  // The default stackLevel is Fatal + 1 = 6, so no named level reaches it and the costly trace is
  // skipped.
  if (static_cast<int>(level) >= s.stackLevel) e.stack = StackTrace();
  // Fields are copied only when one of them holds something to mask.
  std::vector<Field> masked;
  // `out` borrows either the caller's fields or `masked`, which is why `masked` is declared
  // outside the loop: it has to live until Write returns.
  Fields out = fields;
  for (const auto& f : fields) {
    if (NeedsMask(f)) {
      masked = MaskFields(fields);
      out = Fields(masked);
      break;
    }
  }
  auto st = s.core->Write(e, Fields(s.context), out);
  if (!st && s.errorOutput) {
    // Goes straight to the sink, because logging it would call the failing core again.
    std::string line = FormatTime("iso8601", cx_common::SystemClock()->WallNow(), false) + " write error: " +
                       st.error().Text() + "\n";
    (void)s.errorOutput->Write(line);
    (void)s.errorOutput->Sync();
  }
  if (level == Level::Fatal) {
    (void)s.core->Sync();
    // Runs after Sync, since the hook may not return. When it does return, so does Log.
    if (s.fatalHook) {
      s.fatalHook();
    } else {
      std::exit(1);
    }
  }
}

cx_common::Status Logger::Sync() const {
  if (state_->core == nullptr) return cx_common::Ok();
  return state_->core->Sync();
}

Logger NewConsoleLogger(WriteSyncerPtr sink, Level level) {
  EncoderConfig c;
  c.messageKey = "msg";
  c.levelKey = "level";
  c.timeKey = "ts";
  c.nameKey = "logger";
  c.callerKey = "caller";
  c.stacktraceKey = "stacktrace";
  c.levelEncoder = "capital";
  c.timeEncoder = "iso8601";
  c.durationEncoder = "string";
  AtomicLevel lvl(level);
  // No options are given, so callers stay off and callerKey has no effect until WithOptions adds
  // AddCaller.
  return Logger(NewIOCore(NewConsoleEncoder(c), NewLockedWriter(std::move(sink)), AtLeast(lvl)), {});
}

}  // namespace cx_logger
