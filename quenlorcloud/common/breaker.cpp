/*
 * Counts the outcomes of requests and tells callers when to hold back. A caller takes a ticket
 * from BeforeRequest and hands its generation to AfterRequest with the outcome. There is no timer:
 * each public call takes mu_ and first lets CurrentStateLocked apply what the clock has made due.
 * Methods ending in Locked expect mu_ to be held.
 */
#include "quenlorcloud/common/breaker.h"

namespace quenlorcloud::common {

CircuitBreaker::CircuitBreaker(Settings settings, cx_common::ClockPtr clock)
    : settings_(std::move(settings)), clock_(cx_common::OrSystemClock(std::move(clock))) {}

CircuitBreaker::Ticket CircuitBreaker::BeforeRequest() {
  std::lock_guard lock(mu_);
  const State s = CurrentStateLocked(clock_->Now());
  return {generation_, s == State::kOpen};
}

void CircuitBreaker::AfterRequest(uint64_t generation, bool success) {
  std::lock_guard lock(mu_);
  const TimePoint now = clock_->Now();
  CurrentStateLocked(now);
  if (generation != generation_) return;  // began in an earlier generation: not counted
  if (success) {
    OnSuccessLocked(now);
  } else {
    OnFailureLocked(now);
  }
}

CircuitBreaker::State CircuitBreaker::state() {
  std::lock_guard lock(mu_);
  return CurrentStateLocked(clock_->Now());
}

// A zero expiry_ counts as expired, so a closed breaker without a window starts one here.
// Half-open has no branch: only outcomes end it.
CircuitBreaker::State CircuitBreaker::CurrentStateLocked(TimePoint now) {
  const bool expired = expiry_ == TimePoint{} || expiry_ < now;
  if (state_ == State::kClosed && expired) {
    ToNewGenerationLocked(now);
  } else if (state_ == State::kOpen && expired) {
    SetStateLocked(State::kHalfOpen, now);
  }
  return state_;
}

void CircuitBreaker::ToNewGenerationLocked(TimePoint now) {
  ++generation_;
  failures_ = 0;
  all_ = 0;
  consecutiveSuccesses_ = 0;
  switch (state_) {
    case State::kClosed: expiry_ = now + settings_.windowInterval; break;
    case State::kOpen: expiry_ = now + settings_.timeout; break;
    case State::kHalfOpen: expiry_ = TimePoint{}; break;
  }
}

void CircuitBreaker::SetStateLocked(State s, TimePoint now) {
  if (state_ == s) return;
  state_ = s;
  ToNewGenerationLocked(now);
}

void CircuitBreaker::OnSuccessLocked(TimePoint now) {
  if (state_ == State::kOpen) return;
  ++all_;
  ++consecutiveSuccesses_;
  consecutiveFailures_ = 0;
  // Outcomes from before the half-open state carry an older generation, so only trial requests
  // count towards maxRequests.
  if (state_ == State::kHalfOpen && all_ - failures_ >= settings_.maxRequests) SetStateLocked(State::kClosed, now);
}

void CircuitBreaker::OnFailureLocked(TimePoint now) {
  if (state_ == State::kOpen) return;
  if (state_ == State::kHalfOpen) {
    SetStateLocked(State::kOpen, now);
    return;
  }
  ++all_;
  ++failures_;
  ++consecutiveFailures_;
  consecutiveSuccesses_ = 0;
  // With maxFailNum 10 and maxFailPercentage 50, 10 failures among 20 requests open the breaker,
  // but 10 among 21 do not. all_ was just raised, so the division is never by zero.
  const bool by_share = failures_ >= settings_.maxFailNum &&
                        static_cast<double>(failures_) / static_cast<double>(all_) >= settings_.maxFailPercentage / 100.0;
  if (by_share || consecutiveFailures_ > 5) SetStateLocked(State::kOpen, now);
}

}  // namespace quenlorcloud::common
