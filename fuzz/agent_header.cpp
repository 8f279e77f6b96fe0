// The route agent's datagrams as the route client first reads them: the common header of a
// reply, whether it belongs to a request, and the receive time-out of any single-precision
// number of seconds (the first four bytes as a float: NaNs, infinities and huge values too).
//
// What must hold: a header is read exactly when there are 20 bytes; what is read writes back to
// the same 20 bytes and belongs to itself as a request; every time-out has 0, 1 or 2 whole
// seconds and 1 to 999999 microseconds (a time-out of nothing would wait for ever).
#include <cstring>
#include <string>

#include "fuzz/fuzz.h"
#include "ruvoapi/transport.h"

namespace {

void ExpectUsable(ruvoapi::RecvTimeout tv) {
  FUZZ_EXPECT(tv.sec >= 0 && tv.sec <= 2);
  FUZZ_EXPECT(tv.usec >= 1 && tv.usec <= 999999);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const auto h = ruvoapi::ReadHeader(bytes, size);
  FUZZ_EXPECT(h.has_value() == (size >= ruvoapi::kHeaderBytes));
  if (h) {
    char again[ruvoapi::kHeaderBytes];
    FUZZ_EXPECT(ruvoapi::WriteHeader(*h, again, sizeof again));
    FUZZ_EXPECT(std::memcmp(again, bytes, sizeof again) == 0);
    FUZZ_EXPECT(ruvoapi::ReplyBelongs(*h, bytes, size));
  }
  if (size >= sizeof(float)) {
    float t = 0;
    std::memcpy(&t, data, sizeof t);
    ExpectUsable(ruvoapi::RecvTimeoutOf(t));
    ExpectUsable(ruvoapi::Send2RecvSecondTimeout(t));
    ExpectUsable(ruvoapi::RecvSecondTimeout(t));
  }
  return 0;
}
