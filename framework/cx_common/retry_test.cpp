/*
 * Drives Retry with calls that fail on purpose and checks three things: how often the call ran,
 * which waits were asked for, and what came back. Most tests use a StepClock, whose sleeps return
 * at once and are recorded, so waits of seconds can be compared exactly without taking that time.
 * The two tests about ended contexts use a FakeClock instead, where a sleeper stays blocked until
 * time is advanced or its context ends. Flaky is the usual call: it records each attempt number it
 * is given, and its error text names the attempt, which shows whose failure Retry returned.
 */
#include "framework/cx_common/retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using cx_common::Duration;
using cx_common::Error;
using cx_common::ErrorKind;
using cx_common::Fail;
using cx_common::Result;
using cx_common::Retry;
using cx_common::RetryPolicy;
using cx_common::RetryVerdict;

namespace {

// A call that fails its first `failures` tries with "try N failed" and then returns the attempt.
struct Flaky {
  int failures;
  // The attempt numbers in the order received; callers pass the object by std::ref so that this
  // list is filled in the test's own copy.
  std::vector<int> seen;
  Result<int> operator()(int attempt) {
    seen.push_back(attempt);
    if (attempt <= failures) return Fail(ErrorKind::kUnavailable, "try " + std::to_string(attempt) + " failed");
    return attempt;
  }
};

TEST(RetryTest, TriesUntilSuccessOrTheTriesRunOut) {
  struct Case {
    const char* name;
    // Whether the call succeeds depends on policy and failures together: Fixed(3, 5s) with 5
    // failures gives up, since the first success would be try 6.
    RetryPolicy policy;
    int failures;
    bool ok;
    int tries;
    std::vector<Duration> sleeps;
    // Compared only when ok is false, so the rows that succeed leave it empty.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"first try succeeds", RetryPolicy::Fixed(3, 1s), 0, true, 1, {}, ""},
      {"fixed wait between tries", RetryPolicy::Fixed(3, 1s), 2, true, 3, {1s, 1s}, ""},
      {"last try's failure returned", RetryPolicy::Fixed(3, 5s), 5, false, 3, {5s, 5s}, "try 3 failed"},
      {"one try, no wait", RetryPolicy::Fixed(1, 1s), 1, false, 1, {}, "try 1 failed"},
      {"no wait between tries", RetryPolicy::Fixed(3, 0s), 2, true, 3, {}, ""},
      {"exponential doubles up to its cap", RetryPolicy::Exponential(6, 100ms, 500ms, 0.0), 9, false, 6,
       {100ms, 200ms, 400ms, 500ms, 500ms}, "try 6 failed"},
      {"zero attempts: until success", RetryPolicy::Fixed(0, 1s), 7, true, 8, std::vector<Duration>(7, 1s), ""},
      {"a wait after the last failed try too", RetryPolicy::Fixed(3, 5s).WaitingAfterLast(), 5, false, 3,
       {5s, 5s, 5s}, "try 3 failed"},
      {"no wait after a last try that succeeds", RetryPolicy::Fixed(3, 5s).WaitingAfterLast(), 2, true, 3,
       {5s, 5s}, ""},
      {"waits of the caller's own, capped", [] {
         // Built in a lambda called on the spot, because waitOf and cap are set as fields. The
         // waits after tries 1, 2 and 3 would be 7, 14 and 21 ms; the cap cuts the last to 15 ms.
         RetryPolicy p = RetryPolicy::Fixed(4, 1s);
         p.waitOf = [](int attempt) { return Duration(std::chrono::milliseconds(7 * attempt)); };
         p.cap = 15ms;
         return p;
       }(), 9, false, 4, {7ms, 14ms, 15ms}, "try 4 failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cx_common::StepClock clock;
    Flaky call{c.failures, {}};
    auto got = Retry(cx_common::Background(), clock, c.policy, std::ref(call));
    ASSERT_EQ(got.has_value(), c.ok);
    // Flaky returns the attempt that succeeded, so the value equals the number of tries: 2
    // failures give 3.
    if (c.ok) EXPECT_EQ(*got, c.tries);
    else {
      EXPECT_EQ(got.error().Text(), c.error);
      EXPECT_TRUE(got.error().Is(ErrorKind::kUnavailable));
    }
    EXPECT_EQ(static_cast<int>(call.seen.size()), c.tries);
    // Attempts are numbered from 1 without gaps or repeats.
    for (size_t i = 0; i < call.seen.size(); ++i) EXPECT_EQ(call.seen[i], static_cast<int>(i) + 1);
    // The whole list is compared, so an extra, missing or misplaced wait fails the row. A wait of
    // zero must leave no entry at all.
    EXPECT_EQ(clock.Sleeps(), c.sleeps);
  }
}

TEST(RetryTest, JitteredWaitsStayWithinTheirBoundsAndVary) {
  // 100 failures against 40 tries means no success, hence 39 waits. The jitter of 0.5 lets each
  // wait fall anywhere between half its base and the full base.
  auto policy = RetryPolicy::Exponential(40, 1s, 8s, 0.5);
  cx_common::StepClock clock;
  Flaky call{100, {}};
  auto got = Retry(cx_common::Background(), clock, policy, std::ref(call));
  ASSERT_FALSE(got.has_value());
  auto sleeps = clock.Sleeps();
  ASSERT_EQ(sleeps.size(), 39u);
  bool varied = false;
  for (size_t i = 0; i < sleeps.size(); ++i) {
    int after = static_cast<int>(i) + 1;
    // The base doubles from 1 s and reaches the 8 s cap at i = 3. Holding the shift at 10 keeps
    // the product from overflowing at large i; 1024 s is far above the cap already, so the result
    // is the same.
    Duration longest = std::min<Duration>(std::chrono::duration_cast<Duration>(1s) * (1LL << std::min(i, size_t{10})), 8s);
    EXPECT_EQ(policy.BaseWait(after), longest) << "after try " << after;
    EXPECT_EQ(policy.ShortestWait(after), longest / 2) << "after try " << after;
    EXPECT_GE(sleeps[i], longest / 2) << "after try " << after;
    EXPECT_LE(sleeps[i], longest) << "after try " << after;
    // Only neighbours that both have the 8 s bound are compared; earlier waits differ through the
    // doubling alone and would prove nothing about jitter.
    if (i > 4 && sleeps[i] != sleeps[i - 1]) varied = true;
  }
  // 35 waits drawn from [4 s, 8 s] in clock ticks: all alike would mean no jitter at all.
  EXPECT_TRUE(varied);
}

TEST(RetryTest, TheClassifierDecidesWhatIsTriedAgain) {
  struct Case {
    const char* name;
    // Receives the error of the failed try and its attempt number, and returns what to do next.
    cx_common::RetryClassifier classify;
    int tries;
    std::string error;
    ErrorKind kind;
  };
  // Run below with Fixed(4, 1s) and a call that fails 10 times, so a row ends through its
  // classifier or at the fourth try.
  const std::vector<Case> cases = {
      {"stop at once", [](const Error&, int) { return RetryVerdict::Stop(); }, 1, "try 1 failed", ErrorKind::kUnavailable},
      {"stop after the second",
       [](const Error&, int attempt) { return attempt < 2 ? RetryVerdict::Again() : RetryVerdict::Stop(); }, 2,
       "try 2 failed", ErrorKind::kUnavailable},
      {"stop with an error of its own",
       [](const Error& e, int) { return RetryVerdict::StopWith(Error(ErrorKind::kPermission, "refused", e)); }, 1,
       "refused: try 1 failed", ErrorKind::kPermission},
      {"again every time: the policy's count holds", [](const Error&, int) { return RetryVerdict::Again(); }, 4,
       "try 4 failed", ErrorKind::kUnavailable},
  };
  // A try again at once skips the wait, also the one after the last try, and counts as a try.
  {
    cx_common::StepClock clock;
    Flaky call{10, {}};
    auto got = Retry(cx_common::Background(), clock, RetryPolicy::Fixed(4, 1s).WaitingAfterLast(), std::ref(call),
                     [](const Error&, int attempt) {
                       // Tries 1 and 3 are followed by 1 s each. Tries 2 and 4 skip their wait,
                       // which for try 4 is the one WaitingAfterLast would add, so two sleeps
                       // remain.
                       return attempt % 2 == 0 ? RetryVerdict::AgainAtOnce() : RetryVerdict::Again();
                     });
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(call.seen.size(), 4u);
    EXPECT_EQ(clock.Sleeps(), (std::vector<Duration>{1s, 1s}));
  }
  // A try again anew waits as usual and counts the tries from the first again.
  {
    cx_common::StepClock clock;
    Flaky call{10, {}};
    bool restarted = false;
    auto got = Retry(cx_common::Background(), clock, RetryPolicy::Fixed(3, 1s), std::ref(call),
                     [&](const Error&, int attempt) {
                       // The flag allows a single restart. Without it attempt 2 would start the
                       // count over each time, and the loop would never reach its third try.
                       if (attempt == 2 && !restarted) {
                         restarted = true;
                         return RetryVerdict::AgainAnew();
                       }
                       return RetryVerdict::Again();
                     });
    ASSERT_FALSE(got.has_value());
    // Two tries before the restart and a full three after it; the four gaps between the five tries
    // each hold a 1 s wait, the restart's included.
    EXPECT_EQ(call.seen, (std::vector<int>{1, 2, 1, 2, 3}));
    EXPECT_EQ(clock.Sleeps(), std::vector<Duration>(4, 1s));
  }
  // A stop is never followed by a wait, also under a policy that waits after its last try.
  {
    cx_common::StepClock clock;
    Flaky call{10, {}};
    auto got = Retry(cx_common::Background(), clock, RetryPolicy::Fixed(4, 1s).WaitingAfterLast(), std::ref(call),
                     [](const Error&, int attempt) { return attempt < 2 ? RetryVerdict::Again() : RetryVerdict::Stop(); });
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(clock.Sleeps(), std::vector<Duration>{1s});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cx_common::StepClock clock;
    Flaky call{10, {}};
    auto got = Retry(cx_common::Background(), clock, RetryPolicy::Fixed(4, 1s), std::ref(call), c.classify);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(static_cast<int>(call.seen.size()), c.tries);
    // An error given by StopWith replaces the last failure but keeps it as its cause, which is why
    // the text reads "refused: try 1 failed" while the kind is the new one.
    EXPECT_EQ(got.error().Text(), c.error);
    EXPECT_EQ(got.error().Kind(), c.kind);
  }
}

TEST(RetryTest, StatusCallsAreRetriedToo) {
  cx_common::StepClock clock;
  int calls = 0;
  cx_common::Status got = Retry(cx_common::Background(), clock, RetryPolicy::Fixed(3, 1s), [&](int) -> cx_common::Status {
    // The failure is given no kind here, and without a classifier it is still tried again.
    if (++calls < 2) return Fail("not yet");
    return cx_common::Ok();
  });
  EXPECT_TRUE(got.has_value());
  EXPECT_EQ(calls, 2);
}

TEST(RetryTest, CancellationMidWaitEndsTheLoopWithTheLastFailureAsCause) {
  auto clock = std::make_shared<cx_common::FakeClock>();
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  std::atomic<int> calls{0};
  Result<int> got = 0;
  // The thread holds its own copy of the context. It writes got, which the test reads only after
  // the join.
  std::thread t([&, ctx = ctx] {
    got = Retry(ctx, *clock, RetryPolicy::Fixed(5, 1h), [&](int attempt) -> Result<int> {
      ++calls;
      return Fail(ErrorKind::kUnavailable, "try " + std::to_string(attempt) + " failed");
    });
  });
  // The call must have failed once and be inside its one-hour wait before the cancel, or this
  // would not test a cancel during a wait. Nobody advances the clock, so only the cancel can end
  // that sleep.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  cancel();
  t.join();
  EXPECT_EQ(calls.load(), 1);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrorKind::kCancelled));
  ASSERT_NE(got.error().Cause(), nullptr);
  EXPECT_EQ(got.error().Cause()->Text(), "try 1 failed");
}

TEST(RetryTest, AnEndedContextStopsBeforeTheNextTryAndADeadlineKeepsItsKind) {
  auto clock = std::make_shared<cx_common::FakeClock>();
  auto [ctx, cancel] = cx_common::WithTimeout(cx_common::Background(), 1ms);
  // The timeout runs in real time, not on the fake clock; the minute is only an upper bound, and
  // the next line checks that the context did end.
  ctx->WaitFor(1min);
  ASSERT_TRUE(ctx->Done());
  int calls = 0;
  auto got = Retry(ctx, *clock, RetryPolicy::Fixed(5, 1s), [&](int) -> Result<int> {
    ++calls;
    return Fail(ErrorKind::kUnavailable, "down");
  });
  // The first try is made even though the context has already ended; the check comes after its
  // failure, before a sleep is entered.
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrorKind::kDeadline)) << got.error().Text();
  EXPECT_EQ(clock->SleepEntries(), 0u);
}

}  // namespace
