/*
 * Turns the client's error record into text and into a cx_common::Error that carries a copy of the
 * record as its detail, and reads that detail back. Separately, it masks secret members in answer
 * bodies before they are quoted in error texts. The masking is one forward scan over quoted
 * strings, not a JSON parse, so it also works on bodies that are malformed or break off.
 */
#include "quenlorcloud/common/errors/errors.h"

#include <memory>
#include <utility>

#include "framework/cx_common/secret.h"

namespace quenlorcloud::common::errors {

namespace {
constexpr std::string_view kPrefix = "[QuenlorCloudSDKError] Code=";
constexpr std::string_view kMessage = ", Message=";
constexpr std::string_view kRequestId = ", RequestId=";

// Local to this file, so a detail of this type can come from ToError alone. AsSDKError relies on
// that and does not look at the text.
struct SDKErrorDetail final : cx_common::ErrorDetail {
  explicit SDKErrorDetail(QuenlorCloudSDKError e) : error(std::move(e)) {}
  QuenlorCloudSDKError error;
};

// The end of the JSON string that starts at `open` (the opening quote), or npos.
size_t StringEnd(std::string_view s, size_t open) {
  for (size_t i = open + 1; i < s.size(); ++i) {
    // A backslash takes the next byte with it: in "t\"ok" the quote after the backslash is passed
    // over and the last one ends the string.
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}
}  // namespace

std::string QuenlorCloudSDKError::Error() const {
  std::string out = std::string(kPrefix) + Code + std::string(kMessage) + Message;
  if (!RequestId.empty()) out += std::string(kRequestId) + RequestId;
  return out;
}

cx_common::Error QuenlorCloudSDKError::ToError() const {
  return cx_common::Error(Error()).WithDetail(std::make_shared<const SDKErrorDetail>(*this));
}

std::optional<QuenlorCloudSDKError> AsSDKError(const cx_common::Error& error) {
  if (const auto* d = error.Detail<SDKErrorDetail>()) return d->error;
  return std::nullopt;
}

std::string SafeBody(std::string_view body, size_t limit) {
  std::string out;
  out.reserve(std::min(body.size(), limit) + 16);
  size_t i = 0;
  while (i < body.size()) {
    if (body[i] != '"') {
      out.push_back(body[i++]);
      continue;
    }
    const size_t key_end = StringEnd(body, i);
    if (key_end == std::string_view::npos) {
      out.append(body.substr(i));
      break;
    }
    std::string_view key = body.substr(i + 1, key_end - i - 1);
    out.append(body.substr(i, key_end - i + 1));
    i = key_end + 1;
    size_t j = i;
    while (j < body.size() && (body[j] == ' ' || body[j] == '\t' || body[j] == '\n' || body[j] == '\r')) ++j;
    // A string with no colon after it is a value or a list element. `i` still stands just behind
    // its closing quote, so the blanks that `j` passed over are copied by the next rounds.
    if (j >= body.size() || body[j] != ':' || !cx_common::IsSecretName(key)) continue;
    ++j;
    while (j < body.size() && (body[j] == ' ' || body[j] == '\t' || body[j] == '\n' || body[j] == '\r')) ++j;
    out.append(body.substr(i, j - i));
    if (j < body.size() && body[j] == '"') {
      // A secret's value is replaced whole, also when the body breaks off inside it.
      const size_t val_end = StringEnd(body, j);
      out += "\"" + std::string(cx_common::kSecretMask) + "\"";
      i = val_end == std::string_view::npos ? body.size() : val_end + 1;
    } else {
      // Scanning resumes at the value itself, so the members of an object found here are still
      // checked by their own names.
      i = j;
    }
  }
  if (out.size() > limit) {
    // The cut comes after the masking, so a limit that falls inside a masked value splits the
    // mask. The marker is added on top of `limit`.
    out.resize(limit);
    out += "...(truncated)";
  }
  return out;
}

}  // namespace quenlorcloud::common::errors
