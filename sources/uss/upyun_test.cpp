#include "sources/uss/upyun.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/uss/uss.h"

namespace sources::uss {
namespace {

// Checks both signature schemes against fixed values, so a change in the order, case or separators
// of the signed parts shows up here without a server.
TEST(UssSigner, PublishedKnownAnswers) {
  EXPECT_EQ(md5Str("password123"), "485b1cf8e53c6e6817e2ed202bff9cf5");
  const std::string digest = md5Str("password123");
  const std::string date = "Wed, 09 Nov 2016 14:26:58 GMT";
  struct Case {
    UnifiedAuthConfig in;
    std::string want;
  };
  // Date and operator stay the same while method, path and body digest differ. The second path
  // ends in a slash, which has to be signed as it stands.
  for (const Case& c : std::vector<Case>{
           {{"PUT", "/upyun-temp/demo.jpg", date, "", "7ac66c0f148de9519b8bd264312c4d64"}, "YUaAZX+WNAcJdNGHS5SBlITME5A="},
           {{"POST", "/pretreatment/", date, "", "a2d75510f7ec654cc24cfa2b5a5a8182"}, "6KGqGX4tFwqnCdSndEmGQsR1jQU="},
           {{"POST", "/upyun_notify_url", date, "", "ed091459198a814d549701dab1dc4880"}, "3x6z6M9U2Ugi1FxLPhQldiXFzAc="},
       }) {
    EXPECT_EQ(MakeUnifiedAuth("operator123", digest, c.in), "UpYun operator123:" + c.want) << c.in.Uri;
  }
  // The older scheme's published example: MD5 of the parts and the password digest.
  EXPECT_EQ(MakeRESTAuth("op", md5Str("password"), {"GET", "/bucket/sub", "Wed, 29 Oct 2014 02:26:58 GMT", "0"}),
            "UpYun op:03db45e2904663c5c9305a9c6ed62af3");
}

}  // namespace
}  // namespace sources::uss

