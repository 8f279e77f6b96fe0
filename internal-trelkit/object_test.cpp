// The object operations of the internal client beyond reading, judged by the stand-in checking the
// internal signing form: uploads (body wrapping, lengths, the 5 GiB bound), whole files both ways,
// copy, delete, append, multi-delete, tagging, the pre-flight, completion answers, part ordering,
// and signatures made without sending.
#include "internal-trelkit/object.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "internal-trelkit/vestrel.h"
#include "testing/support/temp_dir.h"
#include "trelkit/auth.h"
#include "trelkit/ops_testing.h"

namespace internal_trelkit::object_ops_test {
namespace {

using trelkit::testutil::BodyFault;
using trelkit::testutil::CrcFault;
using trelkit::testutil::kBucket;
using trelkit::testutil::kKeyId;
using trelkit::testutil::kSecret;
using trelkit::testutil::StatusFault;
using ::testing_vabo::FaultSpec;
using ::testing_vabo::JournalEntry;

class InternalObjectTest : public ::testing::Test {
 protected:
  // The server has to run before the client is built, because the client's URL is the endpoint the
  // server reports. A failed assertion here is fatal, and gtest then skips the test body, so the
  // tests may use client_ without checking it.
  void SetUp() override {
    ::testing_vabo::Options o;
    // With this form set, the journal's signature field reads "ok" for requests signed by this
    // variant's signer. The tests below compare that field instead of working out signatures
    // themselves.
    o.signing_form = ::testing_vabo::SigningForm::Internal;
    ops_ = trelkit::testutil::StartOps(std::move(o));
    ASSERT_TRUE(ops_.server);
    client_ = ClientOf(UserConfigOf(ops_.server->Endpoint()));
  }

  // URL is where the connection goes, Host is the bucket's host name that takes the place of the
  // endpoint's host in the request and in its signature. A test that signs for the endpoint's own
  // host must therefore clear Host.
  static UserConfig UserConfigOf(const std::string& url) {
    UserConfig uc;
    uc.URL = url;
    uc.Host = std::string(kBucket) + ".vb.internal";
    return uc;
  }
  // The signing transport wraps the recorder, so what the recorder sees is what the signer handed
  // on. The config is taken by value and moved on; a caller can pass a temporary or change its own
  // copy first.
  ClientPtr ClientOf(UserConfig uc) {
    HttpClient h;
    h.Transport = NewAuthorizationTransport(kKeyId, kSecret, ops_.rec);
    return NewClient(h, std::move(uc));
  }
  // Returns the journal since the last call and empties both journal and recorder. Tests call it
  // once before the step under test to drop the traffic of their preparation, and once after it to
  // look at exactly that step's requests. Scripted faults are untouched: they stay armed across a
  // call.
  std::vector<JournalEntry> Take() {
    auto j = ops_.server->Journal();
    ops_.server->ClearJournal();
    ops_.rec->Take();
    return j;
  }
  // Arms a scripted fault on the server. The status has to be asserted by the caller: if the fault
  // were not accepted, the test would go on against ordinary answers and judge the wrong thing.
  cx_common::Status Fault(FaultSpec f) { return ops_.server->AddFault(std::move(f)); }

