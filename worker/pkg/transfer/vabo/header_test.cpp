/*
 * Feeds hand-built header lists to DealHeader and compares the size, header map and metadata that
 * come back, then runs CheckErrorCanRetry over a table of errors. The two meet in the refused
 * rows: the error DealHeader gives for an unusable length goes straight into the retry rule, which
 * must allow another try. No network or storage client takes part, so a failure here points at the
 * parsing or at the rule itself.
 */
#include "worker/pkg/transfer/vabo/header.h"

#include <gtest/gtest.h>

namespace worker::transfer::vabo {
namespace {

using cx_common::ErrorKind;

// Adds the fields one by one in the order given, names spelled as written. The repeated-name case
// depends on that order, since DealHeader keeps the first value it meets.
fennic::Headers Of(std::vector<std::pair<std::string, std::string>> fields) {
  fennic::Headers h;
  for (auto& [n, v] : fields) h.Add(n, v);
  return h;
}

// Both spellings of the color header reduce to one canonical key, so the second finds it already
// in the seen set and "red" is dropped. The request id matches neither the copied list nor the
// metadata prefix and must leave no trace.
TEST(VaboDealHeader, EveryEntryFromAFullAnswer) {
  auto got = DealHeader(Of({{"Content-Length", "1048576"},
                            {"Content-Type", "image/png"},
                            {"Cache-Control", "max-age=60"},
                            {"Content-Disposition", "attachment; filename=a.png"},
                            {"Content-Encoding", "gzip"},
                            {"Expires", "Thu, 01 Jan 2037 00:00:00 GMT"},
                            {"Last-Modified", "Mon, 02 Jan 2006 15:04:05 GMT"},
                            {"ETag", "\"9a0364b9e99bb480dd25e1f0284c8555\""},
                            {"Content-MD5", "mgNkuembtIDdJeHwKEyFVQ=="},
                            {"x-vabo-hash-crc64ecma", "1234567890123456789"},
                            {"x-vabo-storage-class", "STANDARD_IA"},
                            {"x-vabo-meta-color", "blue"},
                            {"X-Vabo-Meta-Color", "red"},
                            {"x-vabo-meta-", "no name"},
                            {"X-VABO-META-Owner", "ops"},
                            {"x-vabo-request-id", "r1"}}));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->size, 1048576);
  // Eleven entries: StorageClass and ContentLength, which DealHeader sets itself, and the nine of
  // its copy table.
  const std::map<std::string, std::string> want = {
      {"StorageClass", "STANDARD_IA"},
      {"ContentLength", "1048576"},
      {"ContentType", "image/png"},
      {"CacheControl", "max-age=60"},
      {"ContentDisposition", "attachment; filename=a.png"},
      {"ContentEncoding", "gzip"},
      {"Expires", "Thu, 01 Jan 2037 00:00:00 GMT"},
      {"LastModified", "Mon, 02 Jan 2006 15:04:05 GMT"},
      {"Etag", "\"9a0364b9e99bb480dd25e1f0284c8555\""},
      {"ContentMd5", "mgNkuembtIDdJeHwKEyFVQ=="},
      {"Crc64", "1234567890123456789"},
  };
  // The loop below only looks up expected keys, so an unexpected extra entry would show up here
  // alone.
  EXPECT_EQ(got->header.size(), want.size());
  for (const auto& [k, v] : want) {
    EXPECT_EQ(got->header.Values(k), std::vector<std::string>{v}) << k;
  }
  // The first value of a repeated name; a bare prefix is no metadata.
  EXPECT_EQ(got->meta.size(), 2u);
  EXPECT_EQ(got->meta.Values("X-Vabo-Meta-Color"), std::vector<std::string>{"blue"});
  // The prefix is matched without regard to case, and the entry is then stored under the canonical
  // spelling, not the one sent.
  EXPECT_EQ(got->meta.Get("X-Vabo-Meta-Owner"), "ops");
  EXPECT_TRUE(CheckSourceMeta(*got).has_value()) << CheckSourceMeta(*got).error().Text();
}

// A storage class that is sent but empty counts as missing, because DealHeader tests the text and
// not the presence of the header. A length of 0 is a valid size, so the answer is accepted.
TEST(VaboDealHeader, MissingHeadersGiveEmptyEntriesAndTheDefaultClass) {
  auto got = DealHeader(Of({{"Content-Length", "0"}, {"x-vabo-storage-class", ""}}));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->header.Get("StorageClass"), "STANDARD");
  // Asks for presence, since the copied entries are set even when the answer lacks their header.
  for (std::string_view k : kSourceHeaderKeys) EXPECT_TRUE(got->header.Has(k)) << k;
  EXPECT_EQ(got->header.Get("Etag"), "");
  EXPECT_TRUE(got->meta.empty());
  EXPECT_TRUE(CheckSourceMeta(*got).has_value());
}

