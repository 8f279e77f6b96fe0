// Multipart uploads against the in-process stand-in over loopback sockets, and the readers of
// answers that are not well-formed XML.
#include "trelkit/multipart.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <set>
#include <thread>

#include "testing/vabo/crc.h"
#include "trelkit/crc64/crc64.h"
#include "trelkit/ops_testing.h"

namespace trelkit {
namespace {

using testutil::Ops;

// Strips the value type from a result, so calls that return different results can share one table
// column, as in RefusedBeforeSending. An empty optional means the call succeeded.
template <class T>
std::optional<cx_common::Error> ErrorOf(const cx_common::Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// gtest builds a new fixture for each test, so every test starts with its own server, client and
// request recorder, and no uploads or faults carry over. Take() on the recorder hands over the
// requests seen so far and starts afresh, which is why many tests call it once just before the
// step they measure.
class MultipartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ops_ = testutil::StartOps();
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to use obj_
    // while it is still null.
    ASSERT_NE(ops_.server, nullptr);
    obj_ = &ops_.client->Object;
  }
  // EXPECT and not ASSERT: the fatal macros return without a value and so do not compile in a
  // function that returns a string.
  std::string Initiate(const std::string& key) {
    auto init = obj_->InitiateMultipartUpload(ctx_, key);
    EXPECT_TRUE(init.has_value()) << init.error().Text();
    return init->Result.UploadID;
  }
  // Sends one part and returns its ETag, which a later completion has to name. A failed upload is
  // reported here and gives an empty ETag, so the test runs on to its own assertions.
  std::string UploadText(const std::string& key, const std::string& id, int n, const std::string& data) {
    auto res = obj_->UploadPart(ctx_, key, id, n, std::make_shared<StringReader>(data));
    EXPECT_TRUE(res.has_value()) << res.error().Text();
    return res ? (*res)->Header.Get("ETag") : "";
  }

  cx_common::ContextPtr ctx_ = cx_common::Background();
  Ops ops_;
  // Points into the client held by ops_ and owns nothing, so it is valid just as long as ops_ is.
  ObjectService* obj_ = nullptr;
};

// A completion document names a part by number and ETag alone; the other fields of Object keep
// their defaults.
Object Part(int number, std::string etag) {
  Object p;
  p.PartNumber = number;
  p.ETag = std::move(etag);
  return p;
}

// Repeatable bytes: byte i is seed + (i * 7) % 23, so seed 'a' begins "ahovf" and repeats after 23
// bytes. Different seeds shift the whole range, so parts put together in the wrong order give
// other bytes and another checksum.
std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  char* out = s.data();  // not operator[]: a call per byte in the unoptimised sanitized builds
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + (i * 7) % 23);
  return s;
}