namespace sources::uss {
namespace {

// The path that RequestPath returns is escaped and cleaned, with the bucket in front and the query
// behind. It has to be identical in the signature and in the request line.
TEST(UssRequestPath, EscapedCleanedAndSigned) {
  struct Case {
    std::string uri, query, want;
  };
  // In "a//b/./c/../d" the double slash collapses, "." drops out and "c/.." cancels, leaving
  // "a/b/d". A question mark in the key becomes %3F, so the one question mark left starts the
  // query. A trailing slash survives, because "dir/sub/" names a folder.
  for (const Case& c : std::vector<Case>{
           {"a//b/./c/../d", "", "/bkt/a/b/d"},
           {"dir/sub/", "", "/bkt/dir/sub/"},
           {"/", "usage", "/bkt/?usage"},
           {"a?b c", "", "/bkt/a%3Fb%20c"},
           {"\xC3\xBC+%~_.-", "", "/bkt/%C3%BC%2B%25~_.-"},
           {"x", "metadata=merge", "/bkt/x?metadata=merge"},
       }) {
    EXPECT_EQ(RequestPath("bkt", c.uri, c.query), c.want) << c.uri;
  }
  // ".." at the root has nothing to remove and is dropped. CleanPath also removes the trailing
  // slash, so RequestPath has to keep it by its own means, as the "dir/sub/" case above shows.
  EXPECT_EQ(CleanPath("/a/../../b/"), "/b");
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(makeRFC1123Date(cx_common::WallTime(std::chrono::seconds(784887151))), "Tue, 15 Nov 1994 08:12:31 GMT");
}

// The flag of parseHeaderToFileInfo chooses the source of the fields: true reads the x-upyun-file
// headers of an information request, false the ordinary HTTP headers of a download.
TEST(UssHeaders, InformationAndDownloadModes) {
  // Both sets of headers are present with different values, such as size 1234 against 77, so
  // reading from the wrong set gives a wrong number instead of passing by luck.
  fennic::Headers h{{"x-upyun-file-size", "1234"},
                    {"x-upyun-file-type", "folder"},
                    {"x-upyun-file-date", "1600000000"},
                    {"Content-Type", "image/png"},
                    {"Content-MD5", "\"abc\""},
                    {"X-Upyun-Meta-Color", "red"},
                    {"x-upyun-meta-color", "blue"},
                    {"Content-Length", "77"},
                    {"Etag", "\"etag-md5\""},
                    {"Last-Modified", "Tue, 15 Nov 1994 08:12:31 GMT"},
                    {"x-upyun-width", "640"},
                    {"x-upyun-height", "x1"}};
  FileInfo info = parseHeaderToFileInfo(h, true);
  EXPECT_EQ(info.Size, 1234);
  EXPECT_TRUE(info.IsDir);
  EXPECT_EQ(info.Time, cx_common::WallTime(std::chrono::seconds(1600000000)));
  EXPECT_EQ(info.ContentType, "image/png");
  EXPECT_EQ(info.MD5, "\"abc\"");  // unchanged in this mode
  // The two spellings of the header are one name once lower-cased, and the first value wins: "red"
  // stays and "blue" is ignored.
  EXPECT_EQ(info.Meta, (std::map<std::string, std::string>{{"x-upyun-meta-color", "red"}}));

  FileInfo got = parseHeaderToFileInfo(h, false);
  EXPECT_EQ(got.Size, 77);
  EXPECT_FALSE(got.IsDir);
  // In this mode the quotes are stripped, and Content-MD5 goes before the Etag when both are
  // there.
  EXPECT_EQ(got.MD5, "abc");
  EXPECT_EQ(got.Time, cx_common::WallTime(std::chrono::seconds(784887151)));
  // The file type header is read as the image type here, so "folder" is just a text and IsDir
  // above stays false.
  EXPECT_EQ(got.ImgType, "folder");
  EXPECT_EQ(got.ImgWidth, 640);
  EXPECT_EQ(got.ImgHeight, 0);  // unreadable: 0
  EXPECT_EQ(got.Meta.at("x-upyun-meta-color"), "red");

  // Leaves out size, date and Content-MD5 and gives a date that cannot be parsed, to show what the
  // fields hold when their headers are missing or bad.
  fennic::Headers bare{{"x-upyun-file-type", "file"}, {"Etag", "\"e1\""}, {"Last-Modified", "yesterday"}};
  FileInfo b = parseHeaderToFileInfo(bare, true);
  EXPECT_EQ(b.Size, 0);
  EXPECT_FALSE(b.IsDir);
  FileInfo d = parseHeaderToFileInfo(bare, false);
  EXPECT_EQ(d.MD5, "e1");  // the ETag stands in for a missing Content-Md5
  EXPECT_FALSE(d.Time.has_value());
}

// Parses one page of a JSON listing into records and a continuation token. A page either reads as
// a whole or fails as a whole.
TEST(UssListingBody, RecordsAndToken) {
  auto page = parseBodyToFileInfos(
      R"({"files":[{"type":"folder","name":"d","length":0,"last_modified":5},)"
      R"({"type":"image/png","name":"a b","length":12,"last_modified":1600000000}],"iter":"tok"})");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->iter, "tok");
  ASSERT_EQ(page->files.size(), 2u);
  EXPECT_TRUE(page->files[0].IsDir);
  // Only the last record of the page carries the token "tok". A caller that resumes from a
  // record's marker therefore continues after the complete page.
  EXPECT_EQ(page->files[0].NextMarker, "");
  EXPECT_EQ(page->files[1].Name, "a b");
  EXPECT_EQ(page->files[1].Size, 12);
  EXPECT_EQ(page->files[1].NextMarker, "tok");
  // The record's type decides IsDir, but it is not copied to ContentType, which stays empty even
  // for "image/png".
  EXPECT_TRUE(page->files[1].ContentType.empty());
  EXPECT_FALSE(parseBodyToFileInfos("<html>").has_value());
  // One record with a name that is no text fails the page, instead of being skipped without
  // notice.
  EXPECT_FALSE(parseBodyToFileInfos(R"({"files":[{"name":5}]})").has_value());
}

// A record's time beyond what a WallTime holds fails the page with a text naming the record, as
// a record that does not decode does; the bounds themselves read.
TEST(UssListingBody, ATimeOutOfRangeFailsThePage) {
  // INT64_MAX divided by 1,000,000,000 is 9223372036 and a remainder, so this is the last whole
  // second that a 64-bit count of nanoseconds holds. One more in either direction must be noticed
  // before scaling, or the product would overflow.
  struct Case {
    int64_t seconds;
    bool reads;
  } cases[] = {{9223372036, true}, {-9223372036, true}, {9223372037, false}, {-9223372037, false},
               {INT64_MAX, false}, {INT64_MIN, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    auto page = parseBodyToFileInfos(R"({"files":[{"name":"a b","last_modified":)" + std::to_string(c.seconds) +
                                     R"(}],"iter":"tok"})");
    if (c.reads) {
      ASSERT_TRUE(page) << page.error().Text();
      // Converting back to seconds proves that the value at the bound came through without
      // wrapping.
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(page->files.at(0).Time->time_since_epoch()).count(),
                c.seconds);
      continue;
    }
    ASSERT_FALSE(page);
    const std::string text = page.error().Text();
    // The text names the record and, below, the number, so that a bad entry can be found in a long
    // page.
    EXPECT_NE(text.find("last_modified of \"a b\""), std::string::npos) << text;
    EXPECT_NE(text.find(std::to_string(c.seconds)), std::string::npos) << text;
  }
}

// A record's number that an integer cannot hold (a fraction or exponent beyond it) fails the page
// with a text naming the field, as a field of the wrong type does; one it holds reads as before.
TEST(UssListingBody, ANumberBeyondAnIntegerFailsThePage) {
  // A fraction within range is cut off: 12.0 gives 12 and 1600000000.5 gives 1600000000. The value
  // -1e19 lies just beyond the int64_t minimum of about -9.22e18, and converting such a double to
  // an integer would be undefined behaviour in C++.
  struct Case {
    std::string record;
    std::string error;  // empty: the page reads
  } cases[] = {
      {R"({"name":"a","length":12.0,"last_modified":1600000000.5})", ""},
      {R"({"name":"a","length":1e300})", "length 1e+300 is out of range"},
      {R"({"name":"a","length":-1e19})", "length -1e+19 is out of range"},
      {R"({"name":"a","last_modified":1e300})", "last_modified 1e+300 is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    auto page = parseBodyToFileInfos(R"({"files":[)" + c.record + R"(],"iter":"tok"})");
    if (c.error.empty()) {
      ASSERT_TRUE(page) << page.error().Text();
      EXPECT_EQ(page->files.at(0).Size, 12);
      EXPECT_EQ(page->files.at(0).Time, cx_common::WallTime(std::chrono::seconds(1600000000)));
      continue;
    }
    ASSERT_FALSE(page);
    EXPECT_NE(page.error().Text().find(c.error), std::string::npos) << page.error().Text();
  }
}

// A header's number reads as a decimal integer; one that is no integer, or beyond what an
// int64_t holds, reads as 0.
TEST(UssHeaders, ANumberBeyondAnIntegerReadsAsZero) {
  // 9223372036854775807 is the largest int64_t and 9223372036854775808 the first value beyond it.
  // "12a" gives 0 and not 12, so a number followed by other characters is not read in part; a
  // leading plus is not accepted either.
  const std::pair<const char*, int64_t> cases[] = {
      {"1234", 1234},          {"-12", -12}, {"9223372036854775807", INT64_MAX}, {"9223372036854775808", 0},
      {"9999999999999999999", 0}, {"+5", 0},    {"12a", 0},  {"-", 0}, {"", 0}};
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    // The same text goes through both modes, because the size comes from a different header in
    // each and both must follow the same rule.
    EXPECT_EQ(parseHeaderToFileInfo(fennic::Headers{{"x-upyun-file-size", text}}, true).Size, want);
    EXPECT_EQ(parseHeaderToFileInfo(fennic::Headers{{"Content-Length", text}}, false).Size, want);
  }
}

// A file date beyond what a WallTime holds leaves the time unset, as an unreadable date does.
TEST(UssHeaders, AFileDateOutOfRangeLeavesTheTimeUnset) {
  // The last value fits an int64_t, so it passes as a number and is stopped by the range check of
  // the time alone.
  for (const char* date : {"9223372037", "-9223372037", "9223372036854775807"}) {
    SCOPED_TRACE(date);
    EXPECT_FALSE(parseHeaderToFileInfo(fennic::Headers{{"x-upyun-file-date", date}}, true).Time.has_value());
  }
  EXPECT_EQ(parseHeaderToFileInfo(fennic::Headers{{"x-upyun-file-date", "9223372036"}}, true).Time,
            cx_common::WallTime(std::chrono::seconds(9223372036)));
}

struct UssClientFixture : ::testing::Test {
  UssClientFixture() { standin.store().CreateBucket("bkt"); }
  std::unique_ptr<UpYun> Client(const std::string& password = "pw-uss-9") {
    ClientOptions o;
    o.followRedirects = false;
    return std::make_unique<UpYun>(UpYunConfig{"bkt", "op1", password, "", {{std::string(kRestHost), standin.Endpoint()}}, ""},
                                   o);
  }
  testing_uss::Server standin{{.operators = {{"op1", "pw-uss-9"}}}};
  cx_common::ContextPtr ctx = cx_common::Background();
};

TEST_F(UssClientFixture, KeepsOnlyThePasswordsDigest) {
  auto c = Client();
  // The constructor replaces the password in the configuration with its MD5 digest, so the plain
  // text cannot be read back from the client.
  EXPECT_EQ(c->Config().Password, md5Str("pw-uss-9"));
  EXPECT_EQ(c->Config().UserAgent.substr(c->Config().UserAgent.find('/') + 1), "3.0.1");
}

TEST_F(UssClientFixture, AwkwardKeysRoundTripUnderTheStandInsCheck) {
  auto c = Client();
  for (std::string key : {"a b?c#d", "\xC3\xBC/\xE2\x82\xAC 1", "x+y%z", "%zz"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(c->Put(ctx, {.Path = key, .Reader = fennic::StringBody("data-" + key),
                             .Headers = {{"x-upyun-meta-k", "v"}, {"Content-Type", "text/x"}}}));
    auto info = c->GetInfo(ctx, key);
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_EQ(info->Name, key);
    // "data-" has 5 bytes and size() counts bytes, not characters: the key "a b?c#d" with its 7
    // bytes gives 12.
    EXPECT_EQ(info->Size, static_cast<int64_t>(5 + key.size()));
    EXPECT_EQ(info->ContentType, "text/x");
    EXPECT_EQ(info->MD5, md5Str("data-" + key));
    EXPECT_EQ(info->Meta.at("x-upyun-meta-k"), "v");
    EXPECT_FALSE(info->IsDir);
    // Both ends of a byte range are included, so 1-3 asks for three bytes; of "data-" these are
    // "ata".
    auto body = c->GetBody(ctx, {.Path = key, .Headers = {{"Range", "bytes=1-3"}}});
    ASSERT_TRUE(body) << body.error().Text();
    EXPECT_EQ(*fennic::ReadAll(*body->body), "ata");
  }
  // The stand-in stored exactly the keys the client meant.
  EXPECT_TRUE(standin.store().Get("bkt", "a b?c#d"));
  EXPECT_TRUE(standin.store().Get("bkt", "x+y%z"));
}

TEST_F(UssClientFixture, AWrongPasswordIsTheServicesErrorWithoutThePassword) {
  // The same refusal is provoked twice, by a HEAD request here and by a GET below, because just
  // the second answer has a body from which code and message can be read.
  auto info = Client("wrong-pass-77")->GetInfo(ctx, "a");
  ASSERT_FALSE(info);
  // AsError finds the service's own error inside the general one. It gives nullptr when the
  // failure was not an answer of the service, as the closed port in ErrorsNamedByTheirOperation
  // shows.
  const Error* e = AsError(info.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->StatusCode, 401);
  EXPECT_EQ(info.error().PeerStatus(), 401);
  // A HEAD answer has no body: code and message stay empty.
  EXPECT_EQ(info.error().Text(), "get info error: status=401, code=0, message=, request-id=");
  auto body = Client("wrong-pass-77")->GetBody(ctx, {.Path = "a"});
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().Text().find("get a error: status=401, code=40100005, message=signature error, request-id=req-"),
            std::string::npos)
      << body.error().Text();
  EXPECT_EQ(body.error().Text().find("wrong-pass-77"), std::string::npos);
  // The digest is searched for as well, since it is what the client holds and signs with.
  EXPECT_EQ(body.error().Text().find(md5Str("wrong-pass-77")), std::string::npos);
}

TEST_F(UssClientFixture, ErrorsNamedByTheirOperation) {
  // Not the service's JSON: the raw text is kept and the fields stay empty.
  standin.faults().Add({"GET", 1, 502, "-", "<html>bad gateway</html>"});
  auto got = Client()->GetBody(ctx, {.Path = "nothing"});
  ASSERT_FALSE(got);
  const Error* e = AsError(got.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, 0);
  EXPECT_NE(e->Body.find("bad gateway"), std::string::npos);
  // The operation is the verb with the object's path, which tells failures apart when many objects
  // are handled.
  EXPECT_EQ(e->Operation, "get nothing");

  // Without a cause the name stands alone. With one, the texts are joined by a colon and the kind
  // of the cause is kept, so callers can still branch on it after wrapping.
  EXPECT_EQ(errorOperation("get info", std::nullopt).Text(), "get info");
  auto wrapped = errorOperation("get info", cx_common::Error(cx_common::ErrorKind::kUnavailable, "connection refused"));
  EXPECT_EQ(wrapped.Text(), "get info: connection refused");
  EXPECT_TRUE(wrapped.Is(cx_common::ErrorKind::kUnavailable));
  // An error that was given no operation falls back to a general name.
  Error plain;
  plain.StatusCode = 404;
  EXPECT_EQ(plain.Text(), "upyun api error: status=404, code=0, message=, request-id=");

  // A transport failure passes through, named.
  auto closed = std::make_unique<UpYun>(UpYunConfig{"bkt", "op1", "pw", "", {{std::string(kRestHost), "http://127.0.0.1:1"}}, ""});
  // No service is expected at port 1 of the loopback address, so the connection fails and there is
  // no HTTP status to report.
  auto info = closed->GetInfo(ctx, "a");
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().Text().starts_with("get info: ")) << info.error().Text();
  EXPECT_EQ(AsError(info.error()), nullptr);
}

