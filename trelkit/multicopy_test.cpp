// Copies of any size against the stand-in, whose synthetic sources have many GiB without storing
// them: when one copy serves and when the copy goes in parts, the ranges the parts take, what the
// service holds afterwards, the retries of one part, a failed part or completion, and where the
// source's HEAD goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "framework/cx_common/clock.h"
#include "trelkit/multicopy.h"
#include "trelkit/multicopy_testing.h"
#include "trelkit/multipart.h"
#include "trelkit/ops_testing.h"

namespace trelkit::multicopy_testing {
namespace {

using testutil::BodyFault;
using testutil::StatusFault;

constexpr int64_t kMiB = 1048576;
// Five GiB is 320 parts of 16 MiB and the largest size that MultiCopy still sends as one copy. The
// limit is written out here, so a change of the library's own constant makes these tests fail.
constexpr int64_t kFiveGiB = 5368709120;

class MultiCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ops_ = testutil::StartOps();
    ASSERT_TRUE(ops_.server);
  }
  ObjectService& obj() { return ops_.client->Object; }
  ::testing_vabo::Server& server() { return *ops_.server; }
  // The host part of a copy source that names this stand-in's bucket.
  std::string Host() const { return ops_.server->Host() + ":" + std::to_string(ops_.server->Port()); }
  std::vector<::testing_vabo::JournalEntry> Journal() { return ops_.server->Journal(); }
  // The requests of the journal that copy a part, by part number.
  std::map<int, std::vector<::testing_vabo::JournalEntry>> PartCopies() {
    // A single copy carries the same header but no partNumber, so it is left out. The map orders
    // the parts by number, whatever order the pool sent them in, and the attempts of one part keep
    // their journal order.
    std::map<int, std::vector<::testing_vabo::JournalEntry>> out;
    for (const auto& e : Journal()) {
      if (e.method != "PUT" || !e.HasHeader("x-vabo-copy-source")) continue;
      for (const auto& [k, v] : e.query)
        if (k == "partNumber") out[std::stoi(v)].push_back(e);
    }
    return out;
  }
  // Sources of a few bytes would otherwise go in one copy; the forced flag takes them through the
  // upload, the part copies and the completion. The part size is in MiB, and 0 leaves the choice
  // to the splitter.
  static MultiCopyOptions InParts(int64_t partSize = 0, int threads = 1) {
    MultiCopyOptions o;
    o.PartSize = partSize;
    o.ThreadPoolSize = threads;
    MultiCopyInternals::SetUseMulti(o, true);
    return o;
  }

  testutil::Ops ops_;
};

// A success turns into "ok", so a call that is accepted where a refusal is expected shows up as a
// mismatch of texts, without reading an error that is not there.
template <class T>
std::string Failure(const cx_common::Result<T>& r) {
  return r ? "ok" : r.error().Text();
}

int Count(const std::vector<::testing_vabo::JournalEntry>& j, const std::string& method, const std::string& query) {
  return static_cast<int>(std::count_if(j.begin(), j.end(), [&](const auto& e) {
    return e.method == method && e.target.find(query) != std::string::npos;
  }));
}

