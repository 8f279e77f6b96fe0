/*
 * Gathers the timers, counters, name-value pairs and history of one event and renders them as
 * structured log fields or as a block of text. An event goes from NotStarted through InProgress to
 * Ended; timer and history calls are accepted only in the middle state, and Reset makes the object
 * ready for another start. RecordProfiledData closes the open timers, renders the fields, notifies
 * the listeners and then writes the log entry. The factory at the end supplies new events with a
 * common time source, logger and listeners.
 */
#include "framework/cx_query/querylogger/event_data.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <utility>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/date.h"
#include "framework/cx_logger/core.h"
#include "framework/cx_logger/encoder.h"

namespace cx_query::querylogger {
namespace {

constexpr size_t kHistoryCap = 1024;
// Tested before a value is appended, so it is a threshold rather than a hard limit on the length.
constexpr size_t kValueCap = 1024;
constexpr std::string_view kTruncated = "TRUNCATED";

std::string StatusText(eventDataStatus s) { return StatusName(static_cast<int>(s)); }

cx_logger::WallTime FromMillis(int64_t ms) { return cx_logger::WallTime(std::chrono::milliseconds(ms)); }

// "2006-01-02 15:04:05.000 -0700 MST" in the local zone.
std::string LocalTimeText(int64_t ms) {
  const cx_common::WallTime t{std::chrono::milliseconds(ms)};
  int frac = static_cast<int>(ms % 1000);
  // The remainder of a negative time is negative in C++: -1 ms gives -1, which becomes 999.
  if (frac < 0) frac += 1000;
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03d ", frac);
  // Formatted in two parts because the milliseconds go between the seconds and the zone.
  return cx_common::FormatLayout(t, "%Y-%m-%d %H:%M:%S", cx_common::Zone::kLocal) + millis +
         cx_common::FormatLayout(t, "%z %Z", cx_common::Zone::kLocal);
}

std::string Hostname(const std::string& fallback) {
  // The zeroed buffer and the length one short of its size keep the name terminated even when it
  // is cut.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0') return buf;
  return fallback;
}

}  // namespace

std::string StatusName(int status) {
  switch (status) {
    case 0: return "NotStarted";
    case 1: return "InProgress";
    case 2: return "Ended";
    default: return "Unknown";
  }
}

int64_t RealTimeSource::CurrentTimeMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(cx_common::SystemClock()->WallNow().time_since_epoch())
      .count();
}

// ---- timerAggregator ---------------------------------------------------------

void timerAggregator::Start(int64_t now) {
  // Books the time since the last change once for each open timer, before the count changes.
  // Overlapping timers therefore add up: starts at 0 and 10 with ends at 30 and 40 book 10, then 2
  // × 20, then 10, which is 60, the sum of two spans of 30.
  if (currentCount_ > 0) totalElapsed_ += currentCount_ * (now - lastTime_);
  lastTime_ = now;
  ++totalCount_;
  ++currentCount_;
}

void timerAggregator::End(int64_t now) {
  // An end without an open start is ignored, so the count cannot fall below zero here.
  if (currentCount_ <= 0) return;
  totalElapsed_ += currentCount_ * (now - lastTime_);
  lastTime_ = now;
  --currentCount_;
}

void timerAggregator::AddTime(int64_t elapsed) { AddTimeWithSample(elapsed, 1); }

// `elapsed` is the total for the samples together and is not multiplied: 40 ms with 5 samples adds
// 40 to the time and 5 to the count. Open timers are not touched.
void timerAggregator::AddTimeWithSample(int64_t elapsed, int64_t samples) {
  totalCount_ += samples;
  totalElapsed_ += elapsed;
}

// Closes the open timers at once, booking their time up to `now`. totalCount_ stays as it is,
// since Start already counted them.
void timerAggregator::Finish(int64_t now) {
  isFinished_ = true;
  if (currentCount_ > 0) {
    totalElapsed_ += currentCount_ * (now - lastTime_);
    lastTime_ = now;
  }
  currentCount_ = 0;
}

cx_common::Result<std::string> timerAggregator::ToString() const {
  // While timers are open the total lacks the time since lastTime_, so the caller has to use
  // ToStringAt or call Finish first.
  if (currentCount_ > 0) return cx_common::Fail("cannot call ToString() with open timers");
  return name_ + ":" + std::to_string(totalElapsed_) + "/" + std::to_string(totalCount_);
}