// The full life of an upload: initiate, send three parts at once, list them, complete, then read
// the object back. Two parts are 1 MiB and the last 300,000 bytes, so a mix-up of sizes would show
// in the listing too.
TEST_F(MultipartTest, ThreePartsInParallelListedCompletedAndChecked) {
  const std::vector<std::string> parts = {Pattern(1 << 20, 'a'), Pattern(1 << 20, 'B'), Pattern(300000, '0')};
  const std::string key = "big/object.bin";
  auto init = obj_->InitiateMultipartUpload(ctx_, key);
  ASSERT_TRUE(init.has_value()) << init.error().Text();
  EXPECT_EQ(init->Result.Bucket, testutil::kBucket);
  EXPECT_EQ(init->Result.Key, key);
  const std::string id = init->Result.UploadID;
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(ops_.server->UploadCount(testutil::kBucket), 1u);

  // Sized before the threads start: each thread writes its own slot, so no lock is needed and the
  // vector never moves under them.
  std::vector<cx_common::Result<ResponsePtr>> results(parts.size());
  {
    // The inner scope matters: the jthread destructors join at its closing brace, so all results
    // are written before the loop below reads them.
    std::vector<std::jthread> senders;
    for (size_t i = 0; i < parts.size(); ++i) {
      // i is captured by value because the loop goes on changing it while the threads run. What is
      // captured by reference outlives the joined threads.
      senders.emplace_back([&, i] {
        results[i] = obj_->UploadPart(ctx_, key, id, static_cast<int>(i + 1), std::make_shared<StringReader>(parts[i]));
      });
    }
  }
  // Built in index order after the join, so the part numbers ascend however the uploads finished.
  CompleteMultipartUploadOptions done;
  for (size_t i = 0; i < parts.size(); ++i) {
    ASSERT_TRUE(results[i].has_value()) << results[i].error().Text();
    EXPECT_EQ((*results[i])->Header.Get("x-vabo-hash-crc64ecma"), std::to_string(crc64::Checksum(parts[i])));
    Object p;
    p.PartNumber = static_cast<int>(i + 1);
    p.ETag = (*results[i])->Header.Get("ETag");
    done.Parts.push_back(p);
  }
  // The recorder also holds the request that began the upload, so the check is narrowed to PUT. A
  // part without a Content-Length would show here as an empty header.
  for (const auto& s : ops_.rec->Take()) {
    if (s.method == "PUT") {
      EXPECT_NE(s.headers.Get("Content-Length"), "") << s.url;
    }
  }

  auto listed = obj_->ListParts(ctx_, key, id);
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  EXPECT_EQ(listed->Result.UploadID, id);
  EXPECT_EQ(listed->Result.Key, key);
  ASSERT_EQ(listed->Result.Parts.size(), 3u);
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(listed->Result.Parts[i].PartNumber, static_cast<int>(i + 1));
    EXPECT_EQ(listed->Result.Parts[i].Size, static_cast<int64_t>(parts[i].size()));
    EXPECT_EQ(listed->Result.Parts[i].ETag, done.Parts[i].ETag);
  }

  auto complete = obj_->CompleteMultipartUpload(ctx_, key, id, &done);
  ASSERT_TRUE(complete.has_value()) << complete.error().Text();
  EXPECT_EQ(complete->Result.Key, key);
  // The ETag of the finished object ends in a dash and the number of parts, inside the closing
  // quote: -3 for three parts.
  EXPECT_TRUE(complete->Result.ETag.ends_with("-3\"")) << complete->Result.ETag;
  // A completion uses the upload up: the count goes from 1 after the initiate back to 0.
  EXPECT_EQ(ops_.server->UploadCount(testutil::kBucket), 0u);

  // Joined in part number order. The CRC and the bytes read back must match this string even when
  // part 3, the smallest, arrives first.
  const std::string whole = parts[0] + parts[1] + parts[2];
  auto head = obj_->Head(ctx_, key);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ((*head)->Header.Get("x-vabo-hash-crc64ecma"), std::to_string(crc64::Checksum(whole)));
  auto got = obj_->Get(ctx_, key);
  ASSERT_TRUE(got.has_value());
  auto body = fennic::ReadAll(*(*got)->Body);
  ASSERT_TRUE(body.has_value());
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both strings of 2,397,152 bytes on a
  // mismatch.
  EXPECT_TRUE(*body == whole);
}

// The marker is exclusive: of parts 1 to 3, marker "1" with a page size of 2 gives parts 2 and 3
// and nothing is left over. Without a marker the same page size gives parts 1 and 2, is truncated,
// and names "2" as the marker to go on from.
TEST_F(MultipartTest, ListPartsPagesWithMaxPartsAndMarker) {
  const std::string id = Initiate("paged");
  for (int n = 1; n <= 3; ++n) UploadText("paged", id, n, "part" + std::to_string(n));
  ops_.rec->Take();

  ObjectListPartsOptions opt;
  opt.MaxParts = "2";
  opt.PartNumberMarker = "1";
  auto page = obj_->ListParts(ctx_, "paged", id, &opt);
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  auto sent = ops_.rec->Take();
  ASSERT_EQ(sent.size(), 1u);
  // EncodingType was left empty and so does not appear in the query at all.
  EXPECT_TRUE(sent[0].url.ends_with("/paged?uploadId=" + id + "&max-parts=2&part-number-marker=1")) << sent[0].url;
  ASSERT_EQ(page->Result.Parts.size(), 2u);
  EXPECT_EQ(page->Result.Parts[0].PartNumber, 2);
  EXPECT_EQ(page->Result.Parts[1].PartNumber, 3);
  EXPECT_FALSE(page->Result.IsTruncated);

  // An empty marker is the same as none: the listing begins again at part 1.
  opt.PartNumberMarker.clear();
  auto first = obj_->ListParts(ctx_, "paged", id, &opt);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->Result.IsTruncated);
  EXPECT_EQ(first->Result.NextPartNumberMarker, "2");
  EXPECT_EQ(first->Result.MaxParts, "2");
}

