// The upload, delete and multipart operations of the internal client, against the stand-in
// checking the internal signing form with credentials, through a configured endpoint.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "internal-trelkit/client.h"
#include "testing/support/temp_dir.h"
#include "trelkit/crc64/crc64.h"
#include "trelkit/encoding.h"
#include "trelkit/ops_testing.h"

namespace internal_trelkit {
namespace {

using trelkit::testutil::kBucket;
using trelkit::testutil::kKeyId;
using trelkit::testutil::kSecret;
using trelkit::testutil::Sent;

// A key whose path and signature differ between the two signing forms: blanks, "()*" and a "/".
constexpr char kKey[] = "dir/a b(1)*.txt";

// A stream whose length nobody knows until it ends.
class UnsizedReader final : public fennic::BodyReader {
 public:
  explicit UnsizedReader(std::string data) : data_(std::move(data)) {}
  // Hands out at most what is left and returns 0 at the end, which is how the reader of a stream
  // without a length learns that it is over. With 100000 bytes and a buffer of 65536, the calls
  // give 65536, 34464 and then 0.
  cx_common::Result<size_t> Read(std::span<char> buf) override {
    const size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  std::optional<uint64_t> Length() const override { return std::nullopt; }
  // Fails on purpose: a body that can't go back to its start can't be sent a second time.
  cx_common::Status Rewind() override { return cx_common::Fail("not replayable"); }

 private:
  std::string data_;
  // Stays at or below data_.size(), since a read advances it by no more than the remainder.
  // Otherwise the unsigned subtraction in Read would wrap to a huge count.
  size_t pos_ = 0;
};

// Fixture that watches requests through the recorder under the signer, with their URL and headers,
// and checks stored state through the client's own reads or the server's counters. Tests that
// count requests first call TakeSent to drop the traffic of their preparation.
class InternalOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing_vabo::Options o;
    o.signing_form = ::testing_vabo::SigningForm::Internal;
    ops_ = trelkit::testutil::StartOps(std::move(o));
    ASSERT_TRUE(ops_.server);
    client_ = ClientSigningWith(kKeyId, kSecret);
  }

  // Puts the signer on top of the recorder, so a recorded request is one attempt as the signer
  // passed it down. The bucket is named by the Host override, while the URL leads to the local
  // server.
  ClientPtr ClientSigningWith(const std::string& id, const std::string& secret) {
    HttpClient h;
    h.Transport = NewAuthorizationTransport(id, secret, ops_.rec);
    UserConfig uc;
    uc.URL = ops_.server->Endpoint();
    uc.Host = std::string(kBucket) + ".vb.internal";
    return NewClient(h, uc);
  }

  // The requests sent since the last call.
  std::vector<Sent> TakeSent() { return ops_.rec->Take(); }

  // Reads an object back through the client and turns a failure into a marked text, so a
  // comparison with the expected content prints the reason. It is a request like others and is
  // recorded, which matters to a test that counts afterwards.
  std::string Read(const std::string& key) {
    auto got = client_->Object.Get(nullptr, key);
    if (!got) return "<error: " + got.error().Text() + ">";
    auto body = fennic::ReadAll(*trelkit::AnswerOf(got)->Body);
    return body ? *body : "<unreadable>";
  }

