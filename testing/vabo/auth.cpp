#include "testing/vabo/auth.h"

#include <algorithm>
#include <map>

#include "testing/vabo/digest.h"
#include "testing/vabo/wire.h"

namespace testing_vabo {
namespace {

// name -> values, values raw until written. The public form keys them by the name safe-encoded
// and lower-cased; the internal form by the name as the request holds it.
using SignMap = std::map<std::string, std::vector<std::string>>;

std::string SafeEncodeLower(std::string_view text, bool keep_slash = false);

// "name=value" pairs in key order, each name's values sorted. The internal form writes the name
// lower-cased (not escaped) and escapes the value in lower-case hex.
std::string EncodeSignMap(SignMap& map, bool internal = false) {
  std::string out;
  for (auto& [name, values] : map) {
    std::sort(values.begin(), values.end());
    for (const auto& v : values) {
      if (!out.empty()) out.push_back('&');
      out += internal ? Lower(name) : name;
      out.push_back('=');
      out += internal ? SafeEncodeLower(v) : SafeEncode(v);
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

// The internal form's escaping: every byte but A-Z, a-z, 0-9, "-", "_", "." and "~" (and "/"
// when `keep_slash`) becomes "%" and two lower-case hexadecimal digits.
std::string SafeEncodeLower(std::string_view text, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == '~' || (keep_slash && c == '/');
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

std::string Join(const std::vector<std::string>& items, char sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(sep);
    out += items[i];
  }
  return out;
}

// The parameter list of either form: the public one keys the values by the encoded lower-case
// name, the internal one by the decoded name itself (lower-cased only when written).
std::string ParamPairs(const std::string& raw_query, std::string* param_list, bool internal) {
  SignMap map;
  std::vector<std::string> names;
  for (const auto& [k, v] : ParseQuery(raw_query)) {
    std::string name = Lower(internal ? SafeEncodeLower(k) : SafeEncode(k));
    map[internal ? k : name].push_back(v);
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  *param_list = Join(names, ';');
  return EncodeSignMap(map, internal);
}

// The header list of either form for the fields the client says it signed: each listed name
// matches every received field that encodes and lower-cases to it. The public form keys the
// values by the listed name, the internal one by the field name as received.
std::string HeaderPairs(const SignedRequest& request, const std::vector<std::string>& names, std::string* header_list,
                        bool* all_present, bool internal) {
  SignMap map;
  std::vector<std::string> listed;
  *all_present = true;
  std::vector<std::string> distinct = names;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  for (const auto& name : distinct) {
    bool found = false;
    for (const auto& [k, v] : request.headers) {
      if (Lower(internal ? SafeEncodeLower(k) : SafeEncode(k)) != name) continue;
      found = true;
      map[internal ? k : name].push_back(v);
      listed.push_back(name);
    }
    if (!found) *all_present = false;
  }
  std::sort(listed.begin(), listed.end());
  *header_list = Join(listed, ';');
  return EncodeSignMap(map, internal);
}

AuthFailure Denied(std::string message) { return {"AccessDenied", std::move(message)}; }

// The pairs of a signature carried in the query, in the order they are written.
constexpr const char* kQuerySignatureNames[] = {"q-sign-algorithm", "q-ak",          "q-sign-time",
                                                "q-key-time",       "q-header-list", "q-url-param-list",
                                                "q-signature"};

struct QuerySignature {
  bool found = false;
  std::string authorization;         // the signature's pairs as the header would carry them
  std::string rest;                  // the raw query without them
  std::optional<std::string> token;  // "x-vabo-security-token" of the query, decoded
  std::optional<AuthFailure> failure;
};

// One "sign" parameter holding the whole signature encoded, or its pairs as parameters of their own.
QuerySignature FromQuery(const std::string& raw_query) {
  QuerySignature out;
  std::map<std::string, std::string> pairs;
  std::string rest;
  int signs = 0;
  for (const auto& item : Split(raw_query, '&')) {
    const size_t eq = item.find('=');
    const std::string name = PercentDecode(item.substr(0, eq), true);
    const std::string value = eq == std::string::npos ? std::string() : PercentDecode(item.substr(eq + 1), true);
    if (name == "x-vabo-security-token") out.token = value;
    bool own = false;
    if (name == "sign") {
      ++signs;
      out.authorization = value;
      own = true;
    }
    for (const char* n : kQuerySignatureNames) {
      if (name == n) {
        if (!pairs.emplace(name, value).second) {
          out.failure = AuthFailure{"AccessDenied", "The query names " + name + " twice."};
        }
        own = true;
      }
    }
    if (!own) {
      if (!rest.empty()) rest.push_back('&');
      rest += item;
    }
  }
  out.rest = std::move(rest);
  if (signs > 1 || (signs == 1 && !pairs.empty())) {
    out.failure = AuthFailure{"AccessDenied", "The query carries more than one signature."};
  }
  if (signs == 1) {
    out.found = true;
  } else if (!pairs.empty()) {
    out.found = true;
    for (const char* n : kQuerySignatureNames) {
      auto it = pairs.find(n);
      if (it == pairs.end()) continue;  // the check names what is missing
      if (!out.authorization.empty()) out.authorization.push_back('&');
      out.authorization += std::string(n) + "=" + it->second;
    }
  }
  return out;
}

}  // namespace

Verifier::Verifier(std::vector<Credential> credentials, int64_t skew_seconds, SigningForm form)
    : credentials_(std::move(credentials)), skew_(skew_seconds), form_(form) {}

std::string Verifier::FormatParameters(const std::string& raw_query, std::string* param_list) {
  return ParamPairs(raw_query, param_list, false);
}

std::string Verifier::FormatHeaders(const SignedRequest& request, const std::vector<std::string>& names,
                                    std::string* header_list, bool* all_present) {
  return HeaderPairs(request, names, header_list, all_present, false);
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
  if (count > 1) return Denied("The request carries more than one Authorization header.");
  // Without the header, a signature in the query (a presigned URL): what it signed is the
  // query without the signature's own parameters.
  QuerySignature in_query;
  if (auth == nullptr) {
    in_query = FromQuery(request.raw_query);
    if (in_query.failure) return in_query.failure;
    if (in_query.found) auth = &in_query.authorization;
  }
  if (auth == nullptr || auth->empty()) return Denied("Request is not signed: the Authorization header is missing.");
  const std::string& signed_query = in_query.found ? in_query.rest : request.raw_query;

  std::map<std::string, std::string> fields;
  for (const auto& item : Split(*auth, '&')) {
    size_t eq = item.find('=');
    if (eq == std::string::npos) return Denied("The Authorization header is malformed.");
    if (!fields.emplace(item.substr(0, eq), item.substr(eq + 1)).second) {
      return Denied("The Authorization header names a field twice.");
    }
  }
  for (const char* need :
       {"q-sign-algorithm", "q-ak", "q-sign-time", "q-key-time", "q-header-list", "q-url-param-list", "q-signature"}) {
    if (!fields.count(need)) return Denied(std::string("The Authorization header lacks ") + need + ".");
  }
  if (fields["q-sign-algorithm"] != "sha1") return Denied("The signature algorithm must be sha1.");

  const Credential* cred = nullptr;
  for (const auto& c : credentials_) {
    if (c.secret_id == fields["q-ak"]) cred = &c;
  }
  if (cred == nullptr) return AuthFailure{"InvalidAccessKeyId", "The secret id is not known to this server."};

  // Temporary credentials: the token must be the one issued with the secret id, and a request
  // signed with permanent credentials must not carry one.
  const std::string* token = nullptr;
  for (const auto& [k, v] : request.headers) {
    if (Lower(k) == "x-vabo-security-token") token = &v;
  }
  if (token == nullptr && in_query.found && in_query.token) token = &*in_query.token;
  if (token && (cred->session_token.empty() || *token != cred->session_token)) {
    return AuthFailure{"InvalidToken", "The security token of the request is not valid for its secret id."};
  }
  if (!token && !cred->session_token.empty()) {
    return AuthFailure{"InvalidToken", "Temporary credentials need their security token on the request."};
  }

  int64_t sign_start = 0, sign_end = 0, key_start = 0, key_end = 0;
  if (!ParseWindow(fields["q-sign-time"], &sign_start, &sign_end) ||
      !ParseWindow(fields["q-key-time"], &key_start, &key_end)) {
    return Denied("q-sign-time and q-key-time must be two Unix times joined by \";\".");
  }
  if (in_query.found && (now_unix - skew_ > sign_end || now_unix - skew_ > key_end)) {
    return AuthFailure{"AccessDenied", "Request has expired"};
  }
  if (now_unix + skew_ < sign_start || now_unix - skew_ > sign_end || now_unix + skew_ < key_start ||
      now_unix - skew_ > key_end) {
    return AuthFailure{"RequestTimeTooSkewed", "The signature is not valid at the server's time."};
  }

  std::vector<SigningForm> forms;
  if (form_ == SigningForm::Either) {
    forms = {SigningForm::Public, SigningForm::Internal};
  } else {
    forms = {form_};
  }
  std::optional<AuthFailure> refusal;
  for (SigningForm form : forms) {
    SignedRequest judged = request;
    judged.raw_query = signed_query;
    Formatted f = Format(judged, form, fields["q-header-list"], fields["q-url-param-list"]);
    if (f.failure) {
      refusal = std::move(f.failure);
      continue;
    }
    std::string want = Signature(cred->secret_key, fields["q-key-time"], f.format);
    if (want == fields["q-signature"]) return std::nullopt;
    refusal = AuthFailure{"SignatureDoesNotMatch",
                          "The request signature we calculated does not match the signature you provided. String to "
                          "sign: sha1\\n" +
                              fields["q-key-time"] + "\\n" + Hex(Sha1(f.format)) + "\\n"};
  }
  return refusal;
}

Verifier::Formatted Verifier::Format(const SignedRequest& request, SigningForm form, const std::string& header_list_in,
                                     const std::string& param_list_in) {
  const bool internal = form == SigningForm::Internal;
  std::string param_list;
  std::string params = internal ? InternalFormatParameters(request.raw_query, &param_list)
                                : FormatParameters(request.raw_query, &param_list);
  if (param_list != param_list_in) {
    return {
        AuthFailure{"SignatureDoesNotMatch",
                    "q-url-param-list does not name the query parameters of the request (found: " + param_list + ")."},
        {}};
  }

  std::vector<std::string> header_names = Split(header_list_in, ';');
  // Fields that must be signed whenever the request carries them: a signature that leaves one
  // out would let anyone on the path change it. The internal endpoints' clients hold no length
  // field of their own (the HTTP layer adds it on the wire), so there the length is not required.
  for (const auto& [k, v] : request.headers) {
    const std::string lower = Lower(k);
    const bool required = lower == "host" || lower == "content-type" ||
                          (lower == "content-length" && !internal) || lower.starts_with("x-vabo-");
    const std::string listed = Lower(internal ? SafeEncodeLower(k) : SafeEncode(k));
    if (required && std::find(header_names.begin(), header_names.end(), listed) == header_names.end()) {
      return {AuthFailure{"AccessDenied", "q-header-list leaves out " + lower + ", which must be signed."}, {}};
    }
  }
  if (internal) {
    // The internal endpoints sign a fixed set of fields and every "x-vabo-" field: a list that
    // names another field, or leaves out an "x-vabo-" field the request carries, is the wrong form.
    const auto& table = InternalSignedNames();
    for (const auto& name : header_names) {
      if (!name.starts_with("x-vabo-") && std::find(table.begin(), table.end(), name) == table.end()) {
        return {AuthFailure{"SignatureDoesNotMatch", "q-header-list names " + name + ", which is not signed here."},
                {}};
      }
    }
  }
  std::string header_list;
  bool all_present = true;
  std::string headers = internal ? InternalFormatHeaders(request, header_names, &header_list, &all_present)
                                 : FormatHeaders(request, header_names, &header_list, &all_present);
  if (!all_present || header_list != header_list_in) {
    return {AuthFailure{"SignatureDoesNotMatch",
                        "q-header-list does not match the header fields of the request (" +
                            (all_present ? "found: " + header_list : std::string("a listed field is missing")) + ")."},
            {}};
  }
  const std::string path = internal ? InternalPath(request.decoded_path) : request.decoded_path;
  return {std::nullopt, Lower(request.method) + "\n" + path + "\n" + params + "\n" + headers + "\n"};
}

std::string Verifier::InternalPath(const std::string& decoded_path) { return SafeEncodeLower(decoded_path, true); }

std::string Verifier::InternalFormatParameters(const std::string& raw_query, std::string* param_list) {
  return ParamPairs(raw_query, param_list, true);
}

std::string Verifier::InternalFormatHeaders(const SignedRequest& request, const std::vector<std::string>& names,
                                            std::string* header_list, bool* all_present) {
  return HeaderPairs(request, names, header_list, all_present, true);
}

const std::vector<std::string>& Verifier::InternalSignedNames() {
  static const std::vector<std::string> names = {"host",
                                                 "range",
                                                 "x-vabo-acl",
                                                 "cache-control",
                                                 "content-disposition",
                                                 "content-encoding",
                                                 "content-type",
                                                 "content-length",
                                                 "content-md5",
                                                 "transfer-encoding",
                                                 "expect",
                                                 "expires",
                                                 "x-vabo-content-sha1",
                                                 "x-vabo-storage-class",
                                                 "if-match",
                                                 "if-modified-since",
                                                 "if-none-match",
                                                 "if-unmodified-since",
                                                 "origin",
                                                 "access-control-request-method",
                                                 "access-control-request-headers",
                                                 "x-vabo-object-type"};
  return names;
}

std::optional<SigningForm> ParseSigningForm(std::string_view text) {
  if (text == "public") return SigningForm::Public;
  if (text == "internal") return SigningForm::Internal;
  if (text == "either") return SigningForm::Either;
  return std::nullopt;
}

}  // namespace testing_vabo
