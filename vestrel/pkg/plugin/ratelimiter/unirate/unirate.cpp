/*
 * Spaces requests out evenly instead of letting them through in bursts. The plugin reads its
 * longest queueing time in Init, and InitQuota turns a rule into a window with a fixed number of
 * nanoseconds per token. The window's requests share one atomic time, lastGrantTime_: each pushes
 * it forward by its cost, and the distance from now to the new value decides between passing at
 * once, waiting and refusal.
 */
#include "vestrel/pkg/plugin/ratelimiter/unirate/unirate.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "v1/model/ratelimit.pb.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/model/duration.h"
#include "vestrel/pkg/model/error.h"

namespace vestrel::plugin::ratelimiter::unirate {

using api::v1::model::Rule;
using std::chrono::nanoseconds;

// ---- Config -------------------------------------------------------------------

void Config::SetDefault() {
  // Fills in only an absent value, so a configured one survives. Verify demands that a value is
  // present and therefore belongs after this call.
  if (!MaxQueuingTime) MaxQueuingTime = defaultMaxQueuingTime;
}

cx_common::Status Config::Verify() {
  if (!MaxQueuingTime) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "MaxQueuingTime not configured");
  if (*MaxQueuingTime < nanoseconds(0)) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                           fmt::format("Invalid maxQueuingTime: {}, it must greater than 0",
                                       model::DurationText(*MaxQueuingTime)));
  }
  return cx_common::Ok();
}

config::YamlNode Config::ToYaml() const {
  auto n = config::YamlNode::Map();
  if (MaxQueuingTime) n.Add("maxQueuingTime", config::YamlNode::Duration(*MaxQueuingTime));
  return n;
}

void Config::FromYaml(const config::YamlReader& in) { in.Duration("maxQueuingTime", MaxQueuingTime); }

// ---- quotaWindow ------------------------------------------------------------------

namespace {

// Half away from zero, as the rate's definition asks.
int64_t RoundRate(double ns) {
  // The negated comparison sends NaN as well as values too large for int64_t to the maximum,
  // because llround has no usable result for them.
  if (!(ns < static_cast<double>(std::numeric_limits<int64_t>::max()))) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(std::llround(ns));
}

// Gives the amount's duration in nanoseconds, or nothing if it is absent, malformed or not
// positive. Callers can therefore divide it by a token count and get a positive rate.
std::optional<nanoseconds> ReadDuration(const api::v1::model::Amount& amount) {
  if (!amount.has_validduration()) return std::nullopt;
  const auto& d = amount.validduration();
  // The protobuf duration's own validity: nanos within a second, of the seconds' sign.
  if (d.nanos() <= -1000000000 || d.nanos() >= 1000000000) return std::nullopt;
  if ((d.seconds() > 0 && d.nanos() < 0) || (d.seconds() < 0 && d.nanos() > 0)) return std::nullopt;
  // Keeps the sum below within int64_t: at most 9223372035 seconds pass, which leaves room for the
  // added nanos.
  if (d.seconds() > std::numeric_limits<int64_t>::max() / 1000000000 - 1) return std::nullopt;
  const nanoseconds out = std::chrono::seconds(d.seconds()) + nanoseconds(d.nanos());
  if (out <= nanoseconds(0)) return std::nullopt;
  return out;
}

std::string RawDurationText(const api::v1::model::Amount& amount) {
  if (!amount.has_validduration()) return "nil";
  return fmt::format("{}s{}ns", amount.validduration().seconds(), amount.validduration().nanos());
}

}  // namespace

int64_t quotaWindow::NowNanos() const {
  return std::chrono::duration_cast<nanoseconds>(clock_->WallNow().time_since_epoch()).count();
}

cx_common::Result<QuotaResult> quotaWindow::GetQuota(uint32_t amount) {
  if (rejectAll_) return QuotaResult{model::QuotaResultLimited, "uniRate RateLimiter: reject for zero rule amount", {}};
  const int64_t rate = effectiveRate_.load(std::memory_order_acquire);
  // Bounds the product below to a quarter of the int64_t range, so it cannot overflow. It also
  // runs before the shared time is touched, so there is nothing to undo.
  if (rate > 0 && amount > std::numeric_limits<int64_t>::max() / 4 / rate) {
    // So many tokens that their slots lie beyond any clock: no wait could ever be short enough.
    return QuotaResult{model::QuotaResultLimited,
                       fmt::format("uniRate RateLimiter: queueing time {} exceed maxQueuingTime {}",
                                   std::numeric_limits<int64_t>::max(),
                                   model::DurationText(nanoseconds(maxQueuingDuration_))),
                       {}};
  }
  const int64_t cost = static_cast<int64_t>(amount) * rate;
  int64_t wait = 0;
  for (;;) {
    const int64_t now = NowNanos();
    // The slot is claimed first and judged afterwards, so concurrent requests get different slots
    // without a lock. With the last grant at 1000 ms, a cost of 100 ms and now at 1040 ms, the new
    // value is 1100 ms and the wait 60 ms.
    const int64_t expected = lastGrantTime_.fetch_add(cost, std::memory_order_acq_rel) + cost;
    wait = expected - now;
    if (wait >= 0) break;
    // Idle: the bucket starts again from now, unless another request moved it meanwhile (the
    // cost added above then stays, as that request's slot already counts from it).
    int64_t seen = expected;
    if (lastGrantTime_.compare_exchange_strong(seen, now, std::memory_order_acq_rel)) {
      wait = 0;
      break;
    }
  }
  // The slot stays claimed although the short wait is dropped, so later requests are still spaced
  // from it.
  if (wait < kGrantAtOnceBelow.count()) return QuotaResult{model::QuotaResultOk, "uniRate RateLimiter: grant quota", {}};
  if (wait <= maxQueuingDuration_) {
    // Waits for the first token's slot, not the last. At 100 ms per token, 3 tokens claimed from
    // now give 300 ms, less 2 * 100 ms, so the request waits 100 ms. The limit above was checked
    // against the full 300 ms.
    if (amount > 1) wait = std::max<int64_t>(0, wait - rate * (static_cast<int64_t>(amount) - 1));
    return QuotaResult{model::QuotaResultOk, "", nanoseconds(wait)};
  }
  // Gives the claimed slots back, otherwise refused requests would push later ones further out.
  lastGrantTime_.fetch_sub(cost, std::memory_order_acq_rel);
  return QuotaResult{model::QuotaResultLimited,
                     fmt::format("uniRate RateLimiter: queueing time {} exceed maxQueuingTime {}", wait,
                                 model::DurationText(nanoseconds(maxQueuingDuration_))),
                     {}};
}

