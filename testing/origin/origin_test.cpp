// The origin over a real loopback socket, driven by a plain HTTP client: conditional reads, bodies
// cut short of their length, a misstated size in Content-Range, and the hook between requests.
#include "testing/origin/origin.h"
#include "testing/support/counted_get.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <optional>
#include <string>

namespace testing_origin {
namespace {

class OriginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto o = Origin::Start();
    ASSERT_TRUE(o.has_value()) << o.error().Text();
    origin_ = std::move(*o);
  }

  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", origin_->Port());
    c.set_decompress(false);
    return c;
  }

  testing_support::CountedAnswer CountedGet(const std::string& path, const httplib::Headers& headers = {}) const {
    httplib::Client c = Client();
    return testing_support::CountedGet(c, path, headers);
  }

  std::unique_ptr<Origin> origin_;
};

TEST_F(OriginTest, IfMatchAndIfUnmodifiedSinceAgainstTheObjectsFields) {
  const std::string data = "the first version";
  const std::string etag = "\"v1\"", modified = "Tue, 14 Nov 2023 22:13:20 GMT";
  origin_->Put("/tagged", {data, {{"ETag", etag}, {"Last-Modified", modified}}});
  origin_->Put("/weak", {data, {{"ETag", "W/\"v1\""}}});
  origin_->Put("/bare", {data, {}});
  const std::string earlier = "Tue, 14 Nov 2023 22:13:19 GMT", later = "Wed, 15 Nov 2023 00:00:00 GMT";
  struct Case {
    const char* path;
    httplib::Headers fields;
    bool holds;
  } cases[] = {
      {"/tagged", {{"If-Match", etag}}, true},
      {"/tagged", {{"If-Match", "\"v0\", " + etag}}, true},
      {"/tagged", {{"If-Match", "*"}}, true},
      {"/tagged", {{"If-Match", "\"v0\""}}, false},
      {"/tagged", {{"If-Match", "W/" + etag}}, false},
      {"/weak", {{"If-Match", "W/\"v1\""}}, false},  // weak tags never match
      {"/bare", {{"If-Match", etag}}, false},        // no tag to match
      {"/bare", {{"If-Match", "*"}}, true},
      {"/tagged", {{"If-Unmodified-Since", modified}}, true},
      {"/tagged", {{"If-Unmodified-Since", later}}, true},
      {"/tagged", {{"If-Unmodified-Since", earlier}}, false},
      {"/bare", {{"If-Unmodified-Since", later}}, false},  // no time to compare
      {"/tagged", {{"If-Match", etag}, {"If-Unmodified-Since", earlier}}, true},  // If-Match decides
      {"/tagged", {{"If-Match", "\"v0\""}, {"If-Unmodified-Since", later}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.fields.begin()->first + ": " + c.fields.begin()->second);
    for (const std::string range : {"", "bytes=4-8"}) {
      SCOPED_TRACE(range);
      httplib::Headers fields = c.fields;
      if (!range.empty()) fields.emplace("Range", range);
      auto get = Client().Get(c.path, fields);
      ASSERT_TRUE(get);
      if (c.holds) {
        EXPECT_EQ(get->status, range.empty() ? 200 : 206);
        EXPECT_EQ(get->body, range.empty() ? data : "first");
      } else {
        EXPECT_EQ(get->status, 412);
        EXPECT_EQ(get->body.find("first"), std::string::npos) << get->body;
        EXPECT_FALSE(get->has_header("Content-Range"));
        EXPECT_FALSE(get->has_header("ETag"));
      }
    }
    auto head = Client().Head(c.path, c.fields);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, c.holds ? 200 : 412);
    EXPECT_TRUE(head->body.empty());
  }
}

TEST_F(OriginTest, CutGetsEndTheBodyShortOfTheLengthAnnounced) {
  const std::string data(10000, 'z');
  origin_->Put("/big", {data, {}});
  struct Case {
    std::string range;
    uint64_t cut;
    std::string announced;
  } cases[] = {
      {"", 1234, "10000"},
      {"bytes=1000-2999", 100, "2000"},
      {"", 0, "10000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range + " cut after " + std::to_string(c.cut));
    origin_->CutGets(1, c.cut);
    httplib::Headers fields;
    if (!c.range.empty()) fields.emplace("Range", c.range);
    EXPECT_EQ(Client().Head("/big")->status, 200);  // a HEAD is not cut and does not count
    auto cut = CountedGet("/big", fields);
    EXPECT_FALSE(cut.whole);
    EXPECT_EQ(cut.status, c.range.empty() ? 200 : 206);
    EXPECT_EQ(cut.length, c.announced);
    EXPECT_EQ(cut.body, data.substr(0, c.cut));
    auto again = CountedGet("/big", fields);  // only the next GET was cut
    EXPECT_TRUE(again.whole);
    EXPECT_EQ(again.body.size(), std::stoul(c.announced));
  }
}

TEST_F(OriginTest, MisstatedRangeTotalKeepsTheSpanAndBytes) {
  origin_->Put("/o", {"0123456789abcdefghij", {}});
  origin_->MisstateRangeTotal(1, 12345);
  EXPECT_EQ(Client().Get("/o")->status, 200);  // a whole answer has no Content-Range and does not count
  auto wrong = Client().Get("/o", {{"Range", "bytes=5-9"}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 206);
  EXPECT_EQ(wrong->body, "56789");
  EXPECT_EQ(wrong->get_header_value("Content-Range"), "bytes 5-9/12345");
  auto right = Client().Get("/o", {{"Range", "bytes=5-9"}});
  ASSERT_TRUE(right);
  EXPECT_EQ(right->get_header_value("Content-Range"), "bytes 5-9/20");
}

TEST_F(OriginTest, HookRunsOnceAfterTheNthMatchingRequestIsAnswered) {
  origin_->Put("/f", {"part1part2", {{"ETag", "\"v1\""}}});
  // Set on the serving thread, read here once its answer has arrived.
  std::atomic<int> calls{0};
  origin_->OnRequest("GET", "/f", 2, [&] {
    ++calls;
    origin_->Put("/f", {"PART1PART2", {{"ETag", "\"v2\""}}});
  });
  EXPECT_EQ(Client().Get("/other")->status, 404);                         // another path
  EXPECT_EQ(Client().Head("/f", {{"If-Match", "\"v1\""}})->status, 200);  // another method
  struct Step {
    const char* range;
    int status;
    const char* body;
    int calls_after;
  } steps[] = {
      {"bytes=0-4", 206, "part1", 0},
      {"bytes=5-9", 206, "part2", 1},  // answered from the old object, then replaced
      {"bytes=0-4", 412, nullptr, 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.range);
    auto r = Client().Get("/f", {{"Range", s.range}, {"If-Match", "\"v1\""}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, s.status);
    EXPECT_EQ(r->body.find("part"), s.body ? 0 : std::string::npos) << r->body;
    if (s.body) {
      EXPECT_EQ(r->body, s.body);
    }
    EXPECT_EQ(calls, s.calls_after);
  }
  auto now = Client().Get("/f", {{"If-Match", "\"v2\""}});
  ASSERT_TRUE(now);
  EXPECT_EQ(now->body, "PART1PART2");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace testing_origin