  // Declared before client_, so it is destroyed after it: the client's transport goes while the
  // server and the recorder it was built on still exist.
  trelkit::testutil::Ops ops_;
  ClientPtr client_;
  testing_support::TempDir dir_{"itko"};
};

// Gives the error text, or a marker when the call succeeded. A comparison with an expected error
// then fails with a readable message on unexpected success, instead of reaching for an error that
// is not there.
template <class T>
std::string ErrorOf(const cx_common::Result<T>& r) {
  return r ? "<no error>" : r.error().Text();
}

// Whether a body was wrapped for checksumming can't be seen from outside, so the test provokes it:
// the server answers a wrong CRC-64, and the put fails exactly when the client had computed a
// checksum of its own to compare.
TEST_F(InternalObjectTest, PutWrapsOnlyBodiesItCanCount) {
  // The inner braces on the next statement matter: the stream's destructor flushes and closes the
  // file, so it has its 5 bytes before a reader opens it and asks for its size.
  const std::string file = dir_.Path("five");
  { std::ofstream(file) << "12345"; }
  struct Case {
    std::string name;
    // A factory rather than a reader, because a put consumes its stream; the reader is made at the
    // moment of the call. The file case captures the path by reference, which is fine as the path
    // outlives the table.
    std::function<fennic::BodyReaderPtr()> reader;
    bool badCrc;  // the stand-in answers a wrong CRC-64
    std::string wantError;
    std::string length;  // Content-Length sent
  };
  const std::vector<Case> cases = {
      // Empty: not wrapped, so a wrong CRC is not compared at all.
      {"empty reader, wrong CRC", [] { return std::make_shared<trelkit::StringReader>(""); }, true, "", "0"},
      {"data, wrong CRC", [] { return std::make_shared<trelkit::StringReader>("data"); }, true,
       "verification failed", "4"},
      {"data", [] { return std::make_shared<trelkit::StringReader>("data"); }, false, "", "4"},
      // A file the options leave without a length: its size.
      {"file", [&] { return *trelkit::FileReader::Open(file); }, false, "", "5"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.badCrc) ASSERT_TRUE(Fault(CrcFault("PUT")).has_value());
    // Clears the records but leaves the fault just armed in place, so the journal read after the
    // put holds that put alone.
    Take();
    auto put = client_->Object.Put(nullptr, "k", tc.reader());
    if (tc.wantError.empty()) {
      EXPECT_TRUE(put.has_value()) << put.error().Text();
    } else {
      ASSERT_FALSE(put.has_value());
      EXPECT_NE(put.error().Text().find(tc.wantError), std::string::npos) << put.error().Text();
    }
    auto sent = Take();
    // One request in the failing case too: a checksum mismatch is reported, not answered with
    // another upload.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Header("Content-Length"), tc.length);
    EXPECT_EQ(sent[0].signature, "ok");
    // Removes whatever may be left of this case's fault, so that the later cases, two of which
    // expect success, start with a server that answers normally.
    ops_.server->ClearFaults();
  }
}

TEST_F(InternalObjectTest, UploadsRefusedBeforeSending) {
  // A sparse file of exactly 5 GiB: its length is known, nothing is read.
  const std::string big = dir_.Path("big");
  // Extending a new file with ftruncate writes no data, so the file reports 5 * 1024^3 =
  // 5368709120 bytes while taking hardly any disk space. That is the first length refused; one
  // byte less would still be accepted.
  const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, trelkit::kMaxSingleUpload), 0);
  ::close(fd);
  Take();
  auto file = trelkit::FileReader::Open(big);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(ErrorOf(client_->Object.Put(nullptr, "k", *file)),
            "The single object size you upload can not be larger than 5GB");
  // The limited reader has nothing beneath it, only a declared length. The refusal must therefore
  // come from the length alone, before the first read; a check placed after reading had begun
  // would have no stream to read from.
  EXPECT_EQ(ErrorOf(client_->Object.Append(nullptr, "k", 0, std::make_shared<trelkit::LimitedReader>(
                                                                 nullptr, trelkit::kMaxSingleUpload))),
            "The single object size you upload can not be larger than 5GB");
  // A null reader is refused by name in both operations. It is not taken for an empty body, which
  // would create or append to an object with nothing in it.
  EXPECT_EQ(ErrorOf(client_->Object.Put(nullptr, "k", nullptr)), "reader is nil");
  EXPECT_EQ(ErrorOf(client_->Object.Append(nullptr, "k", 3, nullptr)), "reader is nil");
  // A missing file: nothing sent, the open error returned at once.
  auto missing = client_->Object.PutFromFile(nullptr, "k", dir_.Path("no-such-file"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(Take().size(), 0u);
  EXPECT_EQ(ops_.rec->Take().size(), 0u);
}

// The two halves show both ways out of the loop in PutFromFile: three failures end it with the
// last error, and a success ends it early.
TEST_F(InternalObjectTest, PutFromFileTriesThreeTimesAndReturnsTheThird) {
  const std::string file = dir_.Path("f");
  { std::ofstream(file) << "file body"; }
  // Three refusals told apart by their codes; 503 is what the pipeline would retry, but each
  // put is one attempt: the three are PutFromFile's own.
  for (const char* code : {"First", "Second", "Third"}) {
    // Each of these faults answers one PUT, and they are used up in the order they were added.
    // Attempt one gets "First", two "Second", three "Third", so the code in the returned error
    // tells which attempt it came from.
    FaultSpec f = StatusFault("PUT", 1, 503);
    f.code = code;
    ASSERT_TRUE(Fault(f).has_value());
  }
  Take();
  auto put = client_->Object.PutFromFile(nullptr, "k", file);
  ASSERT_FALSE(put.has_value());
  const auto* er = trelkit::AsErrorResponse(put.error());
  ASSERT_NE(er, nullptr) << put.error().Text();
  EXPECT_EQ(er->Code, "Third");
  auto sent = Take();
  // If the pipeline retried a 503 below PutFromFile, the journal would hold more than three
  // entries.
  ASSERT_EQ(sent.size(), 3u);
  // "file body" is 9 bytes. The same length in all three attempts shows that an attempt sends the
  // file from its start, not from where the one before it stopped reading.
  for (const auto& e : sent) EXPECT_EQ(e.Header("Content-Length"), "9");

  // A failure and then success: the second put stores the file.
  FaultSpec once = StatusFault("PUT", 1, 500);
  ASSERT_TRUE(Fault(once).has_value());
  auto again = client_->Object.PutFromFile(nullptr, "k", file);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  // The refused put and the one that stored the file; after a success no third attempt follows.
  EXPECT_EQ(Take().size(), 2u);
  EXPECT_EQ(ops_.server->ObjectBytes(kBucket, "k"), "file body");
}

TEST_F(InternalObjectTest, CopySendsTheSourceAsGiven) {
  ASSERT_TRUE(ops_.server->PutObject(kBucket, "dir/a b.txt", "the source").has_value());
  const std::string host = std::string(kBucket) + ".vb.internal";
  Take();
  // A blank in the key goes out unchanged, and the stand-in copies what it names.
  auto copied = client_->Object.Copy(nullptr, "dst/copy", host + "/dir/a b.txt");
  ASSERT_TRUE(copied.has_value()) << copied.error().Text();
  EXPECT_FALSE(copied->Result.ETag.empty());
  EXPECT_EQ(ops_.server->ObjectBytes(kBucket, "dst/copy"), "the source");
  auto sent = Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
  // Key and source are treated in opposite ways: the destination key's "/" is escaped as "%2f" in
  // the path, while the source header keeps its slashes and its blank as the caller wrote them.
  EXPECT_EQ(sent[0].target, "/dst%2fcopy");
  EXPECT_EQ(sent[0].Header("x-vabo-copy-source"), host + "/dir/a b.txt");
  EXPECT_EQ(sent[0].signature, "ok");

  // With the caller's headers (copied, not changed) and one version id.
  ObjectCopyOptions opt;
  opt.ObjectCopyHeaderOptions.emplace();
  opt.ObjectCopyHeaderOptions->XVaboMetadataDirective = "Replaced";
  opt.ObjectCopyHeaderOptions->ContentType = "text/plain";
  // A single version id is appended to the source after "?versionId=". The text is passed through
  // without interpretation, so the id "null" arrives as "?versionId=null".
  auto versioned = client_->Object.Copy(nullptr, "dst/v", host + "/dir/a b.txt", &opt, {"null"});
  ASSERT_TRUE(versioned.has_value()) << versioned.error().Text();
  EXPECT_TRUE(opt.ObjectCopyHeaderOptions->XVaboCopySource.empty());
  sent = Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("x-vabo-copy-source"), host + "/dir/a b.txt?versionId=null");
  EXPECT_EQ(sent[0].Header("x-vabo-metadata-directive"), "Replaced");
  EXPECT_EQ(sent[0].Header("Content-Type"), "text/plain");

  // Refused before sending.
  struct Case {
    std::string source;
    std::vector<std::string> ids;
    std::string error;
  };
  // Without a slash a source can't be split into host and key, and two version ids are one more
  // than the header can name. In the last entry the explicit length 4 is needed: built from the
  // literal alone, the string would end at the NUL as "/a" and the character under test would be
  // lost.
  const std::vector<Case> refused = {
      {"no-slash", {}, "x-vabo-copy-source format error: no-slash"},
      {host + "/k", {"v1", "v2"}, "wrong params"},
      // A line break would end the field and add one of the caller's choosing.
      {host + "/a\r\nX-Injected: 1", {}, "invalid header value"},
      {host + "/a\nb", {}, "invalid header value"},
      {host + std::string("/a\0b", 4), {}, "invalid header value"},
  };
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.error);
    EXPECT_EQ(ErrorOf(client_->Object.Copy(nullptr, "dst/x", tc.source, nullptr, tc.ids)), tc.error);
  }
  EXPECT_EQ(Take().size(), 0u);
  EXPECT_EQ(ops_.rec->Take().size(), 0u);

  // A 200 whose body is an error document is the service's error.
  ASSERT_TRUE(Fault(BodyFault("PUT", "/dst*", "<Error><Code>InternalError</Code><Message>m</Message></Error>"))
                  .has_value());
  // The scripted body arrives with status 200, so a check of the status alone would report a
  // finished copy. A caller has to go by the result, which fails here.
  auto failed = client_->Object.Copy(nullptr, "dst/y", host + "/dir/a b.txt");
  ASSERT_FALSE(failed.has_value());
  const auto* er = trelkit::AsErrorResponse(failed.error());
  // The error has the same type as one made from a refusal by status, so callers can read Code the
  // same way in both cases.
  ASSERT_NE(er, nullptr) << failed.error().Text();
  EXPECT_EQ(er->Code, "InternalError");
}

