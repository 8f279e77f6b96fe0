/*
 * Turns the request and reply structs of a job-migration API into JSON and back, and sends the
 * requests through a client. Decoding goes from text through DecodeObjectText to the Read helpers,
 * which check each member's type and report the first mismatch as an error value; replies pass
 * through DecodeResponseWith as well, which unwraps "Response". Encoding builds an ordered JSON
 * object with the Put helpers, so members come out in the order they are put in. EncodeResponse
 * masks credentials and so is no inverse of DecodeResponse, whereas EncodeJobInfo keeps them in
 * clear. The client methods all funnel into Client::Call, on a client that NewClient has set up.
 */
#include "lister/internal/service/models/dravo/dravo.h"

#include <charconv>
#include <functional>
#include <limits>

#include "framework/cx_common/json.h"
#include "framework/cx_common/pbmask/pbmask.h"
#include "framework/cx_common/secret.h"
#include "quenlorcloud/common/http/json.h"
#include "wendle-genapis/json.h"
#include "wendle/dravo/dravo_agent_torbel_service.pb.h"

namespace lister::service::models::dravo {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;
using quenlorcloud::common::http::Member;

// Names the member and the two types but not the value, so a secret of the wrong type does not end
// up in an error text. A string under "Priority" gives "member Priority: expected integer, got
// string".
cx_common::Error TypeError(std::string_view key, std::string_view want, const json& got) {
  return cx_common::Error("member " + std::string(key) + ": expected " + std::string(want) + ", got " + got.type_name());
}

// ---- decoding: absent or null leaves the field absent ----

cx_common::Status Read(const json& obj, std::string_view key, std::optional<std::string>& out) {
  const json* v = Member(obj, key);
  // Success with `out` untouched: a value set before the call survives, so decode into a fresh
  // struct when absence has to be visible.
  if (v == nullptr || v->is_null()) return cx_common::Ok();
  if (!v->is_string()) return std::unexpected(TypeError(key, "string", *v));
  out = v->get<std::string>();
  return cx_common::Ok();
}

// For fields that are not optional: goes through the optional overload, and an absent or null
// member leaves the value `out` already had, so the default is the caller's to set.
cx_common::Status Read(const json& obj, std::string_view key, std::string& out) {
  std::optional<std::string> v;
  if (auto st = Read(obj, key, v); !st) return st;
  if (v) out = std::move(*v);
  return cx_common::Ok();
}

// Int is deduced from the field, which makes the field's own width the accepted range. Optional
// strings do not land here, since the non-template overload above is preferred.
template <typename Int>
cx_common::Status Read(const json& obj, std::string_view key, std::optional<Int>& out) {
  const json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return cx_common::Ok();
  // Holds for signed and unsigned integers alike; a number written as 12.0 is parsed as floating
  // point and refused.
  if (!v->is_number_integer()) return std::unexpected(TypeError(key, "integer", *v));
  // The library stores a non-negative literal as unsigned and a negative one as signed, so each is
  // compared in its own type. Read as int64_t at once, 9223372036854775808 would turn negative and
  // could slip through. With Int as int32_t, 2147483647 passes and 2147483648 is out of range.
  if (v->is_number_unsigned() ? v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<Int>::max())
                              : (v->get<int64_t>() < std::numeric_limits<Int>::min() ||
                                 v->get<int64_t>() > std::numeric_limits<Int>::max())) {
    return cx_common::Fail("member " + std::string(key) + ": integer out of range");
  }
  // After the range check the value fits int64_t whichever way it was stored, so neither
  // conversion loses anything.
  out = static_cast<Int>(v->get<int64_t>());
  return cx_common::Ok();
}

// The plain-integer counterpart of the string overload above: absent or null keeps the caller's
// default. It takes int64_t only; narrower fields have to go through an optional, as
// DecodeAgentWorker does.
cx_common::Status Read(const json& obj, std::string_view key, int64_t& out) {
  std::optional<int64_t> v;
  if (auto st = Read(obj, key, v); !st) return st;
  if (v) out = *v;
  return cx_common::Ok();
}

// An integer carried as a JSON string ("12"); a bare number is refused as the peer never sends one.
cx_common::Status ReadQuoted(const json& obj, std::string_view key, std::optional<int64_t>& out) {
  const json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return cx_common::Ok();
  if (!v->is_string()) return std::unexpected(TypeError(key, "integer as string", *v));
  const std::string& s = v->get_ref<const std::string&>();
  int64_t n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole string must be used up: "12" gives 12, while "12x" stops at the x and is refused. An
  // empty string, a leading space, a leading plus sign and a value beyond int64_t fail as well.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return cx_common::Fail("member " + std::string(key) + ": invalid integer string");
  }
  out = n;
  return cx_common::Ok();
}

// Three outcomes: an error for a wrong type, a null pointer for absent or null, otherwise the
// object itself. Callers must therefore test the result first and the pointer second. It is a
// pointer and not a copy, to be used while the parsed document is alive.
cx_common::Result<const json*> Object(const json& obj, std::string_view key) {
  const json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_object()) return std::unexpected(TypeError(key, "object", *v));
  return v;
}

