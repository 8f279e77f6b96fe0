// Object and listing operations against the in-process stand-in over loopback sockets: what is
// stored and read back, what goes out on the wire, and what is refused before anything is sent.
#include "trelkit/object.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "trelkit/crc64/crc64.h"
#include "trelkit/encoding.h"
#include "trelkit/ops_testing.h"

namespace trelkit {
namespace {

using testutil::Ops;
using testutil::Sent;

class ObjectOpsTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so tests may use obj_ without a
  // check. obj_ points into the client held by ops_ and is valid only as long as that client is.
  void SetUp() override {
    ops_ = testutil::StartOps();
    ASSERT_NE(ops_.server, nullptr);
    obj_ = &ops_.client->Object;
  }

  // The assertion returns from this helper alone, so a test goes on after a failed put. The put is
  // recorded like any other request and shows up in the next Take.
  void PutText(const std::string& key, const std::string& data) {
    auto res = obj_->Put(ctx_, key, std::make_shared<StringReader>(data));
    ASSERT_TRUE(res.has_value()) << res.error().Text();
  }
  // Reading uses up the answer's body, so call this once for a response. Failures come back as
  // marker strings because ASSERT macros need a void function; the marker then fails the caller's
  // comparison and shows in its message.
  std::string Body(cx_common::Result<ResponsePtr>& res) {
    if (!res.has_value() || !*res) return "<error>";
    auto all = fennic::ReadAll(*(*res)->Body);
    return all ? *all : "<read error>";
  }
  std::string GetText(const std::string& key) {
    auto res = obj_->Get(ctx_, key);
    return Body(res);
  }
  // Take empties the recorder, so gets and heads recorded up to here are dropped along with the
  // puts returned. A second call sees just what was sent in between.
  std::vector<Sent> PutsSent() {
    std::vector<Sent> puts;
    for (auto& s : ops_.rec->Take())
      if (s.method == "PUT") puts.push_back(std::move(s));
    return puts;
  }

