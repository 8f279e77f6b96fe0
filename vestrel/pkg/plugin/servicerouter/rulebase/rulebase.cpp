/*
 * Routes one call by the inbound routes of the called service or, when it has none, by the
 * outbound routes of the caller. GetFilteredInstances sets up a Walk for the call; routes are
 * tried in order, and the destinations of a matching route become clusters grouped by priority.
 * selectCluster then checks the health of the first priority, may shift weight away from unhealthy
 * clusters, and draws one cluster; a transfer destination ends the walk with a redirect instead.
 * Along the way the Walk notes the sources and destinations that did not match, from which the
 * failure text is built.
 */
#include "vestrel/pkg/plugin/servicerouter/rulebase/rulebase.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "framework/cx_common/json.h"
#include "v1/model/routing.pb.h"
#include "vestrel-server-api/codec/json.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/cluster_cache.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/plugin/servicerouter/common/common.h"

namespace vestrel::plugin::servicerouter::rulebase {

namespace {

using api::v1::model::Destination;
using api::v1::model::MatchString;
using api::v1::model::Route;
using api::v1::model::Routing;
using api::v1::model::Source;
using Routes = google::protobuf::RepeatedPtrField<Route>;
using Conditions = google::protobuf::Map<std::string, MatchString>;

// One destination's cluster and weight; in the list form of a priority the weight is the running
// sum up to and including the entry.
struct weightedSubset {
  model::ClusterPtr cluster;
  uint32_t weight = 0;
};

// The destinations of one priority. While it has one destination that one is `singleSubset` and
// the list is empty; from the second on the list holds all of them.
struct prioritySubsets final : algorithm::WeightedSlice {
  uint32_t priority = 0;
  std::optional<weightedSubset> singleSubset;
  std::vector<weightedSubset> subsets;
  uint32_t totalWeight = 0;

  // SelectWeightedRandItem draws over these values, which are running sums: weights 20, 30 and 50
  // read as 20, 50 and 100 with a total of 100. In the single form Count is 0, so the set must not
  // be handed to a draw before ToList.
  int Count() const override { return static_cast<int>(subsets.size()); }
  uint64_t GetValue(int i) const override { return subsets[static_cast<size_t>(i)].weight; }
  int64_t TotalWeight() const override { return totalWeight; }

  // The single weight is by itself the first running sum and totalWeight already includes it, so
  // moving it over needs no recalculation. A second call changes nothing.
  void ToList() {
    if (singleSubset) {
      subsets.insert(subsets.begin(), std::move(*singleSubset));
      singleSubset.reset();
    }
  }
  // Sums are unsigned 32-bit, as the rule's weights are.
  void Append(model::ClusterPtr cluster, uint32_t weight) {
    totalWeight += weight;
    subsets.push_back({std::move(cluster), totalWeight});
  }
  void Add(model::ClusterPtr cluster, uint32_t weight) {
    if (!singleSubset && subsets.empty()) {
      singleSubset = weightedSubset{std::move(cluster), weight};
      totalWeight = weight;
      return;
    }
    ToList();
    Append(std::move(cluster), weight);
  }
  // Undoes the running sum: for 20, 50, 100 entry 1 has 50 - 20 = 30. Valid only in list form, so
  // the methods that use it call ToList first.
  uint32_t OwnWeight(size_t i) const { return i == 0 ? subsets[0].weight : subsets[i].weight - subsets[i - 1].weight; }
};

// What the failure text reports.
struct ruleMatchSummary {
  std::vector<const Source*> matchedSource;  // null: a route without sources
  std::vector<const Source*> notMatchedSources;
  std::vector<const Source*> invalidRegexSources;
  std::vector<const Destination*> invalidRegexDestinations;
  std::vector<const Destination*> notMatchedDestinations;
  std::vector<const Destination*> weightZeroDestinations;
  std::map<std::string, std::string> errorRegexes;
};

enum class Mode { Inbound, Outbound };

struct Health {
  int64_t healthy = 0;
  int64_t selectable = 0;
  // A subset without selectable instances has no ratio; it counts as wholly unhealthy.
  double Ratio() const { return selectable > 0 ? static_cast<double>(healthy) / static_cast<double>(selectable) : 0.0; }
};

Health HealthOf(const model::Cluster& cluster) {
  auto v = cluster.GetClusterValue();
  if (!v) return {};
  return {v->healthyInstances.Count(), v->selectableInstances.Count()};
}

// The count is tested besides the ratio because at t = 0 a ratio of 0 would pass: 0 healthy of 5
// is unhealthy at every threshold.
bool IsHealthy(const Health& h, double t) { return h.healthy > 0 && h.Ratio() >= t; }

// The flags are set on the cluster object itself, so every holder of it sees them;
// partDegradeUnhealth marks a twin for that reason.
void Mark(model::Cluster& cluster) {
  cluster.HasLimitedInstances = true;
  cluster.RecoverWithUnhealthy = true;
}

// A compile fault of one condition: the text it is reported under and the fault.
struct PatternFault {
  std::string pattern;
  std::string error;
};

// The sorted keys of a condition map: the walk and the cache key do not depend on map order.
std::vector<const Conditions::value_type*> Sorted(const Conditions& conditions) {
  std::vector<const Conditions::value_type*> out;
  out.reserve(conditions.size());
  for (const auto& entry : conditions) out.push_back(&entry);
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return out;
}

// The length in front keeps texts with separators apart: the one value a,b gives 3:a,b while the
// two values a and b give 1:a,1:b.
void AppendSized(std::string& out, std::string_view text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

}  // namespace

std::string_view matchResultToPresent(MatchResult result) {
  switch (result) {
    case noRouteRule:
      return "noRouteRule";
    case dstRuleSuccess:
      return "dstRuleSuccess";
    case dstRuleFail:
      return "dstRuleFail";
    case sourceRuleSuccess:
      return "sourceRuleSuccess";
    case sourceRuleFail:
      return "sourceRuleFail";
  }
  return {};
}

// One routing call: the router's settings, the caller's RouteInfo, and what the call collects.
struct Walk {
  const RuleBasedInstancesFilter& router;
  RouteInfo& info;
  const std::shared_ptr<model::ServiceClusters>& clusters;
  const model::ClusterPtr& within;
  ruleMatchSummary summary;

