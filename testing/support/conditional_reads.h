// The judging of a stand-in's conditional reads (If-Match, If-Unmodified-Since), shared by the
// tests of the stand-ins that honour them: each case is sent as a GET of the whole object, a GET
// of bytes 4 to 8 and a HEAD. Header-only: include it from a test that links cpp-httplib and
// GoogleTest.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <string>
#include <vector>

namespace testing_support {

struct ConditionCase {
  std::string what;
  httplib::Headers fields;  // the conditions
  bool holds = false;
};

// `send(method, fields)` reads the object, whose bytes are `data` (at least 9 of them, bytes 4 to 8
// found nowhere in a refusal). A condition that holds serves it (200 and `data`, 206 and bytes 4 to
// 8, a HEAD 200); one that does not is answered 412 with nothing of the object (none of its bytes,
// no Content-Range, no ETag), and `refusal` judges the GET's answer further (the service's error
// body).
inline void ExpectConditionalReads(
    const std::function<httplib::Result(const std::string& method, const httplib::Headers& fields)>& send,
    const std::string& data, const std::vector<ConditionCase>& cases,
    const std::function<void(const httplib::Response&)>& refusal) {
  ASSERT_GE(data.size(), 9u);
  const std::string part = data.substr(4, 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string range : {"", "bytes=4-8"}) {
      SCOPED_TRACE(range);
      httplib::Headers fields = c.fields;
      if (!range.empty()) fields.emplace("Range", range);
      auto get = send("GET", fields);
      ASSERT_TRUE(get) << "transport error " << static_cast<int>(get.error());
      if (c.holds) {
        EXPECT_EQ(get->status, range.empty() ? 200 : 206);
        EXPECT_EQ(get->body, range.empty() ? data : part);
        continue;
      }
      EXPECT_EQ(get->status, 412);
      EXPECT_EQ(get->body.find(part), std::string::npos) << get->body;
      EXPECT_FALSE(get->has_header("Content-Range"));
      EXPECT_FALSE(get->has_header("ETag"));
      refusal(*get);
    }
    auto head = send("HEAD", c.fields);
    ASSERT_TRUE(head) << "transport error " << static_cast<int>(head.error());
    EXPECT_EQ(head->status, c.holds ? 200 : 412);
    EXPECT_TRUE(head->body.empty());
  }
}

}  // namespace testing_support