  cx_common::ContextPtr ctx_ = cx_common::Background();
  Ops ops_;
  ObjectService* obj_ = nullptr;
};

TEST_F(ObjectOpsTest, PutHeadAndGetWholeAndRanged) {
  ObjectPutOptions opt;
  opt.ObjectPutHeaderOptions.emplace();
  opt.ObjectPutHeaderOptions->ContentType = "text/plain";
  opt.ObjectPutHeaderOptions->XVaboMetaXXX = fennic::Headers{{"x-vabo-meta-colour", "blue"}};
  const std::string data = "hello, wide world";
  auto put = obj_->Put(ctx_, "dir/greeting.txt", std::make_shared<StringReader>(data), &opt);
  ASSERT_TRUE(put.has_value()) << put.error().Text();
  EXPECT_FALSE((*put)->Header.Get("ETag").empty());
  // The service reports its CRC-64 as decimal text, hence to_string and not a hex form.
  EXPECT_EQ((*put)->Header.Get("x-vabo-hash-crc64ecma"), std::to_string(crc64::Checksum(data)));

  auto head = obj_->Head(ctx_, "dir/greeting.txt");
  ASSERT_TRUE(head.has_value()) << head.error().Text();
  EXPECT_EQ((*head)->Header.Get("Content-Length"), std::to_string(data.size()));
  EXPECT_EQ((*head)->Header.Get("Content-Type"), "text/plain");
  EXPECT_EQ((*head)->Header.Get("x-vabo-meta-colour"), "blue");
  EXPECT_EQ((*head)->Header.Get("ETag"), (*put)->Header.Get("ETag"));

  EXPECT_EQ(GetText("dir/greeting.txt"), data);

  // The two flags say whether a start and an end are given; the numbers follow in the same order.
  // Both ends are inclusive: in the 17 bytes of "hello, wide world", 7 to 10 is "wide" and 12
  // onward is "world". With no start the end is a suffix length, so 5 means the last five bytes,
  // "world" again.
  struct Case {
    RangeOptions range;
    std::string want;
  } cases[] = {
      {{true, true, 0, 4}, "hello"},
      {{true, false, 12, 0}, "world"},
      {{false, true, 0, 5}, "world"},
      {{true, true, 7, 10}, "wide"},
  };
  for (const auto& c : cases) {
    ObjectGetOptions g;
    g.Range = FormatRangeOptions(&c.range);
    auto res = obj_->Get(ctx_, "dir/greeting.txt", &g);
    ASSERT_TRUE(res.has_value()) << g.Range << ": " << res.error().Text();
    EXPECT_EQ((*res)->StatusCode, 206) << g.Range;
    EXPECT_EQ(Body(res), c.want) << g.Range;
  }
}

TEST_F(ObjectOpsTest, FormatRangeOptionsForms) {
  // The flags decide, not the numbers: with the end flag off, the 9 in {true, false, 5, 9} is left
  // out and "bytes=5-" results. No options and options with both flags off both give an empty
  // string, meaning no range is asked for.
  struct Case {
    std::optional<RangeOptions> opt;
    std::string want;
  } cases[] = {
      {std::nullopt, ""},
      {RangeOptions{}, ""},
      {RangeOptions{true, true, 5, 9}, "bytes=5-9"},
      {RangeOptions{true, false, 5, 9}, "bytes=5-"},
      {RangeOptions{false, true, 5, 9}, "bytes=-9"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRangeOptions(c.opt ? &*c.opt : nullptr), c.want);
}

TEST_F(ObjectOpsTest, GetListenerHearsTheCallersReads) {
  // RWBytes is the size of one step and is summed over the Data events, while TotalBytes is the
  // full size and simply overwritten by each event.
  struct Counter final : ProgressListener {
    void ProgressChangedCallback(const ProgressEvent& e) override {
      if (e.EventType == ProgressEventType::Data) bytes += e.RWBytes;
      total = e.TotalBytes;
      if (e.EventType == ProgressEventType::Completed) completed = true;
    }
    int64_t bytes = 0, total = 0;
    bool completed = false;
  };
  const std::string data(100000, 'q');
  PutText("big", data);
  auto counter = std::make_shared<Counter>();
  ObjectGetOptions g;
  g.Listener = counter;
  auto res = obj_->Get(ctx_, "big", &g);
  // The body has to be drained before the counters are checked, since the listener is told of
  // bytes as the caller reads them, not when Get returns.
  ASSERT_EQ(Body(res), data);
  EXPECT_EQ(counter->bytes, 100000);
  EXPECT_EQ(counter->total, 100000);
  EXPECT_TRUE(counter->completed);
}

TEST_F(ObjectOpsTest, ListPagesWithPrefixAndMarker) {
  for (const char* k : {"a/1", "a/2", "a/3", "a/4", "a/5", "b/1", "c"}) PutText(k, k);

  BucketGetOptions opt;
  opt.Prefix = "a/";
  // Five keys match the prefix, so pages of two hold 2, 2 and 1 keys: three pages, the last one
  // not truncated.
  opt.MaxKeys = 2;
  std::vector<std::string> keys;
  int pages = 0;
  while (true) {
    auto page = ops_.client->Bucket.Get(ctx_, &opt);
    ASSERT_TRUE(page.has_value()) << page.error().Text();
    ++pages;
    EXPECT_EQ(page->Result.Prefix, "a/");
    EXPECT_EQ(page->Result.MaxKeys, 2);
    for (const auto& o : page->Result.Contents) {
      keys.push_back(o.Key);
      // PutText stored each key as its own content, so an object under "a/" has the three bytes of
      // a name like "a/1".
      EXPECT_EQ(o.Size, 3) << o.Key;
    }
    if (!page->Result.IsTruncated) break;
    ASSERT_FALSE(page->Result.NextMarker.empty());
    opt.Marker = page->Result.NextMarker;
    // Stops the loop if the marker ever fails to advance; otherwise a listing that stays truncated
    // would run forever.
    ASSERT_LT(pages, 10);
  }
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(keys, (std::vector<std::string>{"a/1", "a/2", "a/3", "a/4", "a/5"}));

  // With a delimiter, "a/1" to "a/5" fold into the one prefix "a/" and "b/1" into "b/". Only "c"
  // has no slash and is listed as an object.
  BucketGetOptions delim;
  delim.Delimiter = "/";
  auto top = ops_.client->Bucket.Get(ctx_, &delim);
  ASSERT_TRUE(top.has_value()) << top.error().Text();
  EXPECT_EQ(top->Result.CommonPrefixes, (std::vector<std::string>{"a/", "b/"}));
  ASSERT_EQ(top->Result.Contents.size(), 1u);
  EXPECT_EQ(top->Result.Contents[0].Key, "c");

  // The marker is sent as a query parameter and starts the page after it.
  BucketGetOptions after;
  // The marker itself is excluded: after "a/4" come "a/5", "b/1" and "c", three entries.
  after.Marker = "a/4";
  auto rest = ops_.client->Bucket.Get(ctx_, &after);
  ASSERT_TRUE(rest.has_value());
  ASSERT_EQ(rest->Result.Contents.size(), 3u);
  EXPECT_EQ(rest->Result.Contents[0].Key, "a/5");
}

TEST_F(ObjectOpsTest, UrlEncodedListingKeepsKeysAsSent) {
  PutText("with blank+plus", "x");
  BucketGetOptions opt;
  opt.EncodingType = "url";
  auto page = ops_.client->Bucket.Get(ctx_, &opt);
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  ASSERT_EQ(page->Result.Contents.size(), 1u);
  const std::string& key = page->Result.Contents[0].Key;
  // The client hands the key over still encoded and leaves decoding to the caller. Decoding turns
  // a bare plus into a blank, so the key's own plus must arrive escaped for the round trip to
  // hold.
  EXPECT_NE(key, "with blank+plus");
  auto decoded = QueryUnescape(key);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, "with blank+plus");
}

TEST_F(ObjectOpsTest, DeleteRemovesTheObject) {
  PutText("gone", "soon");
  auto del = obj_->Delete(ctx_, "gone");
  ASSERT_TRUE(del.has_value()) << del.error().Text();
  EXPECT_EQ((*del)->StatusCode, 204);
  auto head = obj_->Head(ctx_, "gone");
  ASSERT_FALSE(head.has_value());
  // A non-null result means the service answered with an error, as opposed to a failure on the
  // client's side. For the head just the status is compared; the error code is checked on the get
  // below, whose answer can carry a body.
  const ErrorResponse* er = AsErrorResponse(head.error());
  ASSERT_NE(er, nullptr) << head.error().Text();
  EXPECT_EQ(er->StatusCode(), 404);
  auto get = obj_->Get(ctx_, "gone");
  ASSERT_FALSE(get.has_value());
  ASSERT_NE(AsErrorResponse(get.error()), nullptr);
  EXPECT_EQ(AsErrorResponse(get.error())->Code, "NoSuchKey");
}

TEST_F(ObjectOpsTest, DeleteSendsExtraQueryBeforeVersionId) {
  ObjectDeleteOptions opt;
  opt.XOptionQuery.emplace();
  opt.XOptionQuery->Add("tag", "a b");
  opt.VersionId = "null";
  PutText("versioned", "v");
  auto del = obj_->Delete(ctx_, "versioned", {&opt});
  ASSERT_TRUE(del.has_value()) << del.error().Text();
  // The put from PutText is recorded too, so the delete is the last entry. The expected URL fixes
  // three things: the extra query comes first, its blank is written as a plus, and delete spells
  // the parameter "VersionId" where get and head use "versionId".
  auto sent = ops_.rec->Take();
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent.back().url.ends_with("/versioned?tag=a+b&VersionId=null")) << sent.back().url;
}