  trelkit::testutil::Ops ops_;
  ClientPtr client_;
};

TEST_F(InternalOpsTest, PutGetHeadDeleteRoundTrip) {
  ObjectPutOptions po;
  po.ObjectPutHeaderOptions.emplace();
  po.ObjectPutHeaderOptions->ContentType = "text/plain";
  // Names of mixed case: the internal lists are ordered by the names as held.
  po.ObjectPutHeaderOptions->XVaboMetaXXX = fennic::Headers{{"X-Vabo-Meta-Foo", "V*1"}, {"x-vabo-meta-bar", "b r"}};
  auto put = client_->Object.Put(nullptr, kKey, std::make_shared<trelkit::StringReader>("hello there"), &po);
  ASSERT_TRUE(put.has_value()) << put.error().Text();
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  // Shows the escaping of this variant on one key: the slash inside the key becomes "%2f" and the
  // blank "%20", while the parentheses and the star go out as they are.
  EXPECT_NE(sent[0].url.find("/dir%2fa%20b(1)*.txt"), std::string::npos) << sent[0].url;
  EXPECT_EQ(sent[0].headers.Get("Content-Length"), "11");
  EXPECT_EQ(sent[0].headers.Get("User-Agent"), kUserAgent);
  // The retry header is absent from a request that is the first and only attempt.
  EXPECT_FALSE(sent[0].headers.Has("X-Vabo-Sdk-Retry"));
  // The stand-in compared the CRC-64 of the body; the client checked it against its own.
  EXPECT_EQ(trelkit::AnswerOf(put)->Header.Get("x-vabo-hash-crc64ecma"), std::to_string(trelkit::crc64::Checksum("hello there")));

  // Reading with the same awkward key proves that put and get escape and sign it alike; a
  // difference would end in a refusal or in another object.
  EXPECT_EQ(Read(kKey), "hello there");
  auto head = client_->Object.Head(nullptr, kKey);
  ASSERT_TRUE(head.has_value()) << head.error().Text();
  EXPECT_EQ(trelkit::AnswerOf(head)->Header.Get("Content-Length"), "11");
  EXPECT_EQ(trelkit::AnswerOf(head)->Header.Get("Content-Type"), "text/plain");
  // The metadata value, blank included, went out with the put and comes back with the head.
  EXPECT_EQ(trelkit::AnswerOf(head)->Header.Get("x-vabo-meta-bar"), "b r");

  auto del = client_->Object.Delete(nullptr, kKey);
  ASSERT_TRUE(del.has_value()) << del.error().Text();
  EXPECT_EQ(trelkit::AnswerOf(del)->StatusCode, 204);
  // Drops the put, get, head and delete recorded so far, so the count after the next call is that
  // call's own attempts.
  TakeSent();
  auto gone = client_->Object.Head(nullptr, kKey);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(trelkit::AnswerOf(gone)->StatusCode, 404);
  EXPECT_EQ(TakeSent().size(), 1u);  // a 404 is an answer, not retried
}

TEST_F(InternalOpsTest, EmptyAndUnsizedBodies) {
  // An empty body says so: "Content-Length: 0" and nothing else.
  auto empty = client_->Object.Put(nullptr, "empty.txt", std::make_shared<trelkit::StringReader>(""));
  ASSERT_TRUE(empty.has_value()) << empty.error().Text();
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.Get("Content-Length"), "0");
  // The recorder may report an empty body as having length 0 or as having none; both count as
  // nothing sent.
  EXPECT_EQ(sent[0].body_length.value_or(0), 0u);
  auto head = client_->Object.Head(nullptr, "empty.txt");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(trelkit::AnswerOf(head)->Header.Get("Content-Length"), "0");
  TakeSent();

  // A stream of unknown length with ContentLength left 0 goes out whole, not cut to nothing.
  ObjectPutOptions po;
  po.ObjectPutHeaderOptions.emplace();
  // Long enough that a body cut short would show in the comparison at the end.
  const std::string data(100000, 'q');
  auto unsized = client_->Object.Put(nullptr, "stream.bin", std::make_shared<UnsizedReader>(data), &po);
  ASSERT_TRUE(unsized.has_value()) << unsized.error().Text();
  sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  // An unknown length is left unstated. A "Content-Length: 0" here would make the server store an
  // empty object and still answer success, which the reading back on the next line would reveal.
  EXPECT_FALSE(sent[0].headers.Has("Content-Length"));
  EXPECT_EQ(Read("stream.bin"), data);
}