// The objects of the array `key`, each decoded by `decode`. An element that is no object or does
// not decode goes to `refuse` (its index, the element, the error), whose error ends the reading
// and whose success goes on with the next element.
template <typename T, typename F, typename R>
cx_common::Status ReadListRefusing(const json& obj, std::string_view key, std::vector<T>& out, F decode, R refuse) {
  // Items are appended and `out` is not cleared, so it should come in empty. A missing list counts
  // as an empty one, but a member that is not an array fails the whole reading without asking
  // `refuse`.
  const json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return cx_common::Ok();
  if (!v->is_array()) return std::unexpected(TypeError(key, "array", *v));
  for (size_t i = 0; i < v->size(); ++i) {
    const json& e = (*v)[i];
    // A new item for each element, so what a failed decode had already filled in is dropped and
    // does not leak into the next one.
    T item;
    cx_common::Status st = e.is_object() ? decode(e, item) : std::unexpected(TypeError(key, "array of objects", e));
    // The index given to `refuse` is the position in the JSON array, not in `out`. With a good, a
    // bad and a good element, `refuse` sees index 1 and `out` ends with two items.
    if (st) {
      out.push_back(std::move(item));
    } else if (auto r = refuse(i, e, std::move(st.error())); !r) {
      return r;
    }
  }
  return cx_common::Ok();
}

// The same, an element that does not decode failing the whole.
template <typename T, typename F>
cx_common::Status ReadList(const json& obj, std::string_view key, std::vector<T>& out, F decode) {
  // Handing the error back from `refuse` is what ends the loop. Elements decoded before the bad
  // one are still in `out` then, so on failure the list must not be taken as complete.
  return ReadListRefusing(obj, key, out, decode,
                          [](size_t, const json&, cx_common::Error e) -> cx_common::Status { return std::unexpected(e); });
}

// The JSON library reports bad input by throwing; this is where that becomes an error value, so
// the decoders above it need no try block. Empty text is a parse error too.
cx_common::Result<json> Parse(std::string_view text) {
  try {
    return json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return cx_common::Fail(e.what());
  }
}

// ---- encoding ----

void PutOpt(ojson& o, const char* key, const std::optional<std::string>& v) {
  // Absence alone suppresses the key: an optional holding an empty string or 0 is still written.
  if (v) o[key] = *v;
}
template <typename Int>
void PutOpt(ojson& o, const char* key, const std::optional<Int>& v) {
  if (v) o[key] = *v;
}
void PutNonEmpty(ojson& o, const char* key, const std::string& v) {
  // Here the empty string stands for "not set", so a reader cannot tell the two apart.
  if (!v.empty()) o[key] = v;
}
void PutNonZero(ojson& o, const char* key, int64_t v) {
  // Likewise for numbers: 0 is left out and the peer sees no member.
  if (v != 0) o[key] = v;
}
void PutQuoted(ojson& o, const char* key, const std::optional<int64_t>& v) {
  // The writing side of ReadQuoted: 12 goes out as "12" in quotes.
  if (v) o[key] = std::to_string(*v);
}

// Dumping throws on strings that are not valid UTF-8, and that becomes an error here. The empty
// check also makes a null value come out as {} where the library would write null.
cx_common::Result<std::string> Dump(const ojson& o) {
  try {
    return o.empty() ? std::string("{}") : o.dump();
  } catch (const std::exception& e) {
    return cx_common::Fail(std::string("encode: ") + e.what());
  }
}

// ---- JobInfo: one table drives decoding, encoding and masking ----

struct JobField {
  // One row ties a wire key to one JobInfo member. Exactly one of the three member pointers must
  // be set: the users test `text`, then `i32`, and take `i64` for granted, so a row with none
  // would go through a null member pointer.
  const char* key;
  std::optional<std::string> JobInfo::*text = nullptr;
  std::optional<int32_t> JobInfo::*i32 = nullptr;
  std::optional<int64_t> JobInfo::*i64 = nullptr;
};

// The slots are positional: text, then 32-bit, then 64-bit, with nullptr for those skipped. Row
// order is the member order of the encoded job. Keys are the wire spelling and can differ from the
// member name, as "DstSecretId" does from DstSecretID. A new JobInfo member needs a row here to be
// read or written at all, and the table is built once, on first use.
const std::vector<JobField>& JobFields() {
  static const std::vector<JobField> fields = {
      {"AgentInfo", &JobInfo::AgentInfo},
      {"DirectConnectInfo", &JobInfo::DirectConnectInfo},
      {"DstBucket", &JobInfo::DstBucket},
      {"DstRegion", &JobInfo::DstRegion},
      {"DstSecretId", &JobInfo::DstSecretID},
      {"DstSecretKey", &JobInfo::DstSecretKey},
      {"FileEndTime", nullptr, &JobInfo::FileEndTime},
      {"FileOverWrite", nullptr, nullptr, &JobInfo::FileOverWrite},
      {"FileStartTime", nullptr, &JobInfo::FileStartTime},
      {"HasFileTimeFilter", nullptr, &JobInfo::HasFileTimeFilter},
      {"JobId", &JobInfo::JobID},
      {"JobProgress", &JobInfo::JobProgress},
      {"JobStatus", &JobInfo::JobStatus},
      {"LimitQPS", nullptr, nullptr, &JobInfo::LimitQPS},
      {"LimitSpeed", nullptr, nullptr, &JobInfo::LimitSpeed},
      {"SpeedLimitInfo", &JobInfo::SpeedLimitInfo},
      {"MigrationHeader", &JobInfo::MigrationHeader},
      {"MigrationHeaderType", nullptr, nullptr, &JobInfo::MigrationHeaderType},
      {"MigrationRule", &JobInfo::MigrationRule},
      {"MigrationRuleType", nullptr, nullptr, &JobInfo::MigrationRuleType},
      {"PathConf", nullptr, nullptr, &JobInfo::PathConf},
      {"Priority", nullptr, nullptr, &JobInfo::Priority},
      {"ChannelType", nullptr, nullptr, &JobInfo::ChannelType},
      {"SavePath", &JobInfo::SavePath},
      {"SrcBucket", &JobInfo::SrcBucket},
      {"SrcFileName", &JobInfo::SrcFileName},
      {"SrcFileUrl", &JobInfo::SrcFileURL},
      {"SrcRegion", &JobInfo::SrcRegion},
      {"SrcSecretId", &JobInfo::SrcSecretID},
      {"SrcSecretKey", &JobInfo::SrcSecretKey},
      {"SrcService", &JobInfo::SrcService},
      {"Status", nullptr, nullptr, &JobInfo::Status},
      {"StorageType", nullptr, nullptr, &JobInfo::StorageType},
      {"UserAppId", &JobInfo::UserAppID},
      {"ManifestURL", &JobInfo::ManifestURL},
      {"BucketType", &JobInfo::BucketType},
      {"KodoEndpoint", &JobInfo::KodoEndpoint},
      {"IncrSrcInfo", &JobInfo::IncrSrcInfo},
      {"IsIncrease", nullptr, nullptr, &JobInfo::IsIncrease},
      {"NewHeaders", &JobInfo::NewHeaders},
      {"SrcPrefix", &JobInfo::SrcPrefix},
  };
  return fields;
}