// Refused keys, malformed arguments: the call fails with the given text and nothing is sent.
TEST_F(ObjectOpsTest, RefusedBeforeSending) {
  // Makes a new reader for each call, so no case depends on how far another one read.
  auto body = [] { return std::make_shared<StringReader>("x"); };
  // The calls pass a null context and run with the default key check. "a/b/../.." is refused
  // because it resolves to the root, just like "..", "./" and the empty key. Delete has its own
  // message for "" and "/", but the common one for ".." and "a/..".
  struct Case {
    std::string name;
    std::function<cx_common::Result<ResponsePtr>(ObjectService&)> call;
    std::string want;
  } cases[] = {
      {"get ..", [](ObjectService& o) { return o.Get(nullptr, ".."); }, "The Getobject Key is illegal"},
      {"head ..", [](ObjectService& o) { return o.Head(nullptr, ".."); }, "The Getobject Key is illegal"},
      {"put ..", [&](ObjectService& o) { return o.Put(nullptr, "..", body()); }, "The Getobject Key is illegal"},
      {"delete ..", [](ObjectService& o) { return o.Delete(nullptr, ".."); }, "The Getobject Key is illegal"},
      {"get a/..", [](ObjectService& o) { return o.Get(nullptr, "a/.."); }, "The Getobject Key is illegal"},
      {"get a/b/../..", [](ObjectService& o) { return o.Get(nullptr, "a/b/../.."); }, "The Getobject Key is illegal"},
      {"get empty", [](ObjectService& o) { return o.Get(nullptr, ""); }, "The Getobject Key is illegal"},
      {"get ./", [](ObjectService& o) { return o.Get(nullptr, "./"); }, "The Getobject Key is illegal"},
      {"head .", [](ObjectService& o) { return o.Head(nullptr, "."); }, "The Getobject Key is illegal"},
      {"put empty", [&](ObjectService& o) { return o.Put(nullptr, "", body()); }, "The Getobject Key is illegal"},
      {"delete a/..", [](ObjectService& o) { return o.Delete(nullptr, "a/.."); }, "The Getobject Key is illegal"},
      {"delete /", [](ObjectService& o) { return o.Delete(nullptr, "/"); }, "empty object name"},
      {"delete empty", [](ObjectService& o) { return o.Delete(nullptr, ""); }, "empty object name"},
      {"get two versions", [](ObjectService& o) { return o.Get(nullptr, "k", nullptr, {"v1", "v2"}); }, "wrong params"},
      {"head two versions", [](ObjectService& o) { return o.Head(nullptr, "k", nullptr, {"v1", "v2"}); },
       "wrong params"},
      {"put nil reader", [](ObjectService& o) { return o.Put(nullptr, "k", nullptr); }, "reader is nil"},
  };
  for (const auto& c : cases) {
    auto res = c.call(*obj_);
    ASSERT_FALSE(res.has_value()) << c.name;
    EXPECT_EQ(res.error().Text(), c.want) << c.name;
    // No HTTP response is attached to the error, which sets these refusals apart from errors the
    // service returned.
    EXPECT_EQ(FailedResponse(res.error()), nullptr) << c.name;
  }
  // Checked on both sides: the recorder saw no attempt by the client and the server counted no
  // request. This holds only because the test stores nothing beforehand.
  EXPECT_TRUE(ops_.rec->Take().empty());
  EXPECT_EQ(ops_.server->RequestCount(), 0u);
}