// Adds the running time to the output without booking it, so it can be called repeatedly. Two
// timers opened at 0 and read at 15 give "db-open-2:30/2".
std::string timerAggregator::ToStringAt(int64_t now) const {
  // The dereference relies on ToString failing only when currentCount_ is above zero; a new
  // failure case there would break this line. ToZapFieldAt depends on ToZapField in the same way.
  if (currentCount_ <= 0) return *ToString();
  return name_ + "-open-" + std::to_string(currentCount_) + ":" +
         std::to_string(totalElapsed_ + currentCount_ * (now - lastTime_)) + "/" + std::to_string(totalCount_);
}

cx_common::Result<std::vector<cx_logger::Field>> timerAggregator::ToZapField() const {
  if (currentCount_ > 0) return cx_common::Fail("cannot call ToZapFields() with open timers");
  return std::vector<cx_logger::Field>{cx_logger::Int(name_ + ".elapsed_ms", totalElapsed_),
                                       cx_logger::Int(name_ + ".count", totalCount_)};
}

std::vector<cx_logger::Field> timerAggregator::ToZapFieldAt(int64_t now) const {
  if (currentCount_ <= 0) return *ToZapField();
  // The number of open timers becomes part of the field key, as in "db-open-2.elapsed_ms"; once
  // they are closed the key is "db.elapsed_ms".
  std::string base = name_ + "-open-" + std::to_string(currentCount_);
  return {cx_logger::Int(base + ".elapsed_ms", totalElapsed_ + currentCount_ * (now - lastTime_)),
          cx_logger::Int(base + ".count", totalCount_)};
}

// ---- eventHistory --------------------------------------------------------------

void eventHistory::Append(const std::string& action, int64_t t) {
  // After the mark is written nothing more is added until Reset, so the text is an unbroken run
  // from the first entry.
  if (truncated_) return;
  // Each entry holds the time since the one before. After a Reset the previous time is 0, so the
  // first entry carries its full time: "start:1000,s-db:5" for times 1000 and 1005.
  std::string value = std::to_string(t - previousMillis_);
  size_t len = builder_.size();
  // Counts the separating comma, the colon and a reserve of 10 bytes, the length of ",TRUNCATED".
  // The mark therefore still fits under the cap whenever an entry is refused.
  if (action.size() + (len > 0 ? 1 : 0) + 1 + value.size() + len + 10 > kHistoryCap) {
    truncated_ = true;
    if (len > 0) builder_.push_back(',');
    builder_ += kTruncated;
    return;
  }
  previousMillis_ = t;
  if (len > 0) builder_.push_back(',');
  builder_ += action;
  builder_.push_back(':');
  builder_ += value;
}

void eventHistory::Reset() {
  builder_.clear();
  truncated_ = false;
  previousMillis_ = 0;
}

// ---- EventDataImpl --------------------------------------------------------------

EventDataImpl::EventDataImpl(std::shared_ptr<const timeSource> timeSource, std::string applicationName,
                             std::string hostName, std::shared_ptr<const NameValues> defaultNameValues,
                             cx_logger::Logger zapLogger, bool quietMode, ListenerList listeners)
    : timeSource_(timeSource ? std::move(timeSource) : std::make_shared<RealTimeSource>()),
      applicationName_(std::move(applicationName)),
      hostName_(std::move(hostName)),
      zapLogger_(std::move(zapLogger)),
      listeners_(std::move(listeners)),
      quietMode_(quietMode),
      defaultNameValues_(std::move(defaultNameValues)) {
  // In quiet mode the optional stays empty, which turns History into a no-op and makes
  // GetEventHistory return an empty string.
  if (!quietMode_) eventHistory_.emplace();
}

// Guards the calls that need a running event. They run it before changing anything, so a refused
// call leaves the event as it was.
Status EventDataImpl::NeedInProgress() const {
  if (status_ != eventDataStatus::InProgress) {
    return cx_common::Fail("EventData not started or already ended! status:" + StatusText(status_) + "!");
  }
  return cx_common::Ok();
}

void EventDataImpl::History(const std::string& action, int64_t t) {
  if (eventHistory_) eventHistory_->Append(action, t);
}