// Matched by wire key, not by member, so the names must stay equal to those in JobFields. A
// further credential added to the table has to be listed here as well, or MaskedJobInfo prints it
// in clear.
bool IsJobCredential(std::string_view key) {
  return key == "SrcSecretId" || key == "SrcSecretKey" || key == "DstSecretId" || key == "DstSecretKey";
}

// Members that hold a JSON text of their own, whose secrets (a queue's token, an Authorization
// header) a log shows masked member by member.
bool IsJsonTextMember(std::string_view key) { return key == "IncrSrcInfo" || key == "NewHeaders"; }

cx_common::Status DecodeJob(const json& obj, JobInfo& job) {
  for (const JobField& f : JobFields()) {
    // A null member pointer tests false, so this picks the Read overload that fits the row's type.
    // The first failing member ends the loop, with the earlier ones already stored in `job`.
    cx_common::Status st = f.text ? Read(obj, f.key, job.*f.text) : f.i32 ? Read(obj, f.key, job.*f.i32)
                                                                           : Read(obj, f.key, job.*f.i64);
    if (!st) return st;
  }
  return cx_common::Ok();
}

// Unlike the Put helpers, this writes each key of the table, absent members as null. DecodeJob
// takes null as absent, so the unmasked form reads back to the same fields.
ojson JobToJson(const JobInfo& job, bool masked) {
  ojson o = ojson::object();
  for (const JobField& f : JobFields()) {
    if (f.text) {
      const auto& v = job.*f.text;
      if (!v) {
        o[f.key] = nullptr;
      } else if (masked && IsJobCredential(f.key)) {
        // A credential that is set but empty is masked too; only an absent one shows, as null.
        o[f.key] = std::string(cx_common::kSecretMask);
      } else if (masked && IsJsonTextMember(f.key) && !v->empty()) {
        // An empty text skips the masking and is written as it is by the branch below.
        o[f.key] = cx_common::pbmask::MaskedJsonText(*v);
      } else {
        o[f.key] = *v;
      }
    } else if (f.i32) {
      const auto& v = job.*f.i32;
      // Both arms are wrapped in ojson because a number and nullptr have no common type for the
      // conditional.
      o[f.key] = v ? ojson(*v) : ojson(nullptr);
    } else {
      const auto& v = job.*f.i64;
      o[f.key] = v ? ojson(*v) : ojson(nullptr);
    }
  }
  return o;
}

// The agent schema's own JSON form, so that progress and heart reports write workers exactly
// as every other user of that schema does.
ojson WorkersJson(const std::vector<AgentWorkerInfo>& list) {
  ojson a = ojson::array();
  for (const auto& w : list) {
    // A fresh message per worker, so no value is carried over from the one before.
    wendle::dravo::WorkerInfo m;
    m.set_ip(w.Ip);
    m.set_port(w.Port);
    m.set_isleader(w.IsLeader);
    m.set_agentstatus(w.AgentStatus);
    m.set_limitspeed(w.LimitSpeed);
    m.set_isnew(w.IsNew);
    m.set_filesuccessnumtotal(w.FileSuccessNumTotal);
    m.set_filesuccesssizetotal(w.FileSuccessSizeTotal);
    m.set_filefailnumtotal(w.FileFailNumTotal);
    m.set_filefailsizetotal(w.FileFailSizeTotal);
    a.push_back(wendle_genapis::ToJsonValue(m));
  }
  return a;
}

// Reads the list entries that WorkersJson writes. Each step runs only while `st` is good, so `st`
// ends up holding the first error and the later members are not looked at.
cx_common::Status DecodeAgentWorker(const json& o, AgentWorkerInfo& w) {
  // The plain-integer Read takes int64_t, so these three go through 32-bit optionals, which also
  // range-checks them to 32 bits.
  std::optional<int32_t> leader, status, isNew;
  cx_common::Status st = Read(o, "Ip", w.Ip);
  if (st) st = Read(o, "Port", w.Port);
  if (st) st = Read(o, "IsLeader", leader);
  if (st) st = Read(o, "AgentStatus", status);
  if (st) st = Read(o, "LimitSpeed", w.LimitSpeed);
  if (st) st = Read(o, "IsNew", isNew);
  if (st) st = Read(o, "FileSuccessNumTotal", w.FileSuccessNumTotal);
  if (st) st = Read(o, "FileSuccessSizeTotal", w.FileSuccessSizeTotal);
  if (st) st = Read(o, "FileFailNumTotal", w.FileFailNumTotal);
  if (st) st = Read(o, "FileFailSizeTotal", w.FileFailSizeTotal);
  // An absent flag becomes 0. This runs after a failure too, where the caller discards the item
  // anyway.
  w.IsLeader = leader.value_or(0);
  w.AgentStatus = status.value_or(0);
  w.IsNew = isNew.value_or(0);
  return st;
}

