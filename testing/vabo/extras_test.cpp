// Server-side copy and append as the stand-in performs them, driven by a plain HTTP client.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testing/support/temp_dir.h"
#include "testing/vabo/digest.h"
#include "testing/vabo/standin.h"
#include "tools/vabo-cli/command/command.h"

namespace testing_vabo::extras_testing {
namespace {

// Also the server's default bucket, so a path such as "/copy1" needs no bucket in it.
constexpr char kBucket[] = "ext-1250000000";

// GoogleTest builds a new fixture for each test, so each one starts with its own server and no
// objects from another.
class StandInExtrasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.default_bucket = kBucket;
    o.buckets = {kBucket};
    auto s = Server::Start(std::move(o));
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use both
    // pointers unchecked.
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    http_ = std::make_unique<httplib::Client>(server_->Host(), server_->Port());
  }
  // The source is sent exactly as given; percent-encoding it is up to the caller.
  httplib::Result Copy(const std::string& target, const std::string& source) {
    return http_->Put(target, httplib::Headers{{"x-vabo-copy-source", source}}, "", "application/octet-stream");
  }
  httplib::Result Append(const std::string& target, const std::string& data) {
    return http_->Post(target, data, "application/octet-stream");
  }

  // Members are destroyed in reverse order, so the client goes before the server it talks to.
  std::unique_ptr<Server> server_;
  std::unique_ptr<httplib::Client> http_;
};

TEST_F(StandInExtrasTest, CopiesTheObjectTheSourceNames) {
  ASSERT_TRUE(server_->PutObject(kBucket, "dir/a b", "payload"));
  const std::string host = "other-1250000000.vabo.ap-x.example.com";
  ASSERT_TRUE(server_->PutObject("other-1250000000", "src", "from the other bucket"));
  // The rows cover a key with its slash encoded and plain, the version "null" standing for the
  // object as stored, another bucket, a missing key, an unknown version, and a source without any
  // slash, which is malformed (400) rather than missing (404).
  struct Case {
    const char* target;
    std::string source;
    int status;
    const char* key;
    // Null when the copy must fail and leave no object under the target key.
    const char* bytes;
  } cases[] = {
      {"/copy1", "127.0.0.1/dir%2Fa%20b", 200, "copy1", "payload"},
      {"/copy2", "127.0.0.1/dir/a%20b?versionId=null", 200, "copy2", "payload"},
      {"/copy3", host + "/src", 200, "copy3", "from the other bucket"},
      {"/copy4", "127.0.0.1/missing", 404, "copy4", nullptr},
      {"/copy5", "127.0.0.1/dir/a%20b?versionId=v1", 404, "copy5", nullptr},
      {"/copy6", "no-key", 400, "copy6", nullptr},
  };
  for (const auto& c : cases) {
    auto r = Copy(c.target, c.source);
    ASSERT_TRUE(r) << c.source;
    EXPECT_EQ(r->status, c.status) << c.source << ": " << r->body;
    // Read straight from the server's store, so the check does not depend on how a GET would
    // answer.
    const auto stored = server_->ObjectBytes(kBucket, c.key);
    if (c.bytes == nullptr) {
      EXPECT_FALSE(stored) << c.source;
    } else {
      EXPECT_EQ(stored, c.bytes) << c.source;
      EXPECT_NE(r->body.find("<CopyObjectResult><ETag>"), std::string::npos) << r->body;
    }
  }
}

// An append is accepted only at the object's current length: 0 for a new object, then 5 after
// "hello", then 5 + 6 = 11 after " world".
TEST_F(StandInExtrasTest, AppendsAtTheObjectsLength) {
  auto first = Append("/log?append&position=0", "hello");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->get_header_value("x-vabo-next-append-position"), "5");
  // With this fixture's signing form the field holds the MD5 of the appended piece in hexadecimal,
  // despite its name; the internal form is tested further down.
  EXPECT_EQ(first->get_header_value("x-vabo-content-sha1"), Hex(Md5("hello")));
  auto second = Append("/log?append&position=5", " world");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->get_header_value("x-vabo-next-append-position"), "11");
  EXPECT_EQ(second->get_header_value("x-vabo-content-sha1"), Hex(Md5(" world")));
  // Position 5 is behind the length of 11. The refusal still reports 11, which tells a client
  // where to go on.
  auto stale = Append("/log?append&position=5", "again");
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 409);
  EXPECT_NE(stale->body.find("<Code>PositionNotEqualToLength</Code>"), std::string::npos) << stale->body;
  EXPECT_EQ(stale->get_header_value("x-vabo-next-append-position"), "11");
  // An object that does not exist counts as length 0, so position 3 is refused, and the check at
  // the end shows that no object was created.
  auto ahead = Append("/new?append&position=3", "x");
  ASSERT_TRUE(ahead);
  EXPECT_EQ(ahead->status, 409);
  EXPECT_EQ(server_->ObjectBytes(kBucket, "log"), "hello world");
  EXPECT_FALSE(server_->ObjectBytes(kBucket, "new"));
}