// The check on header values belongs to requests in general, not just to the copy source: it holds
// for extra headers handed to a put and for the fields of the pre-flight.
TEST_F(InternalObjectTest, AnyHeaderValueWithALineBreakIsRefused) {
  ObjectPutOptions po;
  po.ObjectPutHeaderOptions.emplace();
  po.ObjectPutHeaderOptions->XOptionHeader = fennic::Headers{{"X-Note", "a\r\nX-Evil: 1"}};
  EXPECT_EQ(ErrorOf(client_->Object.Put(nullptr, "k", std::make_shared<trelkit::StringReader>("x"), &po)),
            "invalid header value");
  ObjectOptionsOptions oo;
  // The line break stands at the very end with nothing after it. It is refused all the same, not
  // trimmed away.
  oo.Origin = "https://a.example\r\n";
  oo.AccessControlRequestMethod = "GET";
  EXPECT_EQ(ErrorOf(client_->Object.Options(nullptr, "k", &oo)), "invalid header value");
  EXPECT_EQ(Take().size(), 0u);
}

TEST_F(InternalObjectTest, DeleteKeysAndVersions) {
  ASSERT_TRUE(ops_.server->PutObject(kBucket, "a/b", "x").has_value());
  Take();
  // With an empty key, or one that is just the separator, the path left over would be "/", which
  // is the address of the bucket itself. A DELETE must not go there, so both are stopped before
  // sending.
  EXPECT_EQ(ErrorOf(client_->Object.Delete(nullptr, "/")), "empty object name");
  EXPECT_EQ(ErrorOf(client_->Object.Delete(nullptr, "")), "empty object name");
  EXPECT_EQ(Take().size(), 0u);
  // A version as the query parameter "VersionId", capital V: the stand-in keeps no versions, so
  // the object stays.
  ObjectDeleteOptions v;
  v.XOptionHeader = fennic::Headers{{"X-Why", "old"}};
  v.VersionId = "v1";
  // Success here speaks for the request, not for the object: the next line finds the object still
  // stored, and the delete without a version removes it.
  ASSERT_TRUE(client_->Object.Delete(nullptr, "a/b", {&v}).has_value());
  EXPECT_TRUE(ops_.server->ObjectBytes(kBucket, "a/b").has_value());
  ASSERT_TRUE(client_->Object.Delete(nullptr, "a/b").has_value());
  EXPECT_FALSE(ops_.server->ObjectBytes(kBucket, "a/b").has_value());
  auto sent = Take();
  ASSERT_EQ(sent.size(), 2u);
  // The spelling differs from the "versionId" of the tagging calls and of the copy source; the
  // three must not be unified.
  EXPECT_EQ(sent[0].target, "/a%2fb?VersionId=v1");
  EXPECT_EQ(sent[0].Header("X-Why"), "old");
  EXPECT_EQ(sent[1].target, "/a%2fb");
  for (const auto& e : sent) EXPECT_EQ(e.signature, "ok");
}

