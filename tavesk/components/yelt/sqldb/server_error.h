// What a database server said when it refused a statement or a login, attached by the drivers
// to their errors (cx_common::Error::Detail<ServerError>()) so that callers read the code instead
// of the text.
#pragma once

#include <string>

#include "framework/cx_common/error.h"

namespace tavesk::components::yelt::sqldb {

struct ServerError final : cx_common::ErrorDetail {
  ServerError(std::string state, int num) : sqlState(std::move(state)), number(num) {}
  std::string sqlState;  // the five-character SQLSTATE ("42P01"), empty when the server gave none
  int number = 0;        // the server's own error number (MySQL's 1146), 0 where it has none
};

}  // namespace tavesk::components::yelt::sqldb