TEST_F(MultiCopyTest, CopySourceRulesOfTheHeadAndTheParts) {
  ASSERT_TRUE(server().PutObject(testutil::kBucket, "dir/src a", "0123456789"));
  struct Case {
    std::string source;  // after the host
    std::vector<std::string> id;
    std::string head, part;  // the HEAD's target, the parts' "x-vabo-copy-source" after the host
  };
  const Case cases[] = {
      // A version id as an argument encodes the key whole.
      {"/dir/src a", {"null"}, "/dir%2Fsrc%20a?versionId=null", "/dir%2Fsrc%20a?versionId=null"},
      // One written into the text keeps "/" in the key.
      {"/dir/src a?versionId=null", {}, "/dir%2Fsrc%20a?versionId=null", "/dir/src%20a?versionId=null"},
      {"/dir/src a", {}, "/dir%2Fsrc%20a", "/dir/src%20a"},
  };
  for (const auto& c : cases) {
    server().ClearJournal();
    // Forced into parts, the ten bytes make one part, so the HEAD's target and the part's copy
    // source can both be read from one call.
    MultiCopyOptions o = InParts();
    auto r = obj().MultiCopy(nullptr, "dst", Host() + c.source, &o, c.id);
    ASSERT_TRUE(r) << c.source << ": " << r.error().Text();
    const auto j = Journal();
    ASSERT_FALSE(j.empty());
    EXPECT_EQ(j.front().method, "HEAD") << c.source;
    // The HEAD escapes the key whole, so "/" becomes %2F in all three cases, while the copy source
    // does so only where the version id comes as an argument.
    EXPECT_EQ(j.front().target, c.head) << c.source;
    const auto parts = PartCopies();
    ASSERT_EQ(parts.size(), 1u) << c.source;
    EXPECT_EQ(parts.at(1).front().Header("x-vabo-copy-source"), Host() + c.part) << c.source;
    EXPECT_EQ(server().ObjectBytes(testutil::kBucket, "dst"), "0123456789") << c.source;
  }

  // "=" stays in a version written into the text, and the HEAD asks for the version decoded.
  server().ClearJournal();
  ASSERT_TRUE(server().AddFault(BodyFault("PUT", "", "<CopyPartResult><ETag>e</ETag></CopyPartResult>")));
  auto part = obj().CopyPart(nullptr, "k", "u1", 1, nullptr, Host() + "/dir/src a?versionId=x%3Dy=z");
  ASSERT_TRUE(part) << part.error().Text();
  // CopyPart escapes the version text as it stands: the "%" of "%3D" becomes %25, which gives
  // x%253Dy=z. For the HEAD, innerHead reads the same text as a form value, split from its name at
  // the first "=", so x%3Dy=z is decoded to x=y=z.
  EXPECT_EQ(Journal().back().Header("x-vabo-copy-source"), Host() + "/dir/src%20a?versionId=x%253Dy=z");
  auto head = obj().MultiCopy(nullptr, "dst", Host() + "/dir/src a?versionId=x%3Dy=z");
  ASSERT_FALSE(head);  // the stand-in keeps no versions
  EXPECT_EQ(Journal().back().target, "/dir%2Fsrc%20a?versionId=x=y=z");

  // Refused before any request.
  server().ClearJournal();
  // "h" has no slash to end the host, "%zz" is a malformed escape, and ";" is not accepted in a
  // form query. innerHead finds all three before it sends its HEAD.
  const std::pair<std::string, std::string> refused[] = {
      {Failure(obj().MultiCopy(nullptr, "k", "http://" + Host() + "/dir/src a")), "sourceURL format is invalid."},
      {Failure(obj().MultiCopy(nullptr, "k", "https://" + Host() + "/dir/src a")), "sourceURL format is invalid."},
      {Failure(obj().MultiCopy(nullptr, "k", "h")), "sourceURL format error: h"},
      {Failure(obj().MultiCopy(nullptr, "k", "h/a?versionId=v%zz")), "sourceURL format error: h/a?versionId=v%zz"},
      {Failure(obj().MultiCopy(nullptr, "k", "h/a?versionId=v;w")), "sourceURL format error: h/a?versionId=v;w"},
      {Failure(obj().CopyPart(nullptr, "k", "u1", 1, nullptr, "h")), "x-vabo-copy-source format error: h"},
  };
  for (const auto& [got, want] : refused) EXPECT_EQ(got, want);
  EXPECT_TRUE(Journal().empty());
}

TEST_F(MultiCopyTest, TwoVersionIdsAreRefusedAfterTheHead) {
  ASSERT_TRUE(server().PutObject(testutil::kBucket, "src", "abc"));
  // innerHead asks for the first id alone, and the number of ids is checked after it returns, so
  // this refusal costs one HEAD, for "null", and no copy.
  auto r = obj().MultiCopy(nullptr, "dst", Host() + "/src", nullptr, {"null", "v2"});
  EXPECT_EQ(Failure(r), "wrong params");
  const auto j = Journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].method, "HEAD");
  EXPECT_EQ(j[0].target, "/src?versionId=null");
}