  // The target of a transfer destination. An Outcome holds this, the chosen cluster, or monostate
  // when no route produced either.
  struct Redirect {
    std::string service, ns;
  };
  using Outcome = std::variant<std::monostate, model::ClusterPtr, Redirect>;

  // ---- compared values ------------------------------------------------------------------------

  std::optional<std::string> Variable(const std::string& name) {
    // The configured variable wins over the process environment. An environment variable that is
    // set but empty counts as missing, while an empty configured one is taken as it is. Found
    // values are recorded in info, from which FailureText lists the names.
    std::optional<std::string> value;
    if (router.systemCfg_ != nullptr) value = router.systemCfg_->GetVariable(name);
    if (!value) {
      const char* env = std::getenv(name.c_str());
      if (env != nullptr && *env != '\0') value = std::string(env);
    }
    if (value) {
      if (!info.EnvironmentVariables) info.EnvironmentVariables.emplace();
      (*info.EnvironmentVariables)[name] = *value;
    }
    return value;
  }

  std::optional<std::string> Resolve(const std::string& key, const MatchString& cond) {
    // Gives the value a condition compares with: for PARAMETER the caller's metadata under the
    // same key, for VARIABLE the value of the named variable, otherwise the literal text. No value
    // means the condition cannot be met, and both callers treat it as not matched.
    switch (cond.value_type()) {
      case MatchString::PARAMETER: {
        if (info.SourceService == nullptr) return std::nullopt;
        const auto& meta = info.SourceService->GetMetadata();
        auto it = meta.find(key);
        if (it == meta.end()) return std::nullopt;
        return it->second;
      }
      case MatchString::VARIABLE:
        return Variable(cond.value().value());
      default:
        return cond.value().value();
    }
  }

  // The condition's expression: TEXT ones were compiled when the rule was loaded, the others now.
  cx_common::Result<model::RegexMatcher> Pattern(const model::RuleCache* cache, const MatchString& cond,
                                                 const std::string& pattern, PatternFault& fault) {
    // The rule's cache is only read here, so patterns from the caller's metadata or from
    // variables, which can differ from call to call, do not pile up in it.
    if (cond.value_type() == MatchString::TEXT && cache != nullptr) {
      if (auto hit = cache->GetRegexMatcher(pattern)) return hit;
    }
    auto compiled = common::CompileCallPattern(pattern);
    if (!compiled) {
      // A variable's value is reported by the variable's name only.
      fault.pattern = cond.value_type() == MatchString::VARIABLE ? "${" + cond.value().value() + "}" : pattern;
      fault.error = compiled.error().Text();
    }
    return compiled;
  }

  // ---- sources --------------------------------------------------------------------------------

  enum class SourceMatch { Matched, NotMatched, Invalid };

  bool matchSourceService(const Source& s) const {
    const model::ServiceMetadata* caller = info.SourceService;
    if (caller == nullptr) return s.namespace_().value() == "*" && s.service().value() == "*";
    const std::string& ns = s.namespace_().value();
    const std::string& name = s.service().value();
    return (ns == "*" || ns == caller->GetNamespace()) && (name == "*" || name == caller->GetService());
  }