// Size is consulted only in the internal form and only once Content-Length has parsed to 0: 0 with
// a Size of 1048576 gives 1048576, while 5 with a Size of 9 stays 5. A Content-Length that doesn't
// parse is refused before Size is looked at.
TEST(VaboDealHeader, LengthsAndTheInternalForm) {
  const struct {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
    HeadForm form;
    std::optional<int64_t> wantSize;  // nullopt: refused
    std::string wantEtag;
  } rows[] = {
      {"no length", {{"ETag", "\"e\""}}, HeadForm::kPublic, std::nullopt, ""},
      {"bad length", {{"Content-Length", "12x"}}, HeadForm::kPublic, std::nullopt, ""},
      {"negative length", {{"Content-Length", "-1"}}, HeadForm::kPublic, std::nullopt, ""},
      {"public zero keeps zero", {{"Content-Length", "0"}, {"Size", "1048576"}}, HeadForm::kPublic, 0, ""},
      {"internal zero takes Size", {{"Content-Length", "0"}, {"Size", "1048576"}, {"ETag", "\"e\""}},
       HeadForm::kInternal, 1048576, ""},
      {"internal zero without Size", {{"Content-Length", "0"}}, HeadForm::kInternal, 0, ""},
      {"internal bad Size", {{"Content-Length", "0"}, {"Size", "big"}}, HeadForm::kInternal, std::nullopt, ""},
      {"internal length wins", {{"Content-Length", "5"}, {"Size", "9"}}, HeadForm::kInternal, 5, ""},
      {"public etag", {{"Content-Length", "5"}, {"ETag", "\"e\""}}, HeadForm::kPublic, 5, "\"e\""},
  };
  for (const auto& r : rows) {
    auto got = DealHeader(Of(r.fields), r.form);
    if (!r.wantSize) {
      ASSERT_FALSE(got.has_value()) << r.name;
      EXPECT_TRUE(got.error().Is(ErrorKind::kUnavailable)) << r.name;
      EXPECT_TRUE(CheckErrorCanRetry(got.error())) << r.name;
      // A refused row has no size to compare, and the checks below dereference wantSize.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << r.name << ": " << got.error().Text();
    EXPECT_EQ(got->size, *r.wantSize) << r.name;
    // The text is written after Size has replaced a zero length, so entry and number must agree in
    // that row too.
    EXPECT_EQ(got->header.Get("ContentLength"), std::to_string(*r.wantSize)) << r.name;
    EXPECT_EQ(got->header.Get("Etag"), r.wantEtag) << r.name;
    EXPECT_TRUE(got->header.Has("Etag")) << r.name;
    EXPECT_TRUE(CheckSourceMeta(*got).has_value()) << r.name;
  }
}

// A user-metadata name that cannot be a header name of the copy fails the answer with the name.
TEST(VaboDealHeader, MetadataNamesMustBeHeaderNames) {
  // One bad name refuses the whole answer; the valid "ok" entry beside it doesn't rescue it.
  auto got = DealHeader(Of({{"Content-Length", "1"}, {"x-vabo-meta-my color", "blue"}, {"x-vabo-meta-ok", "1"}}));
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Text().find("x-vabo-meta-my color"), std::string::npos) << got.error().Text();
}

// 400 and 499 are the two ends of the final range; 304 and 500 lie outside it and are retried, as
// are errors that carry no service status.
TEST(VaboRetryRule, ServiceAnswersOf4xxAreFinal) {
  const struct {
    std::optional<cx_common::Error> err;
    bool want;
  } rows[] = {
      {std::nullopt, false},
      {cx_common::Error::Peer(404, "NoSuchKey"), false},
      {cx_common::Error::Peer(403, "AccessDenied"), false},
      {cx_common::Error::Peer(400, "InvalidArgument"), false},
      {cx_common::Error::Peer(499, "x"), false},
      {cx_common::Error::Peer(500, "InternalError"), true},
      {cx_common::Error::Peer(503, "SlowDown"), true},
      {cx_common::Error::Peer(304, "NotModified"), true},
      {cx_common::Error(ErrorKind::kUnavailable, "connection reset"), true},
      {cx_common::Error(ErrorKind::kDeadline, "time-out"), true},
      {cx_common::Error("RuvoQpsTakeError"), true},
  };
  for (const auto& r : rows) EXPECT_EQ(CheckErrorCanRetry(r.err), r.want) << (r.err ? r.err->Text() : "none");
}

}  // namespace
}  // namespace worker::transfer::vabo