TEST_F(MultiCopyTest, SizesUpToFiveGiBGoInOneCopy) {
  // These are the two ends of the range: an empty source, and one of exactly the limit, which the
  // comparison in MultiCopy still includes. Both leave through the single Copy.
  for (const int64_t size : {int64_t{0}, kFiveGiB}) {
    server().ClearJournal();
    ASSERT_TRUE(server().PutSynthetic(testutil::kBucket, "src", static_cast<uint64_t>(size)));
    auto r = obj().MultiCopy(nullptr, "dst", Host() + "/src");
    ASSERT_TRUE(r) << size << ": " << r.error().Text();
    const auto j = Journal();
    ASSERT_EQ(j.size(), 2u) << size;
    EXPECT_EQ(j[0].method, "HEAD");
    EXPECT_EQ(j[1].method, "PUT");
    EXPECT_EQ(j[1].target, "/dst");
    EXPECT_EQ(j[1].Header("x-vabo-copy-source"), Host() + "/src");
    const auto stored = server().Objects(testutil::kBucket);
    auto dst = std::find_if(stored.begin(), stored.end(), [](const auto& o) { return o.key == "dst"; });
    auto src = std::find_if(stored.begin(), stored.end(), [](const auto& o) { return o.key == "src"; });
    ASSERT_NE(dst, stored.end());
    ASSERT_NE(src, stored.end());
    EXPECT_EQ(dst->size, static_cast<uint64_t>(size));
    EXPECT_EQ(dst->crc64, src->crc64);
    EXPECT_EQ(r->Result.CRC64, std::to_string(src->crc64));
  }
}

TEST_F(MultiCopyTest, OneByteAboveFiveGiBGoesIn321PartsThatHoldTheSource) {
  const int64_t size = kFiveGiB + 1;
  ASSERT_TRUE(server().PutSynthetic(testutil::kBucket, "src", static_cast<uint64_t>(size)));
  MultiCopyOptions o;
  // With eight tasks the parts are sent in no fixed order, so the checks below go by part number
  // and not by place in the journal.
  o.ThreadPoolSize = 8;
  auto r = obj().MultiCopy(nullptr, "dst", Host() + "/src", &o);
  ASSERT_TRUE(r) << r.error().Text();

  const auto parts = PartCopies();
  ASSERT_EQ(parts.size(), 321u);
  for (const auto& [n, sent] : parts) {
    ASSERT_EQ(sent.size(), 1u) << n;
    // Both ends of a range are included. Part 2 runs from 16777216 to 33554431; part 321 starts at
    // 320 * 16 MiB = 5368709120, which is also size - 1, so its range is that one byte.
    const int64_t first = (n - 1) * 16 * kMiB, last = n == 321 ? size - 1 : first + 16 * kMiB - 1;
    EXPECT_EQ(sent[0].Header("x-vabo-copy-source-range"), "bytes=" + std::to_string(first) + "-" + std::to_string(last));
    EXPECT_EQ(sent[0].status, 200) << n;
  }
  const auto stored = server().Objects(testutil::kBucket);
  ASSERT_EQ(stored.size(), 2u);
  ASSERT_EQ(stored[0].key, "dst");
  EXPECT_EQ(stored[0].size, static_cast<uint64_t>(size));
  EXPECT_EQ(stored[0].crc64, stored[1].crc64);  // the source's, as the stand-in joins it
  EXPECT_EQ(r->Result.CRC64, std::to_string(stored[1].crc64));
  // The tag of an object made from parts ends in the number of its parts.
  EXPECT_TRUE(r->Result.ETag.ends_with("-321\"")) << r->Result.ETag;
  // Across every part boundary, and at both ends.
  for (int64_t at = 0; at <= size; at += 16 * kMiB) {
    // Each window takes 7 bytes before a boundary and 9 from it on, clipped to the object: bytes 0
    // to 8 at the start, and 8 bytes in all at the last boundary, where a single byte follows. The
    // joins are compared this way without reading 5 GiB.
    const int64_t from = std::max<int64_t>(at - 7, 0), to = std::min<int64_t>(at + 9, size);
    const auto want = server().ObjectBytes(testutil::kBucket, "src", from, to - from);
    ASSERT_TRUE(want) << at;
    EXPECT_EQ(server().ObjectBytes(testutil::kBucket, "dst", from, to - from), want) << at;
  }
  EXPECT_EQ(server().ObjectBytes(testutil::kBucket, "dst", size - 1, 1), server().ObjectBytes(testutil::kBucket, "src", size - 1, 1));
  EXPECT_EQ(server().UploadCount(testutil::kBucket), 0u);
}

