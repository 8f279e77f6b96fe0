/*
 * Turns JSON fault documents into checked FaultSpec values and back, and keeps the pending faults
 * that requests use up. ParseFaults builds each spec with FromJson and then runs Validate, which
 * FaultTable::Add runs too, so the table holds only specs that passed it. FaultTable guards one
 * ordered vector with a mutex. Take walks it in insertion order, counting down skips and remaining
 * calls, while Peek and Pending only read it.
 */
#include "testing/vabo/faults.h"

#include "framework/cx_common/json.h"
#include "testing/vabo/wire.h"

namespace testing_vabo {
namespace {

// Take relies on these bounds: with `times` at least 1, its countdown reaches exactly 0 and the
// fault is removed. A spec stored with 0 would go to -1 and stay.
cx_common::Status Validate(const FaultSpec& f) {
  if (f.times < 1) return cx_common::Fail("fault: times must be at least 1");
  if (f.skip < 0) return cx_common::Fail("fault: skip must not be negative");
  if (f.status != 0 && (f.status < 200 || f.status > 599)) return cx_common::Fail("fault: status must be 200 to 599");
  if (f.delay_ms < 0 || f.delay_ms > 600000) return cx_common::Fail("fault: delay_ms must be 0 to 600000");
  if (f.writes < 0 || f.writes > 1000) return cx_common::Fail("fault: writes must be 0 to 1000");
  if (f.write_gap_ms < 0 || f.write_gap_ms > 60000) return cx_common::Fail("fault: write_gap_ms must be 0 to 60000");
  // `writes` counts as an effect only from 2 up, since one write is the ordinary case. Fields that
  // merely shape an effect, such as `code`, `body` or `write_gap_ms`, are not enough by
  // themselves.
  if (f.status == 0 && f.delay_ms == 0 && !f.drop && !f.cut_after && !f.range_total && !f.bad_crc && !f.reset &&
      !f.reset_after && !f.bad_etag && !f.omit_etag && !f.hook && f.headers.empty() && f.writes < 2) {
    return cx_common::Fail(
        "fault: names no effect (status, delay_ms, drop, cut_after, range_total, bad_crc, bad_etag, omit_etag, reset, "
        "reset_after, headers, writes or a hook)");
  }
  return cx_common::Ok();
}

// A byte count field: absent, or a number that is no negative.
std::optional<uint64_t> Count(const nlohmann::json& j, const char* name) {
  if (!j.contains(name)) return std::nullopt;
  const nlohmann::json& v = j.at(name);
  // The JSON parser stores only non-negative integers as unsigned, so -5, 1.5, "5" and null all
  // throw here. An explicit 0 is returned as a present value, distinct from an absent field.
  if (!v.is_number_unsigned()) throw std::invalid_argument(std::string("\"") + name + "\" must be a byte count");
  return v.get<uint64_t>();
}

// Reports bad input by throwing; ParseFaults turns the exception into a failed Result. Ranges are
// left to Validate.
FaultSpec FromJson(const nlohmann::json& j) {
  if (!j.is_object()) throw std::invalid_argument("a fault must be a JSON object");
  // Unknown names are refused because value() below would silently use the default for a misspelt
  // one. A new field must be added to this list, to the reads below and to FaultsToJson.
  for (const auto& [k, v] : j.items()) {
    static const char* kKnown[] = {"method",   "path",     "range",    "skip",      "times",       "status",  "code",
                                   "message",  "body",     "content_type", "delay_ms", "drop",   "cut_after",
                                   "range_total", "bad_crc", "reset",    "bad_etag",    "omit_etag", "headers", "writes",
                                   "write_gap_ms", "reset_after"};
    bool known = false;
    for (const char* n : kKnown) known = known || k == n;
    if (!known) throw std::invalid_argument("unknown fault field \"" + k + "\"");
    (void)v;
  }
  FaultSpec f;
  // value() falls back to the default only when the key is absent; a value of the wrong type, such
  // as a text for `status`, throws.
  f.method = j.value("method", std::string());
  f.path = j.value("path", std::string());
  f.range = j.value("range", std::string());
  f.skip = j.value("skip", 0);
  f.times = j.value("times", 1);
  f.status = j.value("status", 0);
  f.code = j.value("code", std::string());
  f.message = j.value("message", std::string());
  if (j.contains("body")) f.body = j.at("body").get<std::string>();
  f.content_type = j.value("content_type", std::string());
  f.delay_ms = j.value("delay_ms", 0);
  f.drop = j.value("drop", false);
  f.cut_after = Count(j, "cut_after");
  f.range_total = Count(j, "range_total");
  f.bad_crc = j.value("bad_crc", false);
  f.reset = j.value("reset", false);
  f.reset_after = Count(j, "reset_after");
  f.bad_etag = j.value("bad_etag", false);
  f.omit_etag = j.value("omit_etag", false);
  if (j.contains("headers")) {
    const nlohmann::json& h = j.at("headers");
    if (!h.is_object()) throw std::invalid_argument("\"headers\" must be an object of field names and texts");
    for (const auto& [name, value] : h.items()) f.headers.emplace_back(name, value.get<std::string>());
  }
  f.writes = j.value("writes", 0);
  f.write_gap_ms = j.value("write_gap_ms", 0);
  return f;
}

}  // namespace

cx_common::Result<std::vector<FaultSpec>> ParseFaults(const std::string& text) {
  std::vector<FaultSpec> out;
  try {
    nlohmann::json j = nlohmann::json::parse(text);
    if (j.is_object() && j.contains("faults")) {
      // The list form may not be mixed with fields of a single fault, which would otherwise be
      // ignored.
      if (j.size() != 1 || !j["faults"].is_array()) return cx_common::Fail("\"faults\" must be the only field, an array");
      for (const auto& f : j["faults"]) out.push_back(FromJson(f));
    } else {
      out.push_back(FromJson(j));
    }
  } catch (const std::exception& e) {
    return cx_common::Fail(std::string("bad fault document: ") + e.what());
  }
  // One invalid fault refuses the whole document. An empty "faults" array passes and gives an
  // empty vector.
  for (const auto& f : out) {
    if (auto st = Validate(f); !st) return std::unexpected(st.error());
  }
  return out;
}

std::string FaultsToJson(const std::vector<FaultSpec>& faults) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& f : faults) {
    nlohmann::json j = {{"method", f.method}, {"path", f.path}, {"range", f.range},         {"skip", f.skip}, {"times", f.times},
                        {"status", f.status}, {"code", f.code},         {"message", f.message},
                        {"delay_ms", f.delay_ms}, {"drop", f.drop},     {"bad_crc", f.bad_crc},
                        {"content_type", f.content_type}, {"reset", f.reset},
                        {"bad_etag", f.bad_etag}, {"omit_etag", f.omit_etag}};
    // Optional fields are written only when set, because a null would be refused on reading and a
    // 0 would mean something else.
    if (f.body) j["body"] = *f.body;
    if (f.cut_after) j["cut_after"] = *f.cut_after;
    if (f.range_total) j["range_total"] = *f.range_total;
    if (f.reset_after) j["reset_after"] = *f.reset_after;
    if (!f.headers.empty()) {
      nlohmann::json h = nlohmann::json::object();
      // A JSON object holds one value per name, so of several fields with the same name the last
      // one remains.
      for (const auto& [name, value] : f.headers) h[name] = value;
      j["headers"] = std::move(h);
    }
    if (f.writes != 0) j["writes"] = f.writes;
    if (f.write_gap_ms != 0) j["write_gap_ms"] = f.write_gap_ms;
    arr.push_back(std::move(j));
  }
  // Bodies given by tests may hold any bytes; replace what is not UTF-8 rather than fail.
  return nlohmann::json{{"faults", arr}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

cx_common::Status FaultTable::Add(FaultSpec fault) {
  if (auto st = Validate(fault); !st) return st;
  std::lock_guard<std::mutex> lock(mu_);
  faults_.push_back(std::move(fault));
  return cx_common::Ok();
}

void FaultTable::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.clear();
}

