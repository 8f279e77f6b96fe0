/*
 * Tests the combined wait, mostly on a StepClock, whose list of sleeps shows whether and for how
 * long Wait slept. The cases go from nothing pending, through a time-out with one notifier open,
 * to signals from another thread and a signal after the context is gone.
 */
#include "vestrel/pkg/flow/data/notify.h"

#include <gtest/gtest.h>

#include <thread>

#include "vestrel/pkg/model/error.h"

namespace vestrel::flow::data {
namespace {

using namespace std::chrono_literals;

const model::ServiceKey kKey{"ns", "svc"};

// The notifier is shared, so signalling through the test's copy of an entry reaches the one inside
// the context.
SingleNotifyContext Entry(const char* op) { return {ContextKey{kKey, op}, std::make_shared<model::Notifier>()}; }

TEST(CombineNotifyContextTest, NothingPendingAnswersAtOnceWithoutSleeping) {
  auto clock = std::make_shared<cx_common::StepClock>();
  CombineNotifyContext none(kKey, {});
  EXPECT_FALSE(none.Wait(1s, clock));
  auto done = Entry(OpDstInstances);
  done.notifier->Notify(std::nullopt);
  // Unlike the empty context, this one starts with a count of 1. The callback runs during
  // registration and brings it to 0, so Wait returns before it would sleep.
  CombineNotifyContext signalled(kKey, {done});
  EXPECT_FALSE(signalled.Wait(1s, clock));
  EXPECT_TRUE(clock->Sleeps().empty());
}

TEST(CombineNotifyContextTest, OneDeadlineOverAllPendingNotifiers) {
  auto clock = std::make_shared<cx_common::StepClock>();
  auto a = Entry(OpDstInstances);
  auto b = Entry(OpDstRoute);
  // One of two is signalled, so the count stops at 1 and the wait has to time out.
  a.notifier->Notify(std::nullopt);
  CombineNotifyContext ctx(kKey, {a, b});
  EXPECT_TRUE(ctx.Wait(300ms, clock));
  // One sleep of the whole time-out, not one per notifier.
  ASSERT_EQ(clock->Sleeps().size(), 1u);
  EXPECT_EQ(clock->Sleeps()[0], 300ms);
}

TEST(CombineNotifyContextTest, TheLastSignalEndsTheWaitAndErrorsAreCollected) {
  auto a = Entry(OpDstInstances);
  auto b = Entry(OpDstRoute);
  CombineNotifyContext ctx(kKey, {a, b});
  // The signals may come before or after Wait registers its callbacks, and the result has to be
  // the same in either case.
  std::thread signaller([&] {
    a.notifier->Notify(std::nullopt);
    b.notifier->Notify(model::NewSDKError(model::ErrCodeServiceNotFound, std::nullopt, "gone"));
  });
  // The real clock: the wait ends by the signals long before this time-out.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx.Wait(60s, cx_common::SystemClock()));
  // Half the time-out is the limit, so a wait that ran its full 60s could not pass.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  signaller.join();
  auto errs = ctx.Errs();
  // The first notifier was signalled without an error and so leaves no entry.
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs.begin()->first.Operation, OpDstRoute);
  EXPECT_EQ(model::GetErrorCodeFromError(&errs.begin()->second), model::ErrCodeServiceNotFound);
  const std::string combined = CombineSDKErrors(errs).Message();
  EXPECT_NE(combined.find("SDKError for {ServiceKey: {namespace: \"ns\", service: \"svc\"}, Operation: "
                          "destinationRoute}, detail is "),
            std::string::npos)
      << combined;
}

TEST(CombineNotifyContextTest, ASignalAfterTheWaitTouchesNothingOfTheCaller) {
  auto clock = std::make_shared<cx_common::StepClock>();
  // Declared outside the block so that the notifier outlives the context and can be signalled
  // after its destruction.
  auto a = Entry(OpDstInstances);
  {
    CombineNotifyContext ctx(kKey, {a});
    EXPECT_TRUE(ctx.Wait(10ms, clock));
  }
  a.notifier->Notify(std::nullopt);
  EXPECT_TRUE(a.notifier->GetContext()->Done());
}

}  // namespace
}  // namespace vestrel::flow::data