TEST_F(MultipartTest, AbortRemovesTheUpload) {
  const std::string id = Initiate("dropped");
  UploadText("dropped", id, 1, "some bytes");
  ASSERT_EQ(ops_.server->UploadCount(testutil::kBucket), 1u);
  auto abort = obj_->AbortMultipartUpload(ctx_, "dropped", id);
  ASSERT_TRUE(abort.has_value()) << abort.error().Text();
  EXPECT_EQ(ops_.server->UploadCount(testutil::kBucket), 0u);
  auto listed = obj_->ListParts(ctx_, "dropped", id);
  // A listing of an aborted upload must fail, not come back as an empty page. The error has to
  // carry the service's own answer, because the code in it tells a vanished upload from other
  // failures.
  ASSERT_FALSE(listed.has_value());
  ASSERT_NE(AsErrorResponse(listed.error()), nullptr) << listed.error().Text();
  EXPECT_EQ(AsErrorResponse(listed.error())->Code, "NoSuchUpload");
}

// The bucket's unfinished uploads under a prefix, page by page through both markers, keys as the
// service escaped them when asked to.
TEST_F(MultipartTest, ListUploadsPagesThroughTheUnfinishedUploadsOfAPrefix) {
  // Pairs of key and upload id, because one key may have several unfinished uploads. A multiset
  // also catches an upload that is listed on two pages, which a set would swallow.
  std::multiset<std::pair<std::string, std::string>> want;
  // Three uploads are wanted: two of "dir/a b" and one of "dir/c". "other" lies outside the
  // prefix, and "dir/gone" is aborted below; neither may be listed under "dir/".
  for (const char* key : {"dir/a b", "dir/a b", "dir/c", "other"}) {
    const std::string id = Initiate(key);
    if (std::string(key).starts_with("dir/")) want.emplace(key, id);
  }
  const std::string gone = Initiate("dir/gone");
  ASSERT_TRUE(obj_->AbortMultipartUpload(ctx_, "dir/gone", gone).has_value());
  ops_.rec->Take();

  ObjectListUploadsOptions opt;
  opt.Prefix = "dir/";
  opt.MaxUploads = 2;
  opt.EncodingType = "url";
  std::multiset<std::pair<std::string, std::string>> got;
  int pages = 0;
  // With two uploads a page the three wanted ones take two pages: 2, then 1. Each round copies
  // both next markers into the options; with either left behind, the next page would not start
  // where the last one ended.
  for (;;) {
    auto page = obj_->ListUploads(ctx_, &opt);
    ASSERT_TRUE(page.has_value()) << page.error().Text();
    ++pages;
    EXPECT_EQ(page->Result.Bucket, testutil::kBucket);
    EXPECT_EQ(page->Result.EncodingType, "url");
    EXPECT_EQ(page->Result.MaxUploads, "2");
    EXPECT_LE(page->Result.Upload.size(), 2u);
    for (const auto& u : page->Result.Upload) {
      ASSERT_TRUE(u.Owner.has_value());
      EXPECT_FALSE(u.Initiated.empty());
      // With encoding type "url" the space comes back as %20 while the slash stays, so this one
      // key has to be turned back before it is compared.
      got.emplace(u.Key == "dir/a%20b" ? "dir/a b" : u.Key, u.UploadID);
    }
    if (!page->Result.IsTruncated) break;
    ASSERT_FALSE(page->Result.NextUploadIdMarker.empty());
    // The marker comes back escaped but has to be set plain, since the client escapes it when it
    // builds the query, as "dir%2Fa+b". Passed on as received, its percent sign would be escaped a
    // second time and the marker would name another key.
    opt.KeyMarker = page->Result.NextKeyMarker == "dir/a%20b" ? "dir/a b" : page->Result.NextKeyMarker;
    opt.UploadIdMarker = page->Result.NextUploadIdMarker;
    // Bounds the loop, so a listing that stays truncated fails the test and does not hang it.
    ASSERT_LT(pages, 5);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(pages, 2);
  auto sent = ops_.rec->Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].url.ends_with("/?uploads&encoding-type=url&max-uploads=2&prefix=dir%2F")) << sent[0].url;
  EXPECT_NE(sent[1].url.find("&key-marker=dir%2Fa+b&"), std::string::npos) << sent[1].url;

  // Without options the query is the bare "uploads" and the prefix no longer filters: the three
  // under "dir/" and "other" make 4.
  auto all = obj_->ListUploads(ctx_);
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  EXPECT_EQ(all->Result.Upload.size(), 4u);
  EXPECT_TRUE(ops_.rec->Take().at(0).url.ends_with("/?uploads"));
}

