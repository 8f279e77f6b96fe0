/*
 * Builds the contents of the service cache records and renders whole records as single-line text.
 * Changes are worked out first: two instance lists are compared into an InstancesDifference, and
 * two circuit breaker states into a transition. The fill functions then copy drained nodes into
 * protobuf histories, taking from each node's variant the payload that fits the history. The text
 * functions walk a finished message and nest one Text builder per submessage. Nothing here keeps
 * state between calls; the functions work on their arguments alone.
 */
#include "vestrel/pkg/plugin/statreporter/serviceinfo/records.h"

#include <unordered_map>

#include <fmt/format.h>

namespace vestrel::plugin::statreporter::serviceinfo {

namespace {

std::string_view Bool(bool b) { return b ? "true" : "false"; }

// Enum names of the texts, without the descriptor tables the generated lookups read.
std::string StatusChangeName(int v) {
  // Indexed by the enum's number, so the order must follow the enum and the bound below must equal
  // the number of names. A number outside the table gives an empty string, for which Text::Enum
  // prints the number itself.
  static constexpr std::string_view kNames[] = {"Unknown",         "CloseToOpen",      "OpenToHalfOpen",
                                                "HalfOpenToOpen",  "HalfOpenToClose",  "CloseToPreserved",
                                                "PreservedToClose", "PreservedToOpen"};
  return v >= 0 && v < 8 ? std::string(kNames[v]) : std::string();
}
std::string RecoverAllName(int v) {
  // Same scheme with three names: 2 gives "End", while 3 gives an empty string and is printed as a
  // number.
  static constexpr std::string_view kNames[] = {"Invalid", "Start", "End"};
  return v >= 0 && v < 3 ? std::string(kNames[v]) : std::string();
}

// The caller chooses the text: the full state for an added or deleted instance, the before and
// after values for a modified one.
v1::ChangeInstance ChangeOf(const model::Instance& instance, std::string info) {
  v1::ChangeInstance out;
  out.set_vpc_id(instance.GetVpcId());
  out.set_host(instance.GetHost());
  out.set_port(instance.GetPort());
  out.set_info(std::move(info));
  return out;
}

// The text format's compact form, built member by member.
class Text {
 public:
  // An empty value writes nothing, not even a separator, because Sep is called only when a field
  // is really written. Returning the builder lets calls be chained.
  Text& Str(std::string_view name, const std::string& v) {
    if (!v.empty()) Sep() += fmt::format("{}:\"{}\"", name, Escape(v));
    return *this;
  }
  template <class N>
  Text& Num(std::string_view name, N v) {
    // Zero counts as unset and is left out: a time of exactly 5 seconds reads "seconds:5", with no
    // nanos.
    if (v != 0) Sep() += fmt::format("{}:{}", name, v);
    return *this;
  }
  Text& Flag(std::string_view name, bool v) {
    if (v) Sep() += fmt::format("{}:true", name);
    return *this;
  }
  Text& Enum(std::string_view name, int v, const std::string& label) {
    // Zero is left out here as well, so the names at index 0 of the tables above do not appear in
    // the text. A number without a name is still shown, as digits.
    if (v != 0) Sep() += fmt::format("{}:{}", name, label.empty() ? std::to_string(v) : label);
    return *this;
  }
  Text& Msg(std::string_view name, const std::string& inner) {
    // Written even when `inner` is empty, giving "name:{}", so callers check presence first for
    // optional submessages. The doubled braces are fmt's escape for literal ones: "time" with
    // "seconds:5" becomes "time:{seconds:5}".
    Sep() += fmt::format("{}:{{{}}}", name, inner);
    return *this;
  }
  // Moves the text out, so this must be the last call on a builder.
  std::string Take() { return std::move(out_); }