TEST_F(UssClientFixture, ContentMD5WhenAskedAndAnEmptyOneCountsAsAbsent) {
  auto c = Client();
  // The caller's empty header must not keep the client from computing the digest, nor be sent as
  // it is. The recorded request carries the digest of the body instead.
  ASSERT_TRUE(c->Put(ctx, {.Path = "m1", .Reader = fennic::StringBody("abcdefg"), .Headers = {{"content-md5", ""}},
                           .UseMD5 = true}));
  ASSERT_TRUE(c->Put(ctx, {.Path = "m2", .Reader = fennic::StringBody("abcdefg")}));
  auto reqs = standin.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headers["content-md5"], "7ac66c0f148de9519b8bd264312c4d64");
  EXPECT_FALSE(reqs[1].headers.contains("content-md5"));
  EXPECT_EQ(reqs[0].headers["host"], std::string(kRestHost));
  // A Content-MD5 that does not match the body is refused by the service.
  auto bad = c->Put(ctx, {.Path = "m3", .Reader = fennic::StringBody("abcdefg"),
                          .Headers = {{"Content-MD5", "00000000000000000000000000000000"}}});
  ASSERT_FALSE(bad);
  // The digest is well-formed but wrong. The client passes it on unchanged and leaves the
  // comparison to the service.
  EXPECT_EQ(bad.error().PeerStatus(), 400);
}

