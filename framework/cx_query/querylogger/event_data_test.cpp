// The query-log event: status machine, timer arithmetic, counters, name/values, the capped
// history, the renderings and the no-op event, on a hand-driven clock.
#include "framework/cx_common/json.h"
#include "framework/cx_query/querylogger/event_data.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "framework/cx_common/date.h"
#include "framework/cx_logger/core.h"

namespace cx_query::querylogger {
namespace {

// The event tests run over a clock that moves only when a test moves it, so elapsed times and
// history offsets can be compared with exact numbers. A Fixture shares its clock with the event: a
// test sets the time, calls the event and reads back timers, counters, fields or history.
// SetStartTime has to succeed before timers, history entries or an end time are accepted, so it
// usually comes first. Where written records matter, a JSON logger writes into an in-memory sink.
// The timer and history classes are also driven directly, with times passed as arguments.
class ManualTime final : public timeSource {
 public:
  int64_t CurrentTimeMillis() const override { return now; }
  // Stays put between calls, so calls made without moving it share one timestamp.
  int64_t now = 0;
};

// The test and the logger both hold this sink through a shared_ptr, so the text can be read after
// the event has logged.
class MemorySink final : public cx_logger::WriteSyncer {
 public:
  cx_common::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return cx_common::Ok();
  }
  // Returns a copy made under the lock, so a later Write cannot change the string being checked.
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

cx_logger::Logger JsonLogger(std::shared_ptr<MemorySink> sink) {
  cx_logger::EncoderConfig c;
  c.messageKey = "msg";
  // Times come out as numbers in epoch milliseconds, so a start time of 1000 reads back as 1000.0.
  c.timeEncoder = "millis";
  return cx_logger::Logger(cx_logger::NewIOCore(cx_logger::NewJSONEncoder(c), sink,
                                                cx_logger::AtLeast(cx_logger::AtomicLevel())),
                           {});
}

struct Fixture {
  std::shared_ptr<ManualTime> clock = std::make_shared<ManualTime>();
  std::shared_ptr<EventDataImpl> event;
  // By default the event has no usable logger, no default names and keeps a history; a test
  // overrides only what it needs.
  explicit Fixture(bool quiet = false, cx_logger::Logger logger = {},
                   std::shared_ptr<const NameValues> defaults = nullptr) {
    // The clock pointer is copied, not moved, because At must keep steering the event's time after
    // construction. The listener list is empty.
    event = NewEventDataImpl(clock, "app", "host1", std::move(defaults), std::move(logger), quiet, {});
  }
  void At(int64_t t) { clock->now = t; }
};

// Maps success to "<ok>", so one string comparison covers both refused and accepted calls in the
// table.
std::string ErrorText(const Status& st) { return st ? std::string("<ok>") : st.error().Text(); }

TEST(EventData, StatusMachineRefusals) {
  struct Case {
    std::string name;
    std::function<Status(EventDataImpl&)> run;
    std::string want;
  };
  auto started = [](EventDataImpl& e) { (void)e.SetStartTime(1); };
  auto ended = [](EventDataImpl& e) {
    (void)e.SetStartTime(1);
    (void)e.SetEndTime(2);
  };
  // Each refusal names the state the event was in. The two empty-name cases start the event first,
  // so that the name check and not the state check is what refuses them.
  const std::vector<Case> cases = {
      {"timer before start", [](EventDataImpl& e) { return e.StartTimer("t"); },
       "EventData not started or already ended! status:NotStarted!"},
      {"end before start", [](EventDataImpl& e) { return e.SetEndTime(5); },
       "EventData not started or already ended! status:NotStarted!"},
      {"history before start", [](EventDataImpl& e) { return e.RecordHistoryEvent("h"); },
       "EventData not started or already ended! status:NotStarted!"},
      {"start twice", [&](EventDataImpl& e) { started(e); return e.SetStartTime(3); }, "EventData already InProgress!"},
      {"start after end", [&](EventDataImpl& e) { ended(e); return e.SetStartTime(3); }, "EventData already Ended!"},
      {"timer after end", [&](EventDataImpl& e) { ended(e); return e.EndTimer("t"); },
       "EventData not started or already ended! status:Ended!"},
      {"update after end", [&](EventDataImpl& e) { ended(e); return e.UpdateTimer("t", 1); },
       "EventData not started or already ended! status:Ended!"},
      {"finish after end", [&](EventDataImpl& e) { ended(e); return e.FinishCurrentEvent("t"); },
       "EventData not started or already ended! status:Ended!"},
      {"empty timer name", [&](EventDataImpl& e) { started(e); return e.StartTimer(""); },
       "Timer name should not be empty!"},
      {"empty sample name", [&](EventDataImpl& e) { started(e); return e.UpdateTimerWithSample("", 1, 2); },
       "name can not be empty"},
      {"fine", [&](EventDataImpl& e) { started(e); return e.StartTimer("t"); }, "<ok>"},
  };
  for (const auto& tc : cases) {
    // A new event for each case, since a state left by one case would change the next one's
    // answer.
    Fixture f;
    EXPECT_EQ(ErrorText(tc.run(*f.event)), tc.want) << tc.name;
  }
  EXPECT_EQ(StatusName(7), "Unknown");
}

TEST(EventData, OverlappingTimersAddUp) {
  Fixture f;
  ASSERT_TRUE(f.event->SetStartTime(90).has_value());
  f.At(100);
  ASSERT_TRUE(f.event->StartTimer("db").has_value());
  f.At(104);
  ASSERT_TRUE(f.event->StartTimer("db").has_value());
  f.At(110);
  ASSERT_TRUE(f.event->EndTimer("db").has_value());
  f.At(112);
  ASSERT_TRUE(f.event->EndTimer("db").has_value());
  // It does not matter which end belongs to which start: pairing them as 100-110 and 104-112 gives
  // 10 + 8, and as 100-112 and 104-110 gives 12 + 6.
  EXPECT_EQ(f.event->GetTimeElapsed("db"), 18);  // 4 x 1 + 6 x 2 + 2 x 1
  auto fields = f.event->ToZapFields();
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].key, "db.elapsed_ms");
  EXPECT_EQ(fields[0].i, 18);
  EXPECT_EQ(fields[1].key, "db.count");
  EXPECT_EQ(fields[1].i, 2);
  // The first entry holds the absolute start time; each later one holds the milliseconds since the
  // entry before it, as in 100 - 90 = 10 and 104 - 100 = 4.
  EXPECT_EQ(f.event->GetEventHistory(), "start:90,s-db:10,s-db:4,e-db:6,e-db:2");
  // A missing timer gives -1, which keeps it apart from a timer that ran for 0 ms.
  EXPECT_EQ(f.event->GetTimeElapsed("missing"), -1);
}