 private:
  // Puts a backslash before quotes and backslashes so that the quoted value ends where it should,
  // and turns a line feed into a backslash and an n to keep the record on one line.
  static std::string Escape(const std::string& v) {
    std::string o;
    o.reserve(v.size());
    for (char c : v) {
      if (c == '"' || c == '\\') o += '\\';
      if (c == '\n') {
        o += "\\n";
        continue;
      }
      o += c;
    }
    return o;
  }
  // Returns the output ready for the next field, with a space added only if something is already
  // there; the text therefore has no leading or trailing space.
  std::string& Sep() {
    if (!out_.empty()) out_ += ' ';
    return out_;
  }
  std::string out_;
};

std::string TimeText(const google::protobuf::Timestamp& t) {
  return Text().Num("seconds", t.seconds()).Num("nanos", t.nanos()).Take();
}

std::string TokenText(const v1::SDKToken& t) {
  return Text()
      .Str("ip", t.ip())
      .Num("pid", t.pid())
      .Str("uid", t.uid())
      .Str("client", t.client())
      .Str("version", t.version())
      .Str("pod_name", t.pod_name())
      .Str("host_name", t.host_name())
      .Take();
}

std::string ChangeInstanceText(const v1::ChangeInstance& c) {
  return Text().Str("vpc_id", c.vpc_id()).Str("host", c.host()).Num("port", c.port()).Str("info", c.info()).Take();
}

std::string InstancesChangeText(const v1::InstancesChange& c) {
  Text t;
  t.Num("old_count", c.old_count()).Num("new_count", c.new_count());
  // A repeated field is written as its name once per element, and an empty list writes nothing.
  for (const auto& i : c.modified_instances()) t.Msg("modified_instances", ChangeInstanceText(i));
  for (const auto& i : c.added_instances()) t.Msg("added_instances", ChangeInstanceText(i));
  for (const auto& i : c.deleted_instances()) t.Msg("deleted_instances", ChangeInstanceText(i));
  return t.Take();
}

std::string RevisionText(const v1::RevisionHistory& r) {
  Text t;
  // Presence is asked of the message, not judged by the value: a time that is set to zero still
  // prints as "time:{}".
  if (r.has_time()) t.Msg("time", TimeText(r.time()));
  t.Num("change_seq", r.change_seq()).Str("revision", r.revision());
  if (r.has_instance_change()) t.Msg("instance_change", InstancesChangeText(r.instance_change()));
  return t.Take();
}

// Appends to the caller's builder, so that revisions can stand beside other fields of the same
// message; HistoryText is for a message that holds nothing else.
void Revisions(Text& t, std::string_view name, const google::protobuf::RepeatedPtrField<v1::RevisionHistory>& list) {
  for (const auto& r : list) t.Msg(name, RevisionText(r));
}

std::string HistoryText(const google::protobuf::RepeatedPtrField<v1::RevisionHistory>& list) {
  Text t;
  Revisions(t, "revision", list);
  return t.Take();
}

}  // namespace

// An instance in good state with weight 100 reads "healthy:true;isolate:false;weight:100".
std::string totalInstanceInfo(const model::Instance& instance) {
  return fmt::format("healthy:{};isolate:{};weight:{}", Bool(instance.IsHealthy()), Bool(instance.IsIsolated()),
                     instance.GetWeight());
}

// Compares health, isolation and weight only; when these three agree the result is empty, even if
// other properties differ. Otherwise all three are listed, and just the changed ones show both
// values: a weight going from 100 to 50 gives "healthy:true;isolate:false;weight:100 to 50".
std::optional<std::string> getModifiedInstance(const model::Instance& before, const model::Instance& after) {
  const bool healthChanged = before.IsHealthy() != after.IsHealthy();
  const bool isolateChanged = before.IsIsolated() != after.IsIsolated();
  const bool weightChanged = before.GetWeight() != after.GetWeight();
  if (!healthChanged && !isolateChanged && !weightChanged) return std::nullopt;
  std::string health = healthChanged ? fmt::format("healthy:{} to {}", Bool(before.IsHealthy()), Bool(after.IsHealthy()))
                                     : fmt::format("healthy:{}", Bool(after.IsHealthy()));
  std::string isolate = isolateChanged
                            ? fmt::format("isolate:{} to {}", Bool(before.IsIsolated()), Bool(after.IsIsolated()))
                            : fmt::format("isolate:{}", Bool(after.IsIsolated()));
  std::string weight = weightChanged ? fmt::format("weight:{} to {}", before.GetWeight(), after.GetWeight())
                                     : fmt::format("weight:{}", after.GetWeight());
  return health + ";" + isolate + ";" + weight;
}

// An added service is described from `after` alone and a deleted one from `before` alone; every
// other event compares the two lists by instance id. A null list counts as empty, with an empty
// revision.
InstancesDifference calculateInstancesChange(model::PluginEventType event, const model::ServiceInstances* before,
                                             const model::ServiceInstances* after) {
  InstancesDifference d;
  // A named object, because the references below may bind to it and are used until the function
  // returns.
  const std::vector<model::InstancePtr> none;
  const auto& oldList = before != nullptr ? before->GetInstances() : none;
  const auto& newList = after != nullptr ? after->GetInstances() : none;
  if (event == model::OnServiceAdded) {
    d.newRevision = after != nullptr ? after->GetRevision() : std::string();
    // The old count and old revision stay at their defaults, as there was nothing before.
    d.change.set_new_count(static_cast<uint32_t>(newList.size()));
    for (const auto& i : newList) {
      if (i) *d.change.add_added_instances() = ChangeOf(*i, totalInstanceInfo(*i));
    }
    return d;
  }
  if (event == model::OnServiceDeleted) {
    d.oldRevision = before != nullptr ? before->GetRevision() : std::string();
    d.change.set_old_count(static_cast<uint32_t>(oldList.size()));
    for (const auto& i : oldList) {
      if (i) *d.change.add_deleted_instances() = ChangeOf(*i, totalInstanceInfo(*i));
    }
    return d;
  }
  d.oldRevision = before != nullptr ? before->GetRevision() : std::string();
  d.newRevision = after != nullptr ? after->GetRevision() : std::string();
  d.change.set_old_count(static_cast<uint32_t>(oldList.size()));
  d.change.set_new_count(static_cast<uint32_t>(newList.size()));
  // Old instances not yet matched. The raw pointers are valid for the whole call because the list
  // behind `before` keeps the instances.
  std::unordered_map<std::string, const model::Instance*> byId;
  byId.reserve(oldList.size());
  for (const auto& i : oldList) {
    // If an id occurs twice in the old list, emplace keeps the first instance.
    if (i) byId.emplace(i->GetId(), i.get());
  }
  // Each match is taken out of the map, so what is left at the end was deleted. With old instances
  // a and b and new ones b and c, b is compared and erased, c is added, and a remains as deleted.
  for (const auto& i : newList) {
    if (!i) continue;
    auto it = byId.find(i->GetId());
    if (it == byId.end()) {
      *d.change.add_added_instances() = ChangeOf(*i, totalInstanceInfo(*i));
      continue;
    }
    // An unchanged instance gives no text and is not listed, but it must still be erased below or
    // it would be reported as deleted.
    if (auto info = getModifiedInstance(*it->second, *i)) *d.change.add_modified_instances() = ChangeOf(*i, *info);
    byId.erase(it);
  }
  // The order of the deleted instances is that of the hash map and so is unspecified.
  for (const auto& [id, i] : byId) *d.change.add_deleted_instances() = ChangeOf(*i, totalInstanceInfo(*i));
  return d;
}

// Names the transition into `current`. A pair that is not a known step, such as open to open, is
// an error and not a transition.
cx_common::Result<v1::StatusChange> createCircuitBreakNode(int current, std::optional<int> previous) {
  constexpr int kOpen = static_cast<int>(model::Status::Open);
  constexpr int kHalfOpen = static_cast<int>(model::Status::HalfOpen);
  constexpr int kClose = static_cast<int>(model::Status::Close);
  auto invalid = [current] {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                           fmt::format("invalid pre cb status for the current status {}", current));
  };
  switch (current) {
    case kOpen:
      // Without an earlier status the breaker is taken to have been closed, so a first status of
      // open gives CloseToOpen. The two cases below do need a previous status and fail without
      // one.
      if (!previous || *previous == kClose) return v1::CloseToOpen;
      if (*previous == kHalfOpen) return v1::HalfOpenToOpen;
      return invalid();
    case kHalfOpen:
      if (previous && *previous == kOpen) return v1::OpenToHalfOpen;
      return invalid();
    case kClose:
      if (previous && *previous == kHalfOpen) return v1::HalfOpenToClose;
      return invalid();
    default:
      // A current status outside the three is reported as Unknown instead of failing, whatever
      // came before.
      return v1::Unknown;
  }
}

