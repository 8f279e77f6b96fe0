
/*
 * Turns a recorded request into one line of JSON with credentials masked, and looks up its header
 * fields in any letter case. Masking has two layers: values are replaced by field or parameter
 * name while the entry is copied, then the finished text is searched for the given secrets.
 */
#include "framework/cx_common/json.h"
#include "testing/vabo/standin.h"
#include "testing/vabo/wire.h"

namespace testing_vabo {
namespace {

constexpr const char* kMask = "***";

// Header fields and query parameters whose values are credentials.
bool SecretHeader(const std::string& lower) {
  return lower == "authorization" || lower == "x-vabo-security-token" ||
         lower == "x-vabo-server-side-encryption-customer-key" ||
         lower == "x-vabo-copy-source-server-side-encryption-customer-key";
}
bool SecretParam(const std::string& lower) {
  return lower == "sign" || lower == "password" || lower == "token" || lower == "tokenuid" ||
         lower == "q-signature" || lower == "x-vabo-security-token";
}

std::string MaskAll(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    // An empty string is found at every position, so the loop below would insert masks without
    // end.
    if (s.empty()) continue;
    // The search resumes behind the mask, whose length is the 3, so a secret of asterisks cannot
    // match its own replacement again.
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 3)) text.replace(at, s.size(), kMask);
  }
  return text;
}

}  // namespace

// The first match wins. A missing field and an empty value both give an empty string; HasHeader
// tells them apart.
std::string JournalEntry::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (Lower(k) == Lower(name)) return v;
  return {};
}

bool JournalEntry::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (Lower(k) == Lower(name)) return true;
  return false;
}

std::string JournalLine(const JournalEntry& e, const std::vector<std::string>& secrets) {
  nlohmann::json j;
  if (!e.listener.empty()) j["listener"] = e.listener;
  // The target with the values of secret parameters masked.
  std::string target = e.target;
  if (const size_t q = target.find('?'); q != std::string::npos) {
    std::string out = target.substr(0, q + 1);
    size_t i = q + 1;
    while (i <= target.size()) {
      size_t amp = target.find('&', i);
      if (amp == std::string::npos) amp = target.size();
      std::string pair = target.substr(i, amp - i);
      const size_t eq = pair.find('=');
      // The name is decoded only for the test, so the rest stays as sent: /k?si%67n=abc&x=1
      // becomes /k?si%67n=***&x=1.
      if (eq != std::string::npos && SecretParam(Lower(PercentDecode(pair.substr(0, eq), true))))
        pair = pair.substr(0, eq + 1) + kMask;
      out += pair;
      if (amp < target.size()) out += '&';
      i = amp + 1;
    }
    target = out;
  }
  j["method"] = e.method;
  j["target"] = target;
  j["path"] = e.path;
  // Two-element arrays keep the order and repeated names, which a JSON object would lose.
  nlohmann::json query = nlohmann::json::array();
  for (const auto& [k, v] : e.query) query.push_back({k, SecretParam(Lower(k)) ? std::string(kMask) : v});
  j["query"] = std::move(query);
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [k, v] : e.headers) headers.push_back({k, SecretHeader(Lower(k)) ? std::string(kMask) : v});
  j["headers"] = std::move(headers);
  j["body_length"] = e.body_length;
  j["signature"] = e.signature;
  j["content_md5"] = e.content_md5;
  j["status"] = e.status;
  // The replace handler substitutes bytes that are not valid UTF-8; the default one would throw on
  // them.
  return MaskAll(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), secrets);
}

}  // namespace testing_vabo