// Collects the records that a listing delivers, in their order, and renders them as short names
// for comparison.
struct Listed {
  std::vector<FileInfo> records;
  // The callback keeps a pointer to this object, so a Listed must stay in place and outlive the
  // listing. Returning true asks for further records.
  std::function<bool(FileInfo)> Chan() {
    return [this](FileInfo fi) {
      records.push_back(std::move(fi));
      return true;
    };
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    // A folder gets a slash, and one found to be empty gets "(empty)" too, so one text shows kind
    // and order together.
    for (const auto& r : records) out.push_back(r.Name + (r.IsDir ? "/" : "") + (r.IsEmptyDir ? "(empty)" : ""));
    return out;
  }
};

// Settings shared by the listing tests: no limit on depth and a retry pause of 10 ms, short enough
// for tests that wait for real. `out` is referred to by the callback and must live until List
// returns.
GetObjectsConfig ListingOf(std::string path, Listed& out) {
  GetObjectsConfig cfg;
  cfg.Path = std::move(path);
  cfg.ObjectsChan = out.Chan();
  cfg.MaxListLevel = -1;
  cfg.RetryPause = std::chrono::milliseconds(10);
  cfg.Limiter = std::make_shared<cx_common::RateLimiter>(0);
  return cfg;
}

// Lists a small tree with different limits. Without a depth limit a folder's contents come before
// the folder itself, and names are relative to the listed path: "sub1/b", "sub1/sub2/name",
// "sub1/sub2/", then "sub1/".
TEST_F(UssClientFixture, ListingDescendsFoldersContentsFirst) {
  for (std::string k : {"top/a", "top/sub1/sub2/name", "top/sub1/b", "top/z"}) standin.store().Put("bkt", k, {"x", 1});
  // Made through the client, so it is the first recorded request. The objects above go straight
  // into the store and leave no request.
  ASSERT_TRUE(Client()->Mkdir(ctx, "top/empty"));
  Listed got;
  auto cfg = ListingOf("/top", got);
  ASSERT_TRUE(Client()->List(ctx, cfg));
  EXPECT_EQ(got.Names(), (std::vector<std::string>{"a", "empty/(empty)", "sub1/b", "sub1/sub2/name", "sub1/sub2/",
                                                   "sub1/", "z"}));
  // Only the top level's records carry its page position; a sub-level pages by 50.
  auto reqs = standin.Requests();
  // Index 1 is the first page request, because index 0 is the Mkdir.
  EXPECT_EQ(reqs[1].headers["x-list-limit"], "50");
  EXPECT_EQ(reqs[1].headers["accept"], "application/json");
  Listed one;
  auto top = ListingOf("/top", one);
  // At one level the folders are reported but not entered, so "empty/" comes without its mark:
  // whether a folder is empty is learned by listing it.
  top.MaxListLevel = 1;
  ASSERT_TRUE(Client()->List(ctx, top));
  EXPECT_EQ(one.Names(), (std::vector<std::string>{"a", "empty/", "sub1/", "z"}));
  Listed two;
  auto capped = ListingOf("/top", two);
  // Seven records would be available; the listing ends without error after three.
  capped.MaxListObjects = 3;
  ASSERT_TRUE(Client()->List(ctx, capped));
  EXPECT_EQ(two.records.size(), 3u);
  // A configuration without a callback is refused with a fixed text, as there would be nowhere to
  // deliver the records.
  GetObjectsConfig none;
  EXPECT_EQ(Client()->List(ctx, none).error().Text(), "ObjectsChan is nil");
}

