// HeaderMap: the multi-valued map of header names to texts in which a source downloader hands
// a file's headers and user metadata to the pipeline and the uploader.
//
// Names are stored and looked up in canonical form: the first character and every character
// after a "-" upper case, all other letters lower case ("x-vabo-meta-color" is kept as
// "X-Vabo-Meta-Color"). A name holding a character that may not stand in a header name (a space,
// say) is kept exactly as given, since no canonical form of it exists. Reading a name gives its
// first value, or "" when it is absent; a name present with an empty value is not absent (Has).
//
// A plain value: not safe for concurrent change; share it read-only, as a File's chunks do.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace worker::transfer {

// The canonical form of a header name (see above).
std::string CanonicalHeaderKey(std::string_view name);

class HeaderMap {
 public:
  using Entries = std::map<std::string, std::vector<std::string>>;

  HeaderMap() = default;

  // Appends a value to those of `name`.
  void Add(std::string_view name, std::string value);
  // Replaces every value of `name` by `value`.
  void Set(std::string_view name, std::string value);
  // Removes `name` with all its values.
  void Del(std::string_view name);

  // The first value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  // Every value of `name` in the order added; empty when absent.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Canonical names in sorted order, each with its values.
  const Entries& All() const { return entries_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  bool operator==(const HeaderMap&) const = default;

 private:
  Entries entries_;
};

}  // namespace worker::transfer
