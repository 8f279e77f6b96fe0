/*
 * Checks the helpers that the OSS and OBS members are built from, and the metadata read of the
 * Source they share. The first tests call single helpers: the retry rule, range and header
 * parsing, and the building of errors from answers. MetaOf then wires a Service by hand over a
 * canned transport, so that DownloadMeta runs without a network, and two tests use it to see which
 * answers make a file fail. The last tests cover the frame with its required body counter, the
 * timeout default, URL escaping, and the signer under a fixed clock.
 */
#include "worker/pkg/transfer/objsource/objsource.h"

#include <gtest/gtest.h>

#include "framework/cx_common/date.h"
#include "framework/cx_logger/logger.h"
#include "worker/pkg/tokenbucket/tokenbucket.h"
#include "worker/pkg/transfer/transfertest/contract_testing.h"

namespace worker::transfer::objsource {
namespace {

using cx_common::Error;
using cx_common::ErrorKind;

// Peer statuses 403, 404 and 499 are final, while 399 and 500 are tried again, so both edges of
// the 4xx band are pinned. Errors without a peer status are retried, a cancelled context included;
// stopping on a cancelled job is left to the caller, as the part copier does by looking at its
// context before each try.
TEST(ObjectSource, RetryRule) {
  const struct {
    // nullopt means the call did not fail, and then there is nothing to retry.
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

// The text is cut at each dash and only the first two fields count, so "5-9-12" gives 5 and 9. A
// field that is no number, or is not there, reads as 0: "x-9" gives {0, 9} and "7" gives {7, 0}.
TEST(ObjectSource, SplitRangeAtEveryDash) {
  EXPECT_EQ(SplitRange("0-99"), (std::pair<int64_t, int64_t>{0, 99}));
  EXPECT_EQ(SplitRange("5-9-12"), (std::pair<int64_t, int64_t>{5, 9}));
  EXPECT_EQ(SplitRange("x-9"), (std::pair<int64_t, int64_t>{0, 9}));
  EXPECT_EQ(SplitRange("7"), (std::pair<int64_t, int64_t>{7, 0}));
}

TEST(ObjectSource, UserMetaTakesThePrefixInAnyCase) {
  const fennic::Headers h = {{"X-Oss-Meta-Color", "red"}, {"x-oss-meta-color", "blue"}, {"X-OSS-META-Empty", ""},
                             {"x-oss-meta-", "bare"},     {"x-oss-other", "no"}};
  // Of the five headers two entries remain: "blue" loses to the earlier "red", the bare prefix
  // leaves no name to store, and "x-oss-other" lacks the prefix.
  const HeaderMap m = UserMeta(h, "x-oss-meta-");
  EXPECT_EQ(m.Get("X-Vabo-Meta-Color"), "red");  // the first value
  EXPECT_EQ(m.Values("X-Vabo-Meta-Color").size(), 1u);
  EXPECT_TRUE(m.Has("X-Vabo-Meta-Empty"));  // empty values kept
  EXPECT_EQ(m.size(), 2u);
}

// A host without a scheme gets https. A path is cut off, but a port stays with the host because
// requests need it.
TEST(ObjectSource, SchemeAndHost) {
  EXPECT_EQ(SchemeAndHost("oss-cn-hangzhou.aliyuncs.com"), (std::pair<std::string, std::string>{"https://", "oss-cn-hangzhou.aliyuncs.com"}));
  EXPECT_EQ(SchemeAndHost("http://obs.example.com/x"), (std::pair<std::string, std::string>{"http://", "obs.example.com"}));
  EXPECT_EQ(SchemeAndHost("https://h:8443"), (std::pair<std::string, std::string>{"https://", "h:8443"}));
}

TEST(ObjectSource, ErrorsOfAnswers) {
  EXPECT_EQ(XmlErrorFields("<Error><Code>NoSuchKey</Code><Message>gone</Message></Error>"),
            (std::pair<std::string, std::string>{"NoSuchKey", "gone"}));
  // A body that does not parse gives two empty strings and no failure, so an error can still be
  // built from the status alone.
  EXPECT_EQ(XmlErrorFields("not xml"), (std::pair<std::string, std::string>{}));
  const Error e = StatusError("oss", 404, "NoSuchKey", "gone");
  EXPECT_EQ(e.Text(), "oss: status 404, code NoSuchKey, message gone");
  // The status stays readable as a number beside the text; the pipeline counts 5xx answers and
  // recognises a 404 by it.
  EXPECT_EQ(e.PeerStatus(), 404);
}

TEST(ObjectSource, AnswerErrorReadsTheDocumentThenTheCodeHeader) {
  fennic::Response resp;
  resp.status = 404;
  resp.headers.Set("x-obs-error-code", "NoSuchKey");
  const std::string doc = "<Error><Code>AccessDenied</Code><Message>no</Message></Error>";
  const struct {
    // An empty name switches the header fallback off: the answer below carries NoSuchKey in each
    // case, yet the third text ends after the status.
    std::string codeHeader;
    std::string body;
    std::string want;
  } cases[] = {
      {"x-obs-error-code", doc, "obs: status 404, code AccessDenied, message no"},
      {"x-obs-error-code", "", "obs: status 404, code NoSuchKey"},  // a HEAD answer has no body
      {"", "", "obs: status 404"},
      {"x-other", "", "obs: status 404"},
  };
  for (const auto& c : cases) {
    // XmlAnswerError returns a callable bound to the service name and code header; it is then
    // applied to the response and its body.
    const Error e = XmlAnswerError("obs", c.codeHeader)(resp, c.body);
    EXPECT_EQ(e.Text(), c.want) << c.codeHeader << "|" << c.body;
    EXPECT_EQ(e.PeerStatus(), 404);
  }
}


// The metadata of a HEAD answered with `h`, read as the OSS member reads it (its length copied as
// written, its "x-oss-meta-" headers as the user metadata).
cx_common::Result<SourceMeta> MetaOf(const fennic::Headers& h) {
  // Filled directly and not through Frame, so `sign` and `perFile` keep their defaults.
  Service s;
  s.jobId = "job-1";
  s.client = transfertest::HeadersTransport(h);
  s.url = [](const std::string& key) { return "http://bucket.example.com/" + key; };
  s.dealHeader = [](const fennic::Headers& headers) {
    HeaderMap m;
    m.Set("StorageClass", "STANDARD");
    // Passed on raw on purpose: "007" must reach DownloadMeta unchanged for the size test to show
    // that the entry is rewritten as "7".
    m.Set("ContentLength", headers.Get("Content-Length"));
    return std::pair{m, UserMeta(headers, "x-oss-meta-")};
  };
  s.answerError = XmlAnswerError("test");
  s.counter = [](const cx_common::ContextPtr&, const TaskChunkNode&, fennic::BodyReaderPtr b) { return b; };
  s.logger = cx_logger::Logger::Nop();
  // The Service is moved into the Source, so `s` must not be used after this line.
  Source src(std::move(s));
  Task task;
  task.FilePath = "a/b";
  // The temporary that holds the bucket lives until the end of this full expression, which covers
  // the whole call.
  return src.DownloadMeta(cx_common::Background(), task, *tokenbucket::NewUnlimited());
}

// The size of the metadata is the answer's Content-Length, and the entry its decimal form, as the
// source contract has them; a length that does not read fails the file instead of passing as 0.
TEST(ObjectSource, MetadataSizeIsTheAnswersLength) {
  const struct {
    std::optional<std::string> length;  // the answer's Content-Length; nullopt: none
    bool ok;
    int64_t size;
    std::string entry;
  } rows[] = {
      {"1024", true, 1024, "1024"}, {"007", true, 7, "7"}, {std::nullopt, true, 0, ""},
      {"abc", false, 0, ""},        {"-1", false, 0, ""},  {"12 34", false, 0, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.length.value_or("(none)"));
    fennic::Headers h;
    // With nullopt the header is left out altogether, which is a different case from a header with
    // a bad value.
    if (r.length) h.Add("Content-Length", *r.length);
    auto meta = MetaOf(h);
    // Has to be an ASSERT: the lines below read either the value or the error, and the wrong one
    // must not be touched.
    ASSERT_EQ(meta.has_value(), r.ok);
    if (!meta) {
      // RetryRule lists kUnavailable as retryable, so an answer with a garbled length can be asked
      // for again.
      EXPECT_TRUE(meta.error().Is(ErrorKind::kUnavailable)) << meta.error().Text();
      EXPECT_NE(meta.error().Text().find("Content-Length"), std::string::npos) << meta.error().Text();
      continue;
    }
    EXPECT_EQ(meta->size, r.size);
    // A missing length gives size 0 but an empty entry, so the entry still tells "not sent" from a
    // real "0".
    EXPECT_EQ(meta->header.Get("ContentLength"), r.entry);
    EXPECT_TRUE(CheckSourceMeta(*meta).has_value());
  }
}

// A user-metadata name that cannot be a header name of the copy (a blank in it, as a peer may send
// one) fails the file with the name, instead of reaching the uploader outside the contract.
TEST(ObjectSource, MetadataNamesMustBeHeaderNames) {
  // The control case: the same answer with a legal name passes, so the failure below comes from
  // the blank alone.
  auto good = MetaOf({{"Content-Length", "1"}, {"x-oss-meta-color", "blue"}});
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_EQ(good->meta.Get("X-Vabo-Meta-Color"), "blue");
  auto bad = MetaOf({{"Content-Length", "1"}, {"x-oss-meta-my color", "blue"}});
  ASSERT_FALSE(bad);
  // The error quotes the name after the prefix was exchanged, in lower case, not the name the peer
  // sent.
  EXPECT_NE(bad.error().Text().find("x-vabo-meta-my color"), std::string::npos) << bad.error().Text();
}

TEST(ObjectSource, FrameNeedsTheCounterAndTakesTheJob) {
  // Options without a counter are refused at set-up, before a Source exists that would call an
  // empty function on its first body.
  Options none;
  auto refused = Frame("oss", "job-1", none);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorKind::kInvalidArgument));
  EXPECT_EQ(refused.error().Message(), "oss downloader: no body counter");
  Options o;
  o.counter = [](const cx_common::ContextPtr&, const TaskChunkNode&, fennic::BodyReaderPtr b) { return b; };
  auto s = Frame("oss", "job-1", o);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->jobId, "job-1");
  EXPECT_TRUE(s->counter);
}

TEST(ObjectSource, PartTimeoutAndURLs) {
  // Zero and negative settings both fall back to 300 seconds; a positive one is taken as it is.
  EXPECT_EQ(PartTimeoutSeconds({}), 300);
  EXPECT_EQ(PartTimeoutSeconds({.DownloadPartTimeout = -1}), 300);
  EXPECT_EQ(PartTimeoutSeconds({.DownloadPartTimeout = 7}), 7);
  // The slash stays a path separator and "~" stays plain, while the blank, "+" and "%" are escaped
  // as %20, %2B and %25.
  EXPECT_EQ(VirtualHostURL("https://b.h")("dir/a b~+%.txt"), "https://b.h/dir/a%20b~%2B%25.txt");
}

// The header signer signs the scheme's resource of the key, dated by its clock.
TEST(ObjectSource, HeaderSignerSignsTheSchemesResource) {
  const auto when = *cx_common::ParseRFC3339("2024-01-02T03:04:05Z");
  // The clock stands still, so the Date header, and with it the signature, is the same on every
  // run.
  auto clock = std::make_shared<cx_common::FakeClock>(when);
  const std::string key = "dir/a b~+.txt";
  const struct {
    sources::common::HeaderScheme scheme;
    // The two schemes differ in the key's form: OSS signs it raw, OBS signs it percent-encoded
    // with the slashes kept.
    std::string resource;
  } cases[] = {
      {{"OSS", {"x-oss-"}, /*keyEncoded=*/false}, "/b/" + key},
      {{"OBS", {"x-obs-"}, /*keyEncoded=*/true}, "/b/dir/a%20b~%2B.txt"},
  };
  for (const auto& c : cases) {
    fennic::Request got;
    got.url = "https://b.h/x";
    // The URL ends in "/x" and not in the key, so a matching signature proves that the resource
    // comes from the key argument.
    ASSERT_TRUE(HeaderSigner(c.scheme, "ak", "sk", "b", clock)(got, key));
    fennic::Request want = got;
    // Drops the headers the signer has just added, so that the reference signature starts from the
    // same bare request.
    want.headers = {};
    (void)sources::common::SignHeader(want, c.scheme, "ak", "sk", c.resource, when);
    EXPECT_EQ(got.headers.Get("Authorization"), want.headers.Get("Authorization")) << c.scheme.name;
    EXPECT_EQ(got.headers.Get("Date"), "Tue, 02 Jan 2024 03:04:05 GMT");
  }
}

}  // namespace
}  // namespace worker::transfer::objsource
