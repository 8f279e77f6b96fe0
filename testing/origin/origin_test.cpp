// The origin over a real loopback socket, driven by a plain HTTP client: conditional reads, bodies
// cut short of their length, a misstated size in Content-Range, and the hook between requests.
#include "testing/origin/origin.h"
#include "testing/support/conditional_reads.h"
#include "testing/support/counted_get.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <optional>
#include <string>

namespace testing_origin {
namespace {

// Each test gets an origin of its own on a free port, so objects, pending cuts and hooks set by
// one test do not reach the next.
class OriginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto o = Origin::Start();
    // A fatal failure in SetUp keeps the test body from running, so the tests may use origin_
    // without checking it.
    ASSERT_TRUE(o.has_value()) << o.error().Text();
    origin_ = std::move(*o);
  }

  // A new client for each call, so no request depends on a connection that an earlier answer left
  // cut. Decompression is off to compare the body as it was sent.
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
  // One second before the object's time and some hours after it: the first is the closest a date
  // of this format can come and still fail.
  const std::string earlier = "Tue, 14 Nov 2023 22:13:19 GMT", later = "Wed, 15 Nov 2023 00:00:00 GMT";
  // `path` picks the object, `read` holds a label, the fields sent and whether the condition
  // holds. If-Match compares strongly, so W/"v1" fails even against the object whose own tag is
  // W/"v1".
  struct Case {
    const char* path;
    testing_support::ConditionCase read;
  } cases[] = {
      {"/tagged", {"the tag answered", {{"If-Match", etag}}, true}},
      {"/tagged", {"one of a list", {{"If-Match", "\"v0\", " + etag}}, true}},
      {"/tagged", {"any tag", {{"If-Match", "*"}}, true}},
      {"/tagged", {"a stale tag", {{"If-Match", "\"v0\""}}, false}},
      {"/tagged", {"a weak tag", {{"If-Match", "W/" + etag}}, false}},
      {"/weak", {"a weak tag of its own", {{"If-Match", "W/\"v1\""}}, false}},
      {"/bare", {"no tag to match", {{"If-Match", etag}}, false}},
      {"/bare", {"any tag without one", {{"If-Match", "*"}}, true}},
      {"/tagged", {"unmodified since its own time", {{"If-Unmodified-Since", modified}}, true}},
      {"/tagged", {"unmodified since a later time", {{"If-Unmodified-Since", later}}, true}},
      {"/tagged", {"modified since", {{"If-Unmodified-Since", earlier}}, false}},
      {"/bare", {"no time to compare", {{"If-Unmodified-Since", later}}, false}},
      {"/tagged", {"If-Match decides over a failing date", {{"If-Match", etag}, {"If-Unmodified-Since", earlier}}, true}},
      {"/tagged", {"If-Match decides over a holding date", {{"If-Match", "\"v0\""}, {"If-Unmodified-Since", later}}, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    testing_support::ExpectConditionalReads(
        [&](const std::string& method, const httplib::Headers& fields) {
          return method == "HEAD" ? Client().Head(c.path, fields) : Client().Get(c.path, fields);
        },
        data, {c.read}, [](const httplib::Response& refused) { EXPECT_EQ(refused.body, "precondition failed\n"); });
  }
}

TEST_F(OriginTest, CutGetsEndTheBodyShortOfTheLengthAnnounced) {
  const std::string data(10000, 'z');
  origin_->Put("/big", {data, {}});
  // `announced` is the length of the span asked for, not of what arrives: bytes=1000-2999 includes
  // both ends, so 2000 are announced and 100 sent.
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
    // Sent while the one cut is pending: if a HEAD used it up, the GET below would come whole and
    // the test would fail.
    EXPECT_EQ(Client().Head("/big")->status, 200);  // a HEAD is not cut and does not count
    auto cut = CountedGet("/big", fields);
    EXPECT_FALSE(cut.whole);
    EXPECT_EQ(cut.status, c.range.empty() ? 200 : 206);
    EXPECT_EQ(cut.length, c.announced);
    // The body is one repeated letter, so this prefix also equals the first bytes of a span that
    // starts at 1000.
    EXPECT_EQ(cut.body, data.substr(0, c.cut));
    auto again = CountedGet("/big", fields);  // only the next GET was cut
    EXPECT_TRUE(again.whole);
    EXPECT_EQ(again.body.size(), std::stoul(c.announced));
  }
}

TEST_F(OriginTest, MisstatedRangeTotalKeepsTheSpanAndBytes) {
  origin_->Put("/o", {"0123456789abcdefghij", {}});
  origin_->MisstateRangeTotal(1, 12345);
  // The one misstatement is pending here and has to survive this 200 for the ranged GET below to
  // show it.
  EXPECT_EQ(Client().Get("/o")->status, 200);  // a whole answer has no Content-Range and does not count
  auto wrong = Client().Get("/o", {{"Range", "bytes=5-9"}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 206);
  EXPECT_EQ(wrong->body, "56789");
  EXPECT_EQ(wrong->get_header_value("Content-Range"), "bytes 5-9/12345");
  // The count of one is spent, so the same request now gets the real size, the 20 bytes of the
  // body.
  auto right = Client().Get("/o", {{"Range", "bytes=5-9"}});
  ASSERT_TRUE(right);
  EXPECT_EQ(right->get_header_value("Content-Range"), "bytes 5-9/20");
}

TEST_F(OriginTest, HookRunsOnceAfterTheNthMatchingRequestIsAnswered) {
  origin_->Put("/f", {"part1part2", {{"ETag", "\"v1\""}}});
  // Set on the serving thread, read here once its answer has arrived.
  std::atomic<int> calls{0};
  // The count covers GETs of /f alone, so the 404 and the HEAD below leave it untouched and the
  // second step of the table sets it off.
  origin_->OnRequest("GET", "/f", 2, [&] {
    ++calls;
    origin_->Put("/f", {"PART1PART2", {{"ETag", "\"v2\""}}});
  });
  EXPECT_EQ(Client().Get("/other")->status, 404);                         // another path
  EXPECT_EQ(Client().Head("/f", {{"If-Match", "\"v1\""}})->status, 200);  // another method
  // A null `body` marks the step that must be refused: its If-Match still names "v1" after the
  // hook has put "v2" in place.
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
    // A served step starts with "part" at 0. The refusal must not contain it anywhere, which rules
    // out bytes of the old object.
    EXPECT_EQ(r->body.find("part"), s.body ? 0 : std::string::npos) << r->body;
    if (s.body) {
      EXPECT_EQ(r->body, s.body);
    }
    // The hook runs before the answer is sent, so its effect is already visible once the second
    // answer has arrived.
    EXPECT_EQ(calls, s.calls_after);
  }
  // The fourth GET of /f that the hook could count: it reads the new object, and calls stays at 1.
  auto now = Client().Get("/f", {{"If-Match", "\"v2\""}});
  ASSERT_TRUE(now);
  EXPECT_EQ(now->body, "PART1PART2");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace testing_origin
