/*
 * Splits a MySQL connection text into a DataSource from left to right: the login, the address in
 * parentheses, the database name, then the parameters. The markers "@tcp(" and ")/" must both be
 * there. Parameter values go through Unescape before they are interpreted, and a time-out then
 * goes through ParseDuration. The first problem found ends the parse with an error built by
 * Invalid, so a caller gets a complete DataSource or none.
 */
#include "tavesk/components/yelt/sqldb/mysql/dsn.h"

#include <charconv>
#include <cmath>
#include <optional>

#include "tavesk/components/yelt/sqldb/datasource.h"

namespace tavesk::components::yelt::sqldb::mysql {

using cx_common::ErrorKind;

namespace {

// Takes the whole text so that it can mask it; `why` is added unmasked, so it must not quote the
// login.
cx_common::Error Invalid(std::string_view text, std::string why) {
  return cx_common::Error(ErrorKind::kInvalidArgument,
                          "mysql: data source " + MaskDataSource("mysql", text) + ": " + std::move(why));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query value: "%XX" escapes and "+" as a blank.
std::optional<std::string> Unescape(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '+') {
      out += ' ';
    } else if (v[i] == '%') {
      // Two digits must follow: "%2F" at i = 0 has size 3 and passes, "%2" has size 2 and is
      // refused.
      if (i + 2 >= v.size()) return std::nullopt;
      const int hi = HexDigit(v[i + 1]), lo = HexDigit(v[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, the slash.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

// A duration as "300ms", "2s", "1.5s" or "1m30s".
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double total = 0;
  while (!s.empty()) {
    size_t n = 0;
    while (n < s.size() && ((s[n] >= '0' && s[n] <= '9') || s[n] == '.')) ++n;
    if (n == 0) return std::nullopt;
    double number = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + n, number);
    // The number must use up its characters: "1.2.3" stops at the second dot and is refused.
    if (ec != std::errc() || p != s.data() + n) return std::nullopt;
    s.remove_prefix(n);
    size_t u = 0;
    while (u < s.size() && s[u] >= 'a' && s[u] <= 'z') ++u;
    const std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    double ms;
    if (unit == "ms") {
      ms = 1;
    } else if (unit == "s") {
      ms = 1000;
    } else if (unit == "m") {
      ms = 60'000;
    } else if (unit == "h") {
      ms = 3'600'000;
    } else if (unit == "us" || unit == "µs") {
      ms = 0.001;
    } else if (unit == "ns") {
      ms = 0.000001;
    } else {
      return std::nullopt;
    }
    // Parts add up: "1m30s" is 1 * 60000 + 30 * 1000 = 90000 ms.
    total += number * ms;
  }
  // The cap keeps the conversion to int64_t in range.
  if (!std::isfinite(total) || total > 1e12) return std::nullopt;
  // Rounded up so that a short wait such as "100us" becomes 1 ms and not 0, which would mean the
  // library's own time-out.
  return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(total)));
}

}  // namespace

cx_common::Result<DataSource> ParseDataSource(std::string_view text) {
  DataSource ds;
  const size_t tcp = text.rfind("@tcp(");
  if (tcp == std::string_view::npos) return std::unexpected(Invalid(text, "no \"@tcp(\" before the address"));
  const std::string_view login = text.substr(0, tcp);
  const size_t colon = login.find(':');
  ds.user = std::string(login.substr(0, colon));
  if (colon != std::string_view::npos) ds.password = std::string(login.substr(colon + 1));

  const std::string_view rest = text.substr(tcp + 5);
  const size_t close = rest.find(")/");
  if (close == std::string_view::npos) return std::unexpected(Invalid(text, "no \")/\" after the address"));
  std::string_view address = rest.substr(0, close);
  std::string_view portText;
  // Tried first because an IPv6 address has colons of its own, which the search for the last ":"
  // below would take for the port's.
  if (address.starts_with('[')) {  // [IPv6]:port
    const size_t end = address.find(']');
    if (end == std::string_view::npos) return std::unexpected(Invalid(text, "an IPv6 address without \"]\""));
    std::string_view after = address.substr(end + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected(Invalid(text, "text after the IPv6 address"));
      portText = after.substr(1);
    }
    // "[::1]:4000" has end = 4, so this keeps the 3 characters "::1".
    address = address.substr(1, end - 1);
  } else if (const size_t c = address.rfind(':'); c != std::string_view::npos) {
    portText = address.substr(c + 1);
    address = address.substr(0, c);
  }
  if (!address.empty()) ds.host = std::string(address);
  // An empty port, as in "h:", keeps the default just as a missing one does.
  if (!portText.empty()) {
    int port = 0;
    const auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // from_chars stops at the first character that is no digit, so p shows up text such as "33x".
    if (ec != std::errc() || p != portText.data() + portText.size() || port < 1 || port > 65535) {
      return std::unexpected(Invalid(text, "bad port \"" + std::string(portText) + "\""));
    }
    ds.port = port;
  }

  std::string_view tail = rest.substr(close + 2);
  const size_t q = tail.find('?');
  ds.database = std::string(tail.substr(0, q));
  if (q == std::string_view::npos) return ds;
  std::string_view params = tail.substr(q + 1);
  while (!params.empty()) {
    const size_t amp = params.find('&');
    const std::string_view param = params.substr(0, amp);
    params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
    // A doubled or trailing "&" leaves an empty piece, which is skipped.
    if (param.empty()) continue;
    const size_t eq = param.find('=');
    const std::string key(param.substr(0, eq));
    // A key without "=" counts as one with an empty value.
    const std::optional<std::string> value =
        Unescape(eq == std::string_view::npos ? std::string_view() : param.substr(eq + 1));
    if (!value) return std::unexpected(Invalid(text, "a bad %-escape in the value of " + key));
    if (key == "timeout") {
      const auto d = ParseDuration(*value);
      if (!d) return std::unexpected(Invalid(text, "bad timeout \"" + *value + "\""));
      ds.timeout = *d;
    } else if (key == "charset") {
      ds.charset = *value;
    } else if (key == "loc") {
      auto zone = TimeZone::Load(*value);
      if (!zone) return std::unexpected(Invalid(text, "loc: " + zone.error().Text()));
      ds.loc = std::move(*zone);
    } else if (key == "parseTime") {
      if (*value != "true" && *value != "false") {
        return std::unexpected(Invalid(text, "parseTime is \"" + *value + "\", not true or false"));
      }
      ds.parseTime = *value == "true";
    } else if (key == "tls") {
      if (value->empty()) return std::unexpected(Invalid(text, "tls is empty"));
      ds.tls = *value != "false";
      // Emptied for "true" and "false", so a repeated tls key leaves no path from the earlier one.
      ds.tlsCAFile = ds.tls && *value != "true" ? *value : std::string();
    } else {
      return std::unexpected(Invalid(text, "unknown parameter \"" + key + "\""));
    }
  }
  return ds;
}

}  // namespace tavesk::components::yelt::sqldb::mysql