// Follows one object through its positions. Append takes the position to write at and returns the
// next one, so the result of one call is the argument of the next: 0 + 5 = 5, then 5 + 6 = 11.
TEST_F(InternalObjectTest, AppendComparesTheSha1OfTheBytesSent) {
  Take();
  auto first = client_->Object.Append(nullptr, "log", 0, std::make_shared<trelkit::StringReader>("hello"));
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->Result, 5);
  auto second = client_->Object.Append(nullptr, "log", 5, std::make_shared<trelkit::StringReader>(" world"));
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(second->Result, 11);
  EXPECT_EQ(ops_.server->ObjectBytes(kBucket, "log"), "hello world");
  auto sent = Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/log?append&position=0");
  EXPECT_EQ(sent[1].target, "/log?append&position=5");
  // The stand-in's SHA-1 of the appended bytes is what the client compared.
  EXPECT_EQ(trelkit::AnswerOf(second)->Header.Get("x-vabo-content-sha1"), trelkit::Sha1Hex(" world"));

  // A digest that is not the bytes': the verification text, the answer with the error.
  FaultSpec wrong;
  // The fault replaces the digest header and nothing else. The append itself is carried out, which
  // is why the answer below still names position 11 + 1 = 12: a failed verification does not mean
  // that the bytes were not stored.
  wrong.method = "POST";
  wrong.headers = {{"x-vabo-content-sha1", "0000"}};
  ASSERT_TRUE(Fault(wrong).has_value());
  auto bad = client_->Object.Append(nullptr, "log", 11, std::make_shared<trelkit::StringReader>("!"));
  ASSERT_FALSE(bad.has_value());
  const std::string text = bad.error().Text();
  EXPECT_TRUE(text.starts_with("append verification failed, want:" + trelkit::Sha1Hex("!") + ", return:0000, header:map["))
      << text;
  EXPECT_NE(text.find("X-Vabo-Next-Append-Position:[12]"), std::string::npos) << text;
  ASSERT_NE(trelkit::FailedResponse(bad.error()), nullptr);
  // The answer travels with the error, so a caller can still learn the next position after a
  // failed check. The lookup ignores case: the error text shows the same header with capitals.
  EXPECT_EQ(trelkit::FailedResponse(bad.error())->Header.Get("x-vabo-next-append-position"), "12");

  // A position the object does not have: the service's refusal.
  auto conflict = client_->Object.Append(nullptr, "log", 3, std::make_shared<trelkit::StringReader>("?"));
  ASSERT_FALSE(conflict.has_value());
  // Position 3 lies inside the object, which already held 11 bytes after the second append. The
  // answer is reachable from the failed result, so the caller can tell this conflict from other
  // failures.
  EXPECT_EQ(trelkit::AnswerOf(conflict)->StatusCode, 409);
}

