/*
 * Tests the value context through its public interface: the status each setting yields, who wakes
 * on which setting, and that readiness is never lost. Blocking waits run on helper threads, and a
 * test first checks that a waiter is still blocked, then triggers it and collects the answer
 * within a generous limit. Time readings use a fake clock, while the waits themselves run in real
 * time. The final test lets setters, a reader and a map writer run against each other.
 */
#include "vestrel/pkg/model/value_context.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vestrel::model {
namespace {

using namespace std::chrono_literals;

// Region, zone and campus make this complete; the fourth field plays no part in the status.
const Location kReady{"r1", "z1", "c1", "10.0.0.1"};

// Starts a waiter on its own thread; the future holds its answer.
std::future<bool> Waiter(const ValueContextPtr& vc, LocationStatus status, cx_common::ContextPtr ctx = nullptr) {
  // The launch policy forces a real thread. The future's destructor blocks until the wait returns,
  // so a test must release each waiter before it ends.
  return std::async(std::launch::async, [vc, status, ctx] { return vc->WaitLocationInfo(ctx, status); });
}

// A thread that is slow to start also counts as waiting, so a busy machine cannot make this check
// fail.
bool StillWaiting(std::future<bool>& f) { return f.wait_for(30ms) == std::future_status::timeout; }

// The initial record does hold a location, an empty one, which differs from a setting that carried
// none.
TEST(ValueContext, NewOneIsInitWithAnEmptyLocation) {
  ValueContextPtr vc = NewValueContext();
  LocationInfoPtr loc = vc->GetCurrentLocation();
  EXPECT_EQ(loc->GetStatus(), LocationInit);
  EXPECT_FALSE(loc->IsLocationInitialized());
  EXPECT_FALSE(loc->IsLocationReady());
  ASSERT_TRUE(loc->GetLocation().has_value());
  EXPECT_EQ(*loc->GetLocation(), Location{});
  EXPECT_FALSE(loc->GetLastError().has_value());
  EXPECT_EQ(vc->GetClientId(), "");
  EXPECT_EQ(vc->GetEngine(), nullptr);
  EXPECT_FALSE(vc->IsLocationReady());
}

TEST(ValueContext, StatusOfEachSetting) {
  const cx_common::Error failed(cx_common::ErrorKind::kUnavailable, "report failed");
  struct Case {
    const char* name;
    std::optional<Location> location;
    std::optional<cx_common::Error> error;
    LocationStatus want;
    bool ready;
  };
  // The cases with an error show that it decides the status whether or not a complete location
  // comes along.
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, LocationEmpty, false},
      {"no campus", Location{"r1", "z1", "", ""}, std::nullopt, LocationEmpty, false},
      {"no region", Location{"", "z1", "c1", ""}, std::nullopt, LocationEmpty, false},
      {"complete with error", kReady, failed, LocationError, false},
      {"error alone", std::nullopt, failed, LocationError, false},
      {"complete", kReady, std::nullopt, LocationReady, true},
  };
  for (const Case& c : cases) {
    ValueContextPtr vc = NewValueContext();
    EXPECT_EQ(vc->SetCurrentLocation(c.location, c.error), c.ready) << c.name;
    LocationInfoPtr loc = vc->GetCurrentLocation();
    EXPECT_EQ(loc->GetStatus(), c.want) << c.name;
    EXPECT_TRUE(loc->IsLocationInitialized()) << c.name;
    // The record keeps the location as given, even when the status is an error or incomplete.
    EXPECT_EQ(loc->GetLocation(), c.location) << c.name;
    EXPECT_EQ(loc->GetLastError().has_value(), c.error.has_value()) << c.name;
  }
}