Status EventDataImpl::SetStartTime(int64_t t) {
  // A second start is refused, also after the end; only Reset brings the status back to
  // NotStarted.
  if (status_ != eventDataStatus::NotStarted) return cx_common::Fail("EventData already " + StatusText(status_) + "!");
  startTime_ = t;
  History("start", t);
  status_ = eventDataStatus::InProgress;
  return cx_common::Ok();
}

// Timers still open are not closed here, and EndTimer is refused from now on. RecordProfiledData
// closes them.
Status EventDataImpl::SetEndTime(int64_t t) {
  if (auto st = NeedInProgress(); !st) return st;
  endTime_ = t;
  History("end", t);
  status_ = eventDataStatus::Ended;
  return cx_common::Ok();
}

Status EventDataImpl::StartTimer(const std::string& name) {
  if (auto st = NeedInProgress(); !st) return st;
  if (name.empty()) return cx_common::Fail("Timer name should not be empty!");
  int64_t now = Now();
  // try_emplace takes the name twice, as the map key and as the argument for a new aggregator. An
  // existing aggregator is kept, so repeated starts accumulate under one name.
  aggregators_.try_emplace(name, name).first->second.Start(now);
  History("s-" + name, now);
  return cx_common::Ok();
}

Status EventDataImpl::EndTimer(const std::string& name) {
  if (auto st = NeedInProgress(); !st) return st;
  auto it = aggregators_.find(name);
  // Ending a timer that was never created succeeds and leaves no history entry. If the name is
  // known but has no open timer, no time is booked, yet the history entry is still written.
  if (it == aggregators_.end()) return cx_common::Ok();
  int64_t now = Now();
  it->second.End(now);
  History("e-" + name, now);
  return cx_common::Ok();
}

Status EventDataImpl::UpdateTimer(const std::string& name, int64_t elapsed) {
  return UpdateTimerWithSample(name, elapsed, 1);
}

// Adds time measured elsewhere: the clock is not read and no history entry is written.
Status EventDataImpl::UpdateTimerWithSample(const std::string& name, int64_t elapsed, int64_t samples) {
  if (auto st = NeedInProgress(); !st) return st;
  if (name.empty()) return cx_common::Fail("name can not be empty");
  aggregators_.try_emplace(name, name).first->second.AddTimeWithSample(elapsed, samples);
  return cx_common::Ok();
}

Status EventDataImpl::FinishCurrentEvent(const std::string& name) {
  if (auto st = NeedInProgress(); !st) return st;
  if (name.empty()) return cx_common::Fail("name can not be empty");
  int64_t now = Now();
  // Books the time since the event began as one sample: a start at 1000 and a clock at 1250 add
  // 250. SetStartTime must therefore be given a time on the same scale as Now().
  aggregators_.try_emplace(name, name).first->second.AddTime(now - startTime_);
  History(name, now);
  return cx_common::Ok();
}

Status EventDataImpl::RecordHistoryEvent(const std::string& name) {
  if (auto st = NeedInProgress(); !st) return st;
  History(name, Now());
  return cx_common::Ok();
}

// Returns -1 for an unknown name, which a stored counter of -1 would also give.
int64_t EventDataImpl::GetCounter(const std::string& name) const {
  auto it = counters_.find(name);
  return it == counters_.end() ? -1 : it->second;
}

int64_t EventDataImpl::GetTimeElapsed(const std::string& name) const {
  auto it = aggregators_.find(name);
  return it == aggregators_.end() ? -1 : it->second.totalElapsed();
}

std::string EventDataImpl::GetValue(const std::string& name) const {
  auto it = nameValues_.find(name);
  return it == nameValues_.end() ? "" : it->second;
}

std::string EventDataImpl::GetEventHistory() const { return eventHistory_ ? eventHistory_->Text() : ""; }

void EventDataImpl::AddNameValuePair(const std::string& name, const std::string& value) { nameValues_[name] = value; }

// Joins values with commas. A value of 1000 bytes still takes 500 more and reaches 1501; the next
// append then adds only the mark, and later ones change nothing.
void EventDataImpl::AppendNameValuePair(const std::string& name, const std::string& value) {
  auto it = nameValues_.find(name);
  if (it == nameValues_.end()) {
    nameValues_[name] = value;
    return;
  }
  std::string& v = it->second;
  if (v.size() < kValueCap) {
    v += "," + value;
    return;
  }
  std::string mark = "," + std::string(kTruncated);
  if (!v.ends_with(mark)) v += mark;
}