// Splits the time so that nanos lies between 0 and 999999999, as the Timestamp type requires, also
// for times before 1970.
google::protobuf::Timestamp TimestampOf(cx_common::WallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  google::protobuf::Timestamp out;
  int64_t seconds = ns / 1000000000;
  int64_t nanos = ns % 1000000000;
  // Integer division rounds toward zero, so a negative time can leave a negative rest. Half a
  // second before the epoch first gives 0 seconds and -500000000 nanos, which becomes -1 second
  // and 500000000 nanos.
  if (nanos < 0) {
    nanos += 1000000000;
    --seconds;
  }
  out.set_seconds(seconds);
  out.set_nanos(static_cast<int32_t>(nanos));
  return out;
}

// Appends one revision per node, in the order of the drained nodes, and leaves entries already in
// `out` alone.
void fillRevisions(const DrainedNodes& drained, google::protobuf::RepeatedPtrField<v1::RevisionHistory>* out) {
  for (const statusNode* n : drained.Nodes()) {
    v1::RevisionHistory* r = out->Add();
    *r->mutable_time() = TimestampOf(n->changeTime);
    r->set_change_seq(n->changeSeq);
    // A node that carries another kind of data still gets its time and sequence number, but no
    // revision text.
    if (const auto* text = std::get_if<std::string>(&n->changeData)) r->set_revision(*text);
  }
}

