/*
 * Each by-name method turns the name into its map key with CanonicalHeaderKey first, so that
 * "ETag" and "etag" share the one entry "Etag".
 */
#include "worker/pkg/transfer/header_map.h"

#include <cstring>

namespace worker::transfer {
namespace {

// The characters of an RFC 7230 token, the only ones a header name may hold.
bool IsNameChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Control characters, space, DEL and bytes outside ASCII are refused here.
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  // One unfit character returns the whole name untouched, so such names stay case-sensitive: "my
  // key" and "My key" are two entries.
  for (char c : name) {
    if (!IsNameChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    // Only a "-" raises the next character: "x-1ab" becomes "X-1ab", as the digit uses up the
    // upper-case place.
    upper = c == '-';
  }
  return out;
}

void HeaderMap::Add(std::string_view name, std::string value) {
  entries_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void HeaderMap::Set(std::string_view name, std::string value) {
  // Creates the entry when the name is new.
  auto& values = entries_[CanonicalHeaderKey(name)];
  values.clear();
  values.push_back(std::move(value));
}

void HeaderMap::Del(std::string_view name) { entries_.erase(CanonicalHeaderKey(name)); }

std::string HeaderMap::Get(std::string_view name) const {
  auto it = entries_.find(CanonicalHeaderKey(name));
  // front() on an empty vector is undefined, hence the second test.
  if (it == entries_.end() || it->second.empty()) return {};
  return it->second.front();
}

std::vector<std::string> HeaderMap::Values(std::string_view name) const {
  auto it = entries_.find(CanonicalHeaderKey(name));
  return it == entries_.end() ? std::vector<std::string>{} : it->second;
}

bool HeaderMap::Has(std::string_view name) const { return entries_.contains(CanonicalHeaderKey(name)); }

}  // namespace worker::transfer