TEST(UssClientListing, EmptyPagesWithATokenLeadOnAndTheEndTokenEnds) {
  testing_uss::Server standin({.operators = {{"op1", "pw"}}, .endOnEmptyPage = true});
  for (int i = 0; i < 5; ++i) standin.store().Put("bkt", "f" + std::to_string(i), {"x", 1});
  UpYun c(UpYunConfig{"bkt", "op1", "pw", "", {{std::string(kRestHost), standin.Endpoint()}}, ""});
  Listed got;
  auto cfg = ListingOf("/", got);
  // The page size equals the number of stored objects, so the first page is full and cannot tell
  // the client that nothing follows.
  cfg.Headers["X-List-Limit"] = "5";
  ASSERT_TRUE(c.List(cx_common::Background(), cfg));
  EXPECT_EQ(got.records.size(), 5u);
  EXPECT_EQ(standin.RequestCount(), 2u);  // the full page, then the empty one with the end token
  // The full page still had a continuation token, which its last record carries.
  EXPECT_EQ(got.records.back().NextMarker.empty(), false);
}

// Counts the pauses between tries instead of measuring time. With no limit, three failures are
// followed by three pauses and a successful fourth try. With a limit of two, the sequence is
// failure, pause, failure, and no pause follows the last try.
TEST_F(UssClientFixture, AFailingPageIsTriedAgainAfterItsPauseOnTheClientsClock) {
  standin.store().Put("bkt", "d/x", {"x", 1});
  struct Case {
    const char* name;
    // Must not exceed the tries the case makes, or the remaining faults would hit the next case.
    int faults;    // failing answers in a row, all of them taken
    int maxTries;  // zero: until the page goes through
    bool ok;
    size_t pauses;
  } cases[] = {
      {"until the page goes through", 3, 0, true, 3},
      {"MaxPageTries tries", 2, 2, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin.faults().Add({"GET", c.faults, 503, "50300001", "busy"});
    auto clock = std::make_shared<cx_common::StepClock>();
    ClientOptions o;
    o.followRedirects = false;
    // The client sleeps on this clock, so the test can read the requested pauses from it.
    o.clock = clock;
    UpYun client(UpYunConfig{"bkt", "op1", "pw-uss-9", "", {{std::string(kRestHost), standin.Endpoint()}}, ""}, o);
    Listed got;
    auto cfg = ListingOf("/d", got);
    // Replaces the 10 ms of ListingOf by a value that is easy to recognise in the clock's list.
    cfg.RetryPause = std::chrono::seconds(1);
    cfg.MaxPageTries = c.maxTries;
    auto st = client.List(ctx, cfg);
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().Text());
    EXPECT_EQ(clock->Sleeps(), std::vector<cx_common::Duration>(c.pauses, std::chrono::seconds(1)));
    EXPECT_EQ(got.records.size(), c.ok ? 1u : 0u);
  }
}

