#include "framework/cx_common/secret.h"

#include <array>

namespace cx_common {
namespace {

// Lower case, without "_", "-", "." and blanks: "Src_Secret-Key" -> "srcsecretkey".
std::string Fold(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '_' || c == '-' || c == '.' || c == ' ') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

}  // namespace

bool IsSecretName(std::string_view name) {
  std::string f = Fold(name);
  // Rate-limit settings ("token bucket") hold no secret.
  for (size_t at; (at = f.find("tokenbucket")) != std::string::npos;) f.erase(at, 11);
  static constexpr std::array<std::string_view, 9> kContains = {
      "secretkey", "password", "passwd", "token", "credential", "privatekey", "keysecret", "accesssecret",
      "authorization",
  };
  for (auto part : kContains) {
    if (f.find(part) != std::string::npos) return true;
  }
  static constexpr std::array<std::string_view, 5> kExact = {"pwd", "sk", "secret", "cookie", "signature"};
  for (auto exact : kExact) {
    if (f == exact) return true;
  }
  return f.ends_with("secret") || f.ends_with("pwd");
}

std::string MaskIfSecret(std::string_view name, std::string_view value) {
  return IsSecretName(name) ? std::string(kSecretMask) : std::string(value);
}

}  // namespace cx_common