TEST_F(InternalObjectTest, GetToFileCreatesTheFileReadableByTheGroup) {
  ASSERT_TRUE(ops_.server->PutObject(kBucket, "d/f", "downloaded").has_value());
  // Two masks, because one alone could not tell the requested mode from the mask's effect: 0660
  // less 022 is 0640, and 0660 less 0 stays 0660.
  for (mode_t mask : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    // A path of its own per mask, "out-18" for octal 022 and "out-0": the mode applies when a file
    // is created, so a file left by the first round would keep its old mode.
    const std::string path = dir_.Path("out-" + std::to_string(mask));
    // The mask belongs to the whole process. It is put back right after the call and before the
    // first assertion, since a failing assertion would leave the test with the mask still changed.
    const mode_t old = ::umask(mask);
    auto got = client_->Object.GetToFile(nullptr, "d/f", path);
    ::umask(old);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Made rw-rw---- less the process's mask.
    EXPECT_EQ(st.st_mode & 0777, 0660u & ~mask);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "downloaded");
  }
  // A missing object: its error, no file.
  const std::string none = dir_.Path("none");
  auto missing = client_->Object.GetToFile(nullptr, "absent", none);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(trelkit::AnswerOf(missing)->StatusCode, 404);
  EXPECT_NE(::access(none.c_str(), F_OK), 0);
}