TEST(ValueContext, EmptySettingWakesInitWaitersButNotReadyWaiters) {
  ValueContextPtr vc = NewValueContext();
  auto init = Waiter(vc, LocationInit);
  // The ready waiter needs a context that can be cancelled, since nothing in this test makes the
  // location ready.
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  auto ready = Waiter(vc, LocationReady, ctx);
  EXPECT_TRUE(StillWaiting(init));

  // Even a setting with neither location nor error counts as the first one, so it ends the
  // LocationInit wait.
  EXPECT_FALSE(vc->SetCurrentLocation(std::nullopt, std::nullopt));
  ASSERT_EQ(init.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(init.get());
  EXPECT_TRUE(StillWaiting(ready)) << "an empty location is not ready";

  cancel();
  ASSERT_EQ(ready.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(ready.get());
}

TEST(ValueContext, ReadyStaysThroughErrorsAndTakesANewerCompleteLocationQuietly) {
  ValueContextPtr vc = NewValueContext();
  auto ready = Waiter(vc, LocationReady, cx_common::Background());
  EXPECT_TRUE(StillWaiting(ready));

  EXPECT_TRUE(vc->SetCurrentLocation(kReady, std::nullopt));
  ASSERT_EQ(ready.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(ready.get());
  EXPECT_TRUE(vc->IsLocationReady());

  // A later error and a later incomplete location leave the ready record in place.
  LocationInfoPtr before = vc->GetCurrentLocation();
  // The location is complete, but the error makes the status LocationError, which may not replace
  // a ready record.
  EXPECT_FALSE(vc->SetCurrentLocation(kReady, cx_common::Error("report failed")));
  EXPECT_FALSE(vc->SetCurrentLocation(Location{"r1", "z1", "", ""}, std::nullopt));
  // Comparing pointers shows that the record was not swapped at all, not even for an equal one.
  EXPECT_EQ(vc->GetCurrentLocation(), before);
  EXPECT_FALSE(vc->GetCurrentLocation()->GetLastError().has_value());

  // Another campus replaces it, returns false: the notice fired once already.
  Location moved = kReady;
  moved.Campus = "c2";
  EXPECT_FALSE(vc->SetCurrentLocation(moved, std::nullopt));
  EXPECT_EQ(vc->GetCurrentLocation()->GetLocation()->Campus, "c2");
  EXPECT_EQ(vc->GetCurrentLocation()->GetStatus(), LocationReady);
  // With a null context this would block forever had the notice not fired.
  EXPECT_TRUE(vc->WaitLocationInfo(nullptr, LocationReady)) << "a wait after the notice returns at once";
}

TEST(ValueContext, ReadyWaitEndsWithTheCallersContext) {
  ValueContextPtr vc = NewValueContext();
  const auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = cx_common::WithTimeout(cx_common::Background(), 20ms);
  EXPECT_FALSE(vc->WaitLocationInfo(ctx, LocationReady));
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the call really waited for the deadline; the upper one only catches
  // a hang.
  EXPECT_GE(waited, 20ms);
  EXPECT_LT(waited, 5s);
  cancel();
}

TEST(ValueContext, FirstSettingWaitsEndWithTheCallersContext) {
  // Both statuses wait on the same first-setting notice, so a cancelled context must end either
  // wait with false.
  for (LocationStatus s : {LocationInit, LocationError}) {
    ValueContextPtr vc = NewValueContext();
    auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
    auto w = Waiter(vc, s, ctx);
    EXPECT_TRUE(StillWaiting(w)) << s;
    cancel();
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready) << s << ": a cancelled wait returns";
    EXPECT_FALSE(w.get()) << s << ": nothing was set";
  }
  // Once something was set, a wait with an ended context still answers from the notice.
  ValueContextPtr vc = NewValueContext();
  vc->SetCurrentLocation(std::nullopt, cx_common::Error("no answer"));
  auto [ended, cancel] = cx_common::WithCancel(cx_common::Background());
  cancel();
  // Context and notice have both ended here, and the notice takes precedence.
  EXPECT_TRUE(vc->WaitLocationInfo(ended, LocationInit));
  EXPECT_TRUE(vc->WaitLocationInfo(ended, LocationError));
}

TEST(ValueContext, OtherStatusesAnswerFalseAtOnce) {
  ValueContextPtr vc = NewValueContext();
  // LocationEmpty is a real status but cannot be waited for; 4 and 100 are no statuses at all.
  for (LocationStatus s : {LocationEmpty, LocationStatus{4}, LocationStatus{100}}) {
    const auto start = std::chrono::steady_clock::now();
    // The background context never ends by itself, so a wait entered by mistake would hang here.
    EXPECT_FALSE(vc->WaitLocationInfo(cx_common::Background(), s)) << s;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << s;
  }
}

TEST(ValueContext, ErrorWaitTellsWhetherTheLastSettingFailed) {
  {
    ValueContextPtr vc = NewValueContext();
    auto w = Waiter(vc, LocationError);
    EXPECT_TRUE(StillWaiting(w)) << "waits for the first setting";
    EXPECT_FALSE(vc->SetCurrentLocation(std::nullopt, cx_common::Error("no answer")));
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(w.get());
  }
  {
    ValueContextPtr vc = NewValueContext();
    EXPECT_TRUE(vc->SetCurrentLocation(kReady, std::nullopt));
    // The first setting has already fired the notice, so the null context does not block; the
    // answer is false because the status is LocationReady.
    EXPECT_FALSE(vc->WaitLocationInfo(nullptr, LocationError));
  }
}

TEST(ValueContext, ValuesTokenAndClock) {
  auto clock = std::make_shared<cx_common::FakeClock>();
  ValueContextPtr vc = NewValueContext(clock);
  EXPECT_FALSE(vc->GetValue("x").has_value());
  vc->SetValue("x", 1);
  // Storing again replaces the value, and its type may change from int to string.
  vc->SetValue("x", std::string("two"));
  ASSERT_TRUE(vc->GetValue("x").has_value());
  EXPECT_EQ(std::any_cast<std::string>(*vc->GetValue("x")), "two");

  SDKToken token;
  token.UID = "0F1E2D3C-AAAA-BBBB-CCCC-000000000001";
  token.PID = 42;
  vc->SetValue(ContextKeyToken, token);
  EXPECT_EQ(vc->GetClientId(), token.UID);

  // A value of another type under "engine" is not an engine.
  vc->SetValue(ContextKeyEngine, 7);
  EXPECT_EQ(vc->GetEngine(), nullptr);

  // The fake clock moves only through Advance, so the elapsed time can be compared exactly.
  const cx_common::TimePoint t0 = vc->Now();
  EXPECT_EQ(t0, clock->Now());
  clock->Advance(1500ms);
  EXPECT_EQ(vc->Since(t0), 1500ms);
}

// Many setters and readers at once: once a reader has seen the location ready it never sees
// it otherwise, and exactly one setter is told it made the location ready.
TEST(ValueContext, ConcurrentSettersNeverLoseReadiness) {
  ValueContextPtr vc = NewValueContext();
  std::atomic<int> becameReady{0};
  std::atomic<int> fellBack{0};
  std::atomic<bool> stop{false};
  // Declared after the atomics, so the threads are joined before the atomics they use are
  // destroyed.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        std::optional<Location> loc;
        std::optional<cx_common::Error> err;
        // Each setter makes 100 settings of each kind in its 300 turns. The offset t staggers
        // them: at i = 0, thread 0 sets a ready location, thread 1 an error and thread 2 an
        // incomplete location.
        switch ((i + t) % 3) {
          case 0: loc = kReady; break;
          case 1: err = cx_common::Error("x"); break;
          default: loc = Location{"r", "z", "", ""}; break;
        }
        // Of the 300 complete settings across the three threads, exactly one may return true.
        if (vc->SetCurrentLocation(loc, err)) becameReady.fetch_add(1);
      }
    });
  }
  threads.emplace_back([&] {
    bool seen = false;
    while (!stop.load()) {
      bool now = vc->GetCurrentLocation()->IsLocationReady();
      // A ready record followed by one that is not ready would be a fallback.
      if (seen && !now) fellBack.fetch_add(1);
      seen = seen || now;
      (void)vc->GetValue("k");
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) vc->SetValue("k", i);
  });
  // The first wait may block until a setter succeeds; the others find the notice already fired.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(vc->WaitLocationInfo(nullptr, LocationReady));
  // The first three threads are the setters. They finish before stop is set, so the reader keeps
  // watching through every setting.
  for (size_t i = 0; i < 3; ++i) threads[i].join();
  stop = true;
  // Destroying the jthreads joins the reader and the map writer, so the counters are final when
  // they are checked.
  threads.clear();
  EXPECT_EQ(becameReady.load(), 1);
  EXPECT_EQ(fellBack.load(), 0);
  EXPECT_TRUE(vc->IsLocationReady());
}

}  // namespace
}  // namespace vestrel::model