// The counterpart of fillRevisions for nodes that carry an instance difference beside the
// revision. The difference is copied, so the record does not depend on the nodes afterwards.
void fillInstancesChange(const DrainedNodes& drained, v1::InstancesHistory* out) {
  for (const statusNode* n : drained.Nodes()) {
    v1::RevisionHistory* r = out->add_revision();
    *r->mutable_time() = TimestampOf(n->changeTime);
    r->set_change_seq(n->changeSeq);
    if (const auto* data = std::get_if<instancesChangeData>(&n->changeData)) {
      r->set_revision(data->revision);
      *r->mutable_instance_change() = data->changes;
    }
  }
}

std::string ServiceInfoText(const v1::ServiceInfo& r) {
  Text t;
  t.Str("id", r.id());
  if (r.has_sdk_token()) t.Msg("sdk_token", TokenText(r.sdk_token()));
  t.Str("namespace", r.namespace_()).Str("service", r.service());
  // A history that is present but has no revisions prints as "instances_history:{}", while an
  // absent one prints nothing.
  if (r.has_instances_history()) t.Msg("instances_history", HistoryText(r.instances_history().revision()));
  t.Flag("instance_eliminated", r.instance_eliminated());
  if (r.has_routing_history()) t.Msg("routing_history", HistoryText(r.routing_history().revision()));
  t.Flag("routing_eliminated", r.routing_eliminated());
  if (r.has_rate_limit_history()) t.Msg("rate_limit_history", HistoryText(r.rate_limit_history().revision()));
  // One block per rule, so each revision stays next to the id of the rule it belongs to.
  for (const auto& rule : r.single_rate_limit_histories()) {
    Text inner;
    inner.Str("rule_id", rule.rule_id());
    Revisions(inner, "revision", rule.revision());
    t.Msg("single_rate_limit_histories", inner.Take());
  }
  t.Flag("rate_limit_eliminated", r.rate_limit_eliminated());
  return t.Take();
}

std::string MeshResourceInfoText(const v1::MeshResourceInfo& r) {
  Text t;
  t.Str("id", r.id());
  if (r.has_sdk_token()) t.Msg("sdk_token", TokenText(r.sdk_token()));
  t.Str("mesh_id", r.mesh_id()).Str("type_url", r.type_url());
  // The revisions are a field of the record itself here, so they go straight into the outer
  // builder without a history block.
  Revisions(t, "revision", r.revision());
  t.Flag("mesh_config_deleted", r.mesh_config_deleted());
  for (const auto& res : r.single_mesh_resource_history()) {
    Text inner;
    inner.Str("name", res.name());
    Revisions(inner, "revision", res.revision());
    inner.Flag("mesh_resource_deleted", res.mesh_resource_deleted());
    t.Msg("single_mesh_resource_history", inner.Take());
  }
  return t.Take();
}

std::string ServiceCircuitbreakText(const v1::ServiceCircuitbreak& r) {
  Text t;
  t.Str("id", r.id());
  if (r.has_sdk_token()) t.Msg("sdk_token", TokenText(r.sdk_token()));
  t.Str("namespace", r.namespace_()).Str("service", r.service());
  for (const auto& c : r.recover_all()) {
    Text inner;
    if (c.has_time()) inner.Msg("time", TimeText(c.time()));
    inner.Str("instance_info", c.instance_info())
        .Enum("change", c.change(), RecoverAllName(c.change()))
        .Str("reason", c.reason());
    t.Msg("recover_all", inner.Take());
  }
  for (const auto& h : r.instance_circuitbreak()) {
    Text inner;
    inner.Str("ip", h.ip()).Num("port", h.port()).Str("vpc_id", h.vpc_id());
    // Three levels are nested: the record, the instance, and each of its status changes. Every
    // inner builder is finished before its text goes into the outer one; a change numbered 1 reads
    // "change:CloseToOpen".
    for (const auto& c : h.changes()) {
      Text change;
      if (c.has_time()) change.Msg("time", TimeText(c.time()));
      change.Num("change_seq", c.change_seq())
          .Enum("change", c.change(), StatusChangeName(c.change()))
          .Str("reason", c.reason());
      inner.Msg("changes", change.Take());
    }
    t.Msg("instance_circuitbreak", inner.Take());
  }
  return t.Take();
}

// The fields are wrapper messages, so a value that is set but zero can be told from a missing one:
// a code of 0 prints as "code:{}", no code prints nothing.
std::string ReplyText(const v1::StatResponse& r) {
  Text t;
  if (r.has_id()) t.Msg("id", Text().Str("value", r.id().value()).Take());
  if (r.has_code()) t.Msg("code", Text().Num("value", r.code().value()).Take());
  if (r.has_info()) t.Msg("info", Text().Str("value", r.info().value()).Take());
  return t.Take();
}

}  // namespace vestrel::plugin::statreporter::serviceinfo