TEST_F(InternalObjectTest, DeleteMultiTaggingAndPreflight) {
  ObjectDeleteMultiOptions dm;
  dm.Quiet = false;
  dm.Objects.resize(2);
  dm.Objects[0].Key = "a";
  dm.Objects[1].Key = "b";
  dm.Objects[1].VersionId = "v1";
  // The script lets one key succeed and the other fail within a single 200 answer. The call as a
  // whole then counts as a success, and the failure of "b" shows up just in Result.Errors, so
  // callers have to look there.
  ASSERT_TRUE(Fault(BodyFault("POST", "/?delete",
                              "<DeleteResult><Deleted><Key>a</Key></Deleted><Error><Key>b</Key><Code>AccessDenied"
                              "</Code><Message>no</Message><VersionId>v1</VersionId></Error></DeleteResult>"))
                  .has_value());
  Take();
  auto deleted = client_->Object.DeleteMulti(nullptr, &dm);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().Text();
  ASSERT_EQ(deleted->Result.DeletedObjects.size(), 1u);
  EXPECT_EQ(deleted->Result.DeletedObjects[0].Key, "a");
  ASSERT_EQ(deleted->Result.Errors.size(), 1u);
  EXPECT_EQ(deleted->Result.Errors[0].Code, "AccessDenied");
  EXPECT_EQ(deleted->Result.Errors[0].VersionId, "v1");
  auto sent = Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/?delete");
  // The server compared the Content-MD5 header with the body it received; a missing or wrong
  // digest would not read "ok".
  EXPECT_EQ(sent[0].content_md5, "ok");
  // The whole body is compared, which fixes the order of the elements and two rules: Quiet is
  // written even when false, and an empty VersionId is left out, as for "a".
  EXPECT_EQ(sent[0].body,
            "<Delete><Quiet>false</Quiet><Object><Key>a</Key></Object><Object><Key>b</Key><VersionId>v1</VersionId>"
            "</Object></Delete>");

  // Tagging: at most two extra values, each text a version; the key in this variant's escapes.
  Take();
  EXPECT_EQ(ErrorOf(client_->Object.GetTagging(nullptr, "a/b", {std::string("v1"), std::string("v2"),
                                                                 std::string("v3")})),
            "wrong params");
  EXPECT_EQ(ErrorOf(client_->Object.DeleteTagging(nullptr, "/")), "empty object name");
  EXPECT_EQ(Take().size(), 0u);
  // The pattern of a fault is written with the key's slash plain, although the target on the wire
  // is "/a%2fb". A pattern in the escaped form would describe the target, not what this fault is
  // matched with.
  ASSERT_TRUE(Fault(BodyFault("GET", "/a/b?tagging*",
                              "<Tagging><TagSet><Tag><Key>k</Key><Value>v</Value></Tag></TagSet></Tagging>"))
                  .has_value());
  auto tags = client_->Object.GetTagging(nullptr, "a/b", {std::string("v1"), std::string("v2")});
  ASSERT_TRUE(tags.has_value()) << tags.error().Text();
  ASSERT_EQ(tags->Result.TagSet.size(), 1u);
  EXPECT_EQ(tags->Result.TagSet[0].Value, "v");
  ObjectPutTaggingOptions pt;
  pt.TagSet = {{"team", "data"}};
  pt.XOptionHeader = fennic::Headers{{"X-Tagger", "t"}};
  // An empty answer is enough for PutTagging to succeed; it has no result document to decode.
  ASSERT_TRUE(Fault(BodyFault("PUT", "/a/b?tagging*", "")).has_value());
  ASSERT_TRUE(client_->Object.PutTagging(nullptr, "a/b", &pt, {"v1"}).has_value());
  sent = Take();
  ASSERT_EQ(sent.size(), 2u);
  // Two version values become two parameters of the same name, in the order given.
  EXPECT_EQ(sent[0].target, "/a%2fb?tagging&versionId=v1&versionId=v2");
  EXPECT_EQ(sent[1].target, "/a%2fb?tagging&versionId=v1");
  EXPECT_EQ(sent[1].body, "<Tagging><TagSet><Tag><Key>team</Key><Value>data</Value></Tag></TagSet></Tagging>");
  EXPECT_EQ(sent[1].Header("X-Tagger"), "t");
  for (const auto& e : sent) EXPECT_EQ(e.signature, "ok");

  // The pre-flight: both fields always, even empty; one attempt.
  ObjectOptionsOptions empty;
  auto refused = client_->Object.Options(nullptr, "a/b", &empty);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(trelkit::AnswerOf(refused)->StatusCode, 403);
  ObjectOptionsOptions oo;
  oo.Origin = "https://app.example";
  oo.AccessControlRequestMethod = "PUT";
  oo.AccessControlRequestHeaders = "x-a";
  auto allowed = client_->Object.Options(nullptr, "a/b", &oo);
  ASSERT_TRUE(allowed.has_value()) << allowed.error().Text();
  // The pre-flight returns the response itself rather than a decoded result, because its outcome
  // is in the headers.
  EXPECT_EQ((*allowed)->Header.Get("Access-Control-Allow-Origin"), "https://app.example");
  EXPECT_EQ((*allowed)->Header.Get("Access-Control-Allow-Methods"), "PUT");
  sent = Take();
  // Two calls, two entries: the 403 of the first was not tried again.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "OPTIONS");
  EXPECT_EQ(sent[0].target, "/a%2fb");
  EXPECT_TRUE(sent[0].HasHeader("Origin"));
  EXPECT_TRUE(sent[0].HasHeader("Access-Control-Request-Method"));
  // The list of requested headers is treated differently from the two fields above: when empty it
  // is left out altogether.
  EXPECT_FALSE(sent[0].HasHeader("Access-Control-Request-Headers"));
  EXPECT_EQ(sent[1].Header("Access-Control-Request-Headers"), "x-a");
  EXPECT_EQ(sent[1].signature, "ok");
}