// Separates failures that end a listing from those that are tried again, and shows that a quit
// signal ends the retries.
TEST_F(UssClientFixture, ListingFailuresAndRetries) {
  standin.store().Put("bkt", "d/x", {"x", 1});
  {
    // One fault is enough to prove that a 4xx answer is not retried: a second try would meet no
    // fault and the listing would succeed.
    standin.faults().Add({"GET", 1, 404, "40400001", "not found"});
    Listed got;
    auto cfg = ListingOf("/d", got);
    auto st = Client()->List(ctx, cfg);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with("list return 4xx error: status=404")) << st.error().Text();
  }
  {
    // MaxPageTries is left at its default, so the client goes on until the fourth request
    // succeeds, and the single record is delivered once.
    standin.faults().Add({"GET", 3, 503, "50300001", "busy"});
    Listed got;
    auto cfg = ListingOf("/d", got);
    ASSERT_TRUE(Client()->List(ctx, cfg));
    EXPECT_EQ(got.records.size(), 1u);
  }
  {
    standin.faults().Add({"GET", 2, 503, "50300001", "busy"});
    Listed got;
    auto cfg = ListingOf("/d", got);
    cfg.MaxPageTries = 2;
    auto st = Client()->List(ctx, cfg);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find("status=503"), std::string::npos);
  }
  {
    // A quit signal given while a failing page is retried ends the listing without error.
    standin.faults().Add({"GET", 1000, 503, "50300001", "busy"});
    // The thread below needs its own copy of `stop`. It is taken with an init capture, since
    // capturing a structured binding directly is not allowed before C++20.
    auto [quit, stop] = cx_common::WithCancel(ctx);
    Listed got;
    auto cfg = ListingOf("/d", got);
    cfg.QuitChan = quit;
    // At a pause of 10 ms the client makes a handful of tries in the 50 ms before the signal, so
    // the 1000 queued faults cannot run out first.
    std::thread t([stop = stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      stop();
    });
    // Not a fatal assertion: returning here would destroy a thread that is still joinable, and
    // that calls std::terminate.
    EXPECT_TRUE(Client()->List(ctx, cfg));
    t.join();
    EXPECT_TRUE(got.records.empty());
  }
}

// Takes one object through its life with a single client. The steps depend on each other: "copy 1"
// is made by the copy and consumed by the move, the metadata checks count what the first Put set,
// and the deletion comes last.
TEST_F(UssClientFixture, FurtherOperations) {
  auto c = Client();
  ASSERT_TRUE(c->Put(ctx, {.Path = "src", .Reader = fennic::StringBody("hello"), .Headers = {{"x-upyun-meta-a", "1"}}}));
  ASSERT_TRUE(c->Copy(ctx, {.SrcPath = "src", .DestPath = "copy 1"}));
  ASSERT_TRUE(c->Move(ctx, {.SrcPath = "copy 1", .DestPath = "moved"}));
  // A move leaves nothing at the source path. The space in the name also sends the source path
  // through the escaping.
  EXPECT_FALSE(standin.store().Get("bkt", "copy 1"));
  EXPECT_EQ(standin.store().Get("bkt", "moved")->data, "hello");
  auto missing = c->Copy(ctx, {.SrcPath = "nope", .DestPath = "x"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("copy source error: status=404")) << missing.error().Text();

  // With no Operation given, new metadata is merged with the old: "a" from the Put and "b" from
  // here make two entries. "replace" further down leaves just "c".
  ASSERT_TRUE(c->ModifyMetadata(ctx, {.Path = "src", .Headers = {{"x-upyun-meta-b", "2"}}}));
  auto info = c->GetInfo(ctx, "src");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Meta.size(), 2u);
  ASSERT_TRUE(c->ModifyMetadata(ctx, {.Path = "src", .Operation = "replace", .Headers = {{"x-upyun-meta-c", "3"}}}));
  EXPECT_EQ(c->GetInfo(ctx, "src")->Meta, (std::map<std::string, std::string>{{"x-upyun-meta-c", "3"}}));

  std::string written;
  // The writer appends, because the content may arrive in more than one piece; its result tells
  // the client whether to go on.
  auto got = c->Get(ctx, {.Path = "src", .Writer = [&](std::string_view d) {
                            written += d;
                            return cx_common::Ok();
                          }});
  ASSERT_TRUE(got);
  EXPECT_EQ(written, "hello");
  EXPECT_EQ(got->Size, 5);
  // Without a writer or a local path there is no place for the content, and the call is refused
  // with a fixed text.
  EXPECT_EQ(c->Get(ctx, {.Path = "src"}).error().Text(), "no writer");

  ASSERT_TRUE(c->Delete(ctx, {.Path = "src"}));
  // Deleting an object that is already gone is reported as the service's 404 and not treated as
  // success.
  auto again = c->Delete(ctx, {.Path = "src"});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Text().starts_with("delete error: status=404"));
  EXPECT_TRUE(c->GetInfo(ctx, "src").error().Text().starts_with("get info error: status=404"));

  standin.SetUsage(123456);
  EXPECT_EQ(c->Usage(ctx).value(), 123456);
  auto bad = Client("other")->Mkdir(ctx, "d1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("mkdir d1 error: status=401"));
}

// The first argument of getPartInfo is the wanted part size, with 0 for the default, and the
// second the file size. 1000 is too small and also no multiple, and the minimum is what gets
// reported. With 1 MiB parts, a file of 10000 units is the largest accepted.
TEST(UssPartSize, Rules) {
  EXPECT_EQ(getPartInfo(0, 5).value(), kPartUnit);
  EXPECT_EQ(getPartInfo(2 * kPartUnit, 5).value(), 2 * kPartUnit);
  EXPECT_EQ(getPartInfo(kPartUnit + kPartUnit / 2, 5).error().Text(), "The part size is a multiple of 1048576");
  EXPECT_EQ(getPartInfo(1000, 5).error().Text(), "The minimum of part size is 1048576");
  EXPECT_EQ(getPartInfo(0, 10001 * kPartUnit).error().Text(), "The maximum part number is  10000");
  EXPECT_TRUE(getPartInfo(0, 10000 * kPartUnit));
}