TEST_F(MultiCopyTest, PartSizesTheSplitterRefusesOpenNoUpload) {
  // 10000 parts of 1 MiB: refused before any upload is opened.
  ASSERT_TRUE(server().PutSynthetic(testutil::kBucket, "src", 10000 * kMiB));
  // 10000 MiB is above the single-copy limit, so the copy goes in parts without being forced. The
  // split needs the size from the HEAD and runs before the upload is opened, which leaves the HEAD
  // as the sole request.
  MultiCopyOptions o;
  o.PartSize = 1;
  EXPECT_EQ(Failure(obj().MultiCopy(nullptr, "dst", Host() + "/src", &o)), "Too manry parts, out of 10000");
  auto j = Journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].method, "HEAD");

  // 9999 of them and a shorter one: the split is accepted and the upload is opened (refused here,
  // and that error is returned with nothing else sent).
  server().ClearJournal();
  // 9999 full parts and one of a single byte make 10000 in all, a count the splitter takes here
  // although it refused 10000 full parts above.
  ASSERT_TRUE(server().PutSynthetic(testutil::kBucket, "src", 9999 * kMiB + 1));
  ASSERT_TRUE(server().AddFault(StatusFault("POST", 1, 403)));
  auto r = obj().MultiCopy(nullptr, "dst", Host() + "/src", &o);
  ASSERT_FALSE(r);
  ASSERT_NE(AsErrorResponse(r.error()), nullptr) << r.error().Text();
  EXPECT_EQ(AsErrorResponse(r.error())->StatusCode(), 403);
  j = Journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[1].method, "POST");
  EXPECT_EQ(j[1].target, "/dst?uploads");
}

TEST_F(MultiCopyTest, EachPartIsTriedAgainOnlyAfterWhatCanPass) {
  // Four parts of 1 MiB, one task (so that the parts go in order); one attempt per request, so
  // that the stand-in counts the part's own attempts.
  ops_.client->Conf.RetryOpt.Count = 1;
  // The part tasks take their pauses from the client's clock, so this one can report the waits
  // between attempts further down.
  auto clock = std::make_shared<cx_common::StepClock>();
  ops_.client->Clock = clock;
  ASSERT_TRUE(server().PutSynthetic(testutil::kBucket, "src", 3 * kMiB + 5));
  struct Case {
    // times is how often the fault fires before requests pass again. Nine outlasts the three
    // attempts of a part, so the part fails; two lets the third attempt succeed. A 403 is final at
    // once, while 499 and 503 use up all three.
    int status, times;
    std::vector<int> failing;  // parts that get the fault
    int attempts;              // of each failing part
    bool copied;
  };
  const Case cases[] = {
      {403, 9, {2}, 1, false}, {499, 9, {2}, 3, false}, {503, 9, {2}, 3, false},
      {503, 2, {3}, 3, true},  {403, 9, {2, 4}, 1, false},
  };
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.status) + " x" + std::to_string(c.times);
    server().ClearJournal();
    clock->ClearSleeps();
    for (int n : c.failing) {
      ::testing_vabo::FaultSpec f = StatusFault("PUT", c.times, c.status);
      // The "&" closes the number, so that 2 could not match 20 as well, and the rest of the
      // query, with its upload id, may be anything.
      f.path = "/dst?partNumber=" + std::to_string(n) + "&*";
      ASSERT_TRUE(server().AddFault(f));
    }
    MultiCopyOptions o = InParts(1, 1);
    const auto openBefore = server().Uploads(testutil::kBucket);
    auto r = obj().MultiCopy(nullptr, "dst", Host() + "/src", &o);
    // A 403 uses one of its nine repeats; the rest would hit the parts of the next case.
    server().ClearFaults();
    const auto parts = PartCopies();
    ASSERT_EQ(parts.size(), 4u) << what;  // every part was sent and awaited
    for (const auto& [n, sent] : parts) {
      const bool failing = std::find(c.failing.begin(), c.failing.end(), n) != c.failing.end();
      EXPECT_EQ(static_cast<int>(sent.size()), failing ? c.attempts : 1) << what << " part " << n;
    }
    int waits = 0;
    for (auto d : clock->Sleeps()) {
      if (d == cx_common::Duration::zero()) continue;
      EXPECT_EQ(d, std::chrono::milliseconds(10)) << what;
      ++waits;
    }
    // Pauses fall between attempts and not after the last one: three attempts give two waits, and
    // parts 2 and 4 with one attempt each give none.
    EXPECT_EQ(waits, static_cast<int>(c.failing.size()) * (c.attempts - 1)) << what;
    const auto j = Journal();
    EXPECT_EQ(Count(j, "DELETE", "uploadId="), 0) << what;
    if (c.copied) {
      ASSERT_TRUE(r) << what << ": " << r.error().Text();
      EXPECT_EQ(server().ObjectBytes(testutil::kBucket, "dst", 0, 3 * kMiB + 5),
                server().ObjectBytes(testutil::kBucket, "src", 0, 3 * kMiB + 5));
      continue;
    }
    ASSERT_FALSE(r) << what;
    // The upload stays open and is listed; the error names it and the last failed part.
    auto listed = obj().ListUploads(nullptr);
    ASSERT_TRUE(listed) << listed.error().Text();
    ASSERT_EQ(listed->Result.Upload.size(), openBefore.size() + 1) << what;
    std::string opened;
    for (const auto& u : listed->Result.Upload) {
      const bool known = std::any_of(openBefore.begin(), openBefore.end(), [&](const auto& b) { return b.second == u.UploadID; });
      if (!known) opened = u.UploadID;
    }
    EXPECT_EQ(listed->Result.Upload.back().Key, "dst");
    // With one task the results arrive in part order, so the last failure is the highest failing
    // part: for {2, 4} the text names part 4.
    const std::string head =
        "UploadID " + opened + ", part " + std::to_string(c.failing.back()) + " failed to get resp content. error: ";
    EXPECT_EQ(r.error().Text().rfind(head, 0), 0u) << what << ": " << r.error().Text();
    EXPECT_NE(r.error().Text().find(" " + std::to_string(c.status) + " "), std::string::npos) << r.error().Text();
  }
}