// The command line reaches the batch jobs and the object extras by name.
TEST(VaboCliExtrasCall, BatchAndObjectRowsByName) {
  // The secret reaches the command line through the environment and the id through a flag. Both
  // must match this pair for the journal to show the signatures as "ok".
  Options o;
  o.credentials = {{"AKIDext", "ext-secret-key"}};
  o.default_bucket = kBucket;
  o.listeners = {"batch"};
  auto server = Server::Start(o);
  ASSERT_TRUE(server) << server.error().Text();
  testing_support::TempDir tmp("vabo-cli-extras");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // command reads it.
  std::ofstream(tmp.path() + "/status.json") << R"({"RequestedJobStatus": "Ready"})";
  std::ofstream(tmp.path() + "/delete.json") << R"({"Quiet": true, "Objects": [{"Key": "a"}]})";
  // Used here as a canned success, not a failure. Both entries match POST, and the test counts on
  // the first answering the job call and the second the delete, in the order they were added.
  FaultSpec status;
  status.method = "POST";
  status.status = 200;
  status.body = "<UpdateJobStatusResult><JobId>j1</JobId><Status>Ready</Status></UpdateJobStatusResult>";
  ASSERT_TRUE((*server)->AddFault(status));
  FaultSpec deleted = status;
  deleted.body = "<DeleteResult><Deleted><Key>a</Key></Deleted></DeleteResult>";
  ASSERT_TRUE((*server)->AddFault(deleted));
  setenv(tools::vabo_cli::command::kSecretKeyEnv, "ext-secret-key", 1);
  const std::vector<std::string> flags = {"-endpoint", (*server)->Endpoint(), "-batch-url",
                                          (*server)->Endpoint("batch"), "-secret-id", "AKIDext"};
  // Adds the shared connection flags after the arguments of the call. It returns a value, so it
  // can only use EXPECT; the fatal ASSERT macros need a function returning void.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.end(), flags.begin(), flags.end());
    std::ostringstream out, err;
    const int rc = tools::vabo_cli::command::Run(args, out, err);
    EXPECT_EQ(rc, 0) << err.str();
    return out.str();
  };
  // The canned answer has no StatusUpdateReason, and the printed JSON shows it as an empty string.
  EXPECT_EQ(run({"call", "Batch.UpdateJobStatus", "-arg", "jobId=j1", "-options", tmp.path() + "/status.json"}),
            "200\n{\"JobId\":\"j1\",\"Status\":\"Ready\",\"StatusUpdateReason\":\"\"}\n");
  const std::string del = run({"call", "DeleteMulti", "-body", tmp.path() + "/delete.json"});
  EXPECT_TRUE(del.starts_with("200\n{\"DeletedObjects\":[{")) << del;
  // The journal shows what was really sent: the job status moved from the options file into the
  // query of the batch endpoint, and the JSON delete list became XML on the main one.
  const auto j = (*server)->Journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].listener, "batch");
  EXPECT_EQ(j[0].target, "/jobs/j1/status?requestedJobStatus=Ready");
  EXPECT_EQ(j[1].target, "/?delete");
  EXPECT_EQ(j[1].body, "<Delete><Quiet>true</Quiet><Object><Key>a</Key></Object></Delete>");
  for (const auto& e : j) EXPECT_EQ(e.signature, "ok") << e.target;
}

}  // namespace
}  // namespace testing_vabo::extras_testing