TEST(EventData, EndTimerOnMissingOrClosedTimer) {
  Fixture f;
  ASSERT_TRUE(f.event->SetStartTime(10).has_value());
  f.At(20);
  // Ending an unknown timer succeeds but creates no timer and adds no history entry.
  EXPECT_TRUE(f.event->EndTimer("ghost").has_value());
  EXPECT_EQ(f.event->GetEventHistory(), "start:10");
  EXPECT_TRUE(f.event->ToZapFields().empty());
  // Creates a timer that is already closed, with 7 ms, and writes nothing to the history.
  ASSERT_TRUE(f.event->UpdateTimerWithSample("q", 7, 3).has_value());
  f.At(30);
  // The timer exists but has no open start, so its time stays 7 while the end is still recorded.
  // Its offset is 30 - 10 = 20, counted from the start entry.
  EXPECT_TRUE(f.event->EndTimer("q").has_value());
  EXPECT_EQ(f.event->GetTimeElapsed("q"), 7);
  EXPECT_EQ(f.event->GetEventHistory(), "start:10,e-q:20");
}

TEST(EventData, OpenTimersRenderAsOpen) {
  Fixture f;
  ASSERT_TRUE(f.event->SetStartTime(0).has_value());
  f.At(100);
  ASSERT_TRUE(f.event->StartTimer("Ping").has_value());
  f.At(130);
  // An open timer is counted up to the clock's time, 130 - 100 = 30, and its key carries the
  // number of open starts.
  auto fields = f.event->ToZapFields();
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].key, "Ping-open-1.elapsed_ms");
  EXPECT_EQ(fields[0].i, 30);
  EXPECT_EQ(fields[1].key, "Ping-open-1.count");
  EXPECT_EQ(fields[1].i, 1);

  timerAggregator agg("Ping");
  agg.Start(0);
  ASSERT_FALSE(agg.ToString().has_value());
  EXPECT_EQ(agg.ToString().error().Text(), "cannot call ToString() with open timers");
  ASSERT_FALSE(agg.ToZapField().has_value());
  EXPECT_EQ(agg.ToZapField().error().Text(), "cannot call ToZapFields() with open timers");
  agg.Start(5);
  // One start is open from 0 to 5 and two from 5 to 10, so the total is 5 + 2 x 5 = 15 over two
  // starts.
  EXPECT_EQ(agg.ToStringAt(10), "Ping-open-2:15/2");
  // Closes both open starts at 10, after which the strict rendering is accepted with the same
  // total.
  agg.Finish(10);
  EXPECT_EQ(agg.ToString().value(), "Ping:15/2");
  EXPECT_TRUE(agg.isFinished());
}