TEST_F(MultiCopyTest, AFailedCompletionIsAbortedAndReturned) {
  ops_.client->Conf.RetryOpt.Count = 1;
  ASSERT_TRUE(server().PutObject(testutil::kBucket, "src", "abcdef"));
  ::testing_vabo::FaultSpec f = StatusFault("POST", 1, 500);
  // This pattern picks the completion and leaves the opening POST alone, whose query is "uploads".
  // As the client makes one attempt per request, a single fault is enough to fail it.
  f.path = "/dst?uploadId=*";
  f.code = "InternalError";
  ASSERT_TRUE(server().AddFault(f));
  MultiCopyOptions o = InParts();
  auto r = obj().MultiCopy(nullptr, "dst", Host() + "/src", &o);
  ASSERT_FALSE(r);
  const ErrorResponse* e = AsErrorResponse(r.error());
  ASSERT_NE(e, nullptr) << r.error().Text();
  EXPECT_EQ(e->Code, "InternalError");
  ASSERT_NE(FailedResponse(r.error()), nullptr);
  EXPECT_EQ(FailedResponse(r.error())->StatusCode, 500);
  const auto j = Journal();
  ASSERT_GE(j.size(), 2u);
  EXPECT_EQ(j[j.size() - 2].method, "POST");
  EXPECT_EQ(j.back().method, "DELETE");
  // Equal targets show that the abort names the very upload whose completion failed. The caller
  // still gets the completion's error, because MultiCopy ignores the outcome of the abort.
  EXPECT_EQ(j.back().target, j[j.size() - 2].target);  // "/dst?uploadId=<the upload>"
  EXPECT_EQ(server().UploadCount(testutil::kBucket), 0u);
  EXPECT_FALSE(server().ObjectBytes(testutil::kBucket, "dst"));
}

TEST_F(MultiCopyTest, TheResultComesFromTheCompletion) {
  ASSERT_TRUE(server().PutObject(testutil::kBucket, "src", "abcdef"));
  ::testing_vabo::FaultSpec f;
  f.method = "POST";
  f.path = "/dst?uploadId=*";
  // Taken as they stand: no checksum is compared here.
  f.headers = {{"x-vabo-version-id", "v7"}, {"x-vabo-hash-crc64ecma", "12345"}};
  ASSERT_TRUE(server().AddFault(f));
  MultiCopyOptions o = InParts();
  auto r = obj().MultiCopy(nullptr, "dst", Host() + "/src", &o);
  ASSERT_TRUE(r) << r.error().Text();
  const auto stored = server().Objects(testutil::kBucket);
  ASSERT_EQ(stored.size(), 2u);
  ASSERT_NE(r->Response, nullptr);
  EXPECT_EQ(r->Result.ETag, r->Response->Header.Get("ETag"));
  EXPECT_TRUE(r->Result.ETag.ends_with("-1\"")) << r->Result.ETag;
  EXPECT_EQ(r->Result.CRC64, "12345");
  EXPECT_EQ(r->Result.VersionId, "v7");
  // MultiCopy fills in the tag, the checksum and the version id and takes no date from the
  // completion, so this member keeps its empty default.
  EXPECT_EQ(r->Result.LastModified, "");
  EXPECT_EQ(server().ObjectBytes(testutil::kBucket, "dst"), "abcdef");
}

