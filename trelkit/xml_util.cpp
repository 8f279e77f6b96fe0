/*
 * Loads XML into pugixml trees, reads text, integers and flags from them, and writes trees back to
 * strings. Reading begins with Parse, which checks the raw bytes, loads them and compares the
 * root; the field readers then work on nodes of that document. To them an absent child is the same
 * as an empty one and gives an empty string, 0 or false without an error. For writing, Put appends
 * children and Write turns the whole document into text.
 */
#include <pugixml.hpp>

#include "trelkit/xml_util.h"

#include <charconv>
#include <sstream>

namespace trelkit::xml {
namespace {

// XML 1.0 characters: tab, newline, carriage return and everything from U+0020, in valid UTF-8.
bool AllowedText(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
      ++i;
      continue;
    }
    // n counts the continuation bytes and cp collects the code point. For E2 82 AC, n is 2 and cp
    // goes from 0x02 to 0x82 to 0x20AC.
    size_t n = 0;
    uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) n = 1, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) n = 2, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) n = 3, cp = c & 0x07;
    else return false;
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The smallest value that needs this many bytes. C0 80 decodes to 0, below 0x80, and is
    // refused as an overlong form.
    const uint32_t min = n == 1 ? 0x80 : n == 2 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

cx_common::Status Parse(std::string_view body, std::string_view root, pugi::xml_document& doc) {
  if (!AllowedText(body)) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "XML syntax error: illegal character in document");
  }
  // Text made only of blanks is kept when it is an element's only content: a key " " is a key.
  const pugi::xml_parse_result r =
      doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata_single, pugi::encoding_utf8);
  if (!r) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, std::string("XML syntax error: ") + r.description());
  const pugi::xml_node top = doc.document_element();
  if (!top) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "XML syntax error: no root element");
  // The document is already loaded at this point, so doc is filled even when this check fails.
  if (std::string_view(top.name()) != root)
    return cx_common::Fail("expected element type <" + std::string(root) + "> but have <" + top.name() + ">");
  return cx_common::Ok();
}

bool IsSyntaxError(const cx_common::Error& e) { return e.Is(cx_common::ErrorKind::kInvalidArgument); }

std::string Text(const pugi::xml_node& parent, const char* name) { return parent.child(name).text().get(); }

namespace {
template <class T>
cx_common::Status ParseInt(const pugi::xml_node& parent, const char* name, T& out) {
  std::string_view s = parent.child(name).text().get();
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  // Absent, empty and blank elements all give 0, so a caller cannot tell them from a written 0.
  if (s.empty()) {
    out = 0;
    return cx_common::Ok();
  }
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must take up the whole text and fit T: "12x" and an overflowing value both fail,
  // and out keeps its old value.
  if (ec != std::errc() || p != s.data() + s.size())
    return cx_common::Fail("invalid integer \"" + std::string(s) + "\" in <" + name + ">");
  out = v;
  return cx_common::Ok();
}
}  // namespace

cx_common::Status Int(const pugi::xml_node& parent, const char* name, int64_t& out) {
  return ParseInt(parent, name, out);
}
cx_common::Status Int(const pugi::xml_node& parent, const char* name, int& out) { return ParseInt(parent, name, out); }

cx_common::Status Bool(const pugi::xml_node& parent, const char* name, bool& out) {
  std::string s = Text(parent, name);
  const size_t first = s.find_first_not_of(" \t\r\n");
  // For " true" plus a newline, first is 1 and the last kept position is 4, so 4 characters
  // remain.
  s = first == std::string::npos ? std::string() : s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
  if (s.empty() || s == "false" || s == "0" || s == "FALSE" || s == "False" || s == "f" || s == "F") {
    out = false;
  } else if (s == "true" || s == "1" || s == "TRUE" || s == "True" || s == "t" || s == "T") {
    out = true;
  } else {
    return cx_common::Fail("invalid boolean \"" + s + "\" in <" + name + ">");
  }
  return cx_common::Ok();
}

void Put(pugi::xml_node& parent, const char* name, const std::string& value) {
  if (value.empty()) return;
  parent.append_child(name).text().set(value.c_str());
}

std::string Write(const pugi::xml_document& doc) {
  std::ostringstream out;
  // Raw format adds no indentation or line breaks, so the output can be compared byte for byte.
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

}  // namespace trelkit::xml