  bool matchDestinationService(const Source& s) const {
    if (s.has_to_namespace() && s.to_namespace().value() != "*" &&
        s.to_namespace().value() != info.DestService->GetNamespace()) {
      return false;
    }
    return !s.has_to_service() || s.to_service().value() == "*" ||
           s.to_service().value() == info.DestService->GetService();
  }

  SourceMatch matchSourceMetadata(const model::RuleCache* cache, const Source& s, PatternFault& fault) {
    // A source without conditions matches even when no caller is known. With conditions, every key
    // must be present in the caller's metadata and every comparison must hold; the first one that
    // fails ends the walk, in key order.
    if (s.metadata().empty()) return SourceMatch::Matched;
    if (info.SourceService == nullptr || info.SourceService->GetMetadata().empty()) return SourceMatch::NotMatched;
    const auto& callerMeta = info.SourceService->GetMetadata();
    for (const auto* entry : Sorted(s.metadata())) {
      const auto& [key, cond] = *entry;
      auto it = callerMeta.find(key);
      if (it == callerMeta.end()) return SourceMatch::NotMatched;
      auto resolved = Resolve(key, cond);
      if (!resolved) return SourceMatch::NotMatched;
      if (cond.type() == MatchString::REGEX) {
        auto re = Pattern(cache, cond, *resolved, fault);
        if (!re) return SourceMatch::Invalid;
        if (!common::RegexFinds(*re, it->second)) return SourceMatch::NotMatched;
      } else if (it->second != *resolved) {
        return SourceMatch::NotMatched;
      }
    }
    return SourceMatch::Matched;
  }

  // The first matching source (null for a route without sources), or none.
  std::optional<const Source*> matchSource(const model::RuleCache* cache, const Route& route) {
    // Returns an engaged optional that holds null; the caller tests the optional and not the
    // pointer, so this counts as a match.
    if (route.sources().empty()) return static_cast<const Source*>(nullptr);
    for (const Source& s : route.sources()) {
      PatternFault fault;
      SourceMatch m = SourceMatch::NotMatched;
      if (matchSourceService(s) && matchDestinationService(s)) m = matchSourceMetadata(cache, s, fault);
      switch (m) {
        case SourceMatch::Matched:
          return &s;
        case SourceMatch::Invalid:
          // A source with a broken pattern does not end the search; the sources after it still get
          // their turn.
          summary.invalidRegexSources.push_back(&s);
          summary.errorRegexes[fault.pattern] = fault.error;
          break;
        case SourceMatch::NotMatched:
          summary.notMatchedSources.push_back(&s);
          break;
      }
    }
    return std::nullopt;
  }

  // ---- destinations ---------------------------------------------------------------------------

  enum class DstMatch { Cluster, NotMatched, Invalid };