// A null reader and the marker of EmptyBody() must act alike: both send "Content-Length: 0" with
// no body and leave a stored part of size 0. The ten-byte buffer is the contrast, with its length
// worked out from the reader.
TEST_F(MultipartTest, PartBodiesAndLengths) {
  const std::string id = Initiate("lengths");
  struct Case {
    std::string name;
    fennic::BodyReaderPtr reader;
    std::string want_length;
    int64_t want_size;
  };
  ops_.rec->Take();
  const Case cases[] = {
      {"no reader", nullptr, "0", 0},
      {"empty marker", EmptyBody(), "0", 0},
      {"buffer", std::make_shared<StringReader>("0123456789"), "10", 10},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Case i is sent as part i + 1, so the listing at the end can be compared with the table by
    // index.
    ++n;
    auto res = obj_->UploadPart(ctx_, "lengths", id, n, c.reader);
    ASSERT_TRUE(res.has_value()) << c.name << ": " << res.error().Text();
    auto sent = ops_.rec->Take();
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].headers.Get("Content-Length"), c.want_length) << c.name;
    EXPECT_EQ(sent[0].has_body, c.want_size > 0) << c.name;
    EXPECT_TRUE(sent[0].url.ends_with("/lengths?partNumber=" + std::to_string(n) + "&uploadId=" + id)) << sent[0].url;
  }
  auto listed = obj_->ListParts(ctx_, "lengths", id);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->Result.Parts.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(listed->Result.Parts[i].Size, cases[i].want_size) << cases[i].name;
}