TEST_F(MultiCopyTest, APartAnswered200WithoutAResultFailsThePart) {
  ops_.client->Conf.RetryOpt.Count = 1;
  ops_.client->Clock = std::make_shared<cx_common::StepClock>();
  ASSERT_TRUE(server().PutObject(testutil::kBucket, "src", "abcdef"));
  struct Case {
    const char* body;
    const char* code;
  } cases[] = {
      {"<Error><Code>SlowDown</Code><Message>later</Message></Error>", "SlowDown"},
      {"", ""},
  };
  for (const auto& c : cases) {
    server().ClearJournal();
    // There is one fault for each of the part's three attempts; with fewer, a later attempt would
    // get the normal answer and the copy would succeed.
    ASSERT_TRUE(server().AddFault(BodyFault("PUT", "/dst?partNumber=1&*", c.body)));
    ASSERT_TRUE(server().AddFault(BodyFault("PUT", "/dst?partNumber=1&*", c.body)));
    ASSERT_TRUE(server().AddFault(BodyFault("PUT", "/dst?partNumber=1&*", c.body)));
    MultiCopyOptions o = InParts();
    auto r = obj().MultiCopy(nullptr, "dst", Host() + "/src", &o);
    ASSERT_FALSE(r) << c.body;
    // The part's error is the service error of the answer: its status, its code.
    EXPECT_NE(r.error().Text().find(": 200 " + std::string(c.code) + "(Message:"), std::string::npos) << r.error().Text();
    EXPECT_EQ(PartCopies()[1].size(), 3u) << c.body;  // a 200 is no refusal: tried again
  }
}

// A transport that answers nothing and keeps the URLs it was asked for.
class Unreachable final : public fennic::Transport {
 public:
  // The request is recorded before the failure is returned, so an attempt leaves its trace
  // although it gets no answer. The lock covers sent, which the test also reads under mu.
  cx_common::Result<fennic::Response> Send(fennic::Request req) override {
    std::lock_guard lock(mu);
    sent.push_back({req.method, req.url, req.headers.Get("Authorization")});
    return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "unreachable");
  }
  struct Seen {
    std::string method, url, authorization;
  };
  std::mutex mu;
  std::vector<Seen> sent;
};

TEST(MultiCopyHead, TheHeadGoesWithTheSchemeOfTheBucketURLToTheSourceHost) {
  for (const std::string scheme : {"https", "http"}) {
    auto seen = std::make_shared<Unreachable>();
    BaseURL u;
    u.BucketURL = *Url::Parse(scheme + "://dst-1250000000.vabo.ap-x.example.com");
    HttpClient h;
    // The signing transport wraps the recorder, so requests arrive there already signed. innerHead
    // hands this same transport to the client it makes for the source host.
    h.Transport = std::make_shared<AuthorizationTransport>("AKIDhead", "head-secret", "", seen);
    auto client = NewClient(u, h);
    client->Conf.RetryOpt.Count = 1;
    // The source text has no scheme, and innerHead puts that of the bucket URL in front. Its
    // failed HEAD ends the call, so no copy request may appear among those recorded.
    auto r = client->Object.MultiCopy(nullptr, "dst", "src-1250000000.vabo.ap-y.example.com/dir/a b");
    ASSERT_FALSE(r);
    std::lock_guard lock(seen->mu);
    // The HEAD's client has the library's default settings: its own attempts, and nothing else.
    ASSERT_FALSE(seen->sent.empty()) << scheme;
    for (const auto& s : seen->sent) {
      EXPECT_EQ(s.method, "HEAD");
      EXPECT_EQ(s.url, scheme + "://src-1250000000.vabo.ap-y.example.com/dir%2Fa%20b");
      EXPECT_NE(s.authorization.find("q-ak=AKIDhead"), std::string::npos);  // the client's own signer
    }
  }
}

}  // namespace
}  // namespace trelkit::multicopy_testing