TEST(EventData, CountersAndNameValues) {
  Fixture f;
  EXPECT_EQ(f.event->GetCounter("refused"), -1);
  // The first increment counts from 0, not from the -1 reported for a missing counter.
  f.event->InCCounter("refused", 1);
  EXPECT_EQ(f.event->GetCounter("refused"), 1);
  f.event->InCCounter("refused", 4);
  f.event->SetCounter("other", -3);
  EXPECT_EQ(f.event->GetCounter("refused"), 5);
  EXPECT_EQ(f.event->GetCounter("other"), -3);

  EXPECT_EQ(f.event->GetValue("k"), "");
  // The first append to a missing name stores the value without a leading comma.
  f.event->AppendNameValuePair("k", "a");
  f.event->AppendNameValuePair("k", "b");
  EXPECT_EQ(f.event->GetValue("k"), "a,b");
  f.event->SetOperation("Ping");
  EXPECT_EQ(f.event->GetOperation(), "Ping");
  EXPECT_EQ(f.event->GetValue("Operation"), "Ping");

  f.event->AddNameValuePair("long", std::string(1024, 'x'));
  // The value is already at the cap of 1024, so the mark is added in place of the text; the next
  // append changes nothing.
  f.event->AppendNameValuePair("long", "more");
  f.event->AppendNameValuePair("long", "more");
  EXPECT_EQ(f.event->GetValue("long"), std::string(1024, 'x') + ",TRUNCATED");
  // Just under the cap an append still lands, then the mark follows once.
  f.event->AddNameValuePair("edge", std::string(1023, 'y'));
  // The length is tested before the append, so 1023 still passes and ",z" takes the value to 1025.
  f.event->AppendNameValuePair("edge", "z");
  f.event->AppendNameValuePair("edge", "z");
  f.event->AppendNameValuePair("edge", "z");
  EXPECT_EQ(f.event->GetValue("edge"), std::string(1023, 'y') + ",z,TRUNCATED");
}

TEST(EventData, HistoryIsCappedOnce) {
  Fixture f;
  ASSERT_TRUE(f.event->SetStartTime(1000).has_value());
  int accepted = 0;
  for (int i = 0; i < 200; ++i) {
    f.At(1000 + i);
    // Recording keeps succeeding after the cap is reached; the entry is dropped without an error.
    ASSERT_TRUE(f.event->RecordHistoryEvent("step-" + std::to_string(i)).has_value());
    if (f.event->GetEventHistory().find(",TRUNCATED") == std::string::npos) ++accepted;
  }
  std::string h = f.event->GetEventHistory();
  EXPECT_TRUE(h.ends_with(",TRUNCATED")) << h;
  // The first match must also be the last 9 characters, the length of the mark, so a second mark
  // would fail here.
  EXPECT_EQ(h.find("TRUNCATED"), h.size() - 9) << "the mark is written once";
  EXPECT_LE(h.size(), 1024u);
  // About 100 entries of 9 to 11 characters fit, so these loose bounds show that the cap was met
  // partway through the loop.
  EXPECT_GT(accepted, 50);
  EXPECT_LT(accepted, 200);
  // The entry that would pass the cap: len(action)+1+1+len(value)+L+10 > 1024.
  eventHistory eh;
  // With no earlier entry the difference is taken from 0, so time 5 is written as 5. The 10 in the
  // sum equals the length of ",TRUNCATED", which leaves room for the mark.
  eh.Append(std::string(1011, 'a'), 5);  // 1011 + 1 + 1 + 10 = 1023: fits
  EXPECT_EQ(eh.Text(), std::string(1011, 'a') + ":5");
  eventHistory full;
  full.Append(std::string(1012, 'a'), 5);  // 1012 + 1 + 1 + 10 = 1024: fits exactly
  EXPECT_FALSE(full.truncated());
  eventHistory over;
  // 1013 + 1 + 1 + 10 = 1025 passes the cap. The text is still empty, so the mark stands without a
  // comma.
  over.Append(std::string(1013, 'a'), 5);
  EXPECT_TRUE(over.truncated());
  EXPECT_EQ(over.Text(), "TRUNCATED");
}