TEST_F(MultipartTest, PartRetriedFromItsOffsetAndCrcChecked) {
  const std::string id = Initiate("retry");
  ASSERT_TRUE(ops_.server->AddFault(testutil::StatusFault("PUT", 2, 500)));
  // The part starts at offset 2, so it is "part body" and not "xxpart body". A retry that went
  // back to the reader's first byte, or did not go back at all, would send other bytes and change
  // the checksum compared below.
  auto r = std::make_shared<StringReader>("xxpart body");
  ASSERT_TRUE(r->SeekTo(2));
  auto res = obj_->UploadPart(ctx_, "retry", id, 1, r);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ((*res)->Header.Get("x-vabo-hash-crc64ecma"), std::to_string(crc64::Checksum("part body")));

  // Here the checksum is what goes wrong: the upload must end in a verification error and not be
  // reported as a stored part.
  ASSERT_TRUE(ops_.server->AddFault(testutil::CrcFault("PUT")));
  auto bad = obj_->UploadPart(ctx_, "retry", id, 2, std::make_shared<StringReader>("second"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Text().find("verification failed"), std::string::npos) << bad.error().Text();
}

// Arguments that are turned down before a request goes out, which is why a null context will do.
// The empty recorder at the end proves that nothing was sent. Abort reports "" and "/" as an empty
// name, ahead of the key check, and also turns down "a/..", which resolves to the root. The last
// case asks for a length of 5 with no body to fill it.
TEST_F(MultipartTest, RefusedBeforeSending) {
  ObjectUploadPartOptions with_length;
  with_length.ContentLength = 5;
  struct Case {
    std::string name;
    std::function<std::optional<cx_common::Error>(ObjectService&)> call;
    std::string want;
  } cases[] = {
      {"abort /", [](ObjectService& o) { return ErrorOf(o.AbortMultipartUpload(nullptr, "/", "id")); }, "empty object name"},
      {"abort empty", [](ObjectService& o) { return ErrorOf(o.AbortMultipartUpload(nullptr, "", "id")); },
       "empty object name"},
      {"abort a/..", [](ObjectService& o) { return ErrorOf(o.AbortMultipartUpload(nullptr, "a/..", "id")); },
       "The Getobject Key is illegal"},
      {"initiate ..", [](ObjectService& o) { return ErrorOf(o.InitiateMultipartUpload(nullptr, "..")); },
       "The Getobject Key is illegal"},
      {"part .", [](ObjectService& o) { return ErrorOf(o.UploadPart(nullptr, ".", "id", 1, EmptyBody())); },
       "The Getobject Key is illegal"},
      {"list empty", [](ObjectService& o) { return ErrorOf(o.ListParts(nullptr, "", "id")); },
       "The Getobject Key is illegal"},
      {"complete ..", [](ObjectService& o) { return ErrorOf(o.CompleteMultipartUpload(nullptr, "..", "id", nullptr)); },
       "The Getobject Key is illegal"},
      {"part without body with a length",
       [&](ObjectService& o) { return ErrorOf(o.UploadPart(nullptr, "k", "id", 1, nullptr, &with_length)); },
       "ContentLength must be 0 when the reader is nil or trelkit::EmptyBody()"},
  };
  // The lambda of the last case holds a reference to with_length, which has to stay alive until
  // this loop is done.
  for (const auto& c : cases) {
    auto err = c.call(*obj_);
    ASSERT_TRUE(err.has_value()) << c.name;
    EXPECT_EQ(err->Text(), c.want) << c.name;
  }
  EXPECT_TRUE(ops_.rec->Take().empty());
}

// A completion can be answered 200 and still have failed, so the body decides and not the status
// alone.
TEST_F(MultipartTest, CompleteAnsweredOkWithAnErrorDocument) {
  const std::string id = Initiate("complete-err");
  const std::string etag = UploadText("complete-err", id, 1, "data");
  ASSERT_TRUE(ops_.server->AddFault(testutil::BodyFault("POST", "/complete-err?uploadId=*", "<Error/>")));
  CompleteMultipartUploadOptions done;
  done.Parts.push_back(Part(1, etag));
  auto res = obj_->CompleteMultipartUpload(ctx_, "complete-err", id, &done);
  ASSERT_FALSE(res.has_value());
  // The body is quoted as decimal byte values: 60 is '<', 69 is 'E', and so on to 62 for '>',
  // which spells "<Error/>".
  EXPECT_EQ(res.error().Text(), "response 200 OK, but body contains an error, [60 69 114 114 111 114 47 62]");
  EXPECT_EQ(ops_.server->UploadCount(testutil::kBucket), 1u);  // the fault answered instead of the service
}

TEST_F(MultipartTest, CompleteAnsweredWithAnotherSuccessStatusIsAnError) {
  const std::string id = Initiate("complete-204");
  const std::string etag = UploadText("complete-204", id, 1, "data");
  auto fault = testutil::StatusFault("POST", 1, 204);
  // The server picks the upload id at run time, so the pattern leaves it open with a star.
  fault.path = "/complete-204?uploadId=*";
  ASSERT_TRUE(ops_.server->AddFault(fault));
  CompleteMultipartUploadOptions done;
  done.Parts.push_back(Part(1, etag));
  auto res = obj_->CompleteMultipartUpload(ctx_, "complete-204", id, &done);
  ASSERT_FALSE(res.has_value()) << "a completion without its document was taken for a success";
  // The error still carries the answer, so a caller can read the status that came back.
  const ResponsePtr answer = FailedResponse(res.error());
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->StatusCode, 204);
  // A 200 whose document has no ETag is an error as well.
  ASSERT_TRUE(ops_.server->AddFault(testutil::BodyFault(
      "POST", "/complete-204?uploadId=*",
      "<CompleteMultipartUploadResult><Location>l</Location><Bucket>b</Bucket><Key>complete-204</Key>"
      "</CompleteMultipartUploadResult>")));
  EXPECT_FALSE(obj_->CompleteMultipartUpload(ctx_, "complete-204", id, &done).has_value());
}

// The options announce 10 bytes and the reader holds 5. The mismatch has to be found before
// sending, so the recorder stays empty.
TEST_F(MultipartTest, PartLengthThatDisagreesWithTheBodyFailsBeforeSending) {
  const std::string id = Initiate("disagree");
  (void)ops_.rec->Take();
  ObjectUploadPartOptions o;
  o.ContentLength = 10;
  auto res = obj_->UploadPart(ctx_, "disagree", id, 1, std::make_shared<StringReader>("12345"), &o);
  ASSERT_FALSE(res.has_value());
  EXPECT_NE(res.error().Text().find("disagrees with the body's length"), std::string::npos) << res.error().Text();
  EXPECT_TRUE(ops_.rec->Take().empty());
}

