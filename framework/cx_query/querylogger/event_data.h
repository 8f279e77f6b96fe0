// The per-call query-log event: named timers, counters and name/value pairs with the call's
// start and end time and a compact history ("start:1700000000000,s-db:3,e-db:12").
//
// The logging interceptor creates one EventData per served call, starts it and writes its
// fields into the call's "gRPC_request" record; handlers time and count into it through the
// request context. Times are milliseconds since the Unix epoch as the event's time source
// gives them.
//
// An event belongs to the one task serving its call and is not safe for concurrent use (only
// the adding of default name/values takes the event's mutex). A factory is shared by every call
// and not changed after creation. NoopEventData accepts every call and records nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/cx_common/error.h"
#include "framework/cx_logger/config.h"
#include "framework/cx_logger/field.h"
#include "framework/cx_logger/logger.h"

namespace cx_query::querylogger {

using cx_common::Status;

enum class eventDataStatus : int { NotStarted = 0, InProgress = 1, Ended = 2 };
// "NotStarted", "InProgress", "Ended"; "Unknown" for any other value.
std::string StatusName(int status);

class timeSource {
 public:
  virtual ~timeSource() = default;
  virtual int64_t CurrentTimeMillis() const = 0;
};

class RealTimeSource final : public timeSource {
 public:
  int64_t CurrentTimeMillis() const override;
};

// Timer arithmetic: overlapping starts of one timer each contribute their own time, so two
// parallel starts for 10 ms add 20 ms.
class timerAggregator {
 public:
  explicit timerAggregator(std::string name) : name_(std::move(name)) {}

  void Start(int64_t now);
  void End(int64_t now);
  void AddTime(int64_t elapsed);
  void AddTimeWithSample(int64_t elapsed, int64_t samples);
  void Finish(int64_t now);

  // "name:elapsed/count"; refused while starts are open.
  cx_common::Result<std::string> ToString() const;
  // The same, with open starts shown as "name-open-k:elapsed/count" counted up to `now`.
  std::string ToStringAt(int64_t now) const;
  // Fields "<name>.elapsed_ms" and "<name>.count"; refused while starts are open.
  cx_common::Result<std::vector<cx_logger::Field>> ToZapField() const;
  std::vector<cx_logger::Field> ToZapFieldAt(int64_t now) const;

  const std::string& name() const { return name_; }
  int64_t currentCount() const { return currentCount_; }
  int64_t totalCount() const { return totalCount_; }
  int64_t totalElapsed() const { return totalElapsed_; }
  bool isFinished() const { return isFinished_; }

 private:
  std::string name_;
  int64_t currentCount_ = 0;
  int64_t lastTime_ = 0;
  int64_t totalCount_ = 0;
  int64_t totalElapsed_ = 0;
  bool isFinished_ = false;
};

// The history text, capped at 1024 characters: the entry that would pass the cap is replaced
// by "TRUNCATED" and nothing more is taken.
class eventHistory {
 public:
  void Append(const std::string& action, int64_t t);
  void Reset();
  const std::string& Text() const { return builder_; }
  bool truncated() const { return truncated_; }