  // The destination's cluster: a copy of the incoming cluster narrowed by the conditions, its
  // value found in the cache or selected now and stored there.
  DstMatch DestinationCluster(const model::RuleCache* cache, const Destination& dst, model::ClusterPtr& out,
                              PatternFault& fault) {
    // The candidate comes from NewCluster and goes back to the pool on each failing path through
    // fail, so a new early return has to use it too. out is set only when the result is Cluster.
    model::ClusterPtr candidate = model::NewCluster(clusters, within.get());
    auto fail = [&](DstMatch m) {
      model::PoolPut(candidate);
      return m;
    };
    const bool invert = dst.invert_match().value();
    // Inverted conditions are judged on their own: the cluster's constraints describe what it
    // holds, and an inverted selection holds what the conditions exclude.
    model::Cluster inverted;
    model::Cluster& target = invert ? inverted : *candidate;
    // The key part names the constraints the conditions became, which are made of the instances'
    // own values: equal selections share one cached value, and no variable's value reaches a key.
    std::string keyPart = fmt::format("{}|invert_match:{}", kName, invert);
    bool changed = false;
    for (const auto* entry : Sorted(dst.metadata())) {
      const auto& [key, cond] = *entry;
      auto resolved = Resolve(key, cond);
      if (!resolved) return fail(DstMatch::NotMatched);
      // Maps each value found for the key to its composed form. The conditions are judged on these
      // values, so a REGEX or EXACT condition that no value satisfies is refused before the
      // instances are scanned.
      const std::map<std::string, std::string> values = candidate->GetInstanceMetaValues(key);
      if (values.empty()) return fail(DstMatch::NotMatched);
      keyPart += '|';
      AppendSized(keyPart, key);
      // Starts as allowed and unchanged, so the cases below that make several calls can fold each
      // result in: one refusal is enough to refuse the condition, one change is enough to need a
      // reload.
      model::AddResult added{true, false};
      switch (cond.type()) {
        case MatchString::REGEX:
        case MatchString::INVERT_REGEX: {
          auto re = Pattern(cache, cond, *resolved, fault);
          if (!re) return fail(DstMatch::Invalid);
          std::vector<std::string> matched, composed;
          for (const auto& [v, c] : values) {
            if (!common::RegexFinds(*re, v)) continue;
            matched.push_back(v);
            composed.push_back(c);
          }
          if (cond.type() == MatchString::REGEX) {
            if (matched.empty()) return fail(DstMatch::NotMatched);
            keyPart += "=in";
            added = target.RuleAddMetadataNeedToMatch(key, matched, composed);
          } else {
            // INVERT_REGEX excludes each value the pattern hit and also requires the key to be
            // present; with no hit, only the key requirement remains.
            keyPart += "=has,not";
            for (const auto& v : matched) {
              auto a = target.AddMetadataNeedToDisMatchWithCheck(key, v);
              added.allowed = added.allowed && a.allowed;
              added.changed = added.changed || a.changed;
            }
            auto a = target.AddMetaKeyNeedWithCheck(key);
            added.allowed = added.allowed && a.allowed;
            added.changed = added.changed || a.changed;
          }
          // The map yields the values in sorted order, so equal sets give equal keys. REGEX on env
          // that hits dev and test appends |3:env=in,3:dev,4:test to the key part.
          for (const auto& v : matched) {
            keyPart += ',';
            AppendSized(keyPart, v);
          }
          break;
        }
        case MatchString::KEY_NOT_EXIST:
          keyPart += "=absent";
          added = target.AddMetaKeyNoNeedWithCheck(key);
          break;
        case MatchString::EXACT: {
          auto it = values.find(*resolved);
          if (it == values.end()) return fail(DstMatch::NotMatched);
          keyPart += "=in,";
          AppendSized(keyPart, *resolved);
          added = target.RuleAddMetadataNeedToMatchOnce(key, *resolved, it->second);
          break;
        }
        case MatchString::INVERT_EXACT: {
          keyPart += "=has";
          // A value no instance holds needs no exclusion and is left out of the key; all such
          // values then share the =has form and its cached selection.
          if (values.contains(*resolved)) {
            keyPart += ",not,";
            AppendSized(keyPart, *resolved);
            added = target.AddMetadataNeedToDisMatchWithCheck(key, *resolved);
          }
          auto a = target.AddMetaKeyNeedWithCheck(key);
          added.allowed = added.allowed && a.allowed;
          added.changed = added.changed || a.changed;
          break;
        }
        default:
          // A type this client does not know selects nothing rather than everything.
          return fail(DstMatch::NotMatched);
      }
      // A condition that contradicts the incoming cluster's own constraints leaves no instance.
      if (!added.allowed) return fail(DstMatch::NotMatched);
      changed = changed || added.changed;
    }
    // The composed strings are brought up to date once, after the last condition, and only when
    // the candidate itself gained constraints; inverted conditions went into the scratch cluster.
    if (!invert && changed) {
      candidate->ReloadComposeMetaValueNeedToMatch();
      candidate->ReloadComposeMetaValueNeedToDisMatch();
      candidate->ReloadMetaKeyNoNeed();
      candidate->ReloadMetaKeyNeed();
    }
    // Extends the key the incoming cluster brought along, so the cached value is tied to the
    // earlier narrowing as well. The key has to be complete before the lookup below.
    candidate->Key.PluginKey += keyPart;
    candidate->ClearClusterValue();
    if (clusters) {
      if (auto hit = clusters->GetClusterInstances(candidate->Key)) {
        candidate->AdoptClusterValue(std::move(hit));
        out = std::move(candidate);
        return DstMatch::Cluster;
      }
    }
    std::vector<model::InstancePtr> selected;
    // A cluster copied from nothing is the whole service, which has no explicit list.
    const model::InstanceList* list = candidate->Instances ? candidate->Instances.get()
                                      : clusters                ? clusters->GetAllInstanceList().get()
                                                                : nullptr;
    if (list != nullptr) {
      for (const auto& inst : *list) {
        // Keeps the instances that match or, when inverted, the ones that do not: an inverted
        // destination with env = dev and zone = z1 keeps each instance that fails at least one of
        // the two.
        if (inst && target.IsMatchMetaData(*inst) != invert) selected.push_back(inst);
      }
    }
    if (selected.empty()) return fail(DstMatch::NotMatched);
    candidate->SetClusterValue(selected);
    out = std::move(candidate);
    return DstMatch::Cluster;
  }

  // ---- choosing among the priorities ----------------------------------------------------------

  bool SubsetsHealthy(prioritySubsets& p, double t) {
    // Converts the priority to list form as a side effect, which the degrade methods and Pick then
    // work on. A single unhealthy subset makes the whole priority unhealthy.
    p.ToList();
    for (const auto& s : p.subsets) {
      if (!IsHealthy(HealthOf(*s.cluster), t)) return false;
    }
    return true;
  }

