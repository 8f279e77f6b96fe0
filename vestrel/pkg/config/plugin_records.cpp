/*
 * Fills in, checks and converts to and from YAML the settings of four plugins, and registers a
 * factory for each. A record starts with zero or empty fields; FromYaml or the setters fill them,
 * SetDefault replaces what still looks unset, and Verify then judges the result. That order
 * matters, because a freshly made record fails its own Verify. The two breaker records share the
 * bucket arithmetic, and the router record relies on a numeric ranking of its level names.
 */
#include "vestrel/pkg/config/plugin_records.h"

#include <cmath>

#include "vestrel/pkg/config/section_util.h"

namespace vestrel::config {
namespace {

using namespace std::chrono_literals;
using detail::Invalid;

// The window divided by the bucket count as a floating-point division, rounded up to whole
// nanoseconds.
std::chrono::nanoseconds BucketInterval(std::chrono::nanoseconds window, int buckets) {
  // Keeps a zero or negative count out of the division, so GetBucketInterval can be called before
  // SetDefault has run.
  if (buckets <= 0) return window;
  // Rounding up makes the buckets together span at least the window: 10ns over 3 buckets gives 4ns
  // each, 12ns in all.
  return std::chrono::nanoseconds(
      static_cast<int64_t>(std::ceil(static_cast<double>(window.count()) / static_cast<double>(buckets))));
}

// Ranks a level by how narrow it is, with 0 for an empty or unknown name. The match is exact, so
// "Zone" ranks 0.
int NearbyLevel(const std::string& level) {
  if (level == "region") return 1;
  if (level == "zone") return 2;
  if (level == "campus") return 3;
  return 0;
}

bool KnownLevel(const std::string& level) { return NearbyLevel(level) != 0; }

}  // namespace

void RegisterPluginConfigKinds(PluginConfigRegistry& registry) {
  // Each factory returns a new record whose fields hold the zero or empty values that SetDefault
  // takes for unset.
  registry.Register(kTypeCircuitBreaker, "errorCount", [] { return std::make_shared<ErrorCountRecord>(); });
  registry.Register(kTypeCircuitBreaker, "errorRate", [] { return std::make_shared<ErrorRateRecord>(); });
  registry.Register(kTypeServiceRouter, "nearbyBasedRouter", [] { return std::make_shared<NearbyRecord>(); });
  registry.Register(kTypeServerConnector, "grpc", [] { return std::make_shared<GrpcNetworkRecord>(); });
}

// ---- errorCount ----

void ErrorCountRecord::SetDefault() {
  // Zero doubles as "unset" here, so an explicit 0 in the YAML also becomes the default. Negative
  // values are kept and left for Verify to reject.
  if (continuousErrorThreshold_ == 0) continuousErrorThreshold_ = 10;
  if (metricStatTimeWindow_ == 0ns) metricStatTimeWindow_ = 60s;
  if (metricNumBuckets_ == 0) metricNumBuckets_ = 10;
}

cx_common::Status ErrorCountRecord::Verify() {
  // Failures are gathered rather than returned one by one, so a single run reports every bad key.
  model::CollectedError errs;
  if (continuousErrorThreshold_ <= 0) errs.Append(Invalid("errorCount.continuousErrorThreshold must be greater than 0"));
  if (metricStatTimeWindow_ < 1s) {
    errs.Append(Invalid("errorCount.metricStatTimeWindow must be greater than " + model::DurationText(1s)));
  }
  // A window of no buckets, or of buckets under a millisecond, cannot count anything.
  if (metricNumBuckets_ < 1) {
    // The bucket width is looked at only once the count is known to be positive. A 1s window
    // passes with 1000 buckets (exactly 1ms each) and fails with 1001 (999001ns).
    errs.Append(Invalid("errorCount.metricNumBuckets must be greater than 0"));
  } else if (GetBucketInterval() < 1ms) {
    errs.Append(Invalid("errorCount.bucketSize(metricStatTimeWindow/metricNumBuckets) must be greater than " +
                        model::DurationText(1ms)));
  }
  return errs.ToStatus();
}

std::chrono::nanoseconds ErrorCountRecord::GetBucketInterval() const {
  return BucketInterval(metricStatTimeWindow_, metricNumBuckets_);
}

YamlNode ErrorCountRecord::ToYaml() const {
  // The keys must stay the same as those in FromYaml, or a written record would not read back.
  auto n = YamlNode::Map();
  n.Add("continuousErrorThreshold", YamlNode::Int(continuousErrorThreshold_));
  n.Add("metricStatTimeWindow", YamlNode::Duration(metricStatTimeWindow_));
  n.Add("metricNumBuckets", YamlNode::Int(metricNumBuckets_));
  return n;
}

void ErrorCountRecord::FromYaml(const YamlReader& in) {
  in.Int("continuousErrorThreshold", continuousErrorThreshold_);
  in.Duration("metricStatTimeWindow", metricStatTimeWindow_);
  in.Int("metricNumBuckets", metricNumBuckets_);
}

// ---- errorRate ----

void ErrorRateRecord::SetDefault() {
  if (requestVolumeThreshold_ == 0) requestVolumeThreshold_ = 10;
  // A percentage that is already set wins over the ratio. Otherwise a ratio of 0.25 gives 25, and
  // without a positive ratio the result is 50. The cast drops fractions, so 0.005 becomes 0, which
  // Verify then rejects.
  if (errorRatePercent_ == 0) {
    errorRatePercent_ = errorRateThreshold_ > 0 ? static_cast<int>(errorRateThreshold_ * 100) : 50;
  }
  if (metricStatTimeWindow_ == 0ns) metricStatTimeWindow_ = 60s;
  if (metricNumBuckets_ == 0) metricNumBuckets_ = 5;
}

cx_common::Status ErrorRateRecord::Verify() {
  model::CollectedError errs;
  if (requestVolumeThreshold_ <= 0) errs.Append(Invalid("errRate.requestVolumeThreshold must be greater than 0"));
  if (errorRatePercent_ <= 0 || errorRatePercent_ > 100) {
    errs.Append(Invalid("errRate.errorRatePercent must be greater than 0 and lower than 100"));
  }
  if (metricStatTimeWindow_ < 1s) {
    errs.Append(Invalid("errRate.metricStatTimeWindow must be greater than " + model::DurationText(1s)));
  }
  if (metricNumBuckets_ < 1) {
    errs.Append(Invalid("errRate.metricNumBuckets must be greater than 0"));
  } else if (GetBucketInterval() < 1ms) {
    errs.Append(Invalid("bucketSize(metricStatTimeWindow/metricNumBuckets) must be greater than " +
                        model::DurationText(1ms)));
  }
  return errs.ToStatus();
}

std::chrono::nanoseconds ErrorRateRecord::GetBucketInterval() const {
  return BucketInterval(metricStatTimeWindow_, metricNumBuckets_);
}

YamlNode ErrorRateRecord::ToYaml() const {
  auto n = YamlNode::Map();
  n.Add("requestVolumeThreshold", YamlNode::Int(requestVolumeThreshold_));
  n.Add("errorRatePercent", YamlNode::Int(errorRatePercent_));
  // The ratio is written beside the percentage derived from it. When both are read back, the
  // nonzero percentage decides.
  n.Add("errorRateThreshold", YamlNode::Float(errorRateThreshold_));
  n.Add("metricStatTimeWindow", YamlNode::Duration(metricStatTimeWindow_));
  n.Add("metricNumBuckets", YamlNode::Int(metricNumBuckets_));
  return n;
}

void ErrorRateRecord::FromYaml(const YamlReader& in) {
  in.Int("requestVolumeThreshold", requestVolumeThreshold_);
  in.Int("errorRatePercent", errorRatePercent_);
  in.Float("errorRateThreshold", errorRateThreshold_);
  in.Duration("metricStatTimeWindow", metricStatTimeWindow_);
  in.Int("metricNumBuckets", metricNumBuckets_);
}

// ---- nearbyBasedRouter ----

void NearbyRecord::SetDefault() {
  if (matchLevel_.empty()) matchLevel_ = "zone";
  // Tests whether a value is present, not whether it is true, so an explicit false survives.
  if (!enableDegrade_) enableDegrade_ = true;
  if (unhealthyPercentToDegrade_ == 0) unhealthyPercentToDegrade_ = 100;
}

cx_common::Status NearbyRecord::Verify() {
  // Returns at the first failure, unlike the breaker records: the comparison of ranks further down
  // means something only once both names are known.
  auto levels = std::string(", it must be one of region, zone and campus");
  if (!KnownLevel(matchLevel_)) {
    return cx_common::Fail(Invalid("invalud match level for nearby router: " + matchLevel_ + levels));
  }
  // SetDefault leaves the maximum level empty, so an empty one has to pass.
  if (!maxMatchLevel_.empty() && !KnownLevel(maxMatchLevel_)) {
    return cx_common::Fail(Invalid("invalud highest match level for nearby router: " + maxMatchLevel_ + levels));
  }
  // The maximum must be as wide as the match level or wider. With "zone" (2), "region" (1) passes
  // and "campus" (3) fails; an empty maximum ranks 0 and passes.
  if (NearbyLevel(matchLevel_) < NearbyLevel(maxMatchLevel_)) {
    return cx_common::Fail(
        Invalid("maxMatchLevel \"" + maxMatchLevel_ + "\" is less than matchLevel \"" + matchLevel_ + "\""));
  }
  if (unhealthyPercentToDegrade_ < 1 || unhealthyPercentToDegrade_ > 100) {
    return cx_common::Fail(Invalid("unhealthyPercentToDegrade must be in the range of (0,100], but provided value is " +
                                   std::to_string(unhealthyPercentToDegrade_)));
  }
  return cx_common::Ok();
}

YamlNode NearbyRecord::ToYaml() const {
  auto n = YamlNode::Map();
  n.Add("matchLevel", YamlNode::Text(matchLevel_));
  n.Add("maxMatchLevel", YamlNode::Text(maxMatchLevel_));
  n.Add("strictNearby", YamlNode::Bool(strictNearby_));
  // Unset is written as null to keep it apart from an explicit false, although the getter answers
  // true for unset.
  n.Add("enableDegradeByUnhealthyPercent", enableDegrade_ ? YamlNode::Bool(*enableDegrade_) : YamlNode::Null());
  n.Add("unhealthyPercentToDegrade", YamlNode::Int(unhealthyPercentToDegrade_));
  return n;
}

void NearbyRecord::FromYaml(const YamlReader& in) {
  in.Text("matchLevel", matchLevel_);
  in.Text("maxMatchLevel", maxMatchLevel_);
  in.Bool("strictNearby", strictNearby_);
  in.Bool("enableDegradeByUnhealthyPercent", enableDegrade_);
  in.Int("unhealthyPercentToDegrade", unhealthyPercentToDegrade_);
}

// ---- grpc ----

void GrpcNetworkRecord::SetDefault() {
  // Negative sizes are replaced too, not only 0, so right after this step only the upper limit in
  // Verify can still fail.
  if (maxCallRecvMsgSize_ <= 0) maxCallRecvMsgSize_ = 52428800;
}

cx_common::Status GrpcNetworkRecord::Verify() {
  model::CollectedError errs;
  // The lower bound catches a record verified without defaults, or one whose setter was given 0
  // afterwards. The upper bound is ten times the default.
  if (maxCallRecvMsgSize_ < 1 || maxCallRecvMsgSize_ > 524288000) {
    errs.Append(Invalid("grpc.maxCallRecvMsgSize must be int (0, 524288000]"));
  }
  return errs.ToStatus();
}

YamlNode GrpcNetworkRecord::ToYaml() const {
  auto n = YamlNode::Map();
  n.Add("maxCallRecvMsgSize", YamlNode::Int(maxCallRecvMsgSize_));
  // The TLS keys get no defaults, since an empty `caFile` or `tlsServerName` has a meaning of its
  // own.
  n.Add("enableTLS", YamlNode::Bool(enableTLS_));
  n.Add("caFile", YamlNode::Text(caFile_));
  n.Add("tlsServerName", YamlNode::Text(tlsServerName_));
  return n;
}

void GrpcNetworkRecord::FromYaml(const YamlReader& in) {
  in.Int("maxCallRecvMsgSize", maxCallRecvMsgSize_);
  in.Bool("enableTLS", enableTLS_);
  in.Text("caFile", caFile_);
  in.Text("tlsServerName", tlsServerName_);
}

}  // namespace vestrel::config