// The worker as a job description reply carries it. The speed limit and the four totals come as
// quoted integers, so "FileFailNumTotal":"3" is read and a bare 3 is an error, while the flags and
// the port go through the plain Read. WorkerJson has to keep the same split.
cx_common::Status DecodeWorker(const json& o, WorkerInfo& w) {
  cx_common::Status st = Read(o, "Ip", w.Ip);
  if (st) st = Read(o, "IsLeader", w.IsLeader);
  if (st) st = Read(o, "AgentStatus", w.AgentStatus);
  if (st) st = ReadQuoted(o, "LimitSpeed", w.LimitSpeed);
  if (st) st = Read(o, "Port", w.Port);
  if (st) st = Read(o, "IsNew", w.IsNew);
  if (st) st = ReadQuoted(o, "FileSuccessNumTotal", w.FileSuccessNumTotal);
  if (st) st = ReadQuoted(o, "FileSuccessSizeTotal", w.FileSuccessSizeTotal);
  if (st) st = ReadQuoted(o, "FileFailNumTotal", w.FileFailNumTotal);
  if (st) st = ReadQuoted(o, "FileFailSizeTotal", w.FileFailSizeTotal);
  return st;
}

// Mirrors DecodeWorker member by member; absent fields are left out and not written as null.
ojson WorkerJson(const WorkerInfo& w) {
  ojson o = ojson::object();
  PutOpt(o, "Ip", w.Ip);
  PutOpt(o, "IsLeader", w.IsLeader);
  PutOpt(o, "AgentStatus", w.AgentStatus);
  PutQuoted(o, "LimitSpeed", w.LimitSpeed);
  PutOpt(o, "Port", w.Port);
  PutOpt(o, "IsNew", w.IsNew);
  PutQuoted(o, "FileSuccessNumTotal", w.FileSuccessNumTotal);
  PutQuoted(o, "FileSuccessSizeTotal", w.FileSuccessSizeTotal);
  PutQuoted(o, "FileFailNumTotal", w.FileFailNumTotal);
  PutQuoted(o, "FileFailSizeTotal", w.FileFailSizeTotal);
  return o;
}

// Stops at the first bad counter and leaves those before it filled in.
cx_common::Status DecodeSummary(const json& o, WorkerSummary& s) {
  cx_common::Status st = Read(o, "FileSuccessNumTotal", s.FileSuccessNumTotal);
  if (st) st = Read(o, "FileSuccessSizeTotal", s.FileSuccessSizeTotal);
  if (st) st = Read(o, "FileFailNumTotal", s.FileFailNumTotal);
  if (st) st = Read(o, "FileFailSizeTotal", s.FileFailSizeTotal);
  return st;
}

// Runs `decode` on the object text; a body that is not an object is an error.
template <typename F>
cx_common::Status DecodeObjectText(std::string_view text, F decode) {
  auto j = Parse(text);
  if (!j) return std::unexpected(j.error());
  // Valid JSON is not enough: for a top-level array the error reads "expected an object, got
  // array".
  if (!j->is_object()) return cx_common::Fail(std::string("expected an object, got ") + j->type_name());
  // The parsed document dies when this function returns, so `decode` must copy what it keeps and
  // hold no pointer into it.
  return decode(*j);
}

// The "Response" member decoded by `decode`; absent or null leaves `out` absent.
template <typename T, typename F>
cx_common::Status DecodeResponseWith(std::string_view body, std::optional<T>& out, F decode) {
  return DecodeObjectText(body, [&](const json& j) -> cx_common::Status {
    auto r = Object(j, "Response");
    if (!r) return std::unexpected(r.error());
    // Success with `out` still empty: a caller has to check `out` as well as the status before
    // using the reply.
    if (*r == nullptr) return cx_common::Ok();
    // Decoded into a local and moved out at the end, so a reply that fails halfway leaves `out` as
    // it was and not half filled.
    T result;
    if (auto st = decode(**r, result); !st) return st;
    out = std::move(result);
    return cx_common::Ok();
  });
}

template <typename T, typename F>
std::string EncodeResponseWith(const std::optional<T>& r, F encode) {
  ojson o = ojson::object();
  // An absent reply encodes as {}, a present one with no members set as {"Response":{}}, unless
  // its encoder writes some regardless, as the job list does.
  if (r) {
    ojson inner = ojson::object();
    encode(*r, inner);
    o["Response"] = std::move(inner);
  }
  auto s = Dump(o);
  // There is no error channel here: text that cannot be dumped comes back as an empty string.
  return s ? *s : std::string();
}

// An empty value stays empty so that PutNonEmpty can drop it; the output thus tells a missing
// secret from a hidden one without showing either.
std::string MaskedText(const std::string& v) { return v.empty() ? v : std::string(cx_common::kSecretMask); }

}  // namespace

// Nothing is masked, credentials included, so this text is for storing or passing on and
// MaskedJobInfo is the one for logs.
cx_common::Result<std::string> EncodeJobInfo(const JobInfo& job) {
  try {
    return JobToJson(job, false).dump();
  } catch (const std::exception& e) {
    return cx_common::Fail(std::string("encode job description: ") + e.what());
  }
}