// Uploads files on both sides of the size limit for uploading in parts and tells the two ways
// apart by the stage header of the recorded requests.
TEST_F(UssClientFixture, PartUploadFromALocalFile) {
  const std::string dir = ::testing::TempDir();
  auto write = [&](const std::string& name, size_t size) {
    std::string data(size, '\0');
    // The letters repeat every 26 bytes, shifted by 4 KiB block. As 26 does not divide 1 MiB, the
    // parts start with different letters, so swapped or repeated parts would show up in the
    // comparison.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 26 + (i / 4096) % 3);
    FILE* f = std::fopen((dir + name).c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    return data;
  };
  const std::string big = write("uss-big", static_cast<size_t>(kMinResumeSize));
  // One byte below the limit, so the resume option is set but must have no effect.
  const std::string small = write("uss-small", static_cast<size_t>(kMinResumeSize - 1));
  auto c = Client();
  ASSERT_TRUE(c->Put(ctx, {.Path = "big", .LocalPath = dir + "uss-big", .UseMD5 = true, .UseResumeUpload = true}));
  ASSERT_TRUE(c->Put(ctx, {.Path = "small", .LocalPath = dir + "uss-small", .UseResumeUpload = true}));
  EXPECT_EQ(standin.store().Get("bkt", "big")->data, big);
  EXPECT_EQ(standin.store().Get("bkt", "small")->data, small);
  int stages = 0, parts = 0, plain = 0;
  for (const auto& r : standin.Requests()) {
    auto it = r.headers.find("x-upyun-multi-stage");
    // A request without the stage header is an ordinary PUT. Of those that have it, "upload"
    // carries a part, and the rest open or close the upload.
    if (it == r.headers.end()) {
      ++plain;
    } else if (it->second == "upload") {
      ++parts;
    } else {
      ++stages;
    }
  }
  EXPECT_EQ(parts, 10);   // exactly 10 MiB goes in 1 MiB parts
  EXPECT_EQ(stages, 2);   // initiate and complete
  EXPECT_EQ(plain, 1);    // one byte less goes as one PUT
  // A refused first stage ends the upload before any part.
  standin.faults().Add({"PUT", 1, 503, "1", "busy", "big2"});
  write("uss-big2", static_cast<size_t>(kMinResumeSize));
  // Two tries are allowed and one fault is queued, so a retry would have succeeded. The failure
  // shows that the limit applies to parts and not to the opening stage.
  auto st = c->Put(ctx, {.Path = "big2", .LocalPath = dir + "uss-big2", .UseResumeUpload = true, .MaxResumePutTries = 2});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("init multipart error: status=503")) << st.error().Text();
  // A local file that cannot be opened is reported under a prefix of its own, without a status.
  auto missing = c->Put(ctx, {.Path = "x", .LocalPath = dir + "no-such-file"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("open file: ")) << missing.error().Text();
}

// Refuses one part a given number of times and counts how often it is sent. MaxResumePutTries
// counts the tries of a part, the first included, and 0 means no limit.
TEST_F(UssClientFixture, AFailingPartIsTriedAgainUpToTheLimit) {
  std::string data(static_cast<size_t>(kMinResumeSize), '\0');
  // The pattern repeats every 251 bytes, which does not divide 1 MiB, so a part stored in the
  // wrong place would change the data.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  const std::string path = ::testing::TempDir() + "uss-retry";
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  struct Case {
    int maxTries;
    // No case has more refusals than tries, so none are left over for the next one.
    int refusals;   // of part 3
    bool stored;
    int wantTries;  // uploads of part 3 sent
  };
  for (const Case& c : std::vector<Case>{
           {0, 4, true, 5},   // no limit: until it goes
           {3, 2, true, 3},   // the third try goes
           {3, 3, false, 3},  // the third refusal ends the upload
       }) {
    SCOPED_TRACE(std::to_string(c.maxTries) + " tries, " + std::to_string(c.refusals) + " refusals");
    // A key per case, so the failing case can check that nothing is stored without meeting the
    // object of an earlier case.
    const std::string key = "retry-" + std::to_string(c.maxTries) + "-" + std::to_string(c.refusals);
    // The list of requests grows over the cases; counting starts from here.
    const size_t before = standin.Requests().size();
    standin.FailPart(3, c.refusals);
    auto st = Client()->Put(ctx, {.Path = key, .LocalPath = path, .UseResumeUpload = true, .MaxResumePutTries = c.maxTries});
    int tries = 0, completes = 0;
    const auto reqs = standin.Requests();
    for (size_t i = before; i < reqs.size(); ++i) {
      auto stage = reqs[i].headers.find("x-upyun-multi-stage");
      if (stage == reqs[i].headers.end()) continue;
      if (stage->second == "upload" && reqs[i].headers.at("x-upyun-part-id") == "3") ++tries;
      if (stage->second == "complete") ++completes;
    }
    EXPECT_EQ(tries, c.wantTries);
    if (c.stored) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(standin.store().Get("bkt", key)->data, data);
      EXPECT_EQ(completes, 1);
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Text().starts_with("upload multipart error: status=503")) << st.error().Text();
      EXPECT_FALSE(standin.store().Get("bkt", key));
      // Without the closing stage the service does not assemble the object, so a failed upload
      // leaves no partial object under the key.
      EXPECT_EQ(completes, 0);
    }
  }
}

}  // namespace
}  // namespace sources::uss