  // H1: marks the unhealthy subsets and keeps the preferred priority as it is.
  prioritySubsets doRecoverAll(prioritySubsets& preferred, double t) {
    preferred.ToList();
    for (auto& s : preferred.subsets) {
      const Health h = HealthOf(*s.cluster);
      if (h.Ratio() < t || h.healthy == 0) Mark(*s.cluster);
    }
    prioritySubsets out;
    // The running sums are copied together with their total, so the odds of the draw stay as
    // configured; only the flags on the shared clusters change.
    out.subsets = preferred.subsets;
    out.totalWeight = preferred.totalWeight;
    return out;
  }

  // H2: an unhealthy subset gives part of its weight to a marked twin of itself.
  prioritySubsets partDegradeUnhealth(prioritySubsets& preferred, double t) {
    // The formula below divides by t, so a threshold of 0 takes the plain recovery.
    if (t == 0) return doRecoverAll(preferred, t);
    preferred.ToList();
    prioritySubsets out;
    for (size_t i = 0; i < preferred.subsets.size(); ++i) {
      const auto& s = preferred.subsets[i];
      const uint32_t w = preferred.OwnWeight(i);
      const double e = HealthOf(*s.cluster).Ratio();
      if (e >= t) {
        out.Append(s.cluster, w);
        continue;
      }
      // With w = 100, t = 0.5 and e = 0.25 the twin gets 100 * 0.5 / 0.75 = 66 after the cut and
      // the original keeps 34. The divisor 1 - e cannot be 0, because e is below t and t is at
      // most 1.
      auto l = static_cast<uint32_t>(static_cast<double>(w) * ((t - e) / t) / (1 - e));
      // Rounding must not lift l above w, as w - l is unsigned and would wrap.
      l = std::min(l, w);
      out.Append(s.cluster, w - l);
      // The twin takes over the same cluster value but is a separate object, so marking it leaves
      // the flags of the original untouched.
      model::ClusterPtr twin = model::NewCluster(clusters, s.cluster.get());
      twin->AdoptClusterValue(s.cluster->GetClusterValue());
      Mark(*twin);
      out.Append(std::move(twin), l);
    }
    return out;
  }

  // H3: the healthy part of the preferred priority keeps its weights; the weight of the rest goes
  // to the first later priority with healthy subsets, shared by their weights.
  prioritySubsets degradeNextPriority(std::vector<prioritySubsets>& ps, double t) {
    // With subsets of 40 (healthy) and 60 (unhealthy), A is 100 and B is 40. If the next priority
    // has healthy weights 10 and 20, T is 30 and the share 60 / 30 = 2, so they get 20 and 40 and
    // the total stays 100. Later priorities are not mixed: the first usable one takes all of it.
    prioritySubsets& preferred = ps.front();
    preferred.ToList();
    prioritySubsets out;
    for (size_t i = 0; i < preferred.subsets.size(); ++i) {
      if (IsHealthy(HealthOf(*preferred.subsets[i].cluster), t)) out.Append(preferred.subsets[i].cluster, preferred.OwnWeight(i));
    }
    const uint32_t A = preferred.totalWeight;
    const uint32_t B = out.totalWeight;
    for (size_t p = 1; p < ps.size(); ++p) {
      ps[p].ToList();
      std::vector<std::pair<model::ClusterPtr, uint32_t>> healthy;
      uint32_t T = 0;
      for (size_t i = 0; i < ps[p].subsets.size(); ++i) {
        if (!IsHealthy(HealthOf(*ps[p].subsets[i].cluster), t)) continue;
        healthy.emplace_back(ps[p].subsets[i].cluster, ps[p].OwnWeight(i));
        T += ps[p].OwnWeight(i);
      }
      // A T of 0 would make the division below meaningless, so such a priority is passed over like
      // one without healthy subsets.
      if (healthy.empty() || T == 0) continue;
      // The share is worked out in floating point and then cut: an integer division would lose
      // up to T - 1 of the weight that moves.
      const double share = static_cast<double>(A - B) / static_cast<double>(T);
      for (auto& [cluster, w] : healthy) out.Append(cluster, static_cast<uint32_t>(share * static_cast<double>(w)));
      return out;
    }
    // No later priority can help: the partial list is dropped and the preferred priority is used
    // whole, with its unhealthy subsets marked.
    return doRecoverAll(preferred, t);
  }