// Clears what was recorded but keeps the names, logger, listeners and defaults from construction,
// so the object can be started again.
void EventDataImpl::Reset() {
  startTime_ = 0;
  endTime_ = 0;
  status_ = eventDataStatus::NotStarted;
  counters_.clear();
  nameValues_.clear();
  aggregators_.clear();
  if (eventHistory_) eventHistory_->Reset();
}

std::vector<cx_logger::Field> EventDataImpl::ToZapFields() const {
  std::vector<cx_logger::Field> out;
  // One clock reading serves the whole loop, so open timers are measured to the same moment.
  // Without timers the clock is not needed.
  int64_t now = aggregators_.empty() ? 0 : Now();
  for (const auto& [name, agg] : aggregators_) {
    for (auto& f : agg.ToZapFieldAt(now)) out.push_back(std::move(f));
  }
  for (const auto& [name, value] : counters_) out.push_back(cx_logger::Int(name, value));
  for (const auto& [name, value] : nameValues_) out.push_back(cx_logger::String(name, value));
  return out;
}

void EventDataImpl::AddDefaultNameValues() {
  std::lock_guard lock(mutex_);
  if (!defaultNameValues_) return;
  // try_emplace leaves existing names alone, so a value set on the event wins over the default.
  for (const auto& [name, value] : *defaultNameValues_) nameValues_.try_emplace(name, value);
}

// Not a pure read: the rendering merges the default name-value pairs into the event, where they
// stay.
std::string EventDataImpl::ToPrettyFormat() { return queryLogEntryImpl().FormatAsPretty(*this); }

Status EventDataImpl::RecordProfiledData() {
  // With neither a logger nor a listener to serve, the call returns before touching the timers, so
  // open ones stay open.
  if (zapLogger_.IsNop() && listeners_.empty()) return cx_common::Ok();
  int64_t now = Now();
  // Has to come before the fields are built: closed timers are logged under their plain names,
  // open ones under a key with "-open-". Their time runs to this moment, not to the end time of
  // the event.
  for (auto& [name, agg] : aggregators_) agg.Finish(now);
  queryLogEntryImpl entry;
  cx_logger::Logger withFields = entry.FormatAsJson(*this);
  for (const auto& l : listeners_) {
    if (l) l->notify(entry);
  }
  // Listeners have been notified by now, so they work even when logging is off.
  if (zapLogger_.IsNop()) return cx_common::Ok();
  // The message is empty because the content is carried by the fields. The caller gets the result
  // of the Sync that follows.
  withFields.Info("");
  return withFields.Sync();
}

// ---- renderings -------------------------------------------------------------------

cx_logger::Logger queryLogEntryImpl::FormatAsJson(EventDataImpl& e) const {
  std::vector<cx_logger::Field> fields;
  fields.push_back(cx_logger::Time("end_time", FromMillis(e.GetEndTime())));
  fields.push_back(cx_logger::Time("start_time", FromMillis(e.GetStartTime())));
  for (auto& f : e.ToZapFields()) fields.push_back(std::move(f));
  if (!e.GetRemoteAddr().empty()) fields.push_back(cx_logger::String("remote_address", e.GetRemoteAddr()));
  if (!e.GetApplicationName().empty()) fields.push_back(cx_logger::String("application", e.GetApplicationName()));
  if (!e.GetHostName().empty()) fields.push_back(cx_logger::String("host_name", e.GetHostName()));
  fields.push_back(cx_logger::String("event_status", StatusName(e.GetEventStatus())));
  if (!e.quietMode()) fields.push_back(cx_logger::String("history", e.GetEventHistory()));
  return e.GetLogger().With(fields);
}

