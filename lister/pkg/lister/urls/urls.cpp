/*
 * Turns the lines of a URL list into listed objects whose Key is the query-escaped URL. List hands
 * ToListerObject to the line lister as its callback, so reading the lines and acting on a refused
 * one belong to that lister. Inner mode adds checks of length, form and scheme. No state passes
 * from one line to the next.
 */
#include "lister/pkg/lister/urls/urls.h"

#include <cctype>

#include "lister/pkg/lister/text_lister.h"

namespace lister::lister::urls {
namespace {

// Returns a view into the caller's text, valid as long as that text. The casts matter because
// isspace is undefined for negative values, which bytes from 0x80 up can be where char is signed.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Control characters, a bad per-cent escape, or a bad host or port make a URL malformed.
bool WellFormed(std::string_view u) {
  for (size_t i = 0; i < u.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(u[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // The length test runs first and keeps the two reads in range: in "%4" at the end, i + 2
    // equals the size and the URL is refused.
    if (c == '%' && (i + 2 >= u.size() || !IsHex(u[i + 1]) || !IsHex(u[i + 2]))) return false;
  }
  size_t sep = u.find("://");
  if (sep == std::string_view::npos) return true;  // no authority to check
  std::string_view rest = u.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information ends at the last '@', so "u@v@h:80" leaves "h:80" for the host and port
  // checks.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  // Colons inside brackets belong to the address and must not be taken for the port separator. For
  // "[::1]:8080" close is 4, the host is "[::1]" and the port "8080".
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      port = authority.substr(close + 2);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  for (char c : host) {
    if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' || c == '^' || c == '`') {
      return false;
    }
  }
  return true;
}

}  // namespace

// An empty line is refused in both modes, before trimming. A line of blanks is not empty: inner
// mode refuses it for its missing scheme, the other mode gives it an empty Key.
cx_common::Result<ContentPtr> ToListerObject(std::string_view line, bool innerMode) {
  if (line.empty()) return cx_common::Fail(ErrInvalidURLEmptyLine());
  std::string_view url = Trim(line);
  if (innerMode) {
    // Measured after trimming, and ahead of the form check so that an overlong line is not copied
    // into that check's error text.
    if (url.size() > 4096) return cx_common::Fail("invalid URL, line(>4KB) too long");
    if (!WellFormed(url)) return cx_common::Fail("invalid URL character found in: " + std::string(url));
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
      return cx_common::Fail("invalid URL, http(s) must specified in each line");
    }
  }
  auto c = std::make_shared<Content>();
  c->Key = QueryEscape(url);
  return c;
}

cx_common::Status UrlObjectLister::List(const ListArgs& args) {
  // The callback takes a copy of the flag and so does not depend on this object.
  bool inner = innerMode_;
  return lines_->ListLines(args, [inner](std::string_view line) { return ToListerObject(line, inner); });
}

}  // namespace lister::lister::urls