TEST_F(ObjectOpsTest, KeyChecksOffLetsKeysThrough) {
  // The check is on by default, as the refusals above show. The setting belongs to this test's own
  // client, so it does not carry over to other tests. With it off, "a/.." reaches the server,
  // which answers 404 as for any key it does not hold.
  ops_.client->Conf.ObjectKeySimplifyCheck = false;
  auto res = obj_->Get(ctx_, "a/..");
  ASSERT_FALSE(res.has_value());
  ASSERT_NE(AsErrorResponse(res.error()), nullptr) << res.error().Text();
  EXPECT_EQ(AsErrorResponse(res.error())->StatusCode(), 404);
  EXPECT_EQ(ops_.rec->Take().size(), 1u);
}

TEST_F(ObjectOpsTest, PutOfClimbingKeyIsSentEscaped) {
  PutText("a/..", "stays inside");
  auto sent = ops_.rec->Take();
  ASSERT_EQ(sent.size(), 1u);
  // The slash inside the key goes out as %2F, so the key stays a single path segment and nothing
  // on the way can resolve "a/.." to its parent.
  EXPECT_TRUE(sent[0].url.ends_with("/a%2F..")) << sent[0].url;
  auto page = ops_.client->Bucket.Get(ctx_);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->Result.Contents.size(), 1u);
  EXPECT_EQ(page->Result.Contents[0].Key, "a/..");
  // And head may read it back (the narrow check), where get refuses it.
  EXPECT_TRUE(obj_->Head(ctx_, "a/..").has_value());
}

TEST_F(ObjectOpsTest, CleanPathTable) {
  // Repeated slashes, "." parts and a trailing slash disappear, and ".." removes the part before
  // it but cannot climb above the root, so "/../../a" is "/a". Names that merely begin with dots,
  // such as "..b" and "...", are kept as they are.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/", "/"},           {"//a//b/", "/a/b"}, {"/./a/.", "/a"}, {"/a/../b", "/b"},
      {"/../../a", "/a"},   {"/a/b/../..", "/"}, {"/a/..b", "/a/..b"}, {"/...", "/..."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  // The full check judges the key after cleaning: "a/../b" still names "b" and passes, while
  // "a/../.." leaves nothing but the root and fails.
  EXPECT_TRUE(ObjectKeyFullCheck("a/../b"));
  EXPECT_FALSE(ObjectKeyFullCheck("a/../.."));
  // The narrow check accepts "a/..", which the full check behind get refuses. That is why the put
  // and head of this key go through in the test above.
  EXPECT_TRUE(ObjectKeyNarrowCheck("a/.."));
  EXPECT_TRUE(ObjectKeyNarrowCheck("..."));
}

TEST_F(ObjectOpsTest, VersionIdGoesIntoTheUri) {
  PutText("v", "data");
  auto res = obj_->Get(ctx_, "v", nullptr, {"null"});
  EXPECT_EQ(Body(res), "data");
  auto other = obj_->Head(ctx_, "v", nullptr, {"abc"});
  ASSERT_FALSE(other.has_value());
  auto sent = ops_.rec->Take();
  // The order is put, get, head, so index 1 is the get and index 2 the head. The head of version
  // "abc" fails, yet its request must still have been sent.
  ASSERT_GE(sent.size(), 3u);
  EXPECT_TRUE(sent[1].url.ends_with("/v?versionId=null")) << sent[1].url;
  EXPECT_TRUE(sent[2].url.ends_with("/v?versionId=abc")) << sent[2].url;
}

TEST_F(ObjectOpsTest, EmptyBufferPutSendsZeroLengthWithoutCrcCheck) {
  // The stand-in answers a wrong CRC-64: only a body-less put may ignore it.
  ASSERT_TRUE(ops_.server->AddFault(testutil::CrcFault("PUT")));
  auto res = obj_->Put(ctx_, "empty", std::make_shared<StringReader>(""));
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  auto puts = PutsSent();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].headers.Get("Content-Length"), "0");
  // The request has no body object at all, although the length is announced as 0. With no bytes
  // sent there is nothing to compare, so the wrong checksum that fails other puts is ignored here.
  EXPECT_FALSE(puts[0].has_body);
  auto head = obj_->Head(ctx_, "empty");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ((*head)->Header.Get("Content-Length"), "0");
}