TEST_F(MultipartTest, FilePartsThroughSliceReadersAreRetriedAfterAReset) {
  const std::string data = Pattern(3 << 20, 'k');
  // The process id in the name keeps test runs that share a temporary directory from writing to
  // the same file.
  const std::string path = ::testing::TempDir() + "/slices-" + std::to_string(::getpid());
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
    // Closing flushes the buffered bytes; the slices opened below would otherwise see a shorter
    // file.
    std::fclose(f);
  }
  const std::string key = "sliced";
  const std::string id = Initiate(key);
  const int64_t part = 1 << 20;
  CompleteMultipartUploadOptions done;
  for (int n = 1; n <= 3; ++n) {
    // Slice n begins at (n - 1) * part: slice 2 covers bytes 1,048,576 to 2,097,151 of the 3 MiB
    // file.
    auto slice = FileSliceReader::Open(path, (n - 1) * part, part);
    ASSERT_TRUE(slice.has_value()) << slice.error().Text();
    if (n == 2) {
      // The connection is reset under the request, twice: the HTTP layer may retry once by
      // itself on a reused connection, so the second reset reaches the client's own attempts.
      ::testing_vabo::FaultSpec reset;
      reset.method = "PUT";
      reset.path = "/sliced?partNumber=2*";
      reset.reset = true;
      reset.times = 2;
      ASSERT_TRUE(ops_.server->AddFault(reset));
    }
    (void)ops_.rec->Take();
    auto res = obj_->UploadPart(ctx_, key, id, n, *slice);
    ASSERT_TRUE(res.has_value()) << n << ": " << res.error().Text();
    auto sent = ops_.rec->Take();
    // Two resets and the sending that succeeds make three. When the HTTP layer absorbs one reset
    // by itself the recorder sees two. The empty list of pending faults shows that both resets did
    // take place.
    if (n == 2) {
      EXPECT_GE(sent.size(), 2u) << "the part was not sent again";
      EXPECT_LE(sent.size(), 3u);
      EXPECT_TRUE(ops_.server->PendingFaults().empty());
    } else {
      EXPECT_EQ(sent.size(), 1u) << "part " << n;
    }
    // A resent part announces the whole slice again, not what was left of it when the connection
    // broke.
    for (const auto& s : sent) EXPECT_EQ(s.headers.Get("Content-Length"), std::to_string(part)) << n;
    EXPECT_EQ((*res)->Header.Get("x-vabo-hash-crc64ecma"),
              std::to_string(::testing_vabo::Crc64(std::string_view(data).substr((n - 1) * part, part))));
    done.Parts.push_back(Part(n, (*res)->Header.Get("ETag")));
  }
  auto complete = obj_->CompleteMultipartUpload(ctx_, key, id, &done);
  ASSERT_TRUE(complete.has_value()) << complete.error().Text();
  EXPECT_EQ(complete->Response->Header.Get("x-vabo-hash-crc64ecma"), std::to_string(::testing_vabo::Crc64(data)));
  std::remove(path.c_str());
}

