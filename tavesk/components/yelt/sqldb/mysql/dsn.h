// The MySQL driver's data source, "user:password@tcp(host:port)/db?k=v&...", taken apart into the
// separate fields that the client library's connect call takes: nothing of it is pasted into a
// command, and a password may hold any character ("@", "/", ":", "?", "&", ")") because it runs
// to the last "@tcp(".
//
//   user      up to the first ":"
//   password  from there up to the last "@tcp("
//   host:port inside the parentheses (port 3306 when absent, host 127.0.0.1 when empty; an IPv6
//             address in brackets)
//   db        from ")/" up to the "?"
//   k=v       after it, joined by "&", values URL-decoded:
//             timeout    connect time-out ("2s", "500ms", "1m30s")
//             charset    the connection's character set ("utf8")
//             loc        the zone that DATETIME values are read in (default UTC)
//             parseTime  "true": DATETIME, DATE and TIMESTAMP columns come back as times in loc,
//                        "false" (the default): as their text
//             tls        "true": TLS, the server's certificate verified against the system's
//                        authorities; a file path: verified against that CA file; "false" (the
//                        default): no TLS
// Any other key is refused: a parameter that would silently do nothing is a mistake. Every
// error's text shows the data source masked (MaskDataSource), never the password.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "framework/cx_common/error.h"
#include "tavesk/components/yelt/sqldb/value.h"

namespace tavesk::components::yelt::sqldb::mysql {

inline constexpr int kDefaultPort = 3306;

struct DataSource {
  std::string user;
  std::string password;
  std::string host = "127.0.0.1";
  int port = kDefaultPort;
  std::string database;
  std::chrono::milliseconds timeout{0};  // 0: the library's own
  std::string charset;                   // empty: the library's own
  TimeZone loc = TimeZone::UTC();
  bool parseTime = false;
  bool tls = false;
  std::string tlsCAFile;  // with tls: empty for the system's authorities
};

cx_common::Result<DataSource> ParseDataSource(std::string_view text);

}  // namespace tavesk::components::yelt::sqldb::mysql