 private:
  std::string builder_;
  bool truncated_ = false;
  int64_t previousMillis_ = 0;
};

class EventDataImpl;

// Renderings of a whole event.
class queryLogEntry {
 public:
  virtual ~queryLogEntry() = default;
  // The event's logger with the event's fields attached.
  virtual cx_logger::Logger FormatAsJson(EventDataImpl& event) const = 0;
  virtual std::string FormatAsPretty(EventDataImpl& event) const = 0;
};

class queryLogEntryImpl final : public queryLogEntry {
 public:
  cx_logger::Logger FormatAsJson(EventDataImpl& event) const override;
  std::string FormatAsPretty(EventDataImpl& event) const override;
};

class queryLogEntryListener {
 public:
  virtual ~queryLogEntryListener() = default;
  virtual void notify(const queryLogEntry& entry) = 0;
};

using ListenerList = std::vector<std::shared_ptr<queryLogEntryListener>>;
using NameValues = std::map<std::string, std::string>;

class EventData {
 public:
  virtual ~EventData() = default;
  virtual void AddNameValuePair(const std::string& name, const std::string& value) = 0;
  virtual void AppendNameValuePair(const std::string& name, const std::string& value) = 0;
  virtual Status EndTimer(const std::string& name) = 0;
  virtual Status FinishCurrentEvent(const std::string& name) = 0;
  virtual std::string GetApplicationName() const = 0;
  virtual int64_t GetCounter(const std::string& name) const = 0;
  virtual int64_t GetEndTime() const = 0;
  virtual std::string GetEventHistory() const = 0;
  virtual int GetEventStatus() const = 0;
  virtual std::string GetHostName() const = 0;
  virtual cx_logger::Logger GetLogger() const = 0;
  virtual std::string GetOperation() const = 0;
  virtual std::string GetRemoteAddr() const = 0;
  virtual int64_t GetStartTime() const = 0;
  virtual int64_t GetTimeElapsed(const std::string& name) const = 0;
  virtual std::string GetValue(const std::string& name) const = 0;
  virtual void InCCounter(const std::string& name, int64_t delta) = 0;
  virtual Status RecordHistoryEvent(const std::string& name) = 0;
  virtual Status RecordProfiledData() = 0;
  virtual void Reset() = 0;
  virtual void SetCounter(const std::string& name, int64_t value) = 0;
  virtual Status SetEndTime(int64_t t) = 0;
  virtual void SetOperation(const std::string& operation) = 0;
  virtual void SetRemoteAddr(const std::string& addr) = 0;
  virtual Status SetStartTime(int64_t t) = 0;
  virtual Status StartTimer(const std::string& name) = 0;
  virtual std::string ToJsonFormat() = 0;
  virtual std::string ToPrettyFormat() = 0;
  virtual std::vector<cx_logger::Field> ToZapFields() const = 0;
  virtual Status UpdateTimer(const std::string& name, int64_t elapsed) = 0;
  virtual Status UpdateTimerWithSample(const std::string& name, int64_t elapsed, int64_t samples) = 0;
};

using EventDataPtr = std::shared_ptr<EventData>;

class EventDataImpl final : public EventData {
 public:
  EventDataImpl(std::shared_ptr<const timeSource> timeSource, std::string applicationName, std::string hostName,
                std::shared_ptr<const NameValues> defaultNameValues, cx_logger::Logger zapLogger, bool quietMode,
                ListenerList listeners);
  EventDataImpl(const EventDataImpl&) = delete;
  EventDataImpl& operator=(const EventDataImpl&) = delete;

  void AddNameValuePair(const std::string& name, const std::string& value) override;
  void AppendNameValuePair(const std::string& name, const std::string& value) override;
  Status EndTimer(const std::string& name) override;
  Status FinishCurrentEvent(const std::string& name) override;
  std::string GetApplicationName() const override { return applicationName_; }
  int64_t GetCounter(const std::string& name) const override;
  int64_t GetEndTime() const override { return endTime_; }
  std::string GetEventHistory() const override;
  int GetEventStatus() const override { return static_cast<int>(status_); }
  std::string GetHostName() const override { return hostName_; }
  cx_logger::Logger GetLogger() const override { return zapLogger_; }
  std::string GetOperation() const override { return GetValue("Operation"); }
  std::string GetRemoteAddr() const override { return remoteAddr_; }
  int64_t GetStartTime() const override { return startTime_; }
  int64_t GetTimeElapsed(const std::string& name) const override;
  std::string GetValue(const std::string& name) const override;
  void InCCounter(const std::string& name, int64_t delta) override { counters_[name] += delta; }
  Status RecordHistoryEvent(const std::string& name) override;
  Status RecordProfiledData() override;
  void Reset() override;
  void SetCounter(const std::string& name, int64_t value) override { counters_[name] = value; }
  Status SetEndTime(int64_t t) override;
  void SetOperation(const std::string& operation) override { AddNameValuePair("Operation", operation); }
  void SetRemoteAddr(const std::string& addr) override { remoteAddr_ = addr; }
  Status SetStartTime(int64_t t) override;
  Status StartTimer(const std::string& name) override;
  std::string ToJsonFormat() override { return ""; }
  std::string ToPrettyFormat() override;
  std::vector<cx_logger::Field> ToZapFields() const override;
  Status UpdateTimer(const std::string& name, int64_t elapsed) override;
  Status UpdateTimerWithSample(const std::string& name, int64_t elapsed, int64_t samples) override;

  // For the renderings.
  int64_t Now() const { return timeSource_->CurrentTimeMillis(); }
  bool quietMode() const { return quietMode_; }
  const std::map<std::string, timerAggregator>& aggregators() const { return aggregators_; }
  const std::map<std::string, int64_t>& counters() const { return counters_; }
  const NameValues& nameValues() const { return nameValues_; }
  // Sets every default name that the event does not have yet.
  void AddDefaultNameValues();