std::vector<FaultSpec> FaultTable::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return faults_;
}

std::optional<FaultSpec> FaultTable::Peek(const std::string& method, const std::string& target, const std::string& range) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& f : faults_) {
    // Must stay in step with the tests in Take. A fault that is still skipping is passed over
    // without being counted, so Peek can be called any number of times.
    if ((f.method.empty() || f.method == method) && GlobMatch(f.path, target) &&
        (f.range.empty() || GlobMatch(f.range, range)) && f.skip == 0) return f;
  }
  return std::nullopt;
}

std::optional<FaultSpec> FaultTable::Take(const std::string& method, const std::string& target, const std::string& range) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->method.empty() && it->method != method) continue;
    if (!GlobMatch(it->path, target)) continue;
    if (!it->range.empty() && !GlobMatch(it->range, range)) continue;
    if (it->skip > 0) {
      // Counted, and let pass: a later fault may still take the request.
      --it->skip;
      // With skip 2 on the first fault and a second one that also matches, the first two requests
      // go to the second fault and the third to the first.
      continue;
    }
    // Copied before the countdown, since erase() destroys the element and invalidates `it`. The
    // copy's `times` therefore still includes the call being taken.
    FaultSpec taken = *it;
    if (--it->times == 0) faults_.erase(it);
    return taken;
  }
  return std::nullopt;
}

}  // namespace testing_vabo
