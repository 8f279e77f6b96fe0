#include "worker/pkg/transfer/objsource/objsource.h"

#include <gtest/gtest.h>

namespace worker::transfer::objsource {
namespace {

using cx_common::Error;
using cx_common::ErrorKind;

TEST(ObjectSource, RetryRule) {
  const struct {
    std::optional<Error> err;
    bool retry;
  } cases[] = {
      {std::nullopt, false},
      {Error::Peer(403, "oss: status 403"), false},
      {Error::Peer(404, "obs: status 404"), false},
      {Error::Peer(499, "bos: status 499"), false},
      {Error::Peer(500, "oss: status 500"), true},
      {Error::Peer(503, "oss: status 503"), true},
      {Error::Peer(399, "odd"), true},
      {Error(ErrorKind::kUnavailable, "connection reset by peer"), true},
      {Error(ErrorKind::kDeadline, "timed out"), true},
      {Error(ErrorKind::kCancelled, "context canceled"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckErrorCanRetry(c.err), c.retry) << (c.err ? c.err->Text() : "none");
}

TEST(ObjectSource, SplitRangeAtEveryDash) {
  EXPECT_EQ(SplitRange("0-99"), (std::pair<int64_t, int64_t>{0, 99}));
  EXPECT_EQ(SplitRange("5-9-12"), (std::pair<int64_t, int64_t>{5, 9}));
  EXPECT_EQ(SplitRange("x-9"), (std::pair<int64_t, int64_t>{0, 9}));
  EXPECT_EQ(SplitRange("7"), (std::pair<int64_t, int64_t>{7, 0}));
}

TEST(ObjectSource, UserMetaTakesThePrefixInAnyCase) {
  const fennic::Headers h = {{"X-Oss-Meta-Color", "red"}, {"x-oss-meta-color", "blue"}, {"X-OSS-META-Empty", ""},
                             {"x-oss-meta-", "bare"},     {"x-oss-other", "no"}};
  const HeaderMap m = UserMeta(h, "x-oss-meta-");
  EXPECT_EQ(m.Get("X-Vabo-Meta-Color"), "red");  // the first value
  EXPECT_EQ(m.Values("X-Vabo-Meta-Color").size(), 1u);
  EXPECT_TRUE(m.Has("X-Vabo-Meta-Empty"));  // empty values kept
  EXPECT_EQ(m.size(), 2u);
}

TEST(ObjectSource, SchemeAndHost) {
  EXPECT_EQ(SchemeAndHost("oss-cn-hangzhou.aliyuncs.com"), (std::pair<std::string, std::string>{"https://", "oss-cn-hangzhou.aliyuncs.com"}));
  EXPECT_EQ(SchemeAndHost("http://obs.example.com/x"), (std::pair<std::string, std::string>{"http://", "obs.example.com"}));
  EXPECT_EQ(SchemeAndHost("https://h:8443"), (std::pair<std::string, std::string>{"https://", "h:8443"}));
}

TEST(ObjectSource, ErrorsOfAnswers) {
  EXPECT_EQ(XmlErrorFields("<Error><Code>NoSuchKey</Code><Message>gone</Message></Error>"),
            (std::pair<std::string, std::string>{"NoSuchKey", "gone"}));
  EXPECT_EQ(XmlErrorFields("not xml"), (std::pair<std::string, std::string>{}));
  const Error e = StatusError("oss", 404, "NoSuchKey", "gone");
  EXPECT_EQ(e.Text(), "oss: status 404, code NoSuchKey, message gone");
  EXPECT_EQ(e.PeerStatus(), 404);
}

}  // namespace
}  // namespace worker::transfer::objsource