TEST(EventData, QuietEventKeepsNoHistory) {
  Fixture f(true);
  ASSERT_TRUE(f.event->SetStartTime(5).has_value());
  ASSERT_TRUE(f.event->StartTimer("t").has_value());
  EXPECT_EQ(f.event->GetEventHistory(), "");
  // The whole line is left out, not printed with an empty value.
  EXPECT_EQ(f.event->ToPrettyFormat().find("History="), std::string::npos);
}

TEST(EventData, ResetStartsOver) {
  Fixture f;
  ASSERT_TRUE(f.event->SetStartTime(5).has_value());
  ASSERT_TRUE(f.event->StartTimer("t").has_value());
  f.event->SetCounter("c", 1);
  f.event->AddNameValuePair("n", "v");
  f.event->Reset();
  // Status 0 is NotStarted, which is why SetStartTime is accepted again below.
  EXPECT_EQ(f.event->GetEventStatus(), 0);
  EXPECT_EQ(f.event->GetStartTime(), 0);
  EXPECT_EQ(f.event->GetCounter("c"), -1);
  EXPECT_EQ(f.event->GetValue("n"), "");
  EXPECT_EQ(f.event->GetTimeElapsed("t"), -1);
  EXPECT_EQ(f.event->GetEventHistory(), "");
  ASSERT_TRUE(f.event->SetStartTime(7).has_value());
  // With the old time of 5 kept, this entry would read "start:2".
  EXPECT_EQ(f.event->GetEventHistory(), "start:7") << "the previous time was reset too";
}

TEST(EventData, RecordProfiledDataWritesOneJsonRecord) {
  auto sink = std::make_shared<MemorySink>();
  Fixture f(false, JsonLogger(sink));
  ASSERT_TRUE(f.event->SetStartTime(1000).has_value());
  f.event->SetRemoteAddr("10.0.0.1");
  f.At(1010);
  ASSERT_TRUE(f.event->StartTimer("db").has_value());
  f.At(1025);
  f.event->SetCounter("rows", 3);
  f.event->AddNameValuePair("method", "Ping");
  // The "db" timer is still open here; recording closes it at the clock's time, 1025 - 1010 = 15.
  ASSERT_TRUE(f.event->RecordProfiledData().has_value());
  // Parsing the whole text as one JSON value would fail if a second record followed the first.
  auto j = nlohmann::json::parse(sink->Text());
  EXPECT_EQ(j["msg"], "");
  EXPECT_EQ(j["db.elapsed_ms"], 15) << "open starts are closed at now";
  EXPECT_EQ(j["db.count"], 1);
  EXPECT_EQ(j["rows"], 3);
  EXPECT_EQ(j["method"], "Ping");
  EXPECT_EQ(j["remote_address"], "10.0.0.1");
  EXPECT_EQ(j["application"], "app");
  EXPECT_EQ(j["host_name"], "host1");
  // Recording does not end the event.
  EXPECT_EQ(j["event_status"], "InProgress");
  // The timer closed by recording leaves no "e-db" entry.
  EXPECT_EQ(j["history"], "start:1000,s-db:10");
  EXPECT_DOUBLE_EQ(j["start_time"].get<double>(), 1000.0);
  // Without logger or listeners nothing happens, not even the finishing of timers.
  Fixture quiet;
  // Despite its name this event is not in quiet mode; it only lacks a logger and listeners.
  ASSERT_TRUE(quiet.event->SetStartTime(0).has_value());
  ASSERT_TRUE(quiet.event->StartTimer("t").has_value());
  ASSERT_TRUE(quiet.event->RecordProfiledData().has_value());
  // The start is still open, which shows that the call returned before finishing any timer.
  EXPECT_EQ(quiet.event->aggregators().at("t").currentCount(), 1);
}

