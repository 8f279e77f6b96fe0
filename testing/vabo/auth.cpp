#include "testing/vabo/auth.h"

#include <algorithm>
#include <map>

#include "testing/vabo/digest.h"
#include "testing/vabo/wire.h"

namespace testing::vabo {
namespace {

// name -> values, both as the sign map keeps them: names safe-encoded and lower-cased,
// values raw until written.
using SignMap = std::map<std::string, std::vector<std::string>>;

std::string EncodeSignMap(SignMap& map) {
  std::string out;
  for (auto& [name, values] : map) {
    std::sort(values.begin(), values.end());
    for (const auto& v : values) {
      if (!out.empty()) out.push_back('&');
      out += name;
      out.push_back('=');
      out += SafeEncode(v);
    }
  }
  return out;
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t pos = 0;
  while (true) {
    size_t next = text.find(sep, pos);
    out.push_back(text.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  return out;
}

bool ParseWindow(const std::string& text, int64_t* start, int64_t* end) {
  size_t semi = text.find(';');
  if (semi == std::string::npos || semi == 0 || semi + 1 >= text.size()) return false;
  auto num = [](std::string_view s, int64_t* out) {
    if (s.empty() || s.size() > 18) return false;
    int64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
  };
  return num(std::string_view(text).substr(0, semi), start) && num(std::string_view(text).substr(semi + 1), end) &&
         *start <= *end;
}

AuthFailure Denied(std::string message) { return {"AccessDenied", std::move(message)}; }

}  // namespace

Verifier::Verifier(std::vector<Credential> credentials, int64_t skew_seconds)
    : credentials_(std::move(credentials)), skew_(skew_seconds) {}

std::string Verifier::FormatParameters(const std::string& raw_query, std::string* param_list) {
  SignMap map;
  std::vector<std::string> names;
  for (const auto& [k, v] : ParseQuery(raw_query)) {
    std::string name = Lower(SafeEncode(k));
    map[name].push_back(v);
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  param_list->clear();
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) param_list->push_back(';');
    *param_list += names[i];
  }
  return EncodeSignMap(map);
}

std::string Verifier::FormatHeaders(const SignedRequest& request, const std::vector<std::string>& names,
                                    std::string* header_list, bool* all_present) {
  SignMap map;
  std::vector<std::string> listed;
  *all_present = true;
  std::vector<std::string> distinct = names;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  for (const auto& name : distinct) {
    bool found = false;
    for (const auto& [k, v] : request.headers) {
      if (Lower(SafeEncode(k)) != name) continue;
      found = true;
      map[name].push_back(v);
      listed.push_back(name);
    }
    if (!found) *all_present = false;
  }
  std::sort(listed.begin(), listed.end());
  header_list->clear();
  for (size_t i = 0; i < listed.size(); ++i) {
    if (i) header_list->push_back(';');
    *header_list += listed[i];
  }
  return EncodeSignMap(map);
}

std::string Verifier::Signature(const std::string& secret_key, const std::string& key_time,
                                const std::string& format_string) {
  std::string sign_key = Hex(HmacSha1(secret_key, key_time));
  std::string to_sign = "sha1\n" + key_time + "\n" + Hex(Sha1(format_string)) + "\n";
  return Hex(HmacSha1(sign_key, to_sign));
}

std::optional<AuthFailure> Verifier::Check(const SignedRequest& request, int64_t now_unix) const {
  if (credentials_.empty()) return std::nullopt;

  const std::string* auth = nullptr;
  int count = 0;
  for (const auto& [k, v] : request.headers) {
    if (Lower(k) == "authorization") {
      auth = &v;
      ++count;
    }
  }
  if (auth == nullptr || auth->empty()) return Denied("Request is not signed: the Authorization header is missing.");
  if (count > 1) return Denied("The request carries more than one Authorization header.");

  std::map<std::string, std::string> fields;
  for (const auto& item : Split(*auth, '&')) {
    size_t eq = item.find('=');
    if (eq == std::string::npos) return Denied("The Authorization header is malformed.");
    if (!fields.emplace(item.substr(0, eq), item.substr(eq + 1)).second) {
      return Denied("The Authorization header names a field twice.");
    }
  }
  for (const char* need : {"q-sign-algorithm", "q-ak", "q-sign-time", "q-key-time", "q-header-list",
                           "q-url-param-list", "q-signature"}) {
    if (!fields.count(need)) return Denied(std::string("The Authorization header lacks ") + need + ".");
  }
  if (fields["q-sign-algorithm"] != "sha1") return Denied("The signature algorithm must be sha1.");

  const Credential* cred = nullptr;
  for (const auto& c : credentials_) {
    if (c.secret_id == fields["q-ak"]) cred = &c;
  }
  if (cred == nullptr) return AuthFailure{"InvalidAccessKeyId", "The secret id is not known to this server."};

  int64_t sign_start = 0, sign_end = 0, key_start = 0, key_end = 0;
  if (!ParseWindow(fields["q-sign-time"], &sign_start, &sign_end) ||
      !ParseWindow(fields["q-key-time"], &key_start, &key_end)) {
    return Denied("q-sign-time and q-key-time must be two Unix times joined by \";\".");
  }
  if (now_unix + skew_ < sign_start || now_unix - skew_ > sign_end || now_unix + skew_ < key_start ||
      now_unix - skew_ > key_end) {
    return AuthFailure{"RequestTimeTooSkewed", "The signature is not valid at the server's time."};
  }

  std::string param_list;
  std::string params = FormatParameters(request.raw_query, &param_list);
  if (param_list != fields["q-url-param-list"]) {
    return AuthFailure{"SignatureDoesNotMatch",
                       "q-url-param-list does not name the query parameters of the request (found: " + param_list + ")."};
  }

  std::vector<std::string> header_names = Split(fields["q-header-list"], ';');
  std::string header_list;
  bool all_present = true;
  std::string headers = FormatHeaders(request, header_names, &header_list, &all_present);
  if (!all_present || header_list != fields["q-header-list"]) {
    return AuthFailure{"SignatureDoesNotMatch", "q-header-list does not match the header fields of the request (" +
                                                    (all_present ? "found: " + header_list : std::string("a listed field is missing")) + ")."};
  }

  std::string format = Lower(request.method) + "\n" + request.decoded_path + "\n" + params + "\n" + headers + "\n";
  std::string want = Signature(cred->secret_key, fields["q-key-time"], format);
  if (want != fields["q-signature"]) {
    return AuthFailure{"SignatureDoesNotMatch",
                       "The request signature we calculated does not match the signature you provided. String to "
                       "sign: sha1\\n" + fields["q-key-time"] + "\\n" + Hex(Sha1(format)) + "\\n"};
  }
  return std::nullopt;
}

}  // namespace testing::vabo
