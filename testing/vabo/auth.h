// Server-side check of the "Authorization" header that signed requests carry
// ("q-sign-algorithm=sha1&q-ak=...&q-signature=..."). The check is written from the signing
// rules alone, not from any client code, so that it catches a client that signs wrongly.
//
// A Verifier is immutable after construction and safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_vabo {

struct Credential {
  Credential() = default;
  Credential(std::string id, std::string key, std::string token = {})
      : secret_id(std::move(id)), secret_key(std::move(key)), session_token(std::move(token)) {}

  std::string secret_id;
  std::string secret_key;
  // Non-empty for temporary credentials: requests signed with them must carry this token in
  // "x-vabo-security-token" (and requests signed with permanent ones must carry none).
  std::string session_token;
};

// What the verifier needs of one received request.
struct SignedRequest {
  std::string method;
  std::string decoded_path;  // the path with its percent escapes resolved
  std::string raw_query;     // the text after "?", as received
  std::vector<std::pair<std::string, std::string>> headers;  // as received, names in any case
};

// Which canonicalisation of the signing scheme the server checks. The public endpoints sign the
// decoded path as it is, escape in upper-case hex and key their header and parameter lists by the
// lower-cased encoded name. The internal endpoints sign the path escaped (its "/" kept), escape in
// lower-case hex, order their lists by the names as the request holds them, and sign only the
// fields of their own table and every "x-vabo-" field. Either accepts a request signed in one of
// the two.
enum class SigningForm { Public, Internal, Either };
// "public", "internal" or "either".
std::optional<SigningForm> ParseSigningForm(std::string_view text);

// Why a request was refused; always answered with status 403.
struct AuthFailure {
  std::string code;
  std::string message;
};

class Verifier {
 public:
  // An empty credential list accepts every request, signed or not. `skew_seconds` widens the
  // signature's validity window on both sides.
  Verifier(std::vector<Credential> credentials, int64_t skew_seconds, SigningForm form = SigningForm::Public);

  bool Enabled() const { return !credentials_.empty(); }

  // nullopt when the request is accepted.
  std::optional<AuthFailure> Check(const SignedRequest& request, int64_t now_unix) const;

  // The pieces of the signature, exposed for tests of the verifier itself.
  static std::string FormatParameters(const std::string& raw_query, std::string* param_list);
  static std::string FormatHeaders(const SignedRequest& request, const std::vector<std::string>& names,
                                   std::string* header_list, bool* all_present);
  static std::string Signature(const std::string& secret_key, const std::string& key_time,
                               const std::string& format_string);

  // The same pieces in the internal form.
  static std::string InternalPath(const std::string& decoded_path);
  static std::string InternalFormatParameters(const std::string& raw_query, std::string* param_list);
  static std::string InternalFormatHeaders(const SignedRequest& request, const std::vector<std::string>& names,
                                           std::string* header_list, bool* all_present);
  // The header fields the internal form signs whatever their prefix (lower case).
  static const std::vector<std::string>& InternalSignedNames();

 private:
  // The format string of `request` in one form, or the refusal of its lists.
  struct Formatted {
    std::optional<AuthFailure> failure;
    std::string format;
  };
  static Formatted Format(const SignedRequest& request, SigningForm form, const std::string& header_list,
                          const std::string& param_list);

  std::vector<Credential> credentials_;
  int64_t skew_;
  SigningForm form_;
};

}  // namespace testing_vabo