namespace testing_vabo::internal_form_testing {
namespace {

constexpr char kBucket[] = "int-1250000000";

// What the stand-in answers only when it checks the internal signing form.
class StandInInternalFormTest : public ::testing::Test {
 protected:
  // Called by each test instead of SetUp because the form varies. A second call replaces server
  // and client, so the objects of the first round are gone.
  void Start(SigningForm form) {
    Options o;
    o.default_bucket = kBucket;
    o.buckets = {kBucket};
    o.signing_form = form;
    o.documents = true;
    o.listeners = {"service"};
    auto s = Server::Start(std::move(o));
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    http_ = std::make_unique<httplib::Client>(server_->Host(), server_->Port());
  }
  std::unique_ptr<Server> server_;
  std::unique_ptr<httplib::Client> http_;
};

TEST_F(StandInInternalFormTest, AppendAnswersTheSha1OfTheAppendedBytes) {
  // The restart in each round is what makes position 0 valid again: on the old server "log" would
  // already be 5 bytes long and the append would be refused.
  for (SigningForm form : {SigningForm::Internal, SigningForm::Public}) {
    Start(form);
    auto r = http_->Post("/log?append&position=0", "hello", "application/octet-stream");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("x-vabo-content-sha1"),
              Hex(form == SigningForm::Internal ? Sha1("hello") : Md5("hello")));
    EXPECT_EQ(r->get_header_value("x-vabo-next-append-position"), "5");
  }
}

TEST_F(StandInInternalFormTest, CompletionAnswersItsOwnRoot) {
  for (SigningForm form : {SigningForm::Internal, SigningForm::Public}) {
    Start(form);
    auto init = http_->Post("/big?uploads", "", "application/octet-stream");
    ASSERT_TRUE(init);
    const size_t at = init->body.find("<UploadId>");
    ASSERT_NE(at, std::string::npos) << init->body;
    // "<UploadId>" is 10 characters long. With the tag at 20 and the closing tag at 42, the id
    // starts at 30 and has 42 - 20 - 10 = 12 characters.
    const std::string id = init->body.substr(at + 10, init->body.find("</UploadId>") - at - 10);
    auto part = http_->Put("/big?partNumber=1&uploadId=" + id, "data", "application/octet-stream");
    ASSERT_TRUE(part);
    ASSERT_EQ(part->status, 200);
    // The ETag is passed back exactly as the part's answer gave it.
    const std::string doc = "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>" +
                            part->get_header_value("ETag") + "</ETag></Part></CompleteMultipartUpload>";
    auto done = http_->Post("/big?uploadId=" + id, doc, "application/xml");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 200) << done->body;
    // The closing bracket matters in the search: "<CompleteMultipartUpload>" does not occur in
    // "<CompleteMultipartUploadResult>", so neither form can pass for the other.
    const std::string root = form == SigningForm::Internal ? "<CompleteMultipartUpload>" : "<CompleteMultipartUploadResult>";
    EXPECT_NE(done->body.find(root), std::string::npos) << done->body;
    EXPECT_NE(done->body.find("<ETag>"), std::string::npos) << done->body;
  }
}

// A preflight needs a non-empty Origin and a requested method. It then gets both echoed back;
// otherwise it is a 403.
TEST_F(StandInInternalFormTest, PreflightAllowsWhatItNames) {
  Start(SigningForm::Internal);
  struct Case {
    std::string name;
    httplib::Headers headers;
    int status;
    std::string origin;
  };
  const std::vector<Case> cases = {
      {"both", {{"Origin", "https://a.example"}, {"Access-Control-Request-Method", "PUT"}}, 200, "https://a.example"},
      {"empty origin", {{"Origin", ""}, {"Access-Control-Request-Method", "PUT"}}, 403, ""},
      {"no method", {{"Origin", "https://a.example"}}, 403, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = http_->Options("/a%2fb", tc.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status) << r->body;
    // A refused preflight expects an empty string, which is also what an absent field reads as.
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), tc.origin);
    if (tc.status == 200) EXPECT_EQ(r->get_header_value("Access-Control-Allow-Methods"), "PUT");
    if (tc.status == 403) EXPECT_NE(r->body.find("<Code>AccessForbidden</Code>"), std::string::npos) << r->body;
  }
  const auto j = server_->Journal();
  // Refused preflights are journaled too, so there is one entry per case. The path is kept
  // decoded, with "%2f" turned into a slash.
  ASSERT_EQ(j.size(), cases.size());
  EXPECT_EQ(j[0].method, "OPTIONS");
  EXPECT_EQ(j[0].path, "/a/b");
}

TEST_F(StandInInternalFormTest, ListOfBucketsNamesTheirCreation) {
  Start(SigningForm::Internal);
  httplib::Client service(server_->Host(), std::stoi(server_->Endpoint("service").substr(
                                               server_->Endpoint("service").rfind(':') + 1)));
  auto r = service.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The search stops at the opening tag, so the test does not depend on the date's value.
  EXPECT_NE(r->body.find("<Bucket><Name>int-1250000000</Name><CreateDate>"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("<Marker></Marker><NextMarker></NextMarker><IsTruncated>false</IsTruncated>"),
            std::string::npos)
      << r->body;
  EXPECT_EQ(r->body.find("<Owner>"), std::string::npos) << r->body;
}

}  // namespace
}  // namespace testing_vabo::internal_form_testing
