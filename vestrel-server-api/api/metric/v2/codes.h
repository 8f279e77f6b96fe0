// The result codes of the rate-limit servers' answers and the rule by which a client reads one
// as success. Constants only: safe everywhere.
#pragma once

#include <cstdint>

namespace vestrel::metric::v2 {

inline constexpr uint32_t ExecuteSuccess = 200000;
inline constexpr uint32_t ExecuteContinue = 200100;
inline constexpr uint32_t ParseException = 400001;
inline constexpr uint32_t InvalidServiceName = 400201;
inline constexpr uint32_t InvalidNamespace = 400202;
inline constexpr uint32_t InvalidClientId = 400203;
inline constexpr uint32_t InvalidTotalLimit = 400204;
inline constexpr uint32_t InvalidDuration = 400205;
inline constexpr uint32_t InvalidSlideCount = 400206;
inline constexpr uint32_t InvalidMode = 400207;
inline constexpr uint32_t InvalidLabels = 400208;
inline constexpr uint32_t InvalidBatchInitReq = 400209;
inline constexpr uint32_t InvalidUsedLimit = 400211;
inline constexpr uint32_t InvalidTimestamp = 400212;
inline constexpr uint32_t InvalidClientKey = 400213;
inline constexpr uint32_t InvalidCounterKey = 400214;
inline constexpr uint32_t ExceedMaxCounter = 401101;
inline constexpr uint32_t ExceedMaxClient = 401102;
inline constexpr uint32_t ExceedMaxClientOneStream = 401103;
inline constexpr uint32_t NotFoundLimiter = 404001;
inline constexpr uint32_t NotFoundClient = 404002;

// The thousands of the code, rounded down to a hundred, are 200: every code of 200000..299999
// succeeds, ExecuteContinue included.
constexpr bool IsSuccess(uint32_t code) { return code / 1000 / 100 * 100 == 200; }

}  // namespace vestrel::metric::v2
