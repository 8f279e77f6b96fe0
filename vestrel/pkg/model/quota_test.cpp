/*
 * Checks request validation and both kinds of quota future against an allocator that only counts
 * its calls. MakeLevels builds one pending future per scripted answer and keeps the allocators
 * beside the level future, so a test can drive Get and Release and then read which levels were
 * asked, released or given tokens back. The single-future tests cover answers known at
 * construction, answers that come at the deadline, and use from several threads. Time limits in
 * the checks are wide where a call must not wait, and exact where it must.
 */
#include "vestrel/pkg/model/quota.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vestrel/pkg/model/model_testing.h"

namespace vestrel::model {
namespace {

using namespace std::chrono_literals;

// An allocator that answers a fixed response and counts what it is asked.
class RecordingAllocator final : public QuotaAllocator {
 public:
  explicit RecordingAllocator(QuotaResponsePtr answer) : answer_(std::move(answer)) {}

  // Leaves the amount behind for the test to compare and hands out the same response object each
  // time, so tests can compare answers by pointer.
  QuotaResponsePtr Allocate(uint32_t amount) override {
    allocations.fetch_add(1);
    lastAmount.store(amount);
    return answer_;
  }
  void Release() override { releases.fetch_add(1); }
  void ReturnToken(uint32_t amount, const QuotaGrant* grant) override {
    returns.fetch_add(1);
    returned.fetch_add(amount);
    lastGrant.store(grant);
  }

  // Atomic because ConcurrentGetAndRelease makes these calls from worker threads.
  std::atomic<int> allocations{0}, releases{0}, returns{0};
  // Here returned adds up token amounts, while returns above counts calls: giving back 2 and then
  // 3 makes returned 5 and returns 2.
  std::atomic<uint32_t> lastAmount{0}, returned{0};
  // Kept only to compare addresses; it does not own the grant.
  std::atomic<const QuotaGrant*> lastGrant{nullptr};

 private:
  QuotaResponsePtr answer_;
};

QuotaResponsePtr Ok(std::string info = "ok") { return std::make_shared<const QuotaResponse>(QuotaResponse{QuotaResultOk, info, nullptr}); }
QuotaResponsePtr Limited() { return std::make_shared<const QuotaResponse>(QuotaResponse{QuotaResultLimited, "limited", nullptr}); }

cx_common::TimePoint Now() { return std::chrono::steady_clock::now(); }

// The level future takes over the single futures, so the allocators are shared with the test to
// keep their counters readable.
struct Levels {
  std::vector<std::shared_ptr<RecordingAllocator>> allocators;
  std::unique_ptr<QuotaLevelFuture> future;
};

// One future per answer, amounts 1, 2, 3, ..., all due now.
Levels MakeLevels(std::vector<QuotaResponsePtr> answers) {
  Levels l;
  std::vector<QuotaFutureImplPtr> futures;
  uint32_t amount = 1;
  for (auto& a : answers) {
    auto alloc = std::make_shared<RecordingAllocator>(a);
    l.allocators.push_back(alloc);
    // Different amounts per level show whose tokens came back: the first level asks for 1, the
    // second for 2.
    futures.push_back(NewQuotaFuture(nullptr, Now(), alloc, amount++));
  }
  // The level deadline lies a second ahead, while the single futures are due now, so a context
  // that has ended right after Get was ended by Get itself.
  l.future = NewQuotaLevelFuture(std::move(futures), Now() + 1s);
  return l;
}

TEST(QuotaRequest, Validation) {
  using testutil::Outcome;
  auto req = [](std::string svc, std::string ns, uint32_t amount) {
    QuotaRequestImpl r;
    r.SetService(std::move(svc));
    r.SetNamespace(std::move(ns));
    r.SetAcquireAmount(amount);
    return r;
  };
  // Builds the expected failure with messages alone and no client error text, unlike the null
  // request checked at the end.
  auto bare = [](std::vector<std::string> messages) {
    Outcome o;
    o.ok = false;
    o.messages = std::move(messages);
    return o;
  };
  struct Case {
    QuotaRequestImpl r;
    Outcome want;
  };
  const Case cases[] = {
      {req("svc", "ns", 0), bare({"QuotaRequestImpl: acquire amount is zero"})},
      {req("", "", 0), bare({"QuotaRequestImpl: service is empty", "QuotaRequestImpl: namespace is empty",
                              "QuotaRequestImpl: acquire amount is zero"})},
      {req("svc", "ns", 1), testutil::Passes()},
  };
  for (const Case& c : cases) {
    cx_common::Status s = Validate(&c.r);
    EXPECT_EQ(testutil::OutcomeOf(s), c.want);
    if (!s.has_value()) {
      EXPECT_EQ(AsSDKError(s.error()), nullptr) << "no client error code around the messages";
    }
  }
  // The cast names the request type, so the call stays clear wherever several Validate overloads
  // are in sight.
  EXPECT_EQ(testutil::OutcomeOf(Validate(static_cast<const QuotaRequestImpl*>(nullptr))),
            testutil::Fails("QuotaRequestImpl can not be nil"));
}

TEST(QuotaLevelFuture, ARefusalGivesEarlierTokensBackAndAsksNoFurther) {
  Levels l = MakeLevels({Ok(), Limited(), Ok()});
  QuotaResponsePtr got = l.future->Get();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Code, QuotaResultLimited);
  EXPECT_EQ(l.allocators[0]->returns.load(), 1);
  EXPECT_EQ(l.allocators[0]->returned.load(), 1u) << "the first future's own amount";
  EXPECT_EQ(l.allocators[1]->returns.load(), 0) << "the refusing level keeps nothing to return";
  EXPECT_EQ(l.allocators[2]->allocations.load(), 0) << "the third level is never asked";
  EXPECT_TRUE(l.future->Done()->Done());