  // H4: unhealthy subsets of the preferred priority keep their healthy share; the rest, D, is
  // taken from the surplus of the later priorities' healthier subsets.
  prioritySubsets partDegradeNextPriority(std::vector<prioritySubsets>& ps, double t) {
    prioritySubsets& preferred = ps.front();
    if (t == 0) return doRecoverAll(preferred, t);
    preferred.ToList();
    prioritySubsets out;
    int64_t D = 0;
    for (size_t i = 0; i < preferred.subsets.size(); ++i) {
      const auto& s = preferred.subsets[i];
      const uint32_t w = preferred.OwnWeight(i);
      const double e = HealthOf(*s.cluster).Ratio();
      if (e >= t) {
        out.Append(s.cluster, w);
      } else {
        // For w = 100, t = 0.5 and e = 0.25 the subset keeps 50 and D grows by 50. A later subset
        // of weight 200 at e = 0.75 then offers 0.25 * 200 = 50, which brings D to 0.
        out.Append(s.cluster, static_cast<uint32_t>(static_cast<double>(w) * e / t));
        D += static_cast<int64_t>((t - e) * static_cast<double>(w) / t);
      }
    }
    for (size_t p = 1; p < ps.size() && D > 0; ++p) {
      ps[p].ToList();
      for (size_t i = 0; i < ps[p].subsets.size() && D > 0; ++i) {
        const double e = HealthOf(*ps[p].subsets[i].cluster).Ratio();
        if (!(e > t)) continue;
        auto x = static_cast<uint32_t>((e - t) * static_cast<double>(ps[p].OwnWeight(i)));
        // Capped at what is still missing, so D cannot fall below 0 and the later priorities do
        // not take more than was given up.
        if (static_cast<int64_t>(x) > D) x = static_cast<uint32_t>(D);
        out.Append(ps[p].subsets[i].cluster, x);
        D -= x;
      }
    }
    // A remainder means the later priorities lack the surplus; out is abandoned and the preferred
    // priority keeps its original weights.
    if (D > 0) return doRecoverAll(preferred, t);
    return out;
  }

  model::ClusterPtr Pick(const prioritySubsets& set) {
    if (set.subsets.empty()) return set.singleSubset ? set.singleSubset->cluster : nullptr;
    // One entry needs no draw: a priority checked for health is in list form even when it holds
    // a single destination.
    if (set.subsets.size() == 1) return set.subsets.front().cluster;
    // Cut weights can sum to 0; the first cluster is taken rather than drawing from nothing.
    if (set.totalWeight == 0) return set.subsets.front().cluster;
    auto i = algorithm::SelectWeightedRandItem(*router.rand_, set);
    return set.subsets[static_cast<size_t>(i.value_or(0))].cluster;
  }

  model::ClusterPtr selectCluster(std::vector<prioritySubsets>& ps, Route::DegradeAction action, double t) {
    // Lower numbers come first, so the preferred priority is the lowest one present. ps must not
    // be empty; the walk calls this only with at least one priority.
    std::sort(ps.begin(), ps.end(), [](const auto& a, const auto& b) { return a.priority < b.priority; });
    t = std::clamp(t, 0.0, 1.0);
    prioritySubsets& preferred = ps.front();
    bool healthy = true;
    // With a threshold of 0 and RECOVER_ALL the health check is skipped, and the preferred
    // priority is drawn from as configured.
    if (t != 0 || action != Route::RECOVER_ALL) healthy = SubsetsHealthy(preferred, t);
    std::optional<prioritySubsets> degraded;
    // Without recovery enabled an unhealthy priority is still used, with its weights unchanged.
    if (!healthy && router.recoverAll_) {
      switch (action) {
        case Route::PART_TO_UNHEALTHY:
          degraded = partDegradeUnhealth(preferred, t);
          break;
        case Route::TO_NEXT_PRIORITY:
          degraded = degradeNextPriority(ps, t);
          break;
        case Route::PART_TO_NEXT_PRIORITY:
          degraded = partDegradeNextPriority(ps, t);
          break;
        default:
          degraded = doRecoverAll(preferred, t);
          break;
      }
    }
    model::ClusterPtr picked = Pick(degraded ? *degraded : preferred);
    // Every other candidate goes back to the pool once its last holder lets go.
    auto release = [](prioritySubsets& p) {
      if (p.singleSubset) model::PoolPut(p.singleSubset->cluster);
      for (auto& s : p.subsets) model::PoolPut(s.cluster);
    };
    // The degraded set can hold twins that ps does not know about, so both are released. picked is
    // a holder of its own, which keeps the chosen cluster out of the pool.
    if (degraded) release(*degraded);
    for (auto& p : ps) release(p);
    return picked;
  }

  // ---- the walk ---------------------------------------------------------------------------------