void quotaWindow::OnInstancesChanged(uint32_t count) {
  // A count of zero would make the rate zero and every request free, so the old rate is kept.
  if (count == 0) return;
  effectiveRate_.store(RoundRate(count * totalRate_), std::memory_order_release);
}

cx_common::Result<std::shared_ptr<quotaWindow>> NewQuotaWindow(const InitCriteria& criteria,
                                                               nanoseconds maxQueuingTime, cx_common::ClockPtr clock) {
  if (criteria.DstRule == nullptr) {
    return std::unexpected(model::NewSDKError(model::ErrCodeAPIInvalidArgument, std::nullopt,
                                              "uniRate RateLimiter: rule is nil"));
  }
  auto w = std::make_shared<quotaWindow>();
  w->clock_ = cx_common::OrSystemClock(std::move(clock));
  w->rule_ = criteria.DstRule;
  const uint32_t instances = std::max<uint32_t>(1, criteria.InstCount);
  w->maxQueuingDuration_ = maxQueuingTime.count();
  bool chosen = false;
  double chosenRate = 0;
  for (const auto& amount : criteria.DstRule->amounts()) {
    const uint32_t max = amount.has_maxamount() ? amount.maxamount().value() : 0;
    // A missing or zero maximum refuses everything, whatever the other amounts say. Leaving the
    // loop here also avoids dividing by zero.
    if (max == 0) {
      w->rejectAll_ = true;
      break;
    }
    const std::optional<nanoseconds> d = ReadDuration(amount);
    if (!d) {
      return std::unexpected(model::NewSDKError(model::ErrCodeAPIInvalidArgument,
                                                cx_common::Error(cx_common::ErrorKind::kInvalidArgument,
                                                                 "duration absent, malformed or not positive"),
                                                "invalid rateLimit rule duration {}", RawDurationText(amount)));
    }
    const double rate = static_cast<double>(d->count()) / max;
    // The amount with the most time per token wins, as it is the strictest. 10 per second is 100
    // ms per token and 300 per minute is 200 ms, so the second is used; on a tie the earlier one
    // stays.
    if (!chosen || rate > chosenRate) {
      chosen = true;
      chosenRate = rate;
      w->effectiveAmount_ = max;
      w->effectiveDuration_ = *d;
    }
  }
  if (!w->rejectAll_ && chosen) {
    w->totalRate_ = static_cast<double>(w->effectiveDuration_.count()) / w->effectiveAmount_;
    // A global quota is divided among the instances by slowing each one down: 100 ms per token
    // across 3 instances becomes 300 ms in each.
    if (criteria.DstRule->type() == Rule::GLOBAL) w->totalRate_ *= instances;
    w->effectiveRate_.store(RoundRate(w->totalRate_), std::memory_order_release);
  }
  return w;
}

// ---- the plugin ---------------------------------------------------------------------

cx_common::Status RateLimiterUniformRate::Init(const InitContext& ctx) {
  if (auto st = PluginBase::Init(ctx); !st) return st;
  // Cleared first so that a repeated Init does not keep an earlier setting. The default is filled
  // in only after the configured record, if there is one, has been copied.
  config_.MaxQueuingTime.reset();
  if (ctx.Config != nullptr && ctx.Config->GetProvider() != nullptr && ctx.Config->GetProvider()->GetRateLimit() != nullptr) {
    auto record = ctx.Config->GetProvider()->GetRateLimit()->GetPluginConfig(kName);
    // The cast gives null for a missing record or one of another settings type, and the default
    // then applies.
    if (auto* own = dynamic_cast<const Config*>(record.get())) config_ = *own;
  }
  config_.SetDefault();
  return cx_common::Ok();
}

cx_common::Result<QuotaBucketPtr> RateLimiterUniformRate::InitQuota(const InitCriteria& criteria) {
  auto w = NewQuotaWindow(criteria, config_.MaxQueuingTime.value_or(defaultMaxQueuingTime), clock_);
  if (!w) return std::unexpected(std::move(w.error()));
  return QuotaBucketPtr(std::move(*w));
}

void RegisterPlugin(Registry& registry) {
  // The settings factory lets the configuration build this plugin's own Config, which Init later
  // looks up under kName.
  registry.RegisterConfigurablePlugin<ServiceRateLimiter, RateLimiterUniformRate>(
      [] { return std::make_shared<Config>(); });
}

}  // namespace vestrel::plugin::ratelimiter::unirate