// A body that can tell neither its length nor start again: what a worker streams from a source.
class Stream final : public fennic::BodyReader {
 public:
  explicit Stream(std::string data) : data_(std::move(data)) {}
  cx_common::Result<size_t> Read(std::span<char> buf) override {
    // Hands out at most 7 bytes a call, so the 42-byte text below takes at least six reads. At the
    // end of the data n is 0, which tells the reader's user that the body is finished.
    const size_t n = std::min({buf.size(), data_.size() - pos_, size_t{7}});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // With no length to report, the put has no Content-Length to send unless the caller's options
  // give one.
  std::optional<uint64_t> Length() const override { return std::nullopt; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

TEST_F(ObjectOpsTest, StreamPutGoesChunkedOnceAndIsChecked) {
  const std::string data = "a stream of unknown length, sent in pieces";
  auto ok = obj_->Put(ctx_, "stream", std::make_shared<Stream>(data));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  auto puts = PutsSent();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_FALSE(puts[0].headers.Has("Content-Length"));
  EXPECT_FALSE(puts[0].body_length.has_value());  // so the transport sends it chunked
  EXPECT_EQ(GetText("stream"), data);
  // Empties the recorder so that the counts below start from zero.
  ops_.rec->Take();

  // Once: a 503 is not retried, since the stream cannot be sent again.
  ASSERT_TRUE(ops_.server->AddFault(testutil::StatusFault("PUT", 1, 503)));
  auto failed = obj_->Put(ctx_, "stream2", std::make_shared<Stream>(data));
  ASSERT_FALSE(failed.has_value());
  ASSERT_NE(AsErrorResponse(failed.error()), nullptr) << failed.error().Text();
  EXPECT_EQ(AsErrorResponse(failed.error())->StatusCode(), 503);
  EXPECT_EQ(PutsSent().size(), 1u);

  // Its CRC-64 is still compared with the service's.
  ASSERT_TRUE(ops_.server->AddFault(testutil::CrcFault("PUT")));
  // The client can only know this sum by computing it while the stream passes through, as the body
  // cannot be read a second time.
  auto bad = obj_->Put(ctx_, "stream3", std::make_shared<Stream>(data));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Text().find("verification failed, want:" + std::to_string(crc64::Checksum(data))),
            std::string::npos)
      << bad.error().Text();
}

// Returns the new file's path, or an empty string when it cannot be created or written in full.
// The caller removes the file.
std::string TempFile(const std::string& content) {
  // A writable array and not a string literal, because mkstemp overwrites the X characters with
  // the name it chose.
  char path[] = "/tmp/trelkit-ops-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return "";
  const ssize_t n = ::write(fd, content.data(), content.size());
  ::close(fd);
  return n == static_cast<ssize_t>(content.size()) ? path : "";
}

// A seekable body already read into: every attempt starts where the caller left it.
TEST_F(ObjectOpsTest, SeekablePutRetriesFromTheRememberedOffset) {
  // "SKIP:" is five bytes, so SeekTo(5) puts both readers at the start of the remaining 21. A
  // retry that rewound to 0 would store the prefix as well and announce 26 bytes.
  const std::string content = "SKIP:the part that is sent";
  const std::string path = TempFile(content);
  ASSERT_FALSE(path.empty());
  struct Case {
    std::string name;
    std::function<fennic::BodyReaderPtr()> make;
  } cases[] = {
      {"string", [&] {
         auto r = std::make_shared<StringReader>(content);
         (void)r->SeekTo(5);
         return fennic::BodyReaderPtr(r);
       }},
      {"file", [&] {
         auto r = FileReader::Open(path);
         if (!r) return fennic::BodyReaderPtr();
         (void)(*r)->SeekTo(5);
         return fennic::BodyReaderPtr(*r);
       }},
  };
  for (const auto& c : cases) {
    auto reader = c.make();
    ASSERT_NE(reader, nullptr) << c.name;
    // Two 503 answers and then a normal one: three puts in all, of which the second and third
    // carry the retry header. The fault is used up by then, so the next case adds its own.
    ASSERT_TRUE(ops_.server->AddFault(testutil::StatusFault("PUT", 2, 503)));
    auto res = obj_->Put(ctx_, "retried-" + c.name, reader);
    ASSERT_TRUE(res.has_value()) << c.name << ": " << res.error().Text();
    auto puts = PutsSent();
    ASSERT_EQ(puts.size(), 3u) << c.name;
    EXPECT_FALSE(puts[0].headers.Has("X-Vabo-Sdk-Retry")) << c.name;
    EXPECT_EQ(puts[1].headers.Get("X-Vabo-Sdk-Retry"), "true") << c.name;
    EXPECT_EQ(puts[2].headers.Get("X-Vabo-Sdk-Retry"), "true") << c.name;
    for (const auto& p : puts) EXPECT_EQ(p.headers.Get("Content-Length"), "21") << c.name;
    EXPECT_EQ(GetText("retried-" + c.name), "the part that is sent") << c.name;
  }
  std::remove(path.c_str());
}

TEST_F(ObjectOpsTest, KeysMadeOfBlanksComeBackFromPlainAndEncodedListings) {
  // Listed in the order the service returns them, since the loop below compares by index: " " is a
  // prefix of "  a " and sorts first. A parser that trims blanks from element text would lose the
  // first key altogether.
  const std::vector<std::string> keys = {" ", "  a "};
  for (const auto& k : keys) PutText(k, "x");
  auto plain = ops_.client->Bucket.Get(ctx_);
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  ASSERT_EQ(plain->Result.Contents.size(), keys.size());
  BucketGetOptions opt;
  opt.EncodingType = "url";
  auto encoded = ops_.client->Bucket.Get(ctx_, &opt);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().Text();
  ASSERT_EQ(encoded->Result.Contents.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(plain->Result.Contents[i].Key, keys[i]);
    auto decoded = QueryUnescape(encoded->Result.Contents[i].Key);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, keys[i]);
  }
}

TEST_F(ObjectOpsTest, ContentLengthThatDisagreesWithTheBodyFailsBeforeSending) {
  const std::string path = TempFile("0123456789");
  ASSERT_FALSE(path.empty());
  // The string body has 5 bytes, announced once as 3 and once as 10; the file slice covers 4 bytes
  // from offset 2 and is announced as 5. Both too little and too much must be refused, whichever
  // reader holds the data.
  struct Case {
    const char* name;
    std::function<fennic::BodyReaderPtr()> make;
    int64_t content_length;
  } cases[] = {
      {"string longer than announced", [] { return fennic::BodyReaderPtr(std::make_shared<StringReader>("12345")); }, 3},
      {"string shorter than announced", [] { return fennic::BodyReaderPtr(std::make_shared<StringReader>("12345")); }, 10},
      {"file slice", [&] { return fennic::BodyReaderPtr(*FileSliceReader::Open(path, 2, 4)); }, 5},
  };
  for (const auto& c : cases) {
    ObjectPutOptions opt;
    opt.ObjectPutHeaderOptions.emplace();
    opt.ObjectPutHeaderOptions->ContentLength = c.content_length;
    auto res = obj_->Put(ctx_, "disagree", c.make(), &opt);
    ASSERT_FALSE(res.has_value()) << c.name;
    EXPECT_NE(res.error().Text().find("disagrees with the body's length"), std::string::npos) << res.error().Text();
    EXPECT_TRUE(ops_.rec->Take().empty()) << c.name << ": nothing may be sent";
  }
  // Agreeing lengths go through.
  ObjectPutOptions agree;
  agree.ObjectPutHeaderOptions.emplace();
  agree.ObjectPutHeaderOptions->ContentLength = 4;
  // Offset 2 and length 4 of "0123456789" give "2345", which matches the announced length of 4.
  auto ok = obj_->Put(ctx_, "agree", *FileSliceReader::Open(path, 2, 4), &agree);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(GetText("agree"), "2345");
  std::remove(path.c_str());
}

// A loopback port with nobody listening: connections are refused.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port asked for is 0 and the system picks a free one; getsockname then reads
  // back which it was. As listen is not called, connecting to that port is refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  // Still 0 if bind or getsockname failed, which the caller checks for.
  return port;
}