  Outcome getRuleFilteredInstances(const model::ServiceRule& rule, const Routes& routes, Mode mode) {
    const model::RuleCachePtr cachePtr = rule.GetRuleCache();
    const model::RuleCache* cache = cachePtr.get();
    for (const Route& route : routes) {
      auto source = matchSource(cache, route);
      if (!source) continue;
      summary.matchedSource.push_back(*source);
      std::vector<prioritySubsets> priorities;
      auto dropAll = [&] {
        for (auto& p : priorities) {
          if (p.singleSubset) model::PoolPut(p.singleSubset->cluster);
          for (auto& s : p.subsets) model::PoolPut(s.cluster);
        }
      };
      for (const Destination& dst : route.destinations()) {
        const uint32_t weight = dst.weight().value();
        // Checked before transfer, so a transfer with weight 0 is ignored like any other
        // destination of weight 0.
        if (weight == 0) {
          summary.weightZeroDestinations.push_back(&dst);
          continue;
        }
        // A transfer wins at once, even over destinations listed before it in the same route. Only
        // the service changes; the namespace stays that of the called service.
        if (!dst.transfer().value().empty()) {
          dropAll();
          return Redirect{dst.transfer().value(), info.DestService->GetNamespace()};
        }
        // Outbound destinations name the service they are for, and one meant for another service
        // is skipped; for inbound routes the names are not compared.
        if (mode == Mode::Outbound) {
          const std::string& ns = dst.namespace_().value();
          const std::string& svc = dst.service().value();
          if (!(ns == "*" || ns == info.DestService->GetNamespace()) || !(svc == "*" || svc == info.DestService->GetService())) {
            summary.notMatchedDestinations.push_back(&dst);
            continue;
          }
        }
        model::ClusterPtr cluster;
        PatternFault fault;
        switch (DestinationCluster(cache, dst, cluster, fault)) {
          case DstMatch::Cluster:
            break;
          case DstMatch::Invalid:
            summary.invalidRegexDestinations.push_back(&dst);
            summary.errorRegexes[fault.pattern] = fault.error;
            continue;
          case DstMatch::NotMatched:
            summary.notMatchedDestinations.push_back(&dst);
            continue;
        }
        const uint32_t priority = dst.priority().value();
        // Each priority gets a single entry however the destinations are ordered, so weights of
        // the same priority add up in one set.
        auto it = std::find_if(priorities.begin(), priorities.end(), [&](const auto& p) { return p.priority == priority; });
        if (it == priorities.end()) {
          priorities.emplace_back();
          priorities.back().priority = priority;
          it = std::prev(priorities.end());
        }
        it->Add(std::move(cluster), weight);
      }
      if (!priorities.empty()) {
        // The first route that yields a cluster decides. Its threshold is a percentage: 50 becomes
        // 0.5.
        return selectCluster(priorities, route.degrade_action(), static_cast<double>(route.health_threshold().value()) / 100);
      }
      // The route's source matched but none of its destinations gave a cluster. The routes after
      // it are tried unless this setting forbids it.
      if (router.disableRouteSourceContinue_) return std::monostate{};
    }
    return std::monostate{};
  }

  static bool Found(const Outcome& o) { return !std::holds_alternative<std::monostate>(o); }

  std::pair<MatchResult, Outcome> MatchRouteRule() {
    // Inbound routes, once present, decide alone: if none of them gives a result, the outcome is
    // dstRuleFail and the caller's outbound routes are not tried.
    if (info.DestRouteRule) {
      if (const Routing* r = common::RoutingOf(*info.DestRouteRule); r != nullptr && !r->inbounds().empty()) {
        info.MatchRuleType = DestRule;
        Outcome o = getRuleFilteredInstances(*info.DestRouteRule, r->inbounds(), Mode::Inbound);
        return {Found(o) ? dstRuleSuccess : dstRuleFail, std::move(o)};
      }
    }
    if (info.SourceRouteRule && info.SourceService != nullptr) {
      if (const Routing* r = common::RoutingOf(*info.SourceRouteRule); r != nullptr && !r->outbounds().empty()) {
        info.MatchRuleType = SrcRule;
        Outcome o = getRuleFilteredInstances(*info.SourceRouteRule, r->outbounds(), Mode::Outbound);
        return {Found(o) ? sourceRuleSuccess : sourceRuleFail, std::move(o)};
      }
    }
    return {noRouteRule, std::monostate{}};
  }

  // ---- the failure text -----------------------------------------------------------------------

  template <typename Msg>
  static std::string ListJson(const std::vector<const Msg*>& list) {
    // The entries are copied into a scratch Route so that the codec gets one whole message. A null
    // source, which stands for a route without sources, is written as an empty one.
    Route holder;
    for (const Msg* m : list) {
      if constexpr (std::is_same_v<Msg, Source>) {
        *holder.add_sources() = m != nullptr ? *m : Source();
      } else {
        *holder.add_destinations() = *m;
      }
    }
    auto json = vestrel_server_api::codec::ToJson(holder);
    return json ? *json : std::string();
  }

