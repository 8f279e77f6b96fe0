// The form upload, the cache purge and the processing requests of the USS client, each through
// real sockets to the USS stand-in, which judges what the client sends with its own checks.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "sources/uss/upyun.h"
#include "testing/uss/uss.h"

namespace sources::uss {
namespace {

// The fixture registers this password for op1, Client signs with it by default, and ExpectNoSecret
// searches error texts for it. One constant keeps the three in step.
constexpr const char* kPassword = "pw-ops-31";

// Computed apart from both signers with an independent MD5 tool (operator "operator123",
// password "password123").
TEST(UssOpsSigner, PurgeAndProcessDigests) {
  // The signers take the MD5 hex digest of the password, not the password itself, so the digest is
  // made once and used for both expectations.
  const std::string digest = md5Str("password123");
  const std::string date = "Wed, 09 Nov 2016 14:26:58 GMT";
  // The URL argument is one text with a line feed between URLs, and the space stays raw: the
  // digest is taken over the decoded list, not over an escaped form of it.
  EXPECT_EQ(MakePurgeAuth("bkt", "operator123", digest, {"http://cdn.example/a b\nhttp://cdn.example/c", date}),
            "UpYun bkt:operator123:c076a2bcbc9daf7fe1eb9edf9f786f2e");
  // A std::map iterates by key, so the signer sees app_name, service, source, tasks whatever order
  // the literal uses. Reordering these entries cannot change the digest.
  const std::map<std::string, std::string> fields = {
      {"tasks", "W10="}, {"source", "/a.mp4"}, {"app_name", "naga"}, {"service", "bkt"}};
  EXPECT_EQ(MakeProcessAuth("operator123", digest, fields), "UpYun operator123:c7da65b496d95c81387c34cd8b5510ae");
}

// Covers the two text conversions around a request: unescapeUri decodes a whole text or none of
// it, and encodeQueryToPayload builds the form-encoded text that serves as GET query or POST body.
TEST(UssOpsText, UnescapeAndPayload) {
  struct Case {
    std::string in, want;
  };
  // Hex digits are accepted in either case ("%2c" gives a comma's neighbour "b/c" only from
  // "%2f"), and a plus sign stays a plus, since this is URI unescaping and not form decoding. In
  // "ok%41 then %zz" the valid "%41" stays as it is because "%zz" cannot be decoded.
  for (const Case& c : std::vector<Case>{
           {"a%20b%2fc", "a b/c"},
           {"%E2%82%AC", "\xE2\x82\xAC"},
           {"plain+text", "plain+text"},
           {"ok%41 then %zz", "ok%41 then %zz"},  // one bad escape leaves the whole text
           {"end%4", "end%4"},
           {"", ""},
       }) {
    EXPECT_EQ(unescapeUri(c.in), c.want) << c.in;
  }
  // The fields go in as task_ids, service, x&y and come out sorted by name. Names are escaped as
  // well as values, so "x&y" becomes "x%26y" and cannot split into two fields; a space becomes a
  // plus.
  EXPECT_EQ(encodeQueryToPayload({{"task_ids", "a,b"}, {"service", "b k"}, {"x&y", "1=2"}}),
            "service=b+k&task_ids=a%2Cb&x%26y=1%3D2");
}

struct UssOpsFixture : ::testing::Test {
  UssOpsFixture() { standin.store().CreateBucket("bkt"); }
  std::unique_ptr<UpYun> Client(const std::string& password = kPassword, bool deprecated = false,
                                const std::string& secret = "form-secret-5") {
    std::map<std::string, std::string> hosts;
    for (auto h : {kRestHost, kPurgeHost, kProcessHost, kSyncProcessHost}) hosts[std::string(h)] = standin.Endpoint();
    ClientOptions o;
    // Bounds a transfer that stalls, so that a client waiting for bytes that do not come fails the
    // test instead of hanging it.
    o.lowSpeedTime = std::chrono::milliseconds(3000);
    auto c = std::make_unique<UpYun>(UpYunConfig{"bkt", "op1", password, secret, hosts, ""}, o);
    // The scheme is a setting of the client object, so it has to be switched before the client is
    // handed out and again for each new client.
    if (deprecated) c->UseDeprecatedApi();
    return c;
  }
  // Writes the bytes to the test's temporary directory and returns the full path for use as
  // LocalPath. Binary mode matters: the form content holds CR LF pairs, and text mode on some
  // platforms would change them and with them the MD5.
  std::string WriteFile(const std::string& name, const std::string& data) {
    const std::string path = ::testing::TempDir() + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    return path;
  }
  // A failure whose text begins with `want` and carries no secret.
  template <class R>
  static void ExpectRefused(const R& got, const std::string& want) {
    // A fatal assertion here returns from this helper alone, not from the calling test. It keeps a
    // surprising success from reaching got.error() below, which has no error to give.
    ASSERT_FALSE(got);
    // A prefix is compared because the rest may vary from run to run or come from a library: a
    // request id, a JSON parser's message, a system error.
    EXPECT_TRUE(got.error().Text().starts_with(want)) << got.error().Text();
    ExpectNoSecret(got.error());
  }
  // No error text carries the password or its digest.
  static void ExpectNoSecret(const cx_common::Error& e) {
    EXPECT_EQ(e.Text().find(kPassword), std::string::npos) << e.Text();
    // The client signs with the digest, so whoever holds the digest could sign as well; it counts
    // as a secret just like the password.
    EXPECT_EQ(e.Text().find(md5Str(kPassword)), std::string::npos) << e.Text();
    // The search is for these fixed values. A password or form secret that a case passes to Client
    // in their place is not searched for.
    EXPECT_EQ(e.Text().find("form-secret-5"), std::string::npos) << e.Text();
  }