// Takes one upload through its whole life: initiate, two parts, list, complete, read back. The id
// from the first answer ties the calls together, and the ETags from the part answers make up the
// list that completion sends.
TEST_F(InternalOpsTest, MultipartUploadWithCrcCheck) {
  InitiateMultipartUploadOptions io;
  io.ObjectPutHeaderOptions.emplace();
  // Metadata belongs to the initiating request; the parts and the completion don't repeat it. The
  // head at the end checks that it reached the finished object.
  io.ObjectPutHeaderOptions->XVaboMetaXXX = fennic::Headers{{"x-vabo-meta-origin", "multi part"}};
  auto init = client_->Object.InitiateMultipartUpload(nullptr, kKey, &io);
  ASSERT_TRUE(init.has_value()) << init.error().Text();
  ASSERT_FALSE(init->Result.UploadID.empty());
  EXPECT_EQ(init->Result.Key, kKey);
  const std::string id = init->Result.UploadID;

  // The sizes differ, 300010 and 24 bytes, so that parts swapped or joined in the wrong order
  // would be noticed in the listing, the checksum and the content.
  const std::string parts[] = {std::string(300000, 'a') + "end of one", "the second and last part"};
  CompleteMultipartUploadOptions co;
  for (int n = 1; n <= 2; ++n) {
    // Part numbers start at 1 and the array at 0, hence the n - 1.
    auto up = client_->Object.UploadPart(nullptr, kKey, id, n, std::make_shared<trelkit::StringReader>(parts[n - 1]));
    ASSERT_TRUE(up.has_value()) << up.error().Text();
    trelkit::Object part;
    part.PartNumber = n;
    // The ETag is taken from the answer as it stands, and the listing below returns it in the same
    // form.
    part.ETag = trelkit::AnswerOf(up)->Header.Get("ETag");
    co.Parts.push_back(part);
  }

  auto listed = client_->Object.ListParts(nullptr, kKey, id);
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  ASSERT_EQ(listed->Result.Parts.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(listed->Result.Parts[i].PartNumber, static_cast<int>(i + 1));
    EXPECT_EQ(listed->Result.Parts[i].ETag, co.Parts[i].ETag);
    EXPECT_EQ(listed->Result.Parts[i].Size, static_cast<int64_t>(parts[i].size()));
  }

  auto done = client_->Object.CompleteMultipartUpload(nullptr, kKey, id, &co);
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  EXPECT_FALSE(done->Result.ETag.empty());
  const std::string whole = parts[0] + parts[1];
  // This checksum covers the finished object, both parts joined in the order of their numbers, and
  // not a single part.
  EXPECT_EQ(trelkit::AnswerOf(done)->Header.Get("x-vabo-hash-crc64ecma"), std::to_string(trelkit::crc64::Checksum(whole)));
  EXPECT_EQ(Read(kKey), whole);
  auto head = client_->Object.Head(nullptr, kKey);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(trelkit::AnswerOf(head)->Header.Get("x-vabo-meta-origin"), "multi part");
  // A completed upload is gone from the server; a remaining one would mean that its parts are
  // still being kept.
  EXPECT_EQ(ops_.server->UploadCount(kBucket), 0u);
}

TEST_F(InternalOpsTest, PartWithWrongCrcFailsOnce) {
  auto init = client_->Object.InitiateMultipartUpload(nullptr, "k");
  ASSERT_TRUE(init.has_value()) << init.error().Text();
  ASSERT_TRUE(ops_.server->AddFault(trelkit::testutil::CrcFault("PUT")).has_value());
  // Drops the initiating request from the record, so the count below is for the part alone.
  TakeSent();
  // The scripted checksum does not fit the bytes of "part". UploadPart compares it with its own
  // and fails, although the server accepted the request.
  auto up = client_->Object.UploadPart(nullptr, "k", init->Result.UploadID, 1,
                                       std::make_shared<trelkit::StringReader>("part"));
  ASSERT_FALSE(up.has_value());
  EXPECT_NE(up.error().Text().find("verification failed"), std::string::npos) << up.error().Text();
  EXPECT_EQ(TakeSent().size(), 1u);  // a stream body gets one attempt
}

TEST_F(InternalOpsTest, AbortDropsTheUpload) {
  auto init = client_->Object.InitiateMultipartUpload(nullptr, kKey);
  ASSERT_TRUE(init.has_value()) << init.error().Text();
  // No reader: an empty part, which still tells the server its length of 0.
  auto empty = client_->Object.UploadPart(nullptr, kKey, init->Result.UploadID, 1, nullptr);
  ASSERT_TRUE(empty.has_value()) << empty.error().Text();
  // The listing shows that the part without a reader really arrived: it counts as part 1 with size
  // 0.
  auto listed_before = client_->Object.ListParts(nullptr, kKey, init->Result.UploadID);
  ASSERT_TRUE(listed_before.has_value());
  ASSERT_EQ(listed_before->Result.Parts.size(), 1u);
  EXPECT_EQ(listed_before->Result.Parts[0].Size, 0);
  // One open upload before the abort, so that the 0 after it is the abort's doing.
  EXPECT_EQ(ops_.server->UploadCount(kBucket), 1u);
  auto abort = client_->Object.AbortMultipartUpload(nullptr, kKey, init->Result.UploadID);
  ASSERT_TRUE(abort.has_value()) << abort.error().Text();
  EXPECT_EQ(ops_.server->UploadCount(kBucket), 0u);
  auto listed = client_->Object.ListParts(nullptr, kKey, init->Result.UploadID);
  ASSERT_FALSE(listed.has_value());
  // After the abort the id is unknown to the server, so a listing with it is answered as not
  // found.
  EXPECT_EQ(trelkit::AnswerOf(listed)->StatusCode, 404);
}