TEST_F(ObjectOpsTest, SeekablePutFailingEveryAttemptListsEachError) {
  const int port = ClosedPort();
  ASSERT_NE(port, 0);
  ObjectPutOptions opt;
  opt.innerSwitchURL = *Url::Parse("http://127.0.0.1:" + std::to_string(port));
  auto res = obj_->Put(ctx_, "refused", std::make_shared<StringReader>("payload"), &opt);
  ASSERT_FALSE(res.has_value());
  const RetryError* re = AsRetryError(res.error());
  ASSERT_NE(re, nullptr) << res.error().Text();
  EXPECT_EQ(re->Errs.size(), 3u);
  // The recorder sits on the client's side and so sees attempts that never reached a server: three
  // puts, matching the three errors collected in the RetryError.
  auto puts = PutsSent();
  ASSERT_EQ(puts.size(), 3u);
  for (const auto& p : puts) EXPECT_TRUE(p.url.starts_with(opt.innerSwitchURL->String())) << p.url;
  EXPECT_EQ(ops_.server->RequestCount(), 0u);
}

TEST_F(ObjectOpsTest, WrongCrcFromTheServiceFailsVerification) {
  ASSERT_TRUE(ops_.server->AddFault(testutil::CrcFault("PUT")));
  const std::string data = "checked bytes";
  auto res = obj_->Put(ctx_, "crc", std::make_shared<StringReader>(data));
  ASSERT_FALSE(res.has_value());
  // "want" is the sum the client computed over the bytes it sent and "return" the one the service
  // reported, which the fault makes one higher.
  const std::string want = "verification failed, want:" + std::to_string(crc64::Checksum(data)) +
                           ", return:" + std::to_string(crc64::Checksum(data) + 1);
  EXPECT_NE(res.error().Text().find(want), std::string::npos) << res.error().Text();
  EXPECT_EQ(PutsSent().size(), 1u);  // an answered 200 is not retried
}

