// Server-side check of the "Authorization" header that signed requests carry
// ("q-sign-algorithm=sha1&q-ak=...&q-signature=..."). The check is written from the signing
// rules alone, not from any client code, so that it catches a client that signs wrongly.
//
// A Verifier is immutable after construction and safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing::vabo {

struct Credential {
  std::string secret_id;
  std::string secret_key;
};

// What the verifier needs of one received request.
struct SignedRequest {
  std::string method;
  std::string decoded_path;  // the path with its percent escapes resolved
  std::string raw_query;     // the text after "?", as received
  std::vector<std::pair<std::string, std::string>> headers;  // as received, names in any case
};

// Why a request was refused; always answered with status 403.
struct AuthFailure {
  std::string code;
  std::string message;
};

class Verifier {
 public:
  // An empty credential list accepts every request, signed or not. `skew_seconds` widens the
  // signature's validity window on both sides.
  Verifier(std::vector<Credential> credentials, int64_t skew_seconds);

  bool Enabled() const { return !credentials_.empty(); }

  // nullopt when the request is accepted.
  std::optional<AuthFailure> Check(const SignedRequest& request, int64_t now_unix) const;

  // The pieces of the signature, exposed for tests of the verifier itself.
  static std::string FormatParameters(const std::string& raw_query, std::string* param_list);
  static std::string FormatHeaders(const SignedRequest& request, const std::vector<std::string>& names,
                                   std::string* header_list, bool* all_present);
  static std::string Signature(const std::string& secret_key, const std::string& key_time,
                               const std::string& format_string);

 private:
  std::vector<Credential> credentials_;
  int64_t skew_;
};

}  // namespace testing::vabo
