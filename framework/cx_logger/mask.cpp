#include "framework/cx_logger/mask.h"

#include <cctype>

#include "framework/cx_common/secret.h"

namespace cx_logger {
namespace {

bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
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

}  // namespace

std::string MaskSecretsInText(std::string_view text) {
  if (text.find_first_of(":=") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    if (!IsNameChar(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    size_t start = i;
    while (i < n && IsNameChar(text[i])) ++i;
    std::string_view name = text.substr(start, i - start);
    out.append(name);
    // A separator may follow the closing quote of a quoted key and some blanks.
    size_t p = i;
    if (p < n && (text[p] == '"' || text[p] == '\'')) ++p;
    while (p < n && IsSpace(text[p])) ++p;
    if (p >= n || (text[p] != ':' && text[p] != '=')) continue;
    // "::" is a scope, "==" a comparison, not a pair.
    if (p + 1 < n && text[p + 1] == text[p]) continue;
    if (!cx_common::IsSecretName(name)) continue;
    size_t v = p + 1;
    while (v < n && IsSpace(text[v])) ++v;
    out.append(text.substr(i, v - i));
    if (v >= n) {
      i = v;
      continue;
    }
    char q = text[v];
    if (q == '"' || q == '\'') {
      size_t e = v + 1;
      while (e < n && text[e] != q) e += (text[e] == '\\' && e + 1 < n) ? 2 : 1;
      out.push_back(q);
      out.append(cx_common::kSecretMask);
      if (e < n) out.push_back(q);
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
    // "Authorization: Bearer xyz" hides the credential after the scheme word.
    if (IsAuthScheme(text.substr(v, e - v))) {
      size_t w = e;
      while (w < n && IsSpace(text[w])) ++w;
      size_t we = w;
      while (we < n && !EndsBareValue(text[we])) ++we;
      if (we > w) e = we;
    }
    out.append(cx_common::kSecretMask);
    i = e;
  }
  return out;
}

Field MaskField(const Field& field) {
  if (cx_common::IsSecretName(field.key)) return String(field.key, std::string(cx_common::kSecretMask));
  switch (field.kind) {
    case Field::Kind::String: {
      Field f = field;
      f.str = MaskSecretsInText(field.str);
      return f;
    }
    case Field::Kind::Strings: {
      Field f = field;
      for (auto& s : f.strs) s = MaskSecretsInText(s);
      return f;
    }
    case Field::Kind::Object: {
      std::vector<Field> members;
      if (field.obj) {
        members.reserve(field.obj->size());
        for (const auto& m : *field.obj) members.push_back(MaskField(m));
      }
      return Object(field.key, std::move(members));
    }
    default:
      return field;
  }
}

std::vector<Field> MaskFields(Fields fields) {
  std::vector<Field> out;
  out.reserve(fields.size());
  for (const auto& f : fields) out.push_back(MaskField(f));
  return out;
}

}  // namespace cx_logger