TEST_F(InternalOpsTest, KeysAddressingTheBucketAreRefusedBeforeSending) {
  TakeSent();
  // An empty key leaves just the "/" of the bucket, and "." and ".." are dot segments that the
  // usual normalisation of a URL path resolves to the same place. A put or a delete on such a key
  // would address the bucket instead of an object.
  for (const std::string bad : {"", ".", ".."}) {
    SCOPED_TRACE("key \"" + bad + "\"");
    EXPECT_TRUE(trelkit::IsObjectKeySimplifyCheckErr(
        client_->Object.Put(nullptr, bad, std::make_shared<trelkit::StringReader>("x")).error()));
    // These operations share one check, and its error is recognised by a predicate, so callers
    // need not compare texts.
    EXPECT_TRUE(trelkit::IsObjectKeySimplifyCheckErr(client_->Object.InitiateMultipartUpload(nullptr, bad).error()));
    EXPECT_TRUE(trelkit::IsObjectKeySimplifyCheckErr(client_->Object.ListParts(nullptr, bad, "u").error()));
  }
  // Delete looks for a missing name first and has its own text for it, where "/" counts as empty
  // too. The key ".." passes that test and is stopped by the shared check.
  EXPECT_EQ(client_->Object.Delete(nullptr, "").error().Text(), "empty object name");
  EXPECT_EQ(client_->Object.Delete(nullptr, "/").error().Text(), "empty object name");
  EXPECT_TRUE(trelkit::IsObjectKeySimplifyCheckErr(client_->Object.Delete(nullptr, "..").error()));
  EXPECT_TRUE(trelkit::IsObjectKeySimplifyCheckErr(client_->Object.AbortMultipartUpload(nullptr, ".", "u").error()));
  EXPECT_TRUE(TakeSent().empty());

  // This variant has no full check: a key whose "/" is sent escaped forms no dot segment.
  auto del = client_->Object.Delete(nullptr, "a/..");
  // The object does not exist, yet the delete succeeds. What matters is that the request was sent.
  ASSERT_TRUE(del.has_value()) << del.error().Text();
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].url.find("/a%2f.."), std::string::npos) << sent[0].url;
}

