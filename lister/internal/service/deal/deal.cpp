/*
 * Turns a task's stored limits into the request rate and the bandwidth in force at this moment.
 * GetQpsLimit and GetSpeedLimit each use the task's plain number when its SpeedLimitInfo text is
 * empty; otherwise they parse that text as a JSON rule and take either the global pair or the time
 * period that holds now. A zero, negative or unreadable limit ends as the no-limit default, which
 * NEWCroServiceDeal fills from the configuration. No result is kept between calls, so a caller
 * must ask again to notice that a period has begun or ended.
 */
#include "lister/internal/service/deal/deal.h"

#include <ctime>
#include <limits>

#include "framework/cx_common/date.h"
#include "framework/cx_common/json.h"
#include "lister/internal/service/conf/conf.h"

namespace lister::service::deal {

namespace {

using nlohmann::json;
using cx_common::Fail;

// Folds ASCII letters only, whatever the locale, and leaves the bytes of UTF-8 sequences as they
// are.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// The member `name` of an object, matched without regard to case (an exact match first, as the
// usual JSON decoders of such records do); null when absent.
const json* Member(const json& obj, std::string_view name) {
  // The pointer returned leads into obj and must not outlive it. Without an exact match the keys
  // are walked in sorted order, so for "QPSLimit" a key "QpsLimit" wins over "qpslimit", capitals
  // sorting first.
  if (auto it = obj.find(std::string(name)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (SameName(it.key(), name)) return &it.value();
  return nullptr;
}

cx_common::Error TypeError(std::string_view name, std::string_view want, const json& v) {
  return cx_common::Error("cannot read " + std::string(v.type_name()) + " as " + std::string(want) + " for field " +
                          std::string(name));
}

// Each reader leaves `out` alone when the member is absent or null.
cx_common::Status ReadInt(const json& obj, std::string_view name, int64_t& out) {
  const json* v = Member(obj, name);
  if (!v || v->is_null()) return cx_common::Ok();
  // The parser stores non-negative integers as unsigned and negative ones as signed, hence the two
  // branches. Values from 2^63 up are refused here, as the cast would turn them negative.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return Fail("number out of range for field " + std::string(name));
    out = static_cast<int64_t>(v->get<uint64_t>());
    return cx_common::Ok();
  }
  // A number written with a fraction or exponent, even 5.0, is a float to the parser and is
  // refused rather than rounded.
  if (!v->is_number_integer()) return std::unexpected(TypeError(name, "integer", *v));
  out = v->get<int64_t>();
  return cx_common::Ok();
}
cx_common::Status ReadBool(const json& obj, std::string_view name, bool& out) {
  const json* v = Member(obj, name);
  if (!v || v->is_null()) return cx_common::Ok();
  if (!v->is_boolean()) return std::unexpected(TypeError(name, "bool", *v));
  out = v->get<bool>();
  return cx_common::Ok();
}
cx_common::Status ReadText(const json& obj, std::string_view name, std::string& out) {
  const json* v = Member(obj, name);
  if (!v || v->is_null()) return cx_common::Ok();
  if (!v->is_string()) return std::unexpected(TypeError(name, "string", *v));
  out = v->get<std::string>();
  return cx_common::Ok();
}
// The member as an object; null when absent or null, an error when of another type.
cx_common::Result<const json*> ReadObject(const json& obj, std::string_view name) {
  const json* v = Member(obj, name);
  // Absence is a success that holds a null pointer, so callers test twice: first the Result, then
  // the pointer inside it.
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) return std::unexpected(TypeError(name, "object", *v));
  return v;
}

cx_common::Status ReadPair(const json& obj, int64_t& qps, int64_t& mbps) {
  // The first error stops the reading, and qps may already be set when mbps fails; callers drop
  // the whole record on an error.
  if (auto st = ReadInt(obj, "QPSLimit", qps); !st) return st;
  return ReadInt(obj, "MbpsLimit", mbps);
}

cx_common::Result<json> ParseObject(std::string_view text) {
  // With exceptions off, bad text gives a discarded value instead of a throw. Empty text is bad
  // JSON too, so callers for whom empty has a meaning test for it first.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail("invalid JSON");
  if (!doc.is_object()) return std::unexpected(TypeError("(top)", "object", doc));
  return doc;
}

// Megabits per second of 1,000,000 bits, in bits per second, without overflowing.
int64_t MbpsToBits(int64_t mbps) {
  // The largest input that can be multiplied without overflow is 9223372036854; anything above is
  // held at the 64-bit maximum. 5 becomes 5000000. Callers replace negative values beforehand,
  // since only the upper side is guarded.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000000;
  return mbps > kMax ? std::numeric_limits<int64_t>::max() : mbps * 1000000;
}

std::string DayPrefix(cx_common::WallTime now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // The date is taken in the local time zone of the process. The result keeps its trailing space,
  // so a time of day can be appended directly, and its 11 characters fit the buffer.
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d ", &tm);
  return buf;
}

}  // namespace

// One field of the wrong type fails the whole rule, even in a section that limitSpeedType does not
// select. Absent or null fields keep the initial values of SpeedLimitInfo.
cx_common::Result<SpeedLimitInfo> ParseSpeedLimitInfo(std::string_view text) {
  auto doc = ParseObject(text);
  if (!doc) return std::unexpected(doc.error());
  SpeedLimitInfo r;
  if (auto st = ReadBool(*doc, "isLimitSpeed", r.IsLimitSpeed); !st) return std::unexpected(st.error());
  if (auto st = ReadText(*doc, "limitSpeedType", r.LimitSpeedType); !st) return std::unexpected(st.error());
  auto global = ReadObject(*doc, "globalSpeedLimit");
  if (!global) return std::unexpected(global.error());
  if (*global) {
    if (auto st = ReadPair(**global, r.GlobalSpeedLimit.QPSLimit, r.GlobalSpeedLimit.MbpsLimit); !st)
      return std::unexpected(st.error());
  }
  auto periods = ReadObject(*doc, "timePeriodSpeedLimit");
  if (!periods) return std::unexpected(periods.error());
  if (*periods) {
    auto def = ReadObject(**periods, "default");
    if (!def) return std::unexpected(def.error());
    if (*def) {
      if (auto st = ReadPair(**def, r.TimePeriodSpeedLimit.Default.QPSLimit, r.TimePeriodSpeedLimit.Default.MbpsLimit); !st)
        return std::unexpected(st.error());
    }
    // Read through Member because ReadObject would refuse an array. A null list counts as absent,
    // but a null item inside the list is an error.
    if (const json* others = Member(**periods, "others"); others && !others->is_null()) {
      if (!others->is_array()) return std::unexpected(TypeError("others", "array", *others));
      for (const json& item : *others) {
        if (!item.is_object()) return std::unexpected(TypeError("others", "object", item));
        TimePeriod p;
        if (auto st = ReadText(item, "startTime", p.StartTime); !st) return std::unexpected(st.error());
        if (auto st = ReadText(item, "endTime", p.EndTime); !st) return std::unexpected(st.error());
        if (auto st = ReadPair(item, p.QPSLimit, p.MbpsLimit); !st) return std::unexpected(st.error());
        // The order of the text is kept, and it matters: CurrentPeriod returns the first period
        // that matches.
        r.TimePeriodSpeedLimit.Others.push_back(std::move(p));
      }
    }
  }
  return r;
}

cx_common::Result<std::optional<AgentListerAndSpeed>> GetAgentListerAndSpeed(std::string_view text) {
  // Empty text means that nothing was recorded: a success without a value, distinct from an error
  // and from a record whose fields are missing.
  if (text.empty()) return std::optional<AgentListerAndSpeed>();
  auto doc = ParseObject(text);
  if (!doc) return std::unexpected(doc.error());
  AgentListerAndSpeed a;
  if (auto st = ReadText(*doc, "ListerIp", a.AgentListerIp); !st) return std::unexpected(st.error());
  if (auto st = ReadText(*doc, "LimitAgentSpeed", a.AgentSpeed); !st) return std::unexpected(st.error());
  return std::optional<AgentListerAndSpeed>(std::move(a));
}

// Finds the first listed period that holds the present moment, or null when there is none. The
// pointer leads into rule, so it is valid only while rule lives and its list is unchanged.
const TimePeriod* CroServiceDeal::CurrentPeriod(const SpeedLimitInfo& rule, const std::string& jobId) const {
  // The clock is read once, so the date prefix and all the comparisons below belong to the same
  // instant even around midnight.
  const cx_common::WallTime now = clock_->WallNow();
  const std::string day = DayPrefix(now);
  for (const TimePeriod& p : rule.TimePeriodSpeedLimit.Others) {
    auto start = cx_common::ParseToBaseTime(day + p.StartTime);
    auto end = cx_common::ParseToBaseTime(day + p.EndTime);
    // A period with an unreadable end is logged and passed over, so one bad entry does not disable
    // the periods after it. Both reasons are joined when both ends fail.
    if (!start || !end) {
      std::string why = !start ? start.error().Text() : "";
      if (!end) why += (why.empty() ? "" : "; ") + end.error().Text();
      logger.Error("SpeedLimitInfo parse err", {cx_logger::String("taskid", jobId), cx_logger::String("startTime", p.StartTime),
                                                cx_logger::String("endTime", p.EndTime), cx_logger::String("error", why)});
      continue;
    }
    // Both ends are exclusive: at exactly the start or the end time the period does not apply.
    if (now > *start && now < *end) return &p;
  }
  return nullptr;
}

int64_t CroServiceDeal::dealIsNowInTimePeriodQps(const SpeedLimitInfo& rule, const std::string& jobId) const {
  int64_t qps = 0;
  if (const TimePeriod* p = CurrentPeriod(rule, jobId)) {
    logger.Info("current time period speed limit", {cx_logger::String("taskid", jobId), cx_logger::Int("qpsLimit", p->QPSLimit)});
    qps = p->QPSLimit;
  } else {
    const LimitPair& d = rule.TimePeriodSpeedLimit.Default;
    logger.Info("speed limit is on, but this time period no limit , use default",
                {cx_logger::String("taskid", jobId), cx_logger::Int("Default.QPSLimit", d.QPSLimit)});
    qps = d.QPSLimit;
  }
  // A matching period without a positive rate goes straight to the no-limit default; the rule's
  // own Default pair is used only when no period matches.
  return qps > 0 ? qps : defaults_.Qps;
}

int64_t CroServiceDeal::dealIsNowInTimePeriodSpeed(const SpeedLimitInfo& rule, const std::string& jobId) const {
  int64_t qps = 0, mbps = 0;
  if (const TimePeriod* p = CurrentPeriod(rule, jobId)) {
    logger.Info("current time period speed limit",
                {cx_logger::String("taskid", jobId), cx_logger::Int("speedLimit", p->MbpsLimit)});
    qps = p->QPSLimit;
    mbps = p->MbpsLimit;
  } else {
    const LimitPair& d = rule.TimePeriodSpeedLimit.Default;
    logger.Info("speed limit is on, but this time period no limit , use default",
                {cx_logger::String("taskid", jobId), cx_logger::Int("Default.MbpsLimit", d.MbpsLimit)});
    qps = d.QPSLimit;
    mbps = d.MbpsLimit;
  }
  if (mbps > 0) return mbps;
  // A negative mbps means no limit and is settled before qps is looked at: mbps -1 with qps 20
  // gives the default, while mbps 0 with qps 20 gives 20 megabits.
  if (mbps < 0) return defaults_.SpeedMbps;
  // The control plane's forms put the one number in either field; a rule without megabits is
  // read as that number in megabits.
  return qps > 0 ? qps : defaults_.SpeedMbps;
}

int64_t CroServiceDeal::GetQpsLimit(const models::task::Task& task) const {
  const std::string info = task.SpeedLimitInfo();
  const std::string jobId = task.Id();
  int64_t value = 0;
  // A non-empty SpeedLimitInfo replaces the task's own QpsLimit entirely; that number is not used
  // even when the rule cannot be parsed.
  if (info.empty()) {
    logger.Info("old qpsLimit", {cx_logger::Int("task.QpsLimit", task.QpsLimit())});
    value = task.QpsLimit();
  } else {
    logger.Info("new qpsLimit", {cx_logger::String("SpeedLimitInfo", info), cx_logger::String("jobId", jobId)});
    auto rule = ParseSpeedLimitInfo(info);
    if (!rule) {
      // The job goes on after a bad rule: value is still 0 here, so the check at the end turns it
      // into the default.
      logger.Error("SpeedLimitInfo parse err",
                   {cx_logger::String("error", rule.error().Text()), cx_logger::String("jobId", jobId)});
    } else if (!rule->IsLimitSpeed) {
      value = defaults_.Qps;
    } else if (rule->LimitSpeedType == "global") {
      logger.Info("global qpsLimit",
                  {cx_logger::Int("QPSLimit", rule->GlobalSpeedLimit.QPSLimit), cx_logger::String("jobId", jobId)});
      value = rule->GlobalSpeedLimit.QPSLimit;
    } else {
      // Any type other than exactly "global", an empty one included, is treated as a time-period
      // rule.
      value = dealIsNowInTimePeriodQps(*rule, jobId);
    }
  }
  // A negative rate would make every request of the job wait for tokens that never come: it is
  // read as "no limit" like 0.
  if (value <= 0) value = defaults_.Qps;
  logger.Info("GetQpsLimit Result", {cx_logger::String("SpeedLimitInfo", info), cx_logger::Int("limit", value),
                                     cx_logger::String("jobId", jobId)});
  return value;
}

int64_t CroServiceDeal::GetSpeedLimit(const models::task::Task& task) const {
  const std::string info = task.SpeedLimitInfo();
  const std::string jobId = task.Id();
  int64_t mbps = 0;
  if (info.empty()) {
    logger.Info("old speedLimit", {cx_logger::Int("task.SpeedLimit", task.SpeedLimit()), cx_logger::String("jobId", jobId)});
    // A plain limit of zero or less falls through with mbps at 0 and ends as the default.
    if (task.SpeedLimit() > 0) {
      // The record holds the control plane's megabits (of 1,048,576 bits) as bytes per second;
      // eight bits to the byte keep that exact.
      const int64_t bytes = task.SpeedLimit();
      // Returned directly, as the value is already in bits and must not pass through MbpsToBits. A
      // limit of 1048576 bytes gives 8388608 bits, which the log line shows as 8 megabits.
      const int64_t bits =
          bytes > std::numeric_limits<int64_t>::max() / 8 ? std::numeric_limits<int64_t>::max() : bytes * 8;
      logger.Info("GetSpeedLimit Result", {cx_logger::String("SpeedLimitInfo", info),
                                           cx_logger::Int("limit", bits / 1000000), cx_logger::String("jobId", jobId)});
      return bits;
    }
  } else {
    logger.Info("new speedLimit", {cx_logger::String("SpeedLimitInfo", info), cx_logger::String("jobId", jobId)});
    auto rule = ParseSpeedLimitInfo(info);
    if (!rule) {
      logger.Error("SpeedLimitInfo parse err",
                   {cx_logger::String("error", rule.error().Text()), cx_logger::String("jobId", jobId)});
    } else if (!rule->IsLimitSpeed) {
      mbps = defaults_.SpeedMbps;
    } else if (rule->LimitSpeedType == "global") {
      const LimitPair& g = rule->GlobalSpeedLimit;
      logger.Info("global speedLimit", {cx_logger::Int("MbpsLimit", g.MbpsLimit), cx_logger::Int("QPSLimit", g.QPSLimit),
                                        cx_logger::String("jobId", jobId)});
      // Only a zero MbpsLimit lets QPSLimit stand in. With -1 the negative value is kept, so that
      // the check below reads it as no limit.
      mbps = g.MbpsLimit != 0 ? g.MbpsLimit : g.QPSLimit;
    } else {
      mbps = dealIsNowInTimePeriodSpeed(*rule, jobId);
    }
  }
  // Negative bandwidth (a global -1, or a negative QPSLimit standing in) would hand workers
  // nothing: read as "no limit", as the time-period rule reads -1.
  if (mbps <= 0) mbps = defaults_.SpeedMbps;
  logger.Info("GetSpeedLimit Result", {cx_logger::String("SpeedLimitInfo", info), cx_logger::Int("limit", mbps),
                                       cx_logger::String("jobId", jobId)});
  // The log line above shows megabits, while callers receive bits per second, the same unit as the
  // plain-number path returns.
  return MbpsToBits(mbps);
}

CroServiceDeal NEWCroServiceDeal(cx_logger::Logger logger) {
  const auto& g = conf::ListerConfig.GlobalConf;
  NoLimitDefaults d;
  // Only positive settings replace the initial values of NoLimitDefaults, since a zero or negative
  // default would defeat the fallbacks that rely on it. The settings are read here and not at each
  // query, so ListerConfig must be loaded before this call.
  if (g.DefaultNoLimitQps > 0) d.Qps = g.DefaultNoLimitQps;
  if (g.DefaultNoLimitSpeed > 0) d.SpeedMbps = g.DefaultNoLimitSpeed;
  return CroServiceDeal(std::move(logger), d, cx_common::SystemClock());
}

}  // namespace lister::service::deal