  std::string FailureText(MatchResult result) const {
    // Lists the names of the variables used, with the same mask in place of each value.
    std::string variables = "map[";
    if (info.EnvironmentVariables) {
      bool first = true;
      for (const auto& [name, value] : *info.EnvironmentVariables) {
        if (!first) variables += ' ';
        first = false;
        variables += name;
        variables += ':';
        variables += kMaskedVariable;
      }
    }
    variables += ']';
    std::string regexes = "{}";
    if (!summary.errorRegexes.empty()) {
      nlohmann::json obj = nlohmann::json::object();
      for (const auto& [pattern, error] : summary.errorRegexes) obj[pattern] = error;
      // Patterns are outside bytes: invalid UTF-8 is replaced, never thrown on.
      regexes = obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    // The closing hint names the service whose rule failed: the called one for inbound, the caller
    // for outbound.
    const model::ServiceMetadata* owner = result == dstRuleFail ? info.DestService : info.SourceService;
    return fmt::format(
        "route rule not match, rule status: {}, sourceService {}, used variables {}, dstService {}, notMatchedSource is "
        "{}, invalidRegexSource is {}, matchedSource is {}, notMatchedDestination is {}, invalidRegexDestination is {}, "
        "zeroWeightDestination is {}, regexCompileErrors is {}, please check your route rule of service {}:{}",
        matchResultToPresent(result), model::ToStringService(info.SourceService, true), variables,
        model::ToStringService(info.DestService, false), ListJson(summary.notMatchedSources),
        ListJson(summary.invalidRegexSources), ListJson(summary.matchedSource), ListJson(summary.notMatchedDestinations),
        ListJson(summary.invalidRegexDestinations), ListJson(summary.weightZeroDestinations), regexes,
        owner != nullptr ? owner->GetNamespace() : std::string(), owner != nullptr ? owner->GetService() : std::string());
  }
};

RuleBasedInstancesFilter::RuleBasedInstancesFilter() : rand_(algorithm::NewScalableRand()) {}

cx_common::Status RuleBasedInstancesFilter::Init(const InitContext& ctx) {
  if (auto s = PluginBase::Init(ctx); !s) return s;
  if (ctx.Config != nullptr) {
    if (const auto* router = ctx.Config->GetConsumer()->GetServiceRouter()) {
      disableRouteSourceContinue_ = router->GetDisableRouteSourceContinue();
      recoverAll_ = router->IsEnableRecoverAll();
    }
    systemCfg_ = ctx.Config->GetGlobal()->GetSystem();
  }
  if (!rand_) rand_ = algorithm::NewScalableRand();
  return cx_common::Ok();
}

// The conditions repeat those of MatchRouteRule and must change together with them: where this
// returns false, that method would return noRouteRule.
bool RuleBasedInstancesFilter::Enable(const RouteInfo& info, const std::shared_ptr<model::ServiceClusters>&) {
  if (info.DestRouteRule) {
    if (const Routing* r = common::RoutingOf(*info.DestRouteRule); r != nullptr && !r->inbounds().empty()) return true;
  }
  if (info.SourceRouteRule && info.SourceService != nullptr) {
    if (const Routing* r = common::RoutingOf(*info.SourceRouteRule); r != nullptr && !r->outbounds().empty()) return true;
  }
  return false;
}

cx_common::Result<RouteResult> RuleBasedInstancesFilter::GetFilteredInstances(
    RouteInfo& info, const std::shared_ptr<model::ServiceClusters>& clusters, const model::ClusterPtr& withinCluster) {
  if (auto s = common::ValidateParams(&info); !s) return std::unexpected(std::move(s.error()));
  Walk walk{*this, info, clusters, withinCluster, {}};
  auto [result, outcome] = walk.MatchRouteRule();
  RouteResult out;
  switch (result) {
    case noRouteRule:
      // Without routes nothing is narrowed, and the output is a new cluster based on the incoming
      // one.
      out.OutputCluster = model::NewCluster(clusters, withinCluster.get());
      break;
    case dstRuleSuccess:
    case sourceRuleSuccess:
      // A success holds a redirect or a cluster, never monostate, so the get below cannot throw.
      if (auto* redirect = std::get_if<Walk::Redirect>(&outcome)) {
        out.RedirectDestService = std::make_shared<const model::ServiceInfo>(redirect->service, redirect->ns);
      } else {
        out.OutputCluster = std::get<model::ClusterPtr>(std::move(outcome));
      }
      break;
    default: {
      std::string text = walk.FailureText(result);
      if (auto* logger = log::Loggers(model::Version::kCurrent).GetBaseLogger()) logger->Errorf("{}", text);
      return std::unexpected(model::NewSDKError(model::ErrCodeRouteRuleNotMatch, std::nullopt, "{}", text));
    }
  }
  return out;
}

}  // namespace vestrel::plugin::servicerouter::rulebase