// Who signs, and which form the server checks: only this variant's signer with the right secret,
// against the internal form, passes; every refusal is one 403, not retried.
TEST(InternalSigningTest, StandInChecksTheSigningForm) {
  struct Case {
    std::string name;
    ::testing_vabo::SigningForm form;
    bool internalSigner;
    std::string secret;
    int status;
    std::string code;
  };
  // The entries for either form are the control: both signers pass there with the same secret, so
  // their refusals above come from the form alone and not from a broken signer. A wrong form and a
  // wrong secret give the same code, as the server can just see that the signatures differ.
  const std::vector<Case> cases = {
      {"internal signer, internal form", ::testing_vabo::SigningForm::Internal, true, kSecret, 200, ""},
      {"wrong secret", ::testing_vabo::SigningForm::Internal, true, "not-the-secret", 403, "SignatureDoesNotMatch"},
      {"public signer, internal form", ::testing_vabo::SigningForm::Internal, false, kSecret, 403,
       "SignatureDoesNotMatch"},
      {"internal signer, public form", ::testing_vabo::SigningForm::Public, true, kSecret, 403,
       "SignatureDoesNotMatch"},
      {"public signer, either form", ::testing_vabo::SigningForm::Either, false, kSecret, 200, ""},
      {"internal signer, either form", ::testing_vabo::SigningForm::Either, true, kSecret, 200, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ::testing_vabo::Options o;
    // The accepted form is fixed when the server starts, so every case needs a server of its own.
    o.signing_form = tc.form;
    auto ops = trelkit::testutil::StartOps(std::move(o));
    ASSERT_TRUE(ops.server);
    HttpClient h;
    if (tc.internalSigner) {
      h.Transport = NewAuthorizationTransport(kKeyId, tc.secret, ops.rec);
    } else {
      h.Transport = std::make_shared<trelkit::AuthorizationTransport>(kKeyId, tc.secret, "", ops.rec);
    }
    UserConfig uc;
    uc.URL = ops.server->Endpoint();
    uc.Host = std::string(kBucket) + ".vb.internal";
    auto c = NewClient(h, uc);
    ObjectPutOptions po;
    po.ObjectPutHeaderOptions.emplace();
    // These names of mixed case, together with kKey, make the two forms sign different texts. With
    // a plainer request the signatures could come out the same and the cases could no longer tell
    // the signers apart.
    po.ObjectPutHeaderOptions->XVaboMetaXXX = fennic::Headers{{"X-Vabo-Meta-Foo", "V*1"}, {"x-vabo-meta-bar", "b"}};
    auto put = c->Object.Put(nullptr, kKey, std::make_shared<trelkit::StringReader>("data"), &po);
    ASSERT_TRUE(trelkit::AnswerOf(put));
    EXPECT_EQ(trelkit::AnswerOf(put)->StatusCode, tc.status);
    if (tc.status != 200) {
      ASSERT_FALSE(put.has_value());
      const auto* er = trelkit::AsErrorResponse(put.error());
      ASSERT_NE(er, nullptr);
      EXPECT_EQ(er->Code, tc.code);
      // Error texts tend to end up in logs, so the secret used for signing must not appear in
      // them.
      EXPECT_EQ(put.error().Text().find("not-the-secret"), std::string::npos);
    }
    // A refused read is not retried either (no body, so the retry rule applies in full).
    auto got = c->Object.Get(nullptr, kKey);
    ASSERT_TRUE(trelkit::AnswerOf(got));
    EXPECT_EQ(trelkit::AnswerOf(got)->StatusCode, tc.status);
    // One attempt for the put and one for the get, in the passing and the refused cases alike.
    EXPECT_EQ(ops.rec->Take().size(), 2u);
  }
}

// ---- support functions ------------------------------------------------------------------------

// Known only through the fixed-length interface, which this variant does not read.
class FixedOnly final : public fennic::BodyReader, public trelkit::FixedLengthReader {
 public:
  cx_common::Result<size_t> Read(std::span<char>) override { return size_t{0}; }
  std::optional<uint64_t> Length() const override { return std::nullopt; }
  cx_common::Status Rewind() override { return cx_common::Ok(); }
  // The one place where this reader tells its length. The internal lookup reports an unknown type
  // in spite of it, whereas the public lookup succeeds.
  int64_t Size() const override { return 7; }
};

// Covers both ways of having a length and both ways of failing. A length comes from the file
// system for a file and from the reader itself otherwise; a failure is either an unknown kind of
// reader or a known kind whose length can't be obtained.
TEST(InternalSupportTest, ReaderLengths) {
  testing_support::TempDir dir("itk");
  const std::string path = dir.Path("f");
  { std::ofstream(path) << "12345"; }
  auto file = trelkit::FileReader::Open(path);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(internal_trelkit::GetReaderLen(**file), 5);
  EXPECT_EQ(internal_trelkit::GetReaderLen(trelkit::StringReader("abc")), 3);
  // The limit counts as the length. The reader beneath is not asked, so a null one does no harm
  // here.
  EXPECT_EQ(internal_trelkit::GetReaderLen(trelkit::LimitedReader(nullptr, 9)), 9);

  auto unknown = internal_trelkit::GetReaderLen(FixedOnly());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "can't get reader content length, unkown reader type");
  EXPECT_FALSE(internal_trelkit::GetReaderLen(UnsizedReader("x")).has_value());
  EXPECT_TRUE(trelkit::GetReaderLen(FixedOnly()).has_value());  // the public client knows it

  // -1 is not a valid descriptor, so the size can't be looked up. The type is known, which is why
  // the text differs from the one for unknown readers; it begins with a fixed prefix followed by
  // the cause.
  trelkit::FileReader closed(-1);
  auto bad = internal_trelkit::GetReaderLen(closed);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("can't get reader length: ")) << bad.error().Text();
}