std::string MaskedJobInfo(const JobInfo& job) {
  // Compact output in which invalid UTF-8 is replaced by the replacement character. The default
  // handler would throw, which a function returning a plain string could not report.
  return JobToJson(job, true).dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// Reads what EncodeJobInfo writes. Text from MaskedJobInfo decodes too, but with the mask in place
// of the credentials.
cx_common::Result<JobInfo> DecodeJobInfo(std::string_view text) {
  JobInfo job;
  auto st = DecodeObjectText(text, [&](const json& j) { return DecodeJob(j, job); });
  if (!st) return std::unexpected(st.error());
  return job;
}

// ---- request bodies ----

cx_common::Result<std::string> EncodeFields(const MAReportJobProgressFields& f) {
  ojson o = ojson::object();
  PutOpt(o, "JobId", f.JobId);
  // A Summary that is present but has no counters is still sent as an empty object, and the
  // decoder brings it back as present.
  if (f.Summary) {
    ojson s = ojson::object();
    PutOpt(s, "FileSuccessNumTotal", f.Summary->FileSuccessNumTotal);
    PutOpt(s, "FileSuccessSizeTotal", f.Summary->FileSuccessSizeTotal);
    PutOpt(s, "FileFailNumTotal", f.Summary->FileFailNumTotal);
    PutOpt(s, "FileFailSizeTotal", f.Summary->FileFailSizeTotal);
    o["Summary"] = std::move(s);
  }
  // An empty list is left out altogether; the decoder then leaves its vector untouched, which for
  // a fresh struct means empty again.
  if (!f.WorkersInfo.empty()) o["WorkersInfo"] = WorkersJson(f.WorkersInfo);
  return Dump(o);
}
cx_common::Status DecodeFields(std::string_view text, MAReportJobProgressFields& f) {
  return DecodeObjectText(text, [&](const json& j) -> cx_common::Status {
    if (auto st = Read(j, "JobId", f.JobId); !st) return st;
    auto s = Object(j, "Summary");
    if (!s) return std::unexpected(s.error());
    if (*s != nullptr) {
      // Created before its counters are read, so after a failure `f` may hold a partly filled
      // Summary. Use `f` only if the status is good.
      f.Summary.emplace();
      if (auto st = DecodeSummary(**s, *f.Summary); !st) return st;
    }
    return ReadList(j, "WorkersInfo", f.WorkersInfo, DecodeAgentWorker);
  });
}

cx_common::Result<std::string> EncodeFields(const MAReportJobResultStoreStatusFields& f) {
  ojson o = ojson::object();
  // Both are plain strings, so an empty one is dropped from the body and not sent as "".
  PutNonEmpty(o, "JobId", f.JobId);
  PutNonEmpty(o, "Status", f.Status);
  return Dump(o);
}
cx_common::Status DecodeFields(std::string_view text, MAReportJobResultStoreStatusFields& f) {
  return DecodeObjectText(text, [&](const json& j) -> cx_common::Status {
    if (auto st = Read(j, "JobId", f.JobId); !st) return st;
    return Read(j, "Status", f.Status);
  });
}

// Defines the encoder and decoder pair for a request whose one body member is an optional JobId.
// The pairs are overloads told apart by the struct type, so generic code can call EncodeFields and
// DecodeFields on whichever request it has.
#define CX_JOBID_ONLY(T)                                                                       \
  cx_common::Result<std::string> EncodeFields(const T& f) {                                    \
    ojson o = ojson::object();                                                                 \
    PutOpt(o, "JobId", f.JobId);                                                               \
    return Dump(o);                                                                            \
  }                                                                                            \
  cx_common::Status DecodeFields(std::string_view text, T& f) {                                \
    return DecodeObjectText(text, [&](const json& j) { return Read(j, "JobId", f.JobId); }); \
  }
CX_JOBID_ONLY(MAListMigrationJobsV2Fields)
CX_JOBID_ONLY(MADescribeJobInfoFields)
CX_JOBID_ONLY(DescribeTmpSecretFields)
#undef CX_JOBID_ONLY

#define CX_NO_FIELDS(T)                                                                                      \
  cx_common::Result<std::string> EncodeFields(const T&) { return std::string("{}"); }                       \
  cx_common::Status DecodeFields(std::string_view text, T&) {                                                \
    return DecodeObjectText(text, [](const json&) { return cx_common::Status(cx_common::Ok()); });          \
  }
CX_NO_FIELDS(MADescribeChannelIpFields)
CX_NO_FIELDS(DescribeAccountInfoFields)
#undef CX_NO_FIELDS

cx_common::Result<std::string> EncodeFields(const MAReportJobStatusFields& f) {
  ojson o = ojson::object();
  // Both members are optionals: a status that was set is sent whatever its value, and one never
  // set is not sent.
  PutOpt(o, "JobId", f.JobId);
  PutOpt(o, "Status", f.Status);
  return Dump(o);
}
cx_common::Status DecodeFields(std::string_view text, MAReportJobStatusFields& f) {
  return DecodeObjectText(text, [&](const json& j) -> cx_common::Status {
    if (auto st = Read(j, "JobId", f.JobId); !st) return st;
    return Read(j, "Status", f.Status);
  });
}

cx_common::Result<std::string> EncodeFields(const MAReportJobSliceInfoFields& f) {
  ojson o = ojson::object();
  // JobId is optional and the others are plain strings, so an empty JobId that was set is sent,
  // while an empty JobName is left out.
  PutOpt(o, "JobId", f.JobId);
  PutNonEmpty(o, "JobName", f.JobName);
  PutNonEmpty(o, "PidNum", f.PidNum);
  PutNonEmpty(o, "FileNum", f.FileNum);
  PutNonEmpty(o, "Size", f.Size);
  return Dump(o);
}
cx_common::Status DecodeFields(std::string_view text, MAReportJobSliceInfoFields& f) {
  return DecodeObjectText(text, [&](const json& j) -> cx_common::Status {
    cx_common::Status st = Read(j, "JobId", f.JobId);
    if (st) st = Read(j, "JobName", f.JobName);
    if (st) st = Read(j, "PidNum", f.PidNum);
    if (st) st = Read(j, "FileNum", f.FileNum);
    if (st) st = Read(j, "Size", f.Size);
    return st;
  });
}

cx_common::Result<std::string> EncodeFields(const MAReportJobScanInfoFields& f) {
  ojson o = ojson::object();
  // In this request JobId is a plain string too, so an empty one disappears from the body.
  PutNonEmpty(o, "JobId", f.JobId);
  PutNonEmpty(o, "FitNum", f.FitNum);
  PutNonEmpty(o, "ScanNum", f.ScanNum);
  return Dump(o);
}
cx_common::Status DecodeFields(std::string_view text, MAReportJobScanInfoFields& f) {
  return DecodeObjectText(text, [&](const json& j) -> cx_common::Status {
    cx_common::Status st = Read(j, "JobId", f.JobId);
    if (st) st = Read(j, "FitNum", f.FitNum);
    if (st) st = Read(j, "ScanNum", f.ScanNum);
    return st;
  });
}

cx_common::Result<std::string> EncodeFields(const ReportJobStopReasonFields& f) {
  ojson o = ojson::object();
  PutOpt(o, "JobId", f.JobId);
  PutOpt(o, "StopReason", f.StopReason);
  return Dump(o);
}
cx_common::Status DecodeFields(std::string_view text, ReportJobStopReasonFields& f) {
  return DecodeObjectText(text, [&](const json& j) -> cx_common::Status {
    if (auto st = Read(j, "JobId", f.JobId); !st) return st;
    return Read(j, "StopReason", f.StopReason);
  });
}

cx_common::Result<std::string> EncodeFields(const MAReportJobHeartFields& f) {
  ojson o = ojson::object();
  PutOpt(o, "JobId", f.JobId);
  // The same worker form as in the progress report, written by WorkersJson and read back by
  // DecodeAgentWorker, so a change to either affects both requests.
  if (!f.WorkersInfo.empty()) o["WorkersInfo"] = WorkersJson(f.WorkersInfo);
  return Dump(o);
}
cx_common::Status DecodeFields(std::string_view text, MAReportJobHeartFields& f) {
  return DecodeObjectText(text, [&](const json& j) -> cx_common::Status {
    if (auto st = Read(j, "JobId", f.JobId); !st) return st;
    return ReadList(j, "WorkersInfo", f.WorkersInfo, DecodeAgentWorker);
  });
}

// ---- results ----

cx_common::Status DecodeResponse(std::string_view body, std::optional<ReportResultObject>& out) {
  return DecodeResponseWith(body, out, [](const json& r, ReportResultObject& res) -> cx_common::Status {
    auto o = Object(r, "Result");
    if (!o) return std::unexpected(o.error());
    // A reply without "Result" is no error; it leaves res.Result empty, which is different from a
    // Result whose Code is absent.
    if (*o != nullptr) {
      res.Result.emplace();
      if (auto st = Read(**o, "Code", res.Result->Code); !st) return st;
      if (auto st = Read(**o, "Message", res.Result->Message); !st) return st;
    }
    // RequestId sits beside "Result", not inside it, hence the read from `r`.
    return Read(r, "RequestId", res.RequestId);
  });
}
std::string EncodeResponse(const std::optional<ReportResultObject>& r) {
  return EncodeResponseWith(r, [](const ReportResultObject& res, ojson& o) {
    if (res.Result) {
      ojson x = ojson::object();
      PutOpt(x, "Code", res.Result->Code);
      PutOpt(x, "Message", res.Result->Message);
      o["Result"] = std::move(x);
    }
    PutOpt(o, "RequestId", res.RequestId);
  });
}

cx_common::Status DecodeResponse(std::string_view body, std::optional<ListJobsResult>& out) {
  return DecodeResponseWith(body, out, [](const json& r, ListJobsResult& res) -> cx_common::Status {
    // One job that does not decode is that job's failure, not the list's.
    auto refuse = [&](size_t index, const json& e, cx_common::Error error) -> cx_common::Status {
      // `index` is the job's place in the received array. With three jobs of which the second has
      // a string as Priority, JobsInfo gets two entries and Refused one, with index 1 and the type
      // error.
      RefusedJob refused{index, std::nullopt, std::move(error)};
      // Reading JobId from the raw element lets the caller know which job was refused. The error
      // of this read is dropped because the one that matters is already in `refused`.
      if (e.is_object()) (void)Read(e, "JobId", refused.JobId);  // one of the wrong type stays absent
      res.Refused.push_back(std::move(refused));
      // Success tells ReadListRefusing to go on with the next job.
      return cx_common::Ok();
    };
    // This still fails when "JobsInfo" itself is not an array; the leniency covers single jobs
    // only.
    if (auto st = ReadListRefusing(r, "JobsInfo", res.JobsInfo, DecodeJob, refuse); !st) return st;
    return Read(r, "RequestId", res.RequestId);
  });
}
std::string EncodeResponse(const std::optional<ListJobsResult>& r) {
  return EncodeResponseWith(r, [](const ListJobsResult& res, ojson& o) {
    ojson jobs = ojson::array();
    // Masked, since jobs carry source and destination credentials. Refused jobs are not part of
    // the output, and the array is written even when empty.
    for (const auto& j : res.JobsInfo) jobs.push_back(JobToJson(j, true));
    o["JobsInfo"] = std::move(jobs);
    PutOpt(o, "RequestId", res.RequestId);
  });
}

cx_common::Status DecodeResponse(std::string_view body, std::optional<ChannelIpResult>& out) {
  return DecodeResponseWith(body, out, [](const json& r, ChannelIpResult& res) -> cx_common::Status {
    // One malformed entry fails the whole reply here, unlike in the job list. An entry that lacks
    // a member is accepted and keeps the struct's default for it.
    auto st = ReadList(r, "Ips", res.Ips, [](const json& o, ChannelIp& ip) -> cx_common::Status {
      if (auto s = Read(o, "Ip", ip.Ip); !s) return s;
      return Read(o, "ChannelType", ip.ChannelType);
    });
    if (!st) return st;
    return Read(r, "RequestId", res.RequestId);
  });
}
std::string EncodeResponse(const std::optional<ChannelIpResult>& r) {
  return EncodeResponseWith(r, [](const ChannelIpResult& res, ojson& o) {
    ojson ips = ojson::array();
    // A brace list of pairs that start with a string becomes a JSON object, so both members are
    // written even when empty or zero.
    for (const auto& ip : res.Ips) ips.push_back(ojson{{"Ip", ip.Ip}, {"ChannelType", ip.ChannelType}});
    o["Ips"] = std::move(ips);
    PutOpt(o, "RequestId", res.RequestId);
  });
}

cx_common::Status DecodeResponse(std::string_view body, std::optional<DescribeJobInfoResult>& out) {
  return DecodeResponseWith(body, out, [](const json& r, DescribeJobInfoResult& res) -> cx_common::Status {
    auto o = Object(r, "JobInfo");
    if (!o) return std::unexpected(o.error());
    if (*o != nullptr) {
      // Filled as a local and moved into the result once all four members have decoded.
      MAJobAgentInfo info;
      cx_common::Status st = Read(**o, "Status", info.Status);
      if (st) st = Read(**o, "JobId", info.JobId);
      // These workers use the quoted-integer form, hence DecodeWorker and not DecodeAgentWorker.
      if (st) st = ReadList(**o, "WorkersInfo", info.WorkersInfo, DecodeWorker);
      if (st) st = Read(**o, "JobProgress", info.JobProgress);
      if (!st) return st;
      res.JobInfo = std::move(info);
    }
    return Read(r, "RequestId", res.RequestId);
  });
}
std::string EncodeResponse(const std::optional<DescribeJobInfoResult>& r) {
  return EncodeResponseWith(r, [](const DescribeJobInfoResult& res, ojson& o) {
    if (res.JobInfo) {
      ojson x = ojson::object();
      PutOpt(x, "Status", res.JobInfo->Status);
      PutOpt(x, "JobId", res.JobInfo->JobId);
      // Without workers the key is left out, in contrast to the lists of jobs and channel
      // addresses, which are written as [].
      if (!res.JobInfo->WorkersInfo.empty()) {
        ojson ws = ojson::array();
        for (const auto& w : res.JobInfo->WorkersInfo) ws.push_back(WorkerJson(w));
        x["WorkersInfo"] = std::move(ws);
      }
      PutOpt(x, "JobProgress", res.JobInfo->JobProgress);
      o["JobInfo"] = std::move(x);
    }
    PutOpt(o, "RequestId", res.RequestId);
  });
}

cx_common::Status DecodeResponse(std::string_view body, std::optional<RequestIdResult>& out) {
  return DecodeResponseWith(body, out,
                            [](const json& r, RequestIdResult& res) { return Read(r, "RequestId", res.RequestId); });
}
std::string EncodeResponse(const std::optional<RequestIdResult>& r) {
  return EncodeResponseWith(r, [](const RequestIdResult& res, ojson& o) { PutOpt(o, "RequestId", res.RequestId); });
}

cx_common::Status DecodeResponse(std::string_view body, std::optional<TmpSecretResult>& out) {
  return DecodeResponseWith(body, out, [](const json& r, TmpSecretResult& res) -> cx_common::Status {
    // The credential members are stored just as received; no deciphering happens here, so that is
    // up to the caller. Absent ones keep the struct's defaults and raise no error.
    cx_common::Status st = Read(r, "RequestId", res.RequestId);
    if (st) st = Read(r, "JobId", res.JobId);
    if (st) st = Read(r, "TmpSecretId", res.TmpSecretId);
    if (st) st = Read(r, "TmpSecretKey", res.TmpSecretKey);
    if (st) st = Read(r, "SessionToken", res.SessionToken);
    return st;
  });
}
std::string EncodeResponse(const std::optional<TmpSecretResult>& r) {
  // Even enciphered, the temporary credentials stay out of log lines: the key is short.
  return EncodeResponseWith(r, [](const TmpSecretResult& res, ojson& o) {
    PutOpt(o, "RequestId", res.RequestId);
    PutOpt(o, "JobId", res.JobId);
    // The mask has nothing of the value in it, so the output shows that a credential came but not
    // its length or content.
    PutNonEmpty(o, "TmpSecretId", MaskedText(res.TmpSecretId));
    PutNonEmpty(o, "TmpSecretKey", MaskedText(res.TmpSecretKey));
    PutNonEmpty(o, "SessionToken", MaskedText(res.SessionToken));
  });
}

cx_common::Status DecodeResponse(std::string_view body, std::optional<AccountInfoResult>& out) {
  return DecodeResponseWith(body, out, [](const json& r, AccountInfoResult& res) -> cx_common::Status {
    if (auto st = Read(r, "RequestId", res.RequestId); !st) return st;
    // AccountArea is a plain integer, so absent and a 0 sent by the peer look the same to the
    // caller if the default is 0.
    return Read(r, "AccountArea", res.AccountArea);
  });
}
std::string EncodeResponse(const std::optional<AccountInfoResult>& r) {
  return EncodeResponseWith(r, [](const AccountInfoResult& res, ojson& o) {
    PutOpt(o, "RequestId", res.RequestId);
    // An area of 0 is left out of the output.
    PutNonZero(o, "AccountArea", res.AccountArea);
  });
}

// ---- client ----

template <typename Req, typename Resp>
Reply<Resp> Client::Call(std::shared_ptr<Req> req) {
  // A null request is allowed and means one with default fields, so the dereference below always
  // has an object.
  if (!req) req = std::make_shared<Req>();
  auto resp = std::make_shared<Resp>();
  // A failed send returns the error alone and drops the response object, so callers get a response
  // pointer only on success.
  if (auto st = common_.Send(*req, *resp); !st) return cx_common::Fail(std::move(st.error()));
  return resp;
}

// This and the methods below only bind a request type to its response type. Both are spelled out
// because Resp appears in no parameter and cannot be deduced; a mismatched pair would be caught by
// the return type.
Reply<MAReportJobProgressResponse> Client::MAReportJobProgress(std::shared_ptr<MAReportJobProgressRequest> req) {
  return Call<MAReportJobProgressRequest, MAReportJobProgressResponse>(std::move(req));
}
Reply<MAReportJobResultStoreStatusResponse> Client::MAReportJobResultStoreStatus(
    std::shared_ptr<MAReportJobResultStoreStatusReq> req) {
  return Call<MAReportJobResultStoreStatusReq, MAReportJobResultStoreStatusResponse>(std::move(req));
}
Reply<MAListMigrationJobsV2Response> Client::MAListMigrationJobsV2(std::shared_ptr<MAListMigrationJobsV2Request> req) {
  return Call<MAListMigrationJobsV2Request, MAListMigrationJobsV2Response>(std::move(req));
}
Reply<MADescribeChannelIpResponse> Client::MADescribeChannelIp(std::shared_ptr<MADescribeChannelIpRequest> req) {
  return Call<MADescribeChannelIpRequest, MADescribeChannelIpResponse>(std::move(req));
}
Reply<MAReportJobStatusResponse> Client::MAReportJobStatus(std::shared_ptr<MAReportJobStatusRequest> req) {
  return Call<MAReportJobStatusRequest, MAReportJobStatusResponse>(std::move(req));
}
Reply<MADescribeJobInfoResponse> Client::MADescribeJobInfo(std::shared_ptr<MADescribeJobInfoRequest> req) {
  return Call<MADescribeJobInfoRequest, MADescribeJobInfoResponse>(std::move(req));
}
Reply<MAReportJobSliceInfoResponse> Client::MAReportJobSliceInfo(std::shared_ptr<MAReportJobSliceInfoRequest> req) {
  return Call<MAReportJobSliceInfoRequest, MAReportJobSliceInfoResponse>(std::move(req));
}
Reply<MAReportJobScanInfoResp> Client::MAReportJobScanInfo(std::shared_ptr<MAReportJobScanInfoReq> req) {
  return Call<MAReportJobScanInfoReq, MAReportJobScanInfoResp>(std::move(req));
}
Reply<ReportJobStopReasonResp> Client::ReportJobStopReason(std::shared_ptr<ReportJobStopReasonReq> req) {
  return Call<ReportJobStopReasonReq, ReportJobStopReasonResp>(std::move(req));
}
Reply<DescribeTmpSecretResp> Client::DescribeTmpSecret(std::shared_ptr<DescribeTmpSecretReq> req) {
  return Call<DescribeTmpSecretReq, DescribeTmpSecretResp>(std::move(req));
}
Reply<DescribeAccountInfoResp> Client::DescribeAccountInfo(std::shared_ptr<DescribeAccountInfoReq> req) {
  return Call<DescribeAccountInfoReq, DescribeAccountInfoResp>(std::move(req));
}
Reply<MAReportJobHeartResponse> Client::MAReportJobHeart(std::shared_ptr<MAReportJobHeartRequest> req) {
  return Call<MAReportJobHeartRequest, MAReportJobHeartResponse>(std::move(req));
}

// Builds a client ready for the calls above. The function has no failing path of its own, though
// its type lets callers treat it like other fallible steps.
cx_common::Result<std::shared_ptr<Client>> NewClient(const quenlorcloud::common::Credential& credential,
                                                     std::string region,
                                                     std::shared_ptr<quenlorcloud::common::profile::ClientProfile> profile,
                                                     fennic::TransportPtr transport) {
  auto c = std::make_shared<Client>();
  c->Common().Init(std::move(region));
  // A Credential object of the client's own, made from the id and key alone, so the caller's
  // object need not outlive this call.
  c->Common().WithCredential(
      std::make_shared<quenlorcloud::common::Credential>(credential.SecretId, credential.SecretKey, ""));
  c->Common().WithProfile(std::move(profile));
  // A null transport selects the shared default from ListerTransport; passing one lets the caller
  // decide how requests travel.
  c->Common().WithHttpTransport(transport ? std::move(transport) : quenlorcloud::common::ListerTransport());
  return c;
}

}  // namespace lister::service::models::dravo
