// The monitor's answers: its result-code texts and the rule by which a reporter counts a record as
// delivered.
#pragma once

#include <cstdint>
#include <string_view>

namespace v1 {
class StatResponse;
}

namespace vestrel_server_api::monitor {

inline constexpr uint32_t kReceiveSuccess = 200000;

// The monitor's text of a result code; empty for a code it does not name. Reporters compare the
// number only; the text is for logs.
std::string_view CodeText(uint32_t code);

// A record is delivered only when the answer echoes its id and carries 200000; an absent id or code
// is a failure, also for a record whose own id is empty.
bool Accepted(const v1::StatResponse& reply, std::string_view recordId);

}  // namespace vestrel_server_api::monitor