  testing_uss::Server standin{{.operators = {{"op1", kPassword}},
                               .formSecrets = {{"bkt", "form-secret-5"}},
                               .purgeDomains = {"cdn.example"}}};
  cx_common::ContextPtr ctx = cx_common::Background();
};

TEST_F(UssOpsFixture, FormUpload) {
  // CR LF followed by two dashes looks like the start of a multipart boundary. The stored data and
  // its MD5 must still equal this text, so the real boundary must not be confused with it.
  const std::string content = "form body \r\n--not-a-boundary\r\n bytes";
  const std::string plain = WriteFile("uss-form-a.txt", content);
  // A double quote, a line feed and a backslash are legal in a POSIX file name, but each has a
  // meaning inside a quoted header parameter. The expected form carries them as %22, %0A and %5C.
  const std::string awkward = WriteFile("we\"ird\nname\\.txt", "x");
  // Taken once, before the first request, as the base for the expected expiration.
  const int64_t now = std::time(nullptr);
  struct Case {
    std::string name;
    FormUploadConfig config;
    // The default does nothing, so the loop can call it without a test; calling an empty
    // std::function would throw std::bad_function_call.
    std::function<void()> before = [] {};
    std::string password = kPassword;
    bool deprecated = false;
    std::string secret = "form-secret-5";
    std::string wantError = {};  // the error's text begins with this; empty: success
    std::function<void(const FormUploadResp&)> check = [](const FormUploadResp&) {};
  };
  // The canned answers carry a status, a body and sometimes a number larger than the body's
  // length. With such a number the client reports the transfer as closed early, so a truncated
  // answer is told apart from one that is merely bad JSON.
  const std::vector<Case> cases = {
      {.name = "plain",
       .config = {.LocalPath = plain, .SaveKey = "/up/a b.txt", .ExpireAfterSec = 600, .NotifyUrl = "http://n.example/cb",
                  .Options = {{"content-type", "text/plain"}}},
       .check =
           [&](const FormUploadResp& r) {
             EXPECT_EQ(r.Code, 200);
             EXPECT_EQ(r.Msg, "ok");
             // The save key comes back as it was given, with its leading slash and its raw space.
             EXPECT_EQ(r.Url, "/up/a b.txt");
             EXPECT_EQ(r.Sign, md5Str(content));
             EXPECT_TRUE(r.Taskids.empty());
             // The store's key has no leading slash although SaveKey has one: "/up/a b.txt" is
             // looked up as "up/a b.txt".
             EXPECT_EQ(standin.store().Get("bkt", "up/a b.txt")->data, content);
             // The last recorded form is the one this case sent, as cases run one after another.
             // Its policy is already parsed JSON, so the fields below are what the client signed
             // and sent.
             const auto form = standin.Forms().back();
             EXPECT_EQ(form.signatureField, "authorization");
             EXPECT_EQ(form.filename, "uss-form-a.txt");
             EXPECT_EQ(form.policy["bucket"], "bkt");
             EXPECT_EQ(form.policy["save-key"], "/up/a b.txt");
             EXPECT_EQ(form.policy["notify-url"], "http://n.example/cb");
             EXPECT_EQ(form.policy["content-type"], "text/plain");
             // ExpireAfterSec is relative, the policy's expiration absolute: 600 becomes the
             // current Unix time plus 600. The tolerance of 60 seconds absorbs the time between
             // taking `now` and building the policy.
             EXPECT_NEAR(form.policy["expiration"].get<double>(), static_cast<double>(now + 600), 60);
           }},
      {.name = "apps give task ids",
       .config = {.LocalPath = plain, .SaveKey = "apps.txt",
                  .Apps = {{{"name", "thumb"}, {"x-gmkerl-thumb", "/fw/100"}}, {{"name", "naga"}}}},
       .check =
           [&](const FormUploadResp& r) {
             // Two entries in Apps must give two task ids; the plain case above, without Apps,
             // gives none.
             EXPECT_EQ(r.Taskids.size(), 2u);
             EXPECT_EQ(standin.Forms().back().policy["apps"][0]["name"], "thumb");
             // Without ExpireAfterSec the client leaves the field out of the policy altogether
             // rather than sending a zero or a default.
             EXPECT_FALSE(standin.Forms().back().policy.contains("expiration"));
           }},
      {.name = "signed date and md5 of the options",
       .config = {.LocalPath = plain, .SaveKey = "dated.txt",
                  .Options = {{"date", "Wed, 09 Nov 2016 14:26:58 GMT"}, {"content-md5", md5Str(content)}}}},
      {.name = "older signature with the form secret",
       .config = {.LocalPath = plain, .SaveKey = "old.txt"},
       .deprecated = true,
       .check = [&](const FormUploadResp&) { EXPECT_EQ(standin.Forms().back().signatureField, "signature"); }},
      {.name = "a quote or line break in the file name cannot reach the part header",
       .config = {.LocalPath = awkward, .SaveKey = "awk.txt"},
       .check = [&](const FormUploadResp&) { EXPECT_EQ(standin.Forms().back().filename, "we%22ird%0Aname%5C.txt"); }},
      {.name = "refused signature",
       .config = {.LocalPath = plain, .SaveKey = "x.txt"},
       .password = "not-the-password",
       .wantError = "form error: status=401, code=40100005, message=signature error, request-id=req-"},
      {.name = "refused older signature",
       .config = {.LocalPath = plain, .SaveKey = "x.txt"},
       .deprecated = true,
       .secret = "not-the-secret",
       .wantError = "form error: status=401, code=40100005, message=signature error"},
      {.name = "expired policy",
       .config = {.LocalPath = plain, .SaveKey = "x.txt", .Options = {{"expiration", 1}}},
       .wantError = "form error: status=403"},
      {.name = "a refusal inside a 2xx answer",
       .config = {.LocalPath = plain, .SaveKey = "x.txt"},
       .before = [&] { standin.Answer({testing_uss::Api::kForm, 200, R"({"code":40300011,"message":"bucket is frozen"})"}); },
       .wantError = "form error: status=200, code=40300011, message=bucket is frozen"},
      {.name = "no JSON in the answer",
       .config = {.LocalPath = plain, .SaveKey = "x.txt"},
       .before = [&] { standin.Answer({testing_uss::Api::kForm, 200, "<html>ok</html>"}); },
       .wantError = "form read body: "},
      {.name = "a field of the wrong type",
       .config = {.LocalPath = plain, .SaveKey = "x.txt"},
       .before = [&] { standin.Answer({testing_uss::Api::kForm, 200, R"({"code":200,"url":7})"}); },
       .wantError = "form read body: "},
      {.name = "an answer cut short",
       .config = {.LocalPath = plain, .SaveKey = "x.txt"},
       .before = [&] { standin.Answer({testing_uss::Api::kForm, 200, R"({"code":200,"mess)", 400}); },
       .wantError = "form read body: transfer closed"},
      {.name = "no local file", .config = {.SaveKey = "x.txt"}, .wantError = "form: no local file"},
      {.name = "a missing file", .config = {.LocalPath = plain + ".gone", .SaveKey = "x"}, .wantError = "form: "},
      {.name = "options that are no UTF-8",
       .config = {.LocalPath = plain, .SaveKey = "x", .Options = {{"x-meta", "\xff\xfe"}}},
       .wantError = "form: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must run before the upload, because the canned answer has to be waiting when the request
    // arrives.
    c.before();
    // The temporary client lives to the end of this statement. The result is kept in `got` and is
    // read after the client is gone.
    auto got = Client(c.password, c.deprecated, c.secret)->FormUpload(ctx, c.config);
    if (c.wantError.empty()) {
      // Stops the whole test on failure, since `check` reads the value of *got.
      ASSERT_TRUE(got) << got.error().Text();
      c.check(*got);
      continue;
    }
    ExpectRefused(got, c.wantError);
  }
  // Nothing was stored by a failed form.
  EXPECT_FALSE(standin.store().Get("bkt", "x.txt"));
}

TEST_F(UssOpsFixture, Purge) {
  struct Case {
    std::string name;
    std::vector<std::string> urls;
    std::function<void()> before = [] {};
    std::string password = kPassword;
    std::string wantError = {};
    // Compared with the value Purge returns: a refused domain is not an error of the call, it is
    // reported in this list.
    std::vector<std::string> wantRefused = {};
    std::vector<std::string> wantPurged = {};  // what the stand-in took, decoded
  };
  const std::vector<Case> cases = {
      {.name = "taken and refused URLs",
       .urls = {"http://cdn.example/a%20b", "http://other.example/x", "https://cdn.example/%E2%82%AC"},
       .wantRefused = {"http://other.example/x"},
       .wantPurged = {"http://cdn.example/a b", "https://cdn.example/\xE2\x82\xAC"}},
      {.name = "one bad escape leaves the list undecoded",
       .urls = {"http://cdn.example/%zz", "http://cdn.example/%41"},
       .wantPurged = {"http://cdn.example/%zz", "http://cdn.example/%41"}},
      {.name = "a null list of refused URLs",
       .urls = {"http://cdn.example/n"},
       .before = [&] { standin.Answer({testing_uss::Api::kPurge, 200, R"({"invalid_domain_of_url":null})"}); }},
      {.name = "refused signature", .urls = {"http://cdn.example/a"}, .password = "wrong",
       .wantError = "purge error: status=401, code=40100005, message=signature error"},
      {.name = "an answer without the list of refused URLs",
       .urls = {"http://cdn.example/a"},
       .before = [&] { standin.Answer({testing_uss::Api::kPurge, 200, R"({"result":"ok"})"}); },
       .wantError = "purge read body: the answer has no invalid_domain_of_url"},
      {.name = "a list that is no list",
       .urls = {"http://cdn.example/a"},
       .before = [&] { standin.Answer({testing_uss::Api::kPurge, 200, R"({"invalid_domain_of_url":"x"})"}); },
       .wantError = "purge read body: invalid_domain_of_url is no list"},
      {.name = "a list of numbers",
       .urls = {"http://cdn.example/a"},
       .before = [&] { standin.Answer({testing_uss::Api::kPurge, 200, R"({"invalid_domain_of_url":[1]})"}); },
       .wantError = "purge read body: invalid_domain_of_url holds no text"},
      {.name = "no JSON",
       .urls = {"http://cdn.example/a"},
       .before = [&] { standin.Answer({testing_uss::Api::kPurge, 200, "purged"}); },
       .wantError = "purge read body: "},
      {.name = "an answer cut short",
       .urls = {"http://cdn.example/a"},
       .before = [&] { standin.Answer({testing_uss::Api::kPurge, 200, R"({"invalid_dom)", 300}); },
       .wantError = "purge read body: transfer closed"},
      {.name = "a refusal of the service",
       .urls = {"http://cdn.example/a"},
       .before = [&] { standin.Answer({testing_uss::Api::kPurge, 429, R"({"msg":"too many","code":42900001,"id":"r9"})"}); },
       .wantError = "purge error: status=429, code=42900001, message=too many, request-id=r9"},
      {.name = "a line break decoded from inside a URL",
       .urls = {"http://cdn.example/a%0Ahttp://cdn.example/b"},
       .wantError = "purge: a URL holds a line break"},
      {.name = "a raw line break", .urls = {"http://cdn.example/a\rb"}, .wantError = "purge: a URL holds a line break"},
      {.name = "no URLs", .urls = {}, .wantError = "purge: no URLs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    const auto purgedBefore = standin.Purged().size();
    auto got = Client(c.password)->Purge(ctx, c.urls);
    // Held in a variable because begin() and end() below must come from the same vector.
    const auto purged = standin.Purged();
    const std::vector<std::string> taken(purged.begin() + static_cast<std::ptrdiff_t>(purgedBefore), purged.end());
    if (!c.wantError.empty()) {
      ExpectRefused(got, c.wantError);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.wantRefused);
    EXPECT_EQ(taken, c.wantPurged);
  }
  // A request the client refuses to form is never sent.
  const auto sent = standin.RequestCount();
  // "%0d" decodes to a carriage return, so the check has to look at the decoded text; the request
  // count shows that the refusal came before anything was sent.
  EXPECT_FALSE(Client()->Purge(ctx, {"http://cdn.example/%0d"}));
  EXPECT_EQ(standin.RequestCount(), sent);
}

// Commits the same two tasks under both signature schemes, then feeds the client answers that do
// not match the request. A result is accepted when it is a list of texts with one id per task.
TEST_F(UssOpsFixture, CommitTasks) {
  // Shared by the cases, which therefore differ in signature, password or answer alone. The checks
  // in the loop assume exactly two tasks.
  const CommitTasksConfig two = {.AppName = "naga", .Accept = "json", .Source = "/v/a.mp4",
                                 .NotifyUrl = "http://n.example/cb",
                                 .Tasks = {{{"type", "video"}, {"avopts", "/s/240p"}}, {{"type", "thumb"}}}};
  struct Case {
    std::string name;
    CommitTasksConfig config;
    std::function<void()> before = [] {};
    std::string password = kPassword;
    bool deprecated = false;
    std::string wantError = {};
  };
  // Starts from the valid configuration so that the task text is the one thing wrong. "\xc3" opens
  // a two-byte UTF-8 sequence that has no second byte, so it cannot be encoded as JSON, and the
  // error carries no HTTP status.
  CommitTasksConfig bad = two;
  bad.Tasks = {{{"type", "\xc3"}}};
  const std::vector<Case> cases = {
      {.name = "unified signature", .config = two},
      {.name = "older signature", .config = two, .deprecated = true},
      {.name = "refused signature", .config = two, .password = "wrong",
       .wantError = "process error: status=401, code=40100005, message=signature error"},
      {.name = "refused older signature", .config = two, .password = "wrong", .deprecated = true,
       .wantError = "process error: status=401"},
      {.name = "an object where the list of ids belongs", .config = two,
       .before = [&] { standin.Answer({testing_uss::Api::kProcess, 200, R"({"ids":["a","b"]})"}); },
       .wantError = "process read body: the answer is no list of task ids"},
      {.name = "fewer ids than tasks", .config = two,
       .before = [&] { standin.Answer({testing_uss::Api::kProcess, 200, R"(["only-one"])"}); },
       .wantError = "process read body: 1 task ids for 2 tasks"},
      {.name = "an id that is no text", .config = two,
       .before = [&] { standin.Answer({testing_uss::Api::kProcess, 200, R"(["a",2])"}); },
       .wantError = "process read body: a task id is no text"},
      {.name = "no JSON", .config = two,
       .before = [&] { standin.Answer({testing_uss::Api::kProcess, 200, "[\"a\","}); },
       .wantError = "process read body: "},
      {.name = "an answer cut short", .config = two,
       .before = [&] { standin.Answer({testing_uss::Api::kProcess, 200, R"(["a")", 100}); },
       .wantError = "process read body: transfer closed"},
      {.name = "tasks that are no UTF-8", .config = bad, .wantError = "process: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    const size_t before = standin.Tasks().size();
    auto got = Client(c.password, c.deprecated)->CommitTasks(ctx, c.config);
    if (!c.wantError.empty()) {
      ExpectRefused(got, c.wantError);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    const auto tasks = standin.Tasks();
    // Fatal, because the loop below indexes before + 0 and before + 1 in this list and 0 and 1 in
    // the returned ids.
    ASSERT_EQ(tasks.size(), before + 2);
    ASSERT_EQ(got->size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      const auto& t = tasks[before + i];
      // Ids come back in the order of the tasks. Callers rely on it, since the position is all
      // that links an id to its task.
      EXPECT_EQ((*got)[i], t.id);
      EXPECT_EQ(t.task, c.config.Tasks[i]);
      EXPECT_EQ(t.appName, "naga");
      EXPECT_EQ(t.source, "/v/a.mp4");
      EXPECT_EQ(t.notifyUrl, "http://n.example/cb");
      EXPECT_EQ(t.accept, "json");
    }
  }
  // "accept" goes only when given; "service" is the bucket.
  auto noAccept = two;
  noAccept.Accept.clear();
  ASSERT_TRUE(Client()->CommitTasks(ctx, noAccept));
  EXPECT_EQ(standin.Tasks().back().accept, "");
}

// Follows tasks from commit to status: two real ids get different progress, a third id is unknown,
// and both GetProgress and GetResult are asked about all three. Malformed answers, and ids that
// cannot be sent, come after that.
TEST_F(UssOpsFixture, ProgressAndResults) {
  auto ids = Client()->CommitTasks(ctx, {.AppName = "naga", .Source = "/a", .Tasks = {{{"t", 1}}, {{"t", 2}}}});
  ASSERT_TRUE(ids) << ids.error().Text();
  // Finished and unfinished tasks have to look different in both queries: 100 is later seen as
  // status_code 200 and 40 as status_code 102.
  standin.SetProgress((*ids)[0], 100);
  standin.SetProgress((*ids)[1], 40);
  const std::vector<std::string> asked = {(*ids)[0], (*ids)[1], "unknown-id"};

  auto progress = Client()->GetProgress(ctx, asked);
  ASSERT_TRUE(progress) << progress.error().Text();
  EXPECT_EQ((*progress)[(*ids)[0]], (std::map<std::string, int>{{"progress", 100}}));
  EXPECT_EQ((*progress)[(*ids)[1]], (std::map<std::string, int>{{"progress", 40}}));
  // Uses at() and not operator[]: operator[] would insert an empty entry for a missing id and the
  // check would pass although the client had dropped it.
  EXPECT_TRUE(progress->at("unknown-id").empty());
  // The ids went as one query field, signed as sent.
  const auto last = standin.Requests().back();
  EXPECT_EQ(last.method, "GET");
  // The ids keep the order in which they were asked, joined by commas that travel as %2C, and
  // service is put before task_ids. The signature covers this exact text, so a change in escaping
  // or order affects both.
  EXPECT_EQ(last.target, "/status/?service=bkt&task_ids=" + (*ids)[0] + "%2C" + (*ids)[1] + "%2Cunknown-id");
  EXPECT_EQ(last.headers.at("host"), std::string(kProcessHost));

  // The older signature scheme is used here, so that it is tried on a GET query too; CommitTasks
  // tries it on a POST.
  auto results = Client(kPassword, true)->GetResult(ctx, asked);
  ASSERT_TRUE(results) << results.error().Text();
  EXPECT_EQ(results->at((*ids)[0])["status_code"], 200);
  EXPECT_EQ(results->at((*ids)[1])["status_code"], 102);
  EXPECT_TRUE(results->at("unknown-id").empty());

  struct Case {
    std::string name;
    std::string answer;  // canned; empty: none
    std::string password = kPassword;
    // Filled by position in the table below, so the order of these four members matters.
    std::string wantError;
  };
  // A missing "tasks" member gives the bare text "no tasks", with no operation in front, whereas a
  // "tasks" of the wrong type is reported as a body error. 99999999999 is a whole number but
  // exceeds 2147483647, the largest 32-bit int, and must be refused rather than cut down.
  for (const Case& c : std::vector<Case>{
           {"no tasks member", R"({"jobs":{}})", kPassword, "no tasks"},
           {"no object at all", R"([1,2])", kPassword, "no tasks"},
           {"tasks that are no object", R"({"tasks":[1]})", kPassword, "process read body: tasks is no JSON object"},
           {"a progress that is no object", R"({"tasks":{"a":5}})", kPassword, "process read body: the progress of a is no"},
           {"a progress that is no number", R"({"tasks":{"a":{"progress":"half"}}})", kPassword,
            "process read body: the progress of a holds no whole number"},
           {"a progress out of range", R"({"tasks":{"a":{"progress":99999999999}}})", kPassword,
            "process read body: the progress of a holds no whole number"},
           {"no JSON", "tasks:", kPassword, "process read body: "},
           {"refused signature", "", "wrong", "process error: status=401"},
       }) {
    SCOPED_TRACE(c.name);
    if (!c.answer.empty()) standin.Answer({testing_uss::Api::kProcess, 200, c.answer});
    auto got = Client(c.password)->GetProgress(ctx, {"a"});
    ExpectRefused(got, c.wantError);
  }
  // Ids the one comma-separated field cannot carry are refused before anything is sent.
  const auto sent = standin.RequestCount();
  // An empty list, an id with a comma and an empty id cannot survive being joined by commas: "a,b"
  // would arrive as two ids.
  for (const auto& bad : std::vector<std::vector<std::string>>{{}, {"a,b"}, {"a", ""}}) {
    SCOPED_TRACE(bad.size());
    ExpectRefused(Client()->GetProgress(ctx, bad), "process: ");
    ExpectRefused(Client()->GetResult(ctx, bad), "process: ");
  }
  EXPECT_EQ(standin.RequestCount(), sent);
  // An entry under a task id must itself be an object; the list [1] is refused with a text that
  // names the id.
  standin.Answer({testing_uss::Api::kProcess, 200, R"({"tasks":{"a":[1]}})"});
  auto badResult = Client()->GetResult(ctx, {"a"});
  ASSERT_FALSE(badResult);
  EXPECT_EQ(badResult.error().Text(), "process read body: the result of a is no JSON object");
  standin.Answer({testing_uss::Api::kProcess, 200, R"({"other":1})"});
  EXPECT_EQ(Client()->GetResult(ctx, {"a"}).error().Text(), "no tasks");
}

// Uses the request function beneath the task calls directly. It accepts two methods, adds the
// service where none is given, and hands back the decoded JSON without looking at its shape.
TEST_F(UssOpsFixture, ProcessRequest) {
  standin.store().CreateBucket("other");
  // Another method fails before anything is sent.
  const auto sent = standin.RequestCount();
  // The comparison is exact: lower-case "get" is refused like PUT and DELETE.
  for (const char* m : {"PUT", "DELETE", "get"}) {
    auto got = Client()->doProcessRequest(ctx, m, "/status/", {{"task_ids", "a"}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "process: Unknown method") << m;
  }
  EXPECT_EQ(standin.RequestCount(), sent);
  // A given "service" is kept, the fields go in name order, the answer is decoded as it came.
  auto got = Client()->doProcessRequest(ctx, "GET", "/status/", {{"task_ids", "z y"}, {"service", "other"}});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->contains("tasks"));
  // The bucket "bkt" of the configuration does not replace the given service, and the space in "z
  // y" is sent as a plus.
  EXPECT_EQ(standin.Requests().back().target, "/status/?service=other&task_ids=z+y");
  // A POST sends the fields as its form body.
  auto post = Client(kPassword, true)->doProcessRequest(ctx, "POST", "/pretreatment/",
                                                        {{"app_name", "a"}, {"source", "/s"}, {"tasks", "W3t9XQ=="}});
  ASSERT_TRUE(post) << post.error().Text();
  // A list is a valid result here. The demand for an object or for a certain number of ids belongs
  // to GetProgress, GetResult and CommitTasks.
  EXPECT_TRUE(post->is_array());
  // The target ends at the path, so the fields did not go into a query.
  EXPECT_EQ(standin.Requests().back().target, "/pretreatment/");
}

TEST_F(UssOpsFixture, CommitSyncTasks) {
  struct Case {
    std::string name;
    SyncTask task;
    std::function<void()> before = [] {};
    std::string password = kPassword;
    std::string wantError = {};
    std::string wantPath = {};
    nlohmann::json wantBody = {};
  };
  // Filled by the live audit cases in the loop. Two of them create a task, and the later one's id
  // is what remains.
  std::string liveId;
  // Interval and resize are left out of the body when not set, but an empty notify_url is still
  // sent. A common task's path is cleaned, so "/media/./probe" arrives as "/media/probe", and the
  // bucket is added as service unless the task brings one. The answer must be a JSON object.
  std::vector<Case> cases = {
      {.name = "live audit with every field",
       .task = LiveauditCreateTask{"rtmp://live.example/s", "/audit/", "http://n.example/cb", "10", true},
       .wantPath = "/liveaudit/create",
       .wantBody = {{"source", "rtmp://live.example/s"}, {"save_as", "/audit/"}, {"notify_url", "http://n.example/cb"},
                    {"service", "bkt"}, {"interval", "10"}, {"resize", true}}},
      {.name = "live audit without interval and resize",
       .task = LiveauditCreateTask{"rtmp://live.example/t", "/audit/", ""},
       .wantPath = "/liveaudit/create",
       .wantBody = {{"source", "rtmp://live.example/t"}, {"save_as", "/audit/"}, {"notify_url", ""}, {"service", "bkt"}}},
      {.name = "cancel of a task never made", .task = LiveauditCancelTask{"live-none"},
       .wantError = "sync process error: status=404, code=40400001, message=task not found"},
      {.name = "a common task gets the service",
       .task = SyncCommonTask{{{"a", 1}, {"b", "x y"}}, "/media/./probe"},
       .wantPath = "/media/probe",
       .wantBody = {{"a", 1}, {"b", "x y"}, {"service", "bkt"}}},
      {.name = "a common task keeps its own service, which the service then refuses",
       .task = SyncCommonTask{{{"service", "elsewhere"}}, "/media/probe"},
       .wantError = "sync process error: status=404"},
      {.name = "refused signature", .task = LiveauditCancelTask{"x"}, .password = "wrong",
       .wantError = "sync process error: status=401, code=40100005, message=signature error"},
      {.name = "a list where the object belongs", .task = SyncCommonTask{{}, "/m"},
       .before = [&] { standin.Answer({testing_uss::Api::kSync, 200, "[1,2]"}); },
       .wantError = "sync process: can't unmarshal the data: no JSON object"},
      {.name = "no JSON", .task = SyncCommonTask{{}, "/m"},
       .before = [&] { standin.Answer({testing_uss::Api::kSync, 200, "{task"}); },
       .wantError = "sync process: can't unmarshal the data: "},
      {.name = "an answer cut short", .task = SyncCommonTask{{}, "/m"},
       .before = [&] { standin.Answer({testing_uss::Api::kSync, 200, "{\"task_id\":", 64}); },
       .wantError = "sync process: transfer closed"},
      {.name = "kwargs that are no UTF-8", .task = SyncCommonTask{{{"a", "\xff"}}, "/m"},
       .wantError = "sync process: can't encode the json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    const size_t before = standin.SyncTasks().size();
    auto got = Client(c.password)->CommitSyncTasks(ctx, c.task);
    if (!c.wantError.empty()) {
      ExpectRefused(got, c.wantError);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(got->is_object());
    const auto sync = standin.SyncTasks();
    // Exactly one new record is required before back() is read; otherwise the comparison could use
    // the task of an earlier case.
    ASSERT_EQ(sync.size(), before + 1);
    EXPECT_EQ(sync.back().path, c.wantPath);
    EXPECT_EQ(sync.back().body, c.wantBody);
    // An answer without a task id gives an empty text instead of an exception, and the assertion
    // after the loop then reports it.
    if (c.wantPath == "/liveaudit/create") liveId = got->value("task_id", std::string());
  }
  // A task made above can be cancelled.
  ASSERT_FALSE(liveId.empty());
  auto cancel = Client()->CommitSyncTasks(ctx, LiveauditCancelTask{liveId});
  ASSERT_TRUE(cancel) << cancel.error().Text();
  EXPECT_EQ((*cancel)["status"], "cancelled");
  // A cancellation carries just the id and the service, which the client adds here as it does for
  // the other kinds.
  EXPECT_EQ(standin.SyncTasks().back().body, (nlohmann::json{{"task_id", liveId}, {"service", "bkt"}}));
  // The synchronous API has a host of its own, different from the one that takes CommitTasks.
  EXPECT_EQ(standin.Requests().back().headers.at("host"), std::string(kSyncProcessHost));
}

}  // namespace
}  // namespace sources::uss
