/*
 * Turns a result code into log text and decides delivery from the echoed id and code, without
 * keeping any state.
 */
#include "vestrel-server-api/api/monitor/result.h"

#include "monitor/vestrel/v1/response.pb.h"

namespace vestrel_server_api::monitor {

std::string_view CodeText(uint32_t code) {
  switch (code) {
    case 200000: return "receive success";
    case 400001: return "incomplete record";
    case 400002: return "record parse fail";
    case 401001: return "access is not approved";
    case 500000: return "execute exception";
    default: return {};
  }
}

bool Accepted(const v1::StatResponse& reply, std::string_view recordId) {
  // The has_ checks matter because an absent wrapper reads as an empty value, which would equal an
  // empty recordId.
  return reply.has_id() && reply.id().value() == recordId && reply.has_code() && reply.code().value() == kReceiveSuccess;
}

}  // namespace vestrel_server_api::monitor