// XML does not allow the byte 0x01, so these answers reach the pattern reader. It takes a bucket
// that ends in a dash and a number and a lower-case upload id. The other two cases break one of
// these rules each and must fail with the whole body in the error text.
TEST_F(MultipartTest, InitiateAnswerWithControlCharacterReadByPatterns) {
  struct Case {
    std::string name, body;
    std::optional<InitiateMultipartUploadResult> want;  // nullopt: "Unmarshal failed, <body>"
  } cases[] = {
      {"control character",
       "<InitiateMultipartUploadResult><Bucket>ops-1250000000</Bucket><Key>a\x01key</Key>"
       "<UploadId>0a1b2c</UploadId></InitiateMultipartUploadResult>",
       InitiateMultipartUploadResult{"ops-1250000000", "a\x01key", "0a1b2c"}},
      {"upper-case upload id",
       "<InitiateMultipartUploadResult><Bucket>ops-1250000000</Bucket><Key>a\x01key</Key>"
       "<UploadId>0A1B</UploadId></InitiateMultipartUploadResult>",
       std::nullopt},
      {"bucket without number",
       "<InitiateMultipartUploadResult><Bucket>ops</Bucket><Key>\x02</Key>"
       "<UploadId>ab</UploadId></InitiateMultipartUploadResult>",
       std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(ops_.server->AddFault(testutil::BodyFault("POST", "/k?uploads", c.body)));
    auto res = obj_->InitiateMultipartUpload(ctx_, "k");
    if (c.want) {
      ASSERT_TRUE(res.has_value()) << c.name << ": " << res.error().Text();
      EXPECT_EQ(res->Result.Bucket, c.want->Bucket) << c.name;
      EXPECT_EQ(res->Result.Key, c.want->Key) << c.name;
      EXPECT_EQ(res->Result.UploadID, c.want->UploadID) << c.name;
    } else {
      ASSERT_FALSE(res.has_value()) << c.name;
      EXPECT_EQ(res.error().Text(), "Unmarshal failed, " + c.body) << c.name;
    }
  }
}

// The fallback looks for Location, Bucket, Key and ETag. Each of the first four bodies leaves one
// out, and the error must name that one, followed by the body. In the fifth the key is there but
// contains a line break, which the pattern does not match, so it counts as missing.
TEST(MultipartPatternsTest, CompleteFallbackNamesTheFirstMissingField) {
  const std::string loc = "<Location>l</Location>", bucket = "<Bucket>b-1</Bucket>", key = "<Key>k\x01</Key>",
                    etag = "<ETag>&quot;abc&quot;</ETag>";
  struct Case {
    std::string body, want_error;
  } cases[] = {
      {bucket + key + etag, "Unmarshal Location failed, "},
      {loc + key + etag, "Unmarshal Bucket failed, "},
      {loc + bucket + etag, "Unmarshal Key failed, "},
      {loc + bucket + key, "Unmarshal Etag failed, "},
      {loc + bucket + "<Key>k\nk</Key>" + etag, "Unmarshal Key failed, "},
  };
  for (const auto& c : cases) {
    CompleteMultipartUploadResult r;
    auto st = UnmarshalCompleteMultiUploadResult(c.body, r);
    ASSERT_FALSE(st.has_value()) << c.body;
    EXPECT_EQ(st.error().Text(), c.want_error + c.body);
  }
  CompleteMultipartUploadResult r;
  // The unclosed <X> keeps this from being well-formed, yet the four fields are found. The escaped
  // quotes around the ETag come back as plain ones.
  ASSERT_TRUE(UnmarshalCompleteMultiUploadResult("<X>" + loc + bucket + key + etag, r));
  EXPECT_EQ(r.Location, "l");
  EXPECT_EQ(r.Bucket, "b-1");
  EXPECT_EQ(r.Key, "k\x01");
  EXPECT_EQ(r.ETag, "\"abc\"");
}

// Part 2 is given first and must be written first: the marshaller does not sort, so callers put
// the parts in order beforehand. The quotes of the ETags stand in the text unescaped.
TEST(MultipartPatternsTest, CompleteDocumentKeepsTheCallersOrder) {
  CompleteMultipartUploadOptions o;
  o.Parts.push_back(Part(2, "\"b\""));
  o.Parts.push_back(Part(1, "\"a\""));
  EXPECT_EQ(MarshalCompleteMultipartUpload(o),
            "<CompleteMultipartUpload><Part><ETag>\"b\"</ETag><PartNumber>2</PartNumber></Part>"
            "<Part><ETag>\"a\"</ETag><PartNumber>1</PartNumber></Part></CompleteMultipartUpload>");
}

TEST_F(MultipartTest, CompleteSendsTheDocumentWithItsDigest) {
  const std::string id = Initiate("doc");
  CompleteMultipartUploadOptions done;
  done.Parts.push_back(Part(1, UploadText("doc", id, 1, "one")));
  // The extra header must travel as a header and leave no trace in the document, which the last
  // check confirms.
  done.XOptionHeader = fennic::Headers{{"x-vabo-extra", "yes"}};
  ops_.rec->Take();
  auto res = obj_->CompleteMultipartUpload(ctx_, "doc", id, &done);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  auto sent = ops_.rec->Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, MarshalCompleteMultipartUpload(done));
  EXPECT_EQ(sent[0].headers.Get("Content-Type"), "application/xml");
  EXPECT_FALSE(sent[0].headers.Get("Content-MD5").empty());
  EXPECT_EQ(sent[0].headers.Get("x-vabo-extra"), "yes");
  EXPECT_EQ(sent[0].body.find("x-vabo-extra"), std::string::npos);
}

}  // namespace
}  // namespace trelkit
