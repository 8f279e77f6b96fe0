#include "framework/cx_common/secret.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>

namespace cx_common {
namespace {

// Lower case, without "_", "-", "." and blanks: "Src_Secret-Key" -> "srcsecretkey". Written into
// `buf` when it fits, since every logged field's key passes here; `spill` holds longer names.
std::string_view Fold(std::string_view name, char (&buf)[96], std::string& spill) {
  char* out = buf;
  if (name.size() > sizeof buf) {
    spill.resize(name.size());
    out = spill.data();
  }
  size_t n = 0;
  for (char c : name) {
    if (c == '_' || c == '-' || c == '.' || c == ' ') continue;
    out[n++] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return std::string_view(out, n);
}

// `f` with every "tokenbucket" left out: rate-limit settings hold no secret.
bool MentionsSecret(std::string_view f) {
  static constexpr std::array<std::string_view, 9> kContains = {
      "secretkey", "password", "passwd", "token", "credential", "privatekey", "keysecret", "accesssecret",
      "authorization",
  };
  for (auto part : kContains) {
    for (size_t at = f.find(part); at != std::string_view::npos; at = f.find(part, at + 1)) {
      if (part == "token" && f.substr(at).starts_with("tokenbucket")) continue;
      return true;
    }
  }
  return false;
}

// ASCII only, as in the C locale, without a call into the locale tables per character.
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

bool EndsBareValue(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0 || c == ',' || c == ';' || c == '&' || c == '}' ||
         c == ']' || c == ')' || c == '"' || c == '\'';
}

bool IsAuthScheme(std::string_view word) {
  auto lower = [](std::string_view w) {
    std::string s(w);
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::string w = lower(word);
  return w == "bearer" || w == "basic" || w == "digest";
}

// A JSON number (-12, 3.5, 1e-3) or true/false.
bool IsTypedScalar(std::string_view v) {
  if (v == "true" || v == "false") return true;
  size_t i = 0;
  if (i < v.size() && v[i] == '-') ++i;
  size_t digits = i;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
  if (i == digits) return false;
  if (i < v.size() && v[i] == '.') {
    size_t frac = ++i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    if (i == frac) return false;
  }
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    size_t exp = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    if (i == exp) return false;
  }
  return i == v.size();
}

bool JudgeSecretName(std::string_view name) {
  char buf[96];
  std::string spill;
  std::string_view f = Fold(name, buf, spill);
  if (MentionsSecret(f)) return true;
  // Short names that only mean a secret on their own: "sign" and "sig" are the signature
  // parameters of signed URLs, while "design" or "signal" hold nothing.
  static constexpr std::array<std::string_view, 6> kExact = {"pwd", "sk", "secret", "cookie", "sign", "sig"};
  for (auto exact : kExact) {
    if (f == exact) return true;
  }
  // Signatures of signed URLs and headers (Signature, X-Amz-Signature), and credentials named
  // after what they authenticate (pulsarAuthentication, basicAuth).
  static constexpr std::array<std::string_view, 5> kEndings = {"secret", "pwd", "signature", "authentication", "auth"};
  for (auto ending : kEndings) {
    if (f.ends_with(ending)) return true;
  }
  return false;
}

// Every logged field, payload member and configuration key is judged by its name, and the same
// few dozen names come back on every record, so each thread keeps the answers for short names in
// a small two-way table indexed by the name's hash. A slot holds the whole name, so a collision
// only costs a new judgement.
class NameVerdicts {
 public:
  static constexpr size_t kMaxName = 46;

  bool Judge(std::string_view name) {
    if (name.size() > kMaxName) return JudgeSecretName(name);
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    Set& set = sets_[(h ^ (h >> 29)) % kSets];
    for (const Slot& slot : set.ways) {
      if (slot.len == name.size() + 1 && std::memcmp(slot.name, name.data(), name.size()) == 0) return slot.secret;
    }
    bool secret = JudgeSecretName(name);
    // The way not filled last goes, so two names sharing a set both stay.
    Slot& slot = set.ways[set.next];
    set.next ^= 1;
    std::memcpy(slot.name, name.data(), name.size());
    slot.len = static_cast<unsigned char>(name.size() + 1);
    slot.secret = secret;
    return secret;
  }

 private:
  static constexpr size_t kSets = 128;
  struct Slot {
    char name[kMaxName];
    unsigned char len = 0;  // the name's length + 1; 0 for an empty slot
    bool secret = false;
  };
  struct Set {
    Slot ways[2];
    unsigned char next = 0;
  };
  Set sets_[kSets];
};

}  // namespace

bool IsSecretName(std::string_view name) {
  thread_local NameVerdicts verdicts;
  return verdicts.Judge(name);
}

std::string MaskIfSecret(std::string_view name, std::string_view value) {
  return IsSecretName(name) ? std::string(kSecretMask) : std::string(value);
}

// The one scanner behind MaskSecretsInText and HoldsSecretPair: `out` (when not null) receives
// the masked text; the result is the number of values masked.
static size_t ScanSecrets(std::string_view text, std::string* out) {
  size_t masks = 0;
  auto emit = [out](std::string_view part) {
    if (out != nullptr) out->append(part);
  };
  auto mask = [&] {
    ++masks;
    emit(kSecretMask);
  };
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    if (!IsNameChar(text[i])) {
      size_t run = i;
      while (i < n && !IsNameChar(text[i])) ++i;
      emit(text.substr(run, i - run));
      continue;
    }
    size_t start = i;
    while (i < n && IsNameChar(text[i])) ++i;
    std::string_view name = text.substr(start, i - start);
    emit(name);
    // A separator may follow the closing quote of a quoted key and some blanks.
    size_t p = i;
    if (p < n && (text[p] == '"' || text[p] == '\'')) ++p;
    while (p < n && IsSpace(text[p])) ++p;
    if (p >= n || (text[p] != ':' && text[p] != '=')) continue;
    // "::" is a scope, "==" a comparison, not a pair.
    if (p + 1 < n && text[p + 1] == text[p]) continue;
    if (!IsSecretName(name)) continue;
    size_t v = p + 1;
    while (v < n && IsSpace(text[v])) ++v;
    emit(text.substr(i, v - i));
    if (v >= n) {
      i = v;
      continue;
    }
    char q = text[v];
    if (q == '"' || q == '\'') {
      size_t e = v + 1;
      while (e < n && text[e] != q) e += (text[e] == '\\' && e + 1 < n) ? 2 : 1;
      emit(text.substr(v, 1));
      mask();
      if (e < n) emit(text.substr(v, 1));
      i = e < n ? e + 1 : n;
      continue;
    }
    if (q == '{' || q == '[') {  // nested members are masked by their own names
      i = v;
      continue;
    }
    size_t e = v;
    while (e < n && !EndsBareValue(text[e])) ++e;
    if (e == v) {
      i = v;
      continue;
    }
    // A number or a boolean in a typed form (JSON, YAML, the text format: `"NeedQpsToken": 5`)
    // is a count or a switch, not a credential. After "=" (query strings, key=value lists)
    // every value is a text, so it stays masked.
    if (text[p] == ':' && IsTypedScalar(text.substr(v, e - v))) {
      emit(text.substr(v, e - v));
      i = e;
      continue;
    }
    // "Authorization: Bearer xyz" hides the credential after the scheme word.
    if (IsAuthScheme(text.substr(v, e - v))) {
      size_t w = e;
      while (w < n && IsSpace(text[w])) ++w;
      size_t we = w;
      while (we < n && !EndsBareValue(text[we])) ++we;
      if (we > w) e = we;
    }
    mask();
    i = e;
  }
  return masks;
}

std::string MaskSecretsInText(std::string_view text) {
  std::string out;
  if (!HoldsSecretPair(text)) return std::string(text);
  out.reserve(text.size());
  ScanSecrets(text, &out);
  return out;
}

bool HoldsSecretPair(std::string_view text) {
  // Two memchr passes: find_first_of would test the set once per character.
  const bool pair = std::memchr(text.data(), ':', text.size()) != nullptr || std::memchr(text.data(), '=', text.size()) != nullptr;
  return pair && ScanSecrets(text, nullptr) > 0;
}

}  // namespace cx_common