TEST_F(ObjectOpsTest, PutLeavesTheCallersOptionsUnchanged) {
  ObjectPutOptions opt;
  opt.ObjectPutHeaderOptions.emplace();
  auto res = obj_->Put(ctx_, "k", std::make_shared<StringReader>("12345"), &opt);
  ASSERT_TRUE(res.has_value());
  // 0 stands for "not given". The length of 5 found in the request was worked out during the put
  // and must not be written back, or reusing these options with another body would announce the
  // wrong length.
  EXPECT_EQ(opt.ObjectPutHeaderOptions->ContentLength, 0);
  EXPECT_FALSE(opt.ACLHeaderOptions.has_value());
  EXPECT_EQ(PutsSent().at(0).headers.Get("Content-Length"), "5");
}

TEST_F(ObjectOpsTest, UnknownLengthWithListenerNeedsContentLength) {
  struct Quiet final : ProgressListener {
    void ProgressChangedCallback(const ProgressEvent&) override {}
  };
  ObjectPutOptions opt;
  opt.ObjectPutHeaderOptions.emplace();
  // It is the listener that makes the length necessary: the same kind of stream without one is
  // sent chunked.
  opt.ObjectPutHeaderOptions->Listener = std::make_shared<Quiet>();
  auto res = obj_->Put(ctx_, "k", std::make_shared<Stream>("abc"), &opt);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Text(), "can't get reader content length, unkown reader type");
  EXPECT_TRUE(ops_.rec->Take().empty());

  // An announced length settles it: the put goes through with that header instead of chunked. The
  // body is a new Stream, since such a reader cannot be rewound.
  opt.ObjectPutHeaderOptions->ContentLength = 3;
  auto ok = obj_->Put(ctx_, "k", std::make_shared<Stream>("abc"), &opt);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(PutsSent().at(0).headers.Get("Content-Length"), "3");
  EXPECT_EQ(GetText("k"), "abc");
}