 private:
  Status NeedInProgress() const;
  void History(const std::string& action, int64_t t);

  std::shared_ptr<const timeSource> timeSource_;
  std::string applicationName_;
  std::string hostName_;
  std::string remoteAddr_;
  cx_logger::Logger zapLogger_;
  ListenerList listeners_;
  bool quietMode_;
  std::shared_ptr<const NameValues> defaultNameValues_;
  std::mutex mutex_;
  std::optional<eventHistory> eventHistory_;
  int64_t endTime_ = 0;
  int64_t startTime_ = 0;
  eventDataStatus status_ = eventDataStatus::NotStarted;
  std::map<std::string, int64_t> counters_;
  NameValues nameValues_;
  std::map<std::string, timerAggregator> aggregators_;
};

// Accepts everything, records nothing: the event of a context that carries none.
class NoopEventData final : public EventData {
 public:
  void AddNameValuePair(const std::string&, const std::string&) override {}
  void AppendNameValuePair(const std::string&, const std::string&) override {}
  Status EndTimer(const std::string&) override { return cx_common::Ok(); }
  Status FinishCurrentEvent(const std::string&) override { return cx_common::Ok(); }
  std::string GetApplicationName() const override { return ""; }
  int64_t GetCounter(const std::string&) const override { return 0; }
  int64_t GetEndTime() const override { return 0; }
  std::string GetEventHistory() const override { return ""; }
  int GetEventStatus() const override { return -1; }
  std::string GetHostName() const override { return ""; }
  cx_logger::Logger GetLogger() const override { return cx_logger::Logger::Nop(); }
  std::string GetOperation() const override { return ""; }
  std::string GetRemoteAddr() const override { return ""; }
  int64_t GetStartTime() const override { return 0; }
  int64_t GetTimeElapsed(const std::string&) const override { return 0; }
  std::string GetValue(const std::string&) const override { return ""; }
  void InCCounter(const std::string&, int64_t) override {}
  Status RecordHistoryEvent(const std::string&) override { return cx_common::Ok(); }
  Status RecordProfiledData() override { return cx_common::Ok(); }
  void Reset() override {}
  void SetCounter(const std::string&, int64_t) override {}
  Status SetEndTime(int64_t) override { return cx_common::Ok(); }
  void SetOperation(const std::string&) override {}
  void SetRemoteAddr(const std::string&) override {}
  Status SetStartTime(int64_t) override { return cx_common::Ok(); }
  Status StartTimer(const std::string&) override { return cx_common::Ok(); }
  std::string ToJsonFormat() override { return ""; }
  std::string ToPrettyFormat() override { return ""; }
  std::vector<cx_logger::Field> ToZapFields() const override { return {}; }
  Status UpdateTimer(const std::string&, int64_t) override { return cx_common::Ok(); }
  Status UpdateTimerWithSample(const std::string&, int64_t, int64_t) override { return cx_common::Ok(); }
};

// Settings shared by the events of one process.
struct EventDataFactory {
  std::shared_ptr<const timeSource> TimeSource;
  std::string ApplicationName;
  std::string HostName;
  cx_logger::Logger ZapLogger;
  ListenerList Listeners;
  std::shared_ptr<const NameValues> DefaultNameValues;

  // A new event (not quiet) with the factory's settings.
  std::shared_ptr<EventDataImpl> CreateEventData() const;
};

std::shared_ptr<EventDataImpl> NewEventDataImpl(std::shared_ptr<const timeSource> timeSource,
                                                std::string applicationName, std::string hostName,
                                                std::shared_ptr<const NameValues> defaultNameValues,
                                                cx_logger::Logger zapLogger, bool quietMode, ListenerList listeners);

// The real clock, "Unknown Application", the host name ("Unknown Host Name" when it cannot be
// read) and `logger`, or the default query logger when none is given.
cx_common::Result<EventDataFactory> NewEventDataFactoryDefault(std::optional<cx_logger::Logger> logger);

// Info level, console records holding only the message (under "msg"), to standard error.
cx_logger::LoggerConfig NewQueryLoggerConfig();
cx_common::Result<cx_logger::Logger> NewQueryLogger(const std::vector<cx_logger::Option>& options);

}  // namespace cx_query::querylogger