// A completion can fail behind a 200 status, so the client judges the body. The cases cover a body
// that does not decode, one that decodes without an ETag, and none at all.
TEST_F(InternalObjectTest, CompletionAnswers) {
  auto init = client_->Object.InitiateMultipartUpload(nullptr, "m");
  ASSERT_TRUE(init.has_value()) << init.error().Text();
  // A real part: the stand-in refuses a completion without one before any scripted answer.
  auto up = client_->Object.UploadPart(nullptr, "m", init->Result.UploadID, 1,
                                       std::make_shared<trelkit::StringReader>("part"));
  ASSERT_TRUE(up.has_value()) << up.error().Text();
  CompleteMultipartUploadOptions co;
  co.Parts.resize(1);
  co.Parts[0].PartNumber = 1;
  // The completion names a part by number and ETag, and the ETag is the one the server returned
  // for that part.
  co.Parts[0].ETag = (*up)->Header.Get("ETag");
  struct Case {
    std::string name, body, error;
  };
  const std::vector<Case> cases = {
      // The public answer's root is not this variant's: a decoding error, not the ETag rule.
      {"other root",
       "<CompleteMultipartUploadResult><Bucket>b</Bucket><Key>m</Key><ETag>\"e\"</ETag>"
       "</CompleteMultipartUploadResult>",
       "CompleteMultipartUpload"},
      {"no ETag", "<CompleteMultipartUpload><Bucket>b</Bucket><Key>m</Key></CompleteMultipartUpload>",
       "response 200 OK, but body contains an error"},
      {"empty", "", "response 200 OK, but body contains an error"},
  };
  // The scripted body takes the place of a real completion, so the upload remains open and the
  // same id and part list serve every round and the call after the loop.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(Fault(BodyFault("POST", "/m?uploadId=*", tc.body)).has_value());
    auto done = client_->Object.CompleteMultipartUpload(nullptr, "m", init->Result.UploadID, &co);
    ASSERT_FALSE(done.has_value());
    // A wrong root must be reported as such, with the expected root in the text. If the missing
    // ETag were looked at first, this case would give the same message as the other two and hide
    // the real cause.
    if (tc.name == "other root") {
      EXPECT_NE(done.error().Text().find(tc.error), std::string::npos) << done.error().Text();
      EXPECT_EQ(done.error().Text().find("response 200 OK"), std::string::npos) << done.error().Text();
    } else {
      EXPECT_EQ(done.error().Text(), tc.error);
    }
    EXPECT_NE(trelkit::FailedResponse(done.error()), nullptr);
  }
  // This variant's own answer decodes.
  ASSERT_TRUE(Fault(BodyFault("POST", "/m?uploadId=*",
                              "<CompleteMultipartUpload><Bucket>b</Bucket><Key>m</Key><ETag>\"e\"</ETag>"
                              "</CompleteMultipartUpload>"))
                  .has_value());
  auto done = client_->Object.CompleteMultipartUpload(nullptr, "m", init->Result.UploadID, &co);
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  // The quotes are part of the ETag's value and are kept in the decoded result.
  EXPECT_EQ(done->Result.ETag, "\"e\"");
  EXPECT_EQ(done->Result.Key, "m");
}

TEST(InternalObjectListTest, PartsInPartNumberOrder) {
  std::vector<trelkit::Object> parts(3);
  parts[0].PartNumber = 3;
  parts[1].PartNumber = 1;
  parts[2].PartNumber = 2;
  parts[0].ETag = "three";
  // Sorts the caller's vector in place by part number, as a completion needs it, for parts that
  // may have been gathered in the order their uploads finished.
  ObjectList(parts);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].PartNumber, 1);
  EXPECT_EQ(parts[1].PartNumber, 2);
  EXPECT_EQ(parts[2].PartNumber, 3);
  // Whole entries are moved, not just the numbers: the ETag set on the first entry is found at the
  // end, still beside part 3.
  EXPECT_EQ(parts[2].ETag, "three");
}