TEST(CloneObjectPutOptionsTest, DeepCopyWithBothMembers) {
  // Both members are filled in even for a null source, so the receiver can write to them without a
  // check. The optional headers inside stay unset.
  const ObjectPutOptions none = CloneObjectPutOptions(nullptr);
  EXPECT_TRUE(none.ACLHeaderOptions.has_value());
  EXPECT_TRUE(none.ObjectPutHeaderOptions.has_value());
  EXPECT_FALSE(none.ObjectPutHeaderOptions->XVaboMetaXXX.has_value());
  EXPECT_FALSE(none.ObjectPutHeaderOptions->XOptionHeader.has_value());

  ObjectPutOptions src;
  src.ObjectPutHeaderOptions.emplace();
  src.ObjectPutHeaderOptions->XVaboMetaXXX = fennic::Headers{{"x-vabo-meta-a", "1"}};
  src.ObjectPutHeaderOptions->ContentType = "a/b";
  src.innerSwitchURL = *Url::Parse("http://127.0.0.1:1");
  // The changes to the copy that follow must not show in src, neither in the plain string nor in
  // the header map inside. The ACL member exists in the copy though the source has none.
  ObjectPutOptions copy = CloneObjectPutOptions(&src);
  copy.ObjectPutHeaderOptions->XVaboMetaXXX->Set("x-vabo-meta-a", "2");
  copy.ObjectPutHeaderOptions->ContentType = "c/d";
  EXPECT_EQ(src.ObjectPutHeaderOptions->XVaboMetaXXX->Get("x-vabo-meta-a"), "1");
  EXPECT_EQ(src.ObjectPutHeaderOptions->ContentType, "a/b");
  EXPECT_FALSE(src.ACLHeaderOptions.has_value());
  EXPECT_TRUE(copy.ACLHeaderOptions.has_value());
  EXPECT_FALSE(copy.ObjectPutHeaderOptions->XOptionHeader.has_value());
  EXPECT_EQ(copy.innerSwitchURL, src.innerSwitchURL);
}

TEST_F(ObjectOpsTest, WrongSecretKeyGetsTheServiceError) {
  // The key id is right and only the secret differs, so the server knows the caller but computes
  // another signature and answers 403.
  ClientPtr wrong = ops_.ClientWith(testutil::kKeyId, "not-the-secret");
  auto res = wrong->Object.Put(ctx_, "k", std::make_shared<StringReader>("x"));
  ASSERT_FALSE(res.has_value());
  const ErrorResponse* er = AsErrorResponse(res.error());
  ASSERT_NE(er, nullptr) << res.error().Text();
  EXPECT_EQ(er->StatusCode(), 403);
  EXPECT_EQ(er->Code, "SignatureDoesNotMatch");
  EXPECT_FALSE(er->RequestID.empty());

  auto list = wrong->Bucket.Get(ctx_);
  ASSERT_FALSE(list.has_value());
  ASSERT_NE(AsErrorResponse(list.error()), nullptr);
  EXPECT_EQ(AsErrorResponse(list.error())->StatusCode(), 403);
  EXPECT_NE(res.error().Text().find("SignatureDoesNotMatch"), std::string::npos);
  // The secret must not turn up in the error text, which callers are likely to log.
  EXPECT_EQ(res.error().Text().find("not-the-secret"), std::string::npos);
}

}  // namespace
}  // namespace trelkit

namespace trelkit {
namespace {

// The stand-in keeps no appendable objects: a scripted transport gives the answer.
class AppendableAnswer final : public fennic::Transport {
 public:
  explicit AppendableAnswer(std::string type) : type_(std::move(type)) {}
  // Answers any request with 200 and opens no connection. The method is noted first, so the test
  // can check it after the call.
  cx_common::Result<fennic::Response> Send(fennic::Request req) override {
    method = req.method;
    fennic::Response r;
    r.status = 200;
    // The length is that of the stored object, as in an answer to HEAD, which has no body. The
    // next append position is left out on purpose of the test: the client has to derive it.
    r.headers = {{"Content-Length", "1234"}, {"X-Vabo-Object-Type", type_}};
    r.body = fennic::StringBody("");
    return r;
  }
  std::string method;

 private:
  std::string type_;
};

TEST(ObjectHeadTest, AppendableObjectGetsItsNextAppendPosition) {
  // An appendable object of 1234 bytes takes its next append at offset 1234, so the client adds
  // that header from Content-Length. For a normal object the header must be absent, not merely
  // empty, hence the separate flag.
  struct Case {
    std::string type, want;
    bool present;
  } cases[] = {{"appendable", "1234", true}, {"normal", "", false}};
  for (const auto& c : cases) {
    auto t = std::make_shared<AppendableAnswer>(c.type);
    BaseURL u;
    u.BucketURL = *Url::Parse("http://127.0.0.1:9");
    HttpClient h;
    h.Transport = t;
    auto client = NewClient(u, h);
    auto res = client->Object.Head(nullptr, "log");
    ASSERT_TRUE(res.has_value()) << res.error().Text();
    EXPECT_EQ(t->method, "HEAD");
    EXPECT_EQ((*res)->Header.Has("x-vabo-next-append-position"), c.present) << c.type;
    EXPECT_EQ((*res)->Header.Get("x-vabo-next-append-position"), c.want) << c.type;
  }
}

}  // namespace
}  // namespace trelkit