std::string queryLogEntryImpl::FormatAsPretty(EventDataImpl& e) const {
  // Must run before the name-value pairs are listed below, or the defaults would be absent from
  // the text.
  e.AddDefaultNameValues();
  std::string out(72, '-');
  out += "\n";
  auto line = [&out](const std::string& k, const std::string& v) { out += k + "=" + v + "\n"; };
  line("EndTime", LocalTimeText(e.GetEndTime()));
  line("StartTime", LocalTimeText(e.GetStartTime()));
  line("Time", std::to_string(e.GetEndTime() - e.GetStartTime()));
  line("Hostname", e.GetHostName());
  if (!e.aggregators().empty()) {
    int64_t now = e.Now();
    std::string timing;
    for (const auto& [name, agg] : e.aggregators()) {
      if (!timing.empty()) timing += ",";
      // Closed and open timers can stand side by side, as in "Timing=db:60/2,net-open-1:5/1".
      timing += agg.ToStringAt(now);
    }
    line("Timing", timing);
  }
  if (!e.counters().empty()) {
    std::string counters;
    for (const auto& [name, value] : e.counters()) {
      if (!counters.empty()) counters += ",";
      counters += name + "=" + std::to_string(value);
    }
    line("Counters", counters);
  }
  if (!e.GetRemoteAddr().empty()) line("RemoteAddress", e.GetRemoteAddr());
  line("Application", e.GetApplicationName());
  if (!e.quietMode()) line("History", e.GetEventHistory());
  for (const auto& [name, value] : e.nameValues()) line(name, value);  // a std::map: sorted by name
  // The closing mark has no line break after it; a caller writing several blocks has to separate
  // them.
  out += "EOE";
  return out;
}

// ---- creation ------------------------------------------------------------------------

std::shared_ptr<EventDataImpl> NewEventDataImpl(std::shared_ptr<const timeSource> timeSource,
                                                std::string applicationName, std::string hostName,
                                                std::shared_ptr<const NameValues> defaultNameValues,
                                                cx_logger::Logger zapLogger, bool quietMode, ListenerList listeners) {
  return std::make_shared<EventDataImpl>(std::move(timeSource), std::move(applicationName), std::move(hostName),
                                         std::move(defaultNameValues), std::move(zapLogger), quietMode,
                                         std::move(listeners));
}

std::shared_ptr<EventDataImpl> EventDataFactory::CreateEventData() const {
  // Quiet mode is fixed to false, so events made by the factory record a history.
  return NewEventDataImpl(TimeSource, ApplicationName, HostName, DefaultNameValues, ZapLogger, false, Listeners);
}

cx_logger::LoggerConfig NewQueryLoggerConfig() {
  cx_logger::LoggerConfig c;
  c.level.Set(cx_logger::Level::Info);
  c.encoding = "console";
  c.encoderConfig.messageKey = "msg";
  c.encoderConfig.lineEnding = "\n";
  c.encoderConfig.levelEncoder = "lowercase";
  c.encoderConfig.timeEncoder = "iso8601";
  c.encoderConfig.durationEncoder = "string";
  c.encoderConfig.callerEncoder = "short";
  c.outputPaths = {"stderr"};
  c.errorOutputPaths = {"stderr"};
  return c;
}

cx_common::Result<cx_logger::Logger> NewQueryLogger(const std::vector<cx_logger::Option>& options) {
  cx_logger::LoggerConfig c = NewQueryLoggerConfig();
  // "stderr" here is the stream: this preset is built directly rather than through the logger
  // file rules, where it would name a file.
  std::vector<cx_logger::Option> all = options;
  all.push_back(cx_logger::ErrorOutput(cx_logger::StderrWriter()));
  // Only the encoder settings and the level are taken from the preset; the writers are passed
  // directly, so changing its output paths has no effect on this logger.
  return cx_logger::Logger(cx_logger::NewIOCore(cx_logger::NewConsoleEncoder(c.encoderConfig),
                                                cx_logger::NewLockedWriter(cx_logger::StderrWriter()),
                                                cx_logger::AtLeast(c.level)),
                           all);
}

// A given logger is used as it is, and a query logger is built only when there is none. Default
// name-value pairs and listeners are not set here, so a caller that wants them assigns them on the
// returned factory before creating events.
cx_common::Result<EventDataFactory> NewEventDataFactoryDefault(std::optional<cx_logger::Logger> logger) {
  EventDataFactory f;
  f.TimeSource = std::make_shared<RealTimeSource>();
  f.ApplicationName = "Unknown Application";
  f.HostName = Hostname("Unknown Host Name");
  if (logger) {
    f.ZapLogger = *logger;
  } else {
    auto built = NewQueryLogger({});
    if (!built) return cx_common::Fail(built.error());
    f.ZapLogger = *built;
  }
  return f;
}

}  // namespace cx_query::querylogger