namespace sources::uss {
namespace {

// Records the URL of each request and answers none.
class UrlRecorder final : public fennic::Transport {
 public:
  // Notes the request and fails it, so the operation under test ends after one request and nothing
  // reaches the network. The lists grow together, and index 0 in each belongs to the first
  // request.
  cx_common::Result<fennic::Response> Send(fennic::Request req) override {
    urls.push_back(req.url);
    follow.push_back(req.follow_redirects);
    timeouts.push_back(req.timeouts);
    return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "not sent");
  }
  std::vector<std::string> urls;
  std::vector<bool> follow;
  std::vector<fennic::Timeouts> timeouts;
};

TEST(UssEndpoint, HttpsUnlessTheConfiguredEndpointSaysHttp) {
  struct Case {
    std::map<std::string, std::string> hosts;
    std::string want;
  };
  // A host without a scheme gets https, a full http address is used as it is, and an empty entry
  // counts as no entry at all.
  for (const Case& c : std::vector<Case>{
           {{}, "https://v0.api.upyun.com/bkt/a"},
           {{{std::string(kRestHost), "uss.internal.example"}}, "https://uss.internal.example/bkt/a"},
           {{{std::string(kRestHost), "http://127.0.0.1:8080"}}, "http://127.0.0.1:8080/bkt/a"},
           {{{std::string(kRestHost), ""}}, "https://v0.api.upyun.com/bkt/a"},
       }) {
    auto rec = std::make_shared<UrlRecorder>();
    ClientOptions o;
    o.transport = rec;
    o.lowSpeedTime = std::chrono::milliseconds(1500);
    UpYun client(UpYunConfig{"bkt", "op", "pw", "", c.hosts, ""}, o);
    // Failure is expected, because the recorder answers nothing; what matters is the URL it noted.
    EXPECT_FALSE(client.GetInfo(cx_common::Background(), "a"));
    // Shows that the failed request was not repeated, and guards the index 0 used below.
    ASSERT_EQ(rec->urls.size(), 1u);
    EXPECT_EQ(rec->urls[0], c.want);
    // Every request is bounded: a connection that stops sending ends.
    EXPECT_EQ(rec->timeouts[0].low_speed_time, std::chrono::milliseconds(1500));
    EXPECT_EQ(rec->timeouts[0].connect, std::chrono::milliseconds(kConnectTimeout));
  }
}

// The purge endpoint and the processing APIs sit on hosts of their own, reached over https by
// default and sent elsewhere by their own Hosts entries.
TEST(UssEndpoint, EachApiOnItsOwnHost) {
  // An empty file is enough: FormUpload needs a local file it can open before it gets as far as
  // sending a request.
  const std::string file = ::testing::TempDir() + "uss-endpoint-form";
  FILE* f = std::fopen(file.c_str(), "wb");
  std::fclose(f);
  struct Case {
    std::string name;
    std::function<void(UpYun&)> call;
    std::string want, wantMoved;
  };
  // The lambdas in the table capture this and the file path by reference, so both are declared
  // outside the loop that runs them.
  const auto ctx = cx_common::Background();
  // The form and synchronous calls put the bucket into the path, while purge and the other
  // processing calls do not. The results are discarded, since the recorder makes each call fail.
  for (const Case& c : std::vector<Case>{
           {"form", [&](UpYun& u) { (void)u.FormUpload(ctx, {.LocalPath = file, .SaveKey = "k"}); },
            "https://v0.api.upyun.com/bkt", "http://127.0.0.1:9/bkt"},
           {"purge", [&](UpYun& u) { (void)u.Purge(ctx, {"http://cdn.example/a"}); },
            "https://purge.upyun.com/purge/", "http://127.0.0.1:9/purge/"},
           {"tasks", [&](UpYun& u) { (void)u.CommitTasks(ctx, {.Tasks = {1}}); },
            "https://p0.api.upyun.com/pretreatment/", "http://127.0.0.1:9/pretreatment/"},
           {"progress", [&](UpYun& u) { (void)u.GetProgress(ctx, {"t1"}); },
            "https://p0.api.upyun.com/status/?service=bkt&task_ids=t1", "http://127.0.0.1:9/status/?service=bkt&task_ids=t1"},
           {"sync", [&](UpYun& u) { (void)u.CommitSyncTasks(ctx, LiveauditCancelTask{"t1"}); },
            "https://p1.api.upyun.com/bkt/liveaudit/cancel", "http://127.0.0.1:9/bkt/liveaudit/cancel"},
       }) {
    SCOPED_TRACE(c.name);
    // Runs the call with default hosts first and with Hosts entries second. Path and query must
    // stay the same, and just scheme and host change.
    for (bool moved : {false, true}) {
      // A new recorder for each run, so that its index 0 is this run's request.
      auto rec = std::make_shared<UrlRecorder>();
      ClientOptions o;
      o.transport = rec;
      std::map<std::string, std::string> hosts;
      if (moved) {
        for (auto h : {kRestHost, kPurgeHost, kProcessHost, kSyncProcessHost}) hosts[std::string(h)] = "http://127.0.0.1:9";
      }
      UpYun client(UpYunConfig{"bkt", "op", "pw", "", hosts, ""}, o);
      c.call(client);
      ASSERT_EQ(rec->urls.size(), 1u);
      EXPECT_EQ(rec->urls[0], moved ? c.wantMoved : c.want);
      EXPECT_EQ(rec->timeouts[0].connect, std::chrono::milliseconds(kConnectTimeout));
    }
  }
}

}  // namespace
}  // namespace sources::uss