  // Tokens went back once: a Release afterwards finds those futures released.
  l.future->Release();
  // ReturnToken already marked the first future released, so its allocator sees no Release. The
  // refusing future was never marked, so its allocator sees one.
  EXPECT_EQ(l.allocators[0]->releases.load(), 0);
  EXPECT_EQ(l.allocators[1]->releases.load(), 1);
}

// The first allocator is asked and answers null. The walk stops at index 0, where there is no
// earlier level to give back, and the second level stays unasked.
TEST(QuotaLevelFuture, NoAnswerFromTheFirstReturnsNoneAndNoTokens) {
  Levels l = MakeLevels({nullptr, Ok()});
  EXPECT_EQ(l.future->Get(), nullptr);
  for (auto& a : l.allocators) EXPECT_EQ(a->returns.load(), 0);
  EXPECT_EQ(l.allocators[1]->allocations.load(), 0);
}

TEST(QuotaLevelFuture, AllGrantedAnswersTheLastAndReleasesEachOnce) {
  auto lastAnswer = Ok("third");
  Levels l = MakeLevels({Ok("first"), Ok("second"), lastAnswer});
  // Compares pointers, so the last level's own response object must come through, not an equal
  // copy.
  EXPECT_EQ(l.future->Get(), lastAnswer);
  for (auto& a : l.allocators) EXPECT_EQ(a->allocations.load(), 1);
  l.future->Release();
  for (auto& a : l.allocators) EXPECT_EQ(a->releases.load(), 1);
  l.future->Release();
  for (auto& a : l.allocators) EXPECT_EQ(a->releases.load(), 1) << "a second Release calls none";
  for (auto& a : l.allocators) EXPECT_EQ(a->returns.load(), 0);

  // With an empty list the loop in Get never runs, and the answer it would return is still null.
  EXPECT_EQ(NewQuotaLevelFuture({}, Now())->Get(), nullptr) << "no futures: none";
}

TEST(QuotaFuture, KnownAnswerIsReadyAtOnce) {
  auto answer = Ok();
  // The deadline is an hour away, so a finished context and a quick Get can only come from the
  // answer given at construction.
  QuotaFutureImplPtr f = NewQuotaFuture(answer, Now() + 1h, nullptr, 5);
  EXPECT_TRUE(f->Done()->Done());
  const auto start = Now();
  EXPECT_EQ(f->Get(), answer);
  EXPECT_LT(Now() - start, 1s);
  f->Release();  // no allocator: nothing to release, and no crash
  // This returns early as well, since a future without an allocator counts as released from the
  // start.
  f->ReturnToken();
  EXPECT_EQ(f->Get(), answer);
}

TEST(QuotaFuture, PendingAnswerComesAtTheDeadlineOnce) {
  auto alloc = std::make_shared<RecordingAllocator>(Ok());
  // Fixed before the future is made, so the check after Get compares against the very time the
  // future was given.
  const cx_common::TimePoint deadline = Now() + 20ms;
  QuotaFutureImplPtr f = NewQuotaFuture(nullptr, deadline, alloc, 7);
  EXPECT_FALSE(f->Done()->Done());
  QuotaResponsePtr first = f->Get();
  EXPECT_GE(Now(), deadline) << "answered before its deadline";
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(alloc->lastAmount.load(), 7u);
  EXPECT_EQ(f->Get(), first);
  EXPECT_EQ(alloc->allocations.load(), 1) << "the second Get asks the allocator no more";
  EXPECT_TRUE(f->Done()->Done());
}

TEST(QuotaFuture, NeitherAnswerNorAllocatorGivesNoneWithoutWaiting) {
  // With the deadline an hour off, a Get that waited for it would hang the test instead of
  // returning null.
  QuotaFutureImplPtr f = NewQuotaFuture(nullptr, Now() + 1h, nullptr, 1);
  const auto start = Now();
  EXPECT_EQ(f->Get(), nullptr);
  EXPECT_LT(Now() - start, 1s);
}

// Two grants of one allocator: each future gives back with its own answer's grant, not the
// allocator's latest.
TEST(QuotaFuture, ReturnTokenCarriesTheGrantOfItsOwnAnswer) {
  struct Grant final : QuotaGrant {};
  auto firstGrant = std::make_shared<const Grant>();
  auto secondGrant = std::make_shared<const Grant>();
  // Its own answer is null and never used: both futures below get their responses at construction,
  // so this allocator only records what is given back.
  auto alloc = std::make_shared<RecordingAllocator>(nullptr);
  QuotaFutureImplPtr first = NewQuotaFuture(
      std::make_shared<const QuotaResponse>(QuotaResponse{QuotaResultOk, "", firstGrant}), Now(), alloc, 2);
  QuotaFutureImplPtr second = NewQuotaFuture(
      std::make_shared<const QuotaResponse>(QuotaResponse{QuotaResultOk, "", secondGrant}), Now(), alloc, 3);
  // No Get is needed first, because the constructor has already stored the response that carries
  // the grant.
  first->ReturnToken();
  EXPECT_EQ(alloc->lastGrant.load(), firstGrant.get());
  EXPECT_EQ(alloc->returned.load(), 2u);
  second->ReturnToken();
  EXPECT_EQ(alloc->lastGrant.load(), secondGrant.get());
  EXPECT_EQ(alloc->returned.load(), 5u);
  // The first future is already marked released, so the count stays at 2.
  first->ReturnToken();
  EXPECT_EQ(alloc->returns.load(), 2) << "a future gives its tokens back once";
}

// Many tasks on one future at once: one allocation, one release, everyone the same answer.
TEST(QuotaFuture, ConcurrentGetAndRelease) {
  // Repeated rounds give the threads more chances to interleave differently, as one round may
  // happen to run them in turn.
  for (int round = 0; round < 20; ++round) {
    auto alloc = std::make_shared<RecordingAllocator>(Ok());
    QuotaFutureImplPtr f = NewQuotaFuture(nullptr, Now() + 2ms, alloc, 3);
    // Sized up front so that each thread writes only its own element and the vector never
    // reallocates under them.
    std::vector<QuotaResponsePtr> answers(6);
    {
      // The threads join when this vector goes out of scope, so the checks after the block read
      // finished results.
      std::vector<std::jthread> threads;
      for (size_t i = 0; i < answers.size(); ++i) {
        threads.emplace_back([&, i] {
          answers[i] = f->Get();
          f->Release();
        });
      }
    }
    EXPECT_EQ(alloc->allocations.load(), 1);
    EXPECT_EQ(alloc->releases.load(), 1);
    for (const auto& a : answers) EXPECT_EQ(a, answers[0]);
  }
}

}  // namespace
}  // namespace vestrel::model
