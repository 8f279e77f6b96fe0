// Data sources as they may be shown: in an error text, a log line or a test message. A data
// source holds the login's password; every text that shows one shows it through
// MaskDataSource, never as given.
#pragma once

#include <string>
#include <string_view>

namespace tavesk::components::yelt::sqldb {

inline constexpr std::string_view kMaskedPassword = "******";

// `dataSource` with its password replaced by "******", in each form a driver takes:
//   - the MySQL text "user:password@tcp(host:port)/db?k=v" (drivers "mysql" and "tidb"): the
//     password runs from the first ":" to the last "@tcp(" (to the end without one);
//   - libpq's key words "host=h password='p' ...": the value of every "password" key, quoted
//     or not;
//   - a URI "scheme://user:password@host/...?password=p": the password of the user part (up to
//     the last "@"), and a "password" parameter with all that follows it.
// Any other driver ("postgres" among them) gets the URI rules when the text holds "://", the key
// word rules otherwise. Text without a password comes back unchanged.
std::string MaskDataSource(std::string_view driverName, std::string_view dataSource);

}  // namespace tavesk::components::yelt::sqldb