TEST(EventData, PrettyFormat) {
  // The rendering prints local times, so the zone is fixed before anything is formatted.
  setenv("TZ", "UTC", 1);
  cx_common::ResetLocalZone();
  // "Region" is supplied only here, while "method" is also set on the event, whose own value must
  // win.
  auto defaults = std::make_shared<NameValues>(NameValues{{"Region", "r1"}, {"method", "default"}});
  Fixture f(false, {}, defaults);
  ASSERT_TRUE(f.event->SetStartTime(1614834367089).has_value());
  f.At(1614834367100);
  ASSERT_TRUE(f.event->StartTimer("db").has_value());
  ASSERT_TRUE(f.event->EndTimer("db").has_value());
  // Set in reverse order on purpose of the check: the counters live in a sorted map and print as
  // a, then b.
  f.event->SetCounter("b", 2);
  f.event->SetCounter("a", 1);
  f.event->AddNameValuePair("method", "Ping");
  // The end time is passed in and the clock stays at ...100, so the history shows 189 - 100 = 89
  // while Time is 189 - 89 = 100.
  ASSERT_TRUE(f.event->SetEndTime(1614834367189).has_value());
  std::string want = std::string(72, '-') + "\n" +
                     "EndTime=2021-03-04 05:06:07.189 +0000 UTC\n"
                     "StartTime=2021-03-04 05:06:07.089 +0000 UTC\n"
                     "Time=100\n"
                     "Hostname=host1\n"
                     "Timing=db:0/1\n"
                     "Counters=a=1,b=2\n"
                     "Application=app\n"
                     "History=start:1614834367089,s-db:11,e-db:0,end:89\n"
                     "Region=r1\n"
                     "method=Ping\n"
                     "EOE";
  EXPECT_EQ(f.event->ToPrettyFormat(), want);
  EXPECT_EQ(f.event->ToJsonFormat(), "");
  // The environment belongs to the whole process, so the zone is put back for tests that run
  // later.
  unsetenv("TZ");
  cx_common::ResetLocalZone();
}

TEST(EventData, NoopReturnsZerosAndRendersNothing) {
  NoopEventData e;
  EXPECT_TRUE(e.SetStartTime(5).has_value());
  // A real event would refuse this empty name, and the no-op event accepts it.
  EXPECT_TRUE(e.StartTimer("").has_value());
  EXPECT_TRUE(e.EndTimer("t").has_value());
  EXPECT_TRUE(e.UpdateTimerWithSample("", 1, 1).has_value());
  EXPECT_TRUE(e.SetEndTime(1).has_value());
  e.SetCounter("c", 9);
  e.InCCounter("c", 1);
  e.AddNameValuePair("n", "v");
  e.SetOperation("op");
  struct Case {
    const char* name;
    int64_t got;
    int64_t want;
  };
  // The status of -1 lies outside the three real states, so a caller can tell this event from one
  // that has not started.
  const std::vector<Case> cases = {
      {"status", e.GetEventStatus(), -1}, {"counter", e.GetCounter("c"), 0},
      {"elapsed", e.GetTimeElapsed("t"), 0}, {"start", e.GetStartTime(), 0}, {"end", e.GetEndTime(), 0},
  };
  for (const auto& tc : cases) EXPECT_EQ(tc.got, tc.want) << tc.name;
  EXPECT_EQ(e.GetValue("n"), "");
  EXPECT_EQ(e.GetOperation(), "");
  EXPECT_EQ(e.GetEventHistory(), "");
  EXPECT_TRUE(e.ToZapFields().empty());
  EXPECT_EQ(e.ToPrettyFormat(), "");
  EXPECT_TRUE(e.GetLogger().IsNop());
}

TEST(EventDataFactory, DefaultsAndCreatedEvents) {
  auto sink = std::make_shared<MemorySink>();
  auto factory = NewEventDataFactoryDefault(JsonLogger(sink));
  ASSERT_TRUE(factory.has_value());
  EXPECT_EQ(factory->ApplicationName, "Unknown Application");
  // The name depends on the machine, so only its presence is checked; the fallback text is not
  // empty either.
  EXPECT_FALSE(factory->HostName.empty());
  auto event = factory->CreateEventData();
  EXPECT_EQ(event->GetEventStatus(), 0);
  EXPECT_FALSE(event->quietMode());
  EXPECT_FALSE(event->GetLogger().IsNop());
  auto withDefault = NewEventDataFactoryDefault(std::nullopt);
  ASSERT_TRUE(withDefault.has_value());
  // Capturing redirects the standard error descriptor itself, so it also catches a logger built
  // earlier.
  testing::internal::CaptureStderr();
  withDefault->ZapLogger.Info("only the message", {cx_logger::String("k", "v")});
  // Debug is below the configured Info level, so the captured text holds just the first record.
  withDefault->ZapLogger.Debug("below info");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "only the message\t{\"k\":\"v\"}\n");
}

}  // namespace
}  // namespace cx_query::querylogger