// Checks the border from both sides, with two sources for the length: 5368709119 bytes pass, while
// 5368709120 and 5368709121 are refused.
TEST(InternalSupportTest, CheckReaderLenAtFiveGiB) {
  testing_support::TempDir dir("itk");
  struct Case {
    std::string name;
    int64_t length;
    bool ok;
  };
  // This variant's endpoints take less than 5 GiB: exactly 5 GiB is refused already.
  const std::vector<Case> cases = {
      {"one byte less than 5 GiB", trelkit::kMaxSingleUpload - 1, true},
      {"exactly 5 GiB", trelkit::kMaxSingleUpload, false},
      {"one byte more", trelkit::kMaxSingleUpload + 1, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Nothing lies beneath this reader, so the verdict has to come from the declared length
    // without a read.
    EXPECT_EQ(internal_trelkit::CheckReaderLen(trelkit::LimitedReader(nullptr, tc.length)).has_value(), tc.ok);
    // A sparse file of that size: the length comes from the file system, nothing is read.
    const std::string path = dir.Path("sparse-" + std::to_string(tc.length));
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Sets the size without writing data, so files beyond 5 GiB cost little space and time. The
    // file system must allow files of that length.
    ASSERT_EQ(::ftruncate(fd, tc.length), 0);
    ::close(fd);
    auto file = trelkit::FileReader::Open(path);
    ASSERT_TRUE(file.has_value());
    auto st = internal_trelkit::CheckReaderLen(**file);
    EXPECT_EQ(st.has_value(), tc.ok);
    if (!tc.ok) {
      EXPECT_EQ(st.error().Text(), "The single object size you upload can not be larger than 5GB");
    }
  }
}

TEST(InternalSupportTest, CloneCopiesOnlyThePutHeaders) {
  // Null options and options without put headers both give a clone without put headers, so a
  // caller may pass on what it received without testing it first.
  EXPECT_FALSE(internal_trelkit::CloneObjectPutOptions(nullptr).ObjectPutHeaderOptions.has_value());
  ObjectPutOptions none;
  EXPECT_FALSE(internal_trelkit::CloneObjectPutOptions(&none).ObjectPutHeaderOptions.has_value());

  ObjectPutOptions o;
  o.ObjectPutHeaderOptions.emplace();
  o.ObjectPutHeaderOptions->ContentType = "a/b";
  o.ObjectPutHeaderOptions->ContentLength = 12;
  o.ObjectPutHeaderOptions->XVaboMetaXXX = fennic::Headers{{"x-vabo-meta-k", "v"}};
  o.ObjectPutHeaderOptions->XOptionHeader = fennic::Headers{{"X-Extra", "1"}};
  // The clone is meant to be changed on behalf of the caller, which is sound as long as no part of
  // it is shared with the source. The test therefore changes the clone's maps and looks at the
  // original.
  ObjectPutOptions c = internal_trelkit::CloneObjectPutOptions(&o);
  ASSERT_TRUE(c.ObjectPutHeaderOptions.has_value());
  EXPECT_EQ(c.ObjectPutHeaderOptions->ContentType, "a/b");
  EXPECT_EQ(c.ObjectPutHeaderOptions->ContentLength, 12);
  // The maps are the clone's own.
  c.ObjectPutHeaderOptions->XVaboMetaXXX->Set("x-vabo-meta-k", "changed");
  c.ObjectPutHeaderOptions->XOptionHeader->Add("X-More", "2");
  EXPECT_EQ(o.ObjectPutHeaderOptions->XVaboMetaXXX->Get("x-vabo-meta-k"), "v");
  // Still the single entry set above: the header added to the clone did not reach the source.
  EXPECT_EQ(o.ObjectPutHeaderOptions->XOptionHeader->size(), 1u);
}

TEST(InternalSupportTest, DeliverInitOptionsKeepsOnlyVaboFields) {
  // The result has two layers: the outer one says whether the options could be turned into
  // headers, the inner one whether there are headers at all. Null options are a success with
  // nothing inside.
  auto none = internal_trelkit::deliverInitOptions(nullptr);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  InitiateMultipartUploadOptions o;
  o.ObjectPutHeaderOptions.emplace();
  o.ObjectPutHeaderOptions->ContentType = "text/plain";
  o.ObjectPutHeaderOptions->XVaboStorageClass = "ARCHIVE";
  o.ObjectPutHeaderOptions->XVaboMetaXXX = fennic::Headers{{"x-vabo-meta-name", "n"}};
  o.ObjectPutHeaderOptions->XOptionHeader = fennic::Headers{{"x-other", "kept by the public client only"}};
  auto kept = internal_trelkit::deliverInitOptions(&o);
  ASSERT_TRUE(kept.has_value());
  ASSERT_TRUE(kept->has_value());
  std::vector<std::pair<std::string, std::string>> fields((*kept)->begin(), (*kept)->end());
  // Content-Type and x-other are dropped, since neither name begins with x-vabo-. The names that
  // stay come out with capitals, even the metadata name given in lower case.
  const std::vector<std::pair<std::string, std::string>> want = {{"X-Vabo-Meta-Name", "n"},
                                                                 {"X-Vabo-Storage-Class", "ARCHIVE"}};
  // The order of the delivered fields is not part of the rule, so they are sorted before the
  // comparison; the expected list is already written in that order.
  std::sort(fields.begin(), fields.end());
  EXPECT_EQ(fields, want);
}

}  // namespace
}  // namespace internal_trelkit
