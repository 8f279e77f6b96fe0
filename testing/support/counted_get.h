// A GET over cpp-httplib whose body is counted as it arrives, so that an answer cut off short of
// its length still tells what it announced and how much came (the client's own result only says
// that the read failed). Header-only: include it from a test that links cpp-httplib.
#pragma once

#include <httplib.h>

#include <string>

namespace testing_support {

struct CountedAnswer {
  bool whole = false;  // the client read the answer to its end
  int status = 0;
  std::string length;  // the Content-Length announced
  std::string body;    // the bytes that arrived
};

inline CountedAnswer CountedGet(httplib::Client& client, const std::string& target, const httplib::Headers& headers) {
  CountedAnswer out;
  auto r = client.Get(
      target, headers,
      [&](const httplib::Response& res) {
        out.status = res.status;
        out.length = res.get_header_value("Content-Length");
        return true;
      },
      [&](const char* data, size_t n) {
        out.body.append(data, n);
        return true;
      });
  out.whole = static_cast<bool>(r);
  return out;
}

}  // namespace testing_support