TEST_F(InternalObjectTest, SignatureWithoutSending) {
  // The key itself begins with a slash. On the wire it follows the slash of the path, hence
  // "/%2fa/b" in the request below and "//a/b" once the server has decoded it.
  ASSERT_TRUE(ops_.server->PutObject(kBucket, "/a/b", "signed").has_value());
  // No Host override here: the signed host is the endpoint's, as the request below has it.
  auto c = ClientOf([&] {
    UserConfig uc = UserConfigOf(ops_.server->Endpoint());
    uc.Host.clear();
    return uc;
  }());
  PresignedURLOptions po;
  po.Query.emplace();
  // The query goes into the signature, and its name is listed there, so a request using the
  // signature has to carry this parameter with this value.
  po.Query->Add("response-content-disposition", "a b");
  Take();
  auto auth = c->Object.GetSignature(nullptr, "GET", "/a/b", kKeyId, kSecret, std::chrono::seconds(600), &po);
  ASSERT_TRUE(auth.has_value()) << auth.error().Text();
  EXPECT_TRUE(auth->starts_with("q-sign-algorithm=sha1&q-ak=" + std::string(kKeyId) + "&")) << *auth;
  EXPECT_NE(auth->find("q-url-param-list=response-content-disposition"), std::string::npos) << *auth;
  EXPECT_EQ(Take().size(), 0u);  // nothing was sent

  // The stand-in takes it for the request it was made for: "/%2fa/b", the blank as "%20".
  fennic::Request req;
  req.method = "GET";
  req.url = ops_.server->Endpoint() + "/%2fa/b?response-content-disposition=a%20b";
  req.headers.Set("Authorization", *auth);
  // Sent through the plain transport, without the client's signer, so the one Authorization header
  // the server can judge is the string made above.
  auto res = fennic::NewCurlTransport()->Send(std::move(req));
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->status, 200);
  auto sent = Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/%2fa/b?response-content-disposition=a%20b");
  EXPECT_EQ(sent[0].path, "//a/b");
  EXPECT_EQ(sent[0].signature, "ok");

  // The same signature does not pass for another path.
  fennic::Request other;
  other.method = "GET";
  other.url = ops_.server->Endpoint() + "/a/b?response-content-disposition=a%20b";
  other.headers.Set("Authorization", *auth);
  auto refused = fennic::NewCurlTransport()->Send(std::move(other));
  // The plain transport hands back a 403 as an ordinary response; turning a refusal into an error
  // is the work of the client, which is not involved here.
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 403);

  // No endpoint: an error, not an empty Authorization.
  UserConfig viaRegistry = UserConfigOf("");
  // With an empty URL the endpoint has to come from the registry. Making a signature sends nothing
  // to the service, yet it needs the host to sign, so a failing lookup reaches the caller of
  // GetSignature.
  viaRegistry.UseVestrel = true;
  viaRegistry.Vestrel.Namespace = "ns";
  viaRegistry.Vestrel.Service = "svc";
  // The registry's consumer and the function that makes it are shared by the whole process. The
  // reset drops a consumer made earlier, so that the failing factory set next is really asked.
  ResetVestrelService();
  auto previous = SetNewConsumerAPIByConfig(
      []() -> cx_common::Result<ConsumerAPIPtr> { return cx_common::Fail("the registry cannot be reached"); });
  auto unreachable = ClientOf(viaRegistry)->Object.GetSignature(nullptr, "GET", "k", kKeyId, kSecret,
                                                                std::chrono::seconds(60));
  // Reset and restored before the assertions, because a fatal one returns from the test at once
  // and would leave the failing factory to the tests that run later.
  ResetVestrelService();
  SetNewConsumerAPIByConfig(previous);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_NE(unreachable.error().Text().find("the registry cannot be reached"), std::string::npos)
      << unreachable.error().Text();
  auto badURL = ClientOf(UserConfigOf("::not a url"))->Object.GetSignature(nullptr, "GET", "k", kKeyId, kSecret,
                                                                          std::chrono::seconds(60));
  EXPECT_FALSE(badURL.has_value());
}

}  // namespace
}  // namespace internal_trelkit::object_ops_test
