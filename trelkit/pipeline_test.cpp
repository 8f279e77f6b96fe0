// The request pipeline against a loopback stand-in of the service (cpp-httplib on a port chosen
// at run time) through the real network transport, and against scripted transports for the
// failures a live server cannot produce on demand.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "framework/cx_common/clock.h"
#include "framework/fennic/curl_transport.h"
#include "testing/support/httplib_server.h"
#include "trelkit/client.h"
#include "trelkit/reader.h"

namespace trelkit {
namespace {

// Exercises the client's send and retry path in three settings: over curl to a loopback server
// that records what arrives, against a port that refuses connections, and through transports that
// fail or answer from a script. A test sets the server's handler with Answer, makes the call, then
// reads the recorded requests, each kept as a Seen. ClientFor puts the signing transport around
// whichever transport is used. The last test sends nothing and asks CheckRetrieable directly where
// a next attempt would go.
struct Seen {
  std::string method, path, body;
  httplib::Headers headers;
  // The lookup ignores letter case, as httplib's header map does. An absent field and an empty one
  // both give "", so use Has to tell them apart.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool Has(const std::string& name) const { return headers.find(name) != headers.end(); }
};

// Records each request, then hands it to the handler currently set. Handlers run on the server's
// threads while the test runs on its own, so mu_ guards both the record and the handler.
class StandIn {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // The routes are registered before Start, so the first connection already finds them. They
  // capture this, so the object has to stay where it was built.
  StandIn() {
    server_.Make();
    auto route = [this](const httplib::Request& req, httplib::Response& res) {
      Handler h;
      {
        // Held only to record the request and copy the handler. The handler runs after the lock is
        // released, so it can be slow or call Requests() without blocking other requests or
        // deadlocking.
        std::lock_guard lock(mu_);
        // Recorded before anything is answered, so a client that has its response will find its
        // request in Requests(). The path kept is the raw target, query included.
        seen_.push_back({req.method, req.target, req.body, req.headers});
        h = handler_;
      }
      // With no handler set, httplib's default success goes out, which
      // ContentLengthZeroForBodylessPutAndNoneForGet depends on.
      if (h) h(req, res);
    };
    // httplib also sends HEAD requests to the Get routes, which the HEAD case of
    // JsonAndBodylessErrors needs.
    server_.http->Get(".*", route);
    server_.http->Put(".*", route);
    server_.http->Post(".*", route);
    server_.http->Delete(".*", route);
    // One request per connection: a kept-alive connection would hold the server's stop for its
    // idle time-out.
    server_.http->set_keep_alive_max_count(1);
    server_.Start();
  }
  // Serving has to end before the members go, because the route uses mu_, seen_ and handler_.
  ~StandIn() { server_.Stop(); }
  // Replaces the handler for later requests and leaves the record alone. Handlers that capture a
  // test's locals by reference must be replaced before another request arrives once those locals
  // are gone.
  void Answer(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  // A copy of everything recorded since construction. Tests that make several calls note the size
  // beforehand and compare the growth.
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_.port); }
  int port() const { return server_.port; }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  Handler handler_;
  testing_support::LoopbackHttpServer server_;
};

// One curl transport for all tests, created on first use.
fennic::TransportPtr Network() {
  static fennic::TransportPtr t = fennic::NewCurlTransport();
  return t;
}

// Signing happens around the inner transport, so a scripted one receives requests already signed
// and marked for retry. Network() is evaluated only when the caller passes no transport of its
// own.
ClientPtr ClientFor(const std::string& base, fennic::TransportPtr inner = Network()) {
  BaseURL b;
  b.BucketURL = *Url::Parse(base);
  HttpClient http;
  http.Transport = std::make_shared<AuthorizationTransport>("AKIDtest", "secret", "", std::move(inner));
  return NewClient(b, http);
}

// Fills in the least a call needs. The uri must already be escaped and may carry a query, as in
// /dir/a%20b?v=x+y.
sendOptions Options(const ClientPtr& c, std::string method, std::string uri) {
  sendOptions o;
  o.baseURL = c->BaseURL.BucketURL;
  o.method = std::move(method);
  o.uri = std::move(uri);
  return o;
}

// Holds a RequestId but no TraceId, so one test can check both the document's precedence and the
// fallback to a header.
constexpr const char* kNoSuchKey =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>NoSuchKey</Code>"
    "<Message>The specified key does not exist.</Message><Resource>/dir/a b</Resource>"
    "<RequestId>rid-1</RequestId></Error>";

// server is declared first because client's initialiser asks it for its address. Members are
// destroyed in reverse order, so the client goes before the server it talks to.
class PipelineTest : public ::testing::Test {
 protected:
  StandIn server;
  ClientPtr client = ClientFor(server.Base());
};

TEST_F(PipelineTest, ContentLengthZeroForBodylessPutAndNoneForGet) {
  auto put = Options(client, "PUT", "/k");
  ASSERT_TRUE(client->doRetry(nullptr, put).has_value());
  auto get = Options(client, "GET", "/k");
  ASSERT_TRUE(client->doRetry(nullptr, get).has_value());
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Header("Content-Length"), "0");
  // The text between "=" and "&" pins the signed list to exactly these two names, so the zero
  // length must already be in place when the request is signed.
  EXPECT_NE(seen[0].Header("Authorization").find("q-header-list=content-length;host&"), std::string::npos)
      << seen[0].Header("Authorization");
  EXPECT_FALSE(seen[1].Has("Content-Length"));
  EXPECT_EQ(seen[1].Header("User-Agent"), "trelkit/0.7.72");
  EXPECT_FALSE(seen[0].Has("X-Vabo-Sdk-Retry"));
}

// No retry option is set, so the three attempts are the client's default. The handler fails each
// of them, and the error checked is the service's own, not a list of three.
TEST_F(PipelineTest, ServerErrorsAreTriedThreeTimesWithTheRetryHeader) {
  server.Answer([](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("<Error><Code>ServiceUnavailable</Code><Message>busy</Message></Error>", "application/xml");
  });
  auto o = Options(client, "GET", "/k");
  const cx_common::Result<ResponsePtr> r = client->doRetry(nullptr, o);
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen[0].Has("X-Vabo-Sdk-Retry"));
  EXPECT_EQ(seen[1].Header("X-Vabo-Sdk-Retry"), "true");
  EXPECT_EQ(seen[2].Header("X-Vabo-Sdk-Retry"), "true");
  // The retry header is one of the signed ones.
  EXPECT_NE(seen[2].Header("Authorization").find("x-vabo-sdk-retry"), std::string::npos);
  ASSERT_TRUE(!r.has_value());
  const ErrorResponse* er = AsErrorResponse(r.error());  // unwrapped
  ASSERT_NE(er, nullptr) << r.error().Text();
  EXPECT_EQ(er->Code, "ServiceUnavailable");
  EXPECT_EQ(er->StatusCode(), 503);
  EXPECT_EQ(r.error().Kind(), cx_common::ErrorKind::kPeerStatus);
  EXPECT_EQ(r.error().PeerStatus(), 503);
  ASSERT_NE(FailedResponse(r.error()), nullptr);
  // Both ways to the answer lead to the same object.
  EXPECT_EQ(FailedResponse(r.error()), er->Response);
}

TEST_F(PipelineTest, NotFoundWithXmlErrorIsOneAttemptAndExactText) {
  server.Answer([](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_header("X-Vabo-Trace-Id", "tid-hdr");
    res.set_header("X-Vabo-Request-Id", "rid-hdr");
    res.set_content(kNoSuchKey, "application/xml");
  });
  // The escapes are undone in the error text: a%20b is shown as "a b" and x+y as "x y".
  auto o = Options(client, "GET", "/dir/a%20b?v=x+y");
  const cx_common::Result<ResponsePtr> r = client->doRetry(nullptr, o);
  EXPECT_EQ(server.Requests().size(), 1u);
  ASSERT_TRUE(!r.has_value());
  const ErrorResponse* er = AsErrorResponse(r.error());
  ASSERT_NE(er, nullptr);
  EXPECT_EQ(er->Code, "NoSuchKey");
  EXPECT_EQ(er->Resource, "/dir/a b");
  // RequestId from the document wins over the header; TraceId falls back to the header.
  EXPECT_EQ(r.error().Text(), "GET " + server.Base() +
                               "/dir/a b?v=x y: 404 NoSuchKey(Message: The specified key does not exist., "
                               "RequestId: rid-1, TraceId: tid-hdr)");
}

// A numeric JSON code becomes its decimal text, 400 to "400". A JSON answer without a code, or one
// that does not parse, gives "0". An XML document is read when its root is Error; the text/plain
// body with another root leaves all fields empty, as does the HEAD answer.
TEST_F(PipelineTest, JsonAndBodylessErrors) {
  struct Case {
    const char* method;
    int status;
    const char* content_type;
    const char* body;
    const char* code;
    const char* message;
    const char* request_id;
  } cases[] = {
      {"GET", 400, "application/json", R"({"code":400,"message":"bad arg","request_id":"r-9"})", "400", "bad arg",
       "r-9"},
      {"GET", 403, "application/json; charset=utf-8", R"({"message":"no code"})", "0", "no code", ""},
      {"GET", 400, "application/json", "not json", "0", "", ""},
      {"GET", 409, "application/xml", "<Error><Code>Conflict</Code></Error>", "Conflict", "", ""},
      {"GET", 400, "text/plain", "<Other><Code>X</Code></Other>", "", "", ""},
      {"HEAD", 404, "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    server.Answer([&c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      // Leaves both body and Content-Type unset for the HEAD case.
      if (*c.body) res.set_content(c.body, c.content_type);
    });
    // The server keeps the requests of earlier cases, so a single attempt shows as growth by one.
    const size_t before = server.Requests().size();
    auto o = Options(client, c.method, "/k");
    const cx_common::Result<ResponsePtr> r = client->doRetry(nullptr, o);
    ASSERT_TRUE(!r.has_value()) << c.body;
    const ErrorResponse* er = AsErrorResponse(r.error());
    ASSERT_NE(er, nullptr) << r.error().Text();
    EXPECT_EQ(er->StatusCode(), c.status) << c.body;
    EXPECT_EQ(er->Code, c.code) << c.body;
    EXPECT_EQ(er->Message, c.message) << c.body;
    EXPECT_EQ(er->RequestID, c.request_id) << c.body;
    EXPECT_EQ(server.Requests().size(), before + 1) << c.body;
  }
}

// The tee feeds each byte sent to a CRC-64 sink, and the pipeline compares that sum with the
// header of the answer. An absent or unreadable header counts as 0, so the empty body passes
// without one while "hello world" fails. With EnableCRC off no comparison is made.
TEST_F(PipelineTest, UploadChecksumAgainstTheServiceHeader) {
  struct Case {
    const char* body;
    const char* header;  // nullptr: the service sends none
    bool enable_crc;
    bool ok;
  } cases[] = {
      {"hello world", nullptr, true, false},
      {"", nullptr, true, true},  // CRC-64 of nothing is 0, as is a missing header
      {"hello world", "1", true, false},
      {"hello world", "not a number", true, false},
      {"hello world", nullptr, false, true},
  };
  // The header carries the checksum as decimal text.
  const std::string good = std::to_string(crc64::Checksum("hello world"));
  for (const auto& c : cases) {
    server.Answer([&c](const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      if (c.header) res.set_header("x-vabo-hash-crc64ecma", c.header);
    });
    // The client is shared by all cases and the last one leaves this off, so it is turned on again
    // after the loop.
    client->Conf.EnableCRC = c.enable_crc;
    const size_t before = server.Requests().size();
    auto tee = std::make_shared<teeReader>(std::make_shared<StringReader>(c.body), std::make_shared<Crc64Sink>(),
                                           static_cast<int64_t>(std::strlen(c.body)), nullptr);
    auto o = Options(client, "PUT", "/k");
    o.body = fennic::BodyReaderPtr(tee);
    const cx_common::Result<ResponsePtr> r = client->doRetry(nullptr, o);
    EXPECT_EQ(server.Requests().size(), before + 1);
    EXPECT_EQ(r.has_value(), c.ok) << c.body << " " << (r ? "" : r.error().Text());
    if (!r.has_value()) {
      // "return" shows the parsed number and the header name is followed by the raw text: "not a
      // number" gives return:0 and then the words themselves, while "1" gives 1 in both places.
      const std::string want = "verification failed, want:" + std::to_string(crc64::Checksum(c.body)) +
                               ", return:" + (c.header && std::string(c.header) == "1" ? "1" : "0") +
                               ", x-vabo-hash-crc64ecma:" + (c.header ? c.header : "") + ", err:";
      EXPECT_TRUE(r.error().Text().starts_with(want)) << r.error().Text();
      EXPECT_NE(r.error().Text().find(", header:map["), std::string::npos);
      // A 2xx answer with a wrong checksum is not tried again.
      EXPECT_FALSE(client->CheckRetrieable(o.baseURL, r, false).has_value());
    }
  }
  // The right value passes.
  server.Answer(
      [&good](const httplib::Request&, httplib::Response& res) { res.set_header("x-vabo-hash-crc64ecma", good); });
  client->Conf.EnableCRC = true;
  auto o = Options(client, "PUT", "/k");
  // 11 is the length of "hello world", the same count the loop above takes from strlen.
  o.body = fennic::BodyReaderPtr(std::make_shared<teeReader>(std::make_shared<StringReader>("hello world"),
                                                             std::make_shared<Crc64Sink>(), 11, nullptr));
  EXPECT_TRUE(client->doRetry(nullptr, o).has_value());
  // Reading through the tee must not alter the bytes that are sent.
  EXPECT_EQ(server.Requests().back().body, "hello world");
}

TEST_F(PipelineTest, MissingHeaderErrorNamesTheReadingFailure) {
  server.Answer([](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  auto o = Options(client, "PUT", "/k");
  o.body = fennic::BodyReaderPtr(
      std::make_shared<teeReader>(std::make_shared<StringReader>("x"), std::make_shared<Crc64Sink>(), 1, nullptr));
  // send makes one attempt and applies no retry rules, so its error is examined as it is.
  const cx_common::Result<ResponsePtr> r = client->send(nullptr, o);
  ASSERT_FALSE(r.has_value());
  // Shows the order of the parts: the raw header value, here empty, then why it could not be
  // parsed, then the answer's header fields.
  EXPECT_NE(r.error().Text().find("x-vabo-hash-crc64ecma:, err:parsing \"\": invalid syntax, header:map["),
            std::string::npos)
      << r.error().Text();
}

// A sink that refuses what it is given with an error of its own, carrying its own detail.
struct SinkNote final : cx_common::ErrorDetail {
  std::string note = "disk full";
};
class RefusingSink final : public ResultWriter {
 public:
  // Refuses the first piece offered. The kind, kUnavailable, differs from the kInternal of a
  // checksum failure, so a test can tell which step failed.
  cx_common::Status Write(std::string_view) override {
    return cx_common::Fail(cx_common::Error(cx_common::ErrorKind::kUnavailable, "sink refused")
                               .WithDetail(std::make_shared<SinkNote>()));
  }
};

// Callers read a failed call's answer (status and header fields) from its error: a service error,
// a 2xx answer whose checksum disagrees, and a body the caller's sink refused all keep theirs.
TEST_F(PipelineTest, FailedAnswersAreReadFromTheError) {
  // Declared before the table because one row holds its address.
  RefusingSink refusing;
  struct Case {
    std::string name;
    int status;
    const char* body;
    bool crc;                 // the upload carries a checksum the answer disagrees with
    ResultWriter* sink;
    cx_common::ErrorKind kind;
    bool service;             // AsErrorResponse gives the decoded service error
  } cases[] = {
      {"404 with an error document", 404, kNoSuchKey, false, nullptr, cx_common::ErrorKind::kPeerStatus, true},
      {"403 without a body", 403, "", false, nullptr, cx_common::ErrorKind::kPeerStatus, true},
      {"200 with a wrong checksum", 200, "", true, nullptr, cx_common::ErrorKind::kInternal, false},
      {"200 refused by the sink", 200, "answer", false, &refusing, cx_common::ErrorKind::kUnavailable, false},
  };
  for (const auto& c : cases) {
    server.Answer([&c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_header("X-Vabo-Request-Id", "rid-" + std::to_string(c.status));
      // Sent in all cases, but it matters only to the upload, as the other rows have no checksum
      // to compare it with.
      res.set_header("x-vabo-hash-crc64ecma", "1");
      if (*c.body != '\0') res.set_content(c.body, "application/xml");
    });
    auto o = Options(client, c.crc ? "PUT" : "GET", "/k");
    // EnableCRC is not touched here, so the check is on by default.
    if (c.crc) {
      o.body = fennic::BodyReaderPtr(
          std::make_shared<teeReader>(std::make_shared<StringReader>("x"), std::make_shared<Crc64Sink>(), 1, nullptr));
    }
    if (c.sink != nullptr) o.result = c.sink;
    const cx_common::Result<ResponsePtr> r = client->send(nullptr, o);
    ASSERT_FALSE(r.has_value()) << c.name;
    const cx_common::Error& err = r.error();
    EXPECT_EQ(err.Kind(), c.kind) << c.name << ": " << err.Text();
    // The peer's status is set only when the service itself reported the failure. A 200 whose body
    // or checksum failed on this side gives 0, though the answer still says 200.
    EXPECT_EQ(err.PeerStatus(), c.service ? c.status : 0) << c.name;
    const ResponsePtr answer = FailedResponse(err);
    ASSERT_NE(answer, nullptr) << c.name;
    EXPECT_EQ(answer->StatusCode, c.status) << c.name;
    EXPECT_EQ(answer->Header.Get("X-Vabo-Request-Id"), "rid-" + std::to_string(c.status)) << c.name;
    const ErrorResponse* er = AsErrorResponse(err);
    EXPECT_EQ(er != nullptr, c.service) << c.name;
    if (er != nullptr) {
      // The decoded error and the general lookup must share one answer object.
      EXPECT_EQ(er->Response, answer) << c.name;
      EXPECT_EQ(err.Text(), er->Text()) << c.name;
    }
    // A single send does not wrap its error in the list that doRetry can build.
    EXPECT_EQ(AsRetryError(err), nullptr) << c.name;
  }
}

// The pipeline has to attach the answer without replacing the detail the sink put on its error.
// The outer error keeps the sink's text and leads to the answer, and the sink's error survives
// whole as its cause.
TEST_F(PipelineTest, ASinkErrorKeepsItsOwnDetailBesideTheAnswer) {
  server.Answer([](const httplib::Request&, httplib::Response& res) { res.set_content("answer", "text/plain"); });
  RefusingSink refusing;
  auto o = Options(client, "GET", "/k");
  o.result = static_cast<ResultWriter*>(&refusing);
  const cx_common::Result<ResponsePtr> r = client->send(nullptr, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "sink refused");
  ASSERT_NE(FailedResponse(r.error()), nullptr);
  ASSERT_NE(r.error().Cause(), nullptr);
  // Looked up on the cause because the sink's detail stays with the sink's own error.
  const SinkNote* note = r.error().Cause()->Detail<SinkNote>();
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->note, "disk full");
}

// Returns a fixed text, so that its digest can be written down as a constant.
class Document final : public XmlBody {
 public:
  cx_common::Result<std::string> MarshalXml() const override {
    return std::string("<Delete><Quiet>true</Quiet></Delete>");
  }
};

TEST_F(PipelineTest, RecordBodyGetsDigestTypeAndLength) {
  Document doc;
  auto o = Options(client, "POST", "/?delete");
  // Given as a record, not as a reader, so the pipeline marshals it and derives the length, type
  // and digest from the resulting text.
  o.body = static_cast<const XmlBody*>(&doc);
  ASSERT_TRUE(client->doRetry(nullptr, o).has_value());
  const Seen s = server.Requests().at(0);
  EXPECT_EQ(s.body, "<Delete><Quiet>true</Quiet></Delete>");
  EXPECT_EQ(s.Header("Content-Type"), "application/xml");
  EXPECT_EQ(s.Header("Content-Length"), std::to_string(s.body.size()));
  // Recompute this when the text returned by Document changes.
  EXPECT_EQ(s.Header("Content-MD5"), "l/kaH4kX+6APpvyDt6+W2w==");  // base64 of the MD5 of the document
  // A parameter without a value is sent without "=".
  EXPECT_EQ(s.path, "/?delete");
}

// Header options over a fixed set. Inside this namespace the plain name Headers means this class,
// so the transport's type has to be written fennic::Headers.
class Headers final : public HeaderOptions {
 public:
  explicit Headers(fennic::Headers h) : h_(std::move(h)) {}
  cx_common::Status EncodeHeaders(fennic::Headers& out) const override {
    AddHeaderSet(out, h_);
    return cx_common::Ok();
  }

 private:
  fennic::Headers h_;
};

// Adds its fields out of alphabetical order and leaves marker empty, so that the request path
// shows both the sorting and the omission.
class Query final : public QueryOptions {
 public:
  cx_common::Status EncodeQuery(QueryValues& out) const override {
    AddQueryField(out, "prefix", "a b/c", true);
    AddQueryField(out, "marker", "", true);
    AddQueryField(out, "max-keys", "10", true);
    return cx_common::Ok();
  }
};

// A User-Agent that carries the client's own product string is sent as given, while a foreign one
// is replaced by the client's. Fields placed in the context under kXOptionalKey reach the request
// beside those from the options.
TEST_F(PipelineTest, HeaderRulesUserAgentHostAndContextFields) {
  struct Case {
    const char* ua;
    const char* sent;
  } cases[] = {{"trelkit/0.7.72 worker", "trelkit/0.7.72 worker"}, {"other/1.0", "trelkit/0.7.72"}};
  for (const auto& c : cases) {
    Headers h({{"User-Agent", c.ua}});
    auto o = Options(client, "GET", "/k?uploads");
    // Both options are held by pointer, so h and q must outlive the call.
    o.optHeader = &h;
    Query q;
    o.optQuery = &q;
    fennic::Headers extra = {{"X-Vabo-Traffic-Limit", "819200"}};
    auto ctx = cx_common::WithValue(cx_common::Background(), std::string(kXOptionalKey), XOptionalValue{extra});
    ASSERT_TRUE(client->doRetry(ctx, o).has_value());
    const Seen s = server.Requests().back();
    EXPECT_EQ(s.Header("User-Agent"), c.sent);
    EXPECT_EQ(s.Header("X-Vabo-Traffic-Limit"), "819200");
    // Fixed sub-resources stay first; option parameters follow sorted, empty ones left out.
    EXPECT_EQ(s.path, "/k?uploads&max-keys=10&prefix=a+b%2Fc");
  }
  // Changes only the Host field sent. The connection still goes to the loopback address in the
  // base URL, which is how the test server gets to see it.
  client->Host = "b-1.vb.ap-r.vabocloud.com";
  auto o = Options(client, "GET", "/k");
  ASSERT_TRUE(client->doRetry(nullptr, o).has_value());
  EXPECT_EQ(server.Requests().back().Header("Host"), "b-1.vb.ap-r.vabocloud.com");
}

// A stream of unknown length: chunked, unless the options give its length.
class Unsized final : public fennic::BodyReader {
 public:
  explicit Unsized(std::string d) : d_(std::move(d)) {}
  // Copies as much as fits and moves on. Once the text is used up, n is 0, which tells the caller
  // that the stream has ended.
  cx_common::Result<size_t> Read(std::span<char> buf) override {
    const size_t n = std::min(buf.size(), d_.size() - pos_);
    std::memcpy(buf.data(), d_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // No length is offered, so the pipeline must take it from the options or do without.
  std::optional<uint64_t> Length() const override { return std::nullopt; }

 private:
  std::string d_;
  size_t pos_ = 0;
};

// The same five bytes are sent twice, with and without a Content-Length option. The option must
// match what the stream delivers, as the stream cannot give its own length.
TEST_F(PipelineTest, ContentLengthFromOptionsAvoidsChunking) {
  Headers h({{"Content-Length", "5"}});
  auto with = Options(client, "PUT", "/k");
  with.optHeader = &h;
  with.body = fennic::BodyReaderPtr(std::make_shared<Unsized>("12345"));
  ASSERT_TRUE(client->doRetry(nullptr, with).has_value());
  auto without = Options(client, "PUT", "/k");
  without.body = fennic::BodyReaderPtr(std::make_shared<Unsized>("12345"));
  ASSERT_TRUE(client->doRetry(nullptr, without).has_value());
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Header("Content-Length"), "5");
  EXPECT_FALSE(seen[0].Has("Transfer-Encoding"));
  EXPECT_EQ(seen[0].body, "12345");
  EXPECT_EQ(seen[1].Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(seen[1].body, "12345");
}

// Keeps the body text as it was handed over, so the test can see that the whole document arrived.
class Listing final : public XmlResult {
 public:
  cx_common::Status UnmarshalXml(std::string_view body) override {
    text = std::string(body);
    return cx_common::Ok();
  }
  std::string text;
};

TEST_F(PipelineTest, ResultTargetsAndKeptBody) {
  server.Answer(
      [](const httplib::Request&, httplib::Response& res) { res.set_content("<R>1</R>", "application/xml"); });
  Listing l;
  auto o = Options(client, "GET", "/");
  o.result = &l;
  ASSERT_TRUE(client->doRetry(nullptr, o).has_value());
  EXPECT_EQ(l.text, "<R>1</R>");

  auto kept = Options(client, "GET", "/");
  // Leaves the body open after the call, so the caller can read it. No result target is set here,
  // as that would consume it.
  kept.disableCloseBody = true;
  const cx_common::Result<ResponsePtr> r = client->doRetry(nullptr, kept);
  ASSERT_TRUE(r.has_value());
  auto body = fennic::ReadAll(*(*r)->Body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "<R>1</R>");
}

// The context is cancelled before the call starts. The call still counts one attempt, which fails
// with the context's error, and the result is a RetryError holding that single entry.
TEST_F(PipelineTest, CancelledContextEndsTheCallAtItsFirstAttemptWithoutSending) {
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  cancel();
  auto o = Options(client, "GET", "/k");
  const cx_common::Result<ResponsePtr> r = client->doRetry(ctx, o);
  ASSERT_TRUE(!r.has_value());
  const RetryError* re = AsRetryError(r.error());
  ASSERT_NE(re, nullptr) << r.error().Text();
  EXPECT_EQ(re->Errs.size(), 1u);
  EXPECT_EQ(r.error().Text(), "context canceled");
  EXPECT_TRUE(server.Requests().empty());
}

// A loopback port bound but not listening: connections to it are refused, and no other process
// can take it while the test runs.
class RefusingPort {
 public:
  // Binds to port 0 so that the system picks a free one, then asks which it was. Since listen is
  // not called, connections are refused. If any step fails, port_ stays 0, which the test checks
  // for.
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  // The socket is held open until here, since closing it would free the port for others. fd_ is
  // negative when no socket could be made.
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(PipelineNetworkTest, RefusedConnectionsGiveARetryErrorOfThree) {
  // Must live until the call has ended, as it keeps the port reserved.
  RefusingPort refusing;
  const int port = refusing.port();
  ASSERT_GT(port, 0);
  auto client = ClientFor("http://127.0.0.1:" + std::to_string(port));
  auto o = Options(client, "GET", "/k");
  const cx_common::Result<ResponsePtr> r = client->doRetry(nullptr, o);
  ASSERT_TRUE(!r.has_value());
  const RetryError* re = AsRetryError(r.error());
  ASSERT_NE(re, nullptr);
  ASSERT_EQ(re->Errs.size(), 3u);
  // The joined text lists the attempts in order, separated by "; ".
  EXPECT_EQ(r.error().Text(), re->Errs[0].Text() + "; " + re->Errs[1].Text() + "; " + re->Errs[2].Text());
  // No attempt got an answer, so there is none to return.
  EXPECT_EQ(FailedResponse(r.error()), nullptr);
}

// A transport that fails as scripted, counting attempts.
class Failing final : public fennic::Transport {
 public:
  // Numbers its failures from 1, so an error text reveals which attempt it came from. The request
  // is dropped without being looked at.
  cx_common::Result<fennic::Response> Send(fennic::Request) override {
    return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "connection reset " + std::to_string(++calls));
  }
  std::atomic<int> calls{0};
};

// One Failing transport serves the whole test and its counter runs on: attempts 1 to 3 for the
// first call, 4 for the call with count 0, 5 for the stream.
TEST(PipelineFakeTest, TransportFailuresJoinInOrder) {
  auto failing = std::make_shared<Failing>();
  // Nothing connects to this address, because Failing does not open connections.
  auto client = ClientFor("http://127.0.0.1:1", failing);
  auto o = Options(client, "GET", "/k");
  const cx_common::Result<ResponsePtr> r = client->doRetry(nullptr, o);
  ASSERT_TRUE(!r.has_value());
  EXPECT_EQ(r.error().Text(), "connection reset 1; connection reset 2; connection reset 3");
  EXPECT_EQ(failing->calls.load(), 3);
  client->Conf.RetryOpt.Count = 0;  // below 1 counts as 1
  auto once = Options(client, "GET", "/k");
  EXPECT_EQ(client->doRetry(nullptr, once).error().Text(), "connection reset 4");
  // A stream body is sent once, its error unwrapped.
  client->Conf.RetryOpt.Count = 3;
  auto stream = Options(client, "PUT", "/k");
  // A bare reader handed to doRetry gets one attempt even with a count of 3. Object.Put, used in
  // AttemptsAndPausesFollowTheRetryOptions, does send the same kind of reader again.
  stream.body = fennic::BodyReaderPtr(std::make_shared<StringReader>("x"));
  const cx_common::Result<ResponsePtr> s = client->doRetry(nullptr, stream);
  ASSERT_TRUE(!s.has_value());
  EXPECT_EQ(AsRetryError(s.error()), nullptr);
  EXPECT_EQ(failing->calls.load(), 5);
}

// Answers each request with the next status of its script (the last one repeats) and keeps each
// request's retry marker.
class ScriptedStatuses final : public fennic::Transport {
 public:
  explicit ScriptedStatuses(std::vector<int> statuses) : statuses_(std::move(statuses)) {}
  // The marker is stored first, so marks_.size() is the number of this request, counted from 1.
  // With the script {503, 500, 200} request 2 takes index min(2, 3) - 1 = 1, which is 500; with
  // {503} request 3 takes index 0 again. The script must hold at least one status, or the index
  // would wrap round.
  cx_common::Result<fennic::Response> Send(fennic::Request req) override {
    std::lock_guard lock(mu_);
    marks_.push_back(req.headers.Get("X-Vabo-Sdk-Retry"));
    fennic::Response r;
    r.status = statuses_[std::min(marks_.size(), statuses_.size()) - 1];
    r.body = fennic::StringBody(std::string());
    return r;
  }
  std::vector<std::string> Marks() {
    std::lock_guard lock(mu_);
    return marks_;
  }

 private:
  std::mutex mu_;
  std::vector<int> statuses_;
  std::vector<std::string> marks_;
};

// Each case runs a new client over a scripted transport and a StepClock, then compares the number
// of sends, the pauses asked of the clock and the status the call ended with.
TEST(PipelineFakeTest, AttemptsAndPausesFollowTheRetryOptions) {
  using std::chrono::milliseconds;
  struct Case {
    std::string name;
    int count;
    milliseconds interval;
    std::vector<int> script;
    // Further statuses to try again, besides the 5xx ones.
    std::vector<int> listed;
    bool upload;  // a Put of a seekable reader instead of a GET
    size_t sends;
    // One fewer than the sends when an interval is set, since there is no pause after the last
    // attempt. Empty when the interval is 0.
    std::vector<milliseconds> pauses;
    int finalStatus;
  };
  const milliseconds second(1000), quarter(250), none(0);
  // In the recovery row the count is 5 but the script reaches 200 on the third request, so there
  // are three sends and two pauses of 250 ms, and the remaining attempts go unused.
  const std::vector<Case> cases = {
      {"5xx to the count, a pause between each two", 3, second, {503}, {}, false, 3, {second, second}, 503},
      {"count 0 counts as 1", 0, second, {503}, {}, false, 1, {}, 503},
      {"count 1 is one attempt", 1, second, {503}, {}, false, 1, {}, 503},
      {"no interval, no pauses", 3, none, {503}, {}, false, 3, {}, 503},
      {"recovers on the third attempt", 5, quarter, {503, 500, 200}, {}, false, 3, {quarter, quarter}, 200},
      {"404 ends the call", 3, second, {404}, {}, false, 1, {}, 404},
      {"a listed 404 is tried again", 3, second, {404}, {404}, false, 3, {second, second}, 404},
      {"an unlisted 403 beside a listed 404", 3, second, {403}, {404}, false, 1, {}, 403},
      {"a seekable upload is sent again", 3, second, {503}, {}, true, 3, {second, second}, 503},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto scripted = std::make_shared<ScriptedStatuses>(tc.script);
    auto client = ClientFor("http://127.0.0.1:1", scripted);
    auto clock = std::make_shared<cx_common::StepClock>();
    // Set before the call, so that the pauses go to this clock and can be read back from it.
    client->Clock = clock;
    client->Conf.RetryOpt.Count = tc.count;
    client->Conf.RetryOpt.Interval = tc.interval;
    client->Conf.RetryOpt.StatusCode = tc.listed;
    cx_common::Result<ResponsePtr> r;
    if (tc.upload) {
      r = client->Object.Put(nullptr, "k", std::make_shared<StringReader>("data"));
    } else {
      auto o = Options(client, "GET", "/k");
      r = client->doRetry(nullptr, o);
    }
    const auto marks = scripted->Marks();
    ASSERT_EQ(marks.size(), tc.sends);
    // The first attempt has no marker and the later ones carry "true".
    for (size_t i = 0; i < marks.size(); ++i) EXPECT_EQ(marks[i], i == 0 ? "" : "true") << i;
    const auto pauses = clock->Sleeps();
    // The sizes must agree before the loop indexes tc.pauses.
    ASSERT_EQ(pauses.size(), tc.pauses.size());
    for (size_t i = 0; i < pauses.size(); ++i) EXPECT_EQ(pauses[i], tc.pauses[i]) << i;
    // AnswerOf is asked in both outcomes, so a failed call has to keep its last answer as a
    // successful one does.
    ASSERT_NE(AnswerOf(r), nullptr);
    EXPECT_EQ(AnswerOf(r)->StatusCode, tc.finalStatus);
    EXPECT_EQ(r.has_value(), tc.finalStatus == 200);
    if (!r) {
      // A service error comes back as it is, never inside a list of the attempts' errors.
      EXPECT_NE(AsErrorResponse(r.error()), nullptr);
      EXPECT_EQ(AsRetryError(r.error()), nullptr);
    }
  }
}

// The 503 sends the call into its pause, and a second thread cancels the context once the clock
// reports a sleeper. The test does not advance the fake clock, so the cancellation is what ends
// the pause.
TEST(PipelineFakeTest, ContextEndingDuringAPauseEndsTheCall) {
  auto scripted = std::make_shared<ScriptedStatuses>(std::vector<int>{503});
  auto client = ClientFor("http://127.0.0.1:1", scripted);
  auto clock = std::make_shared<cx_common::FakeClock>();
  client->Clock = clock;
  client->Conf.RetryOpt.Interval = std::chrono::seconds(5);
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  std::thread caller_gives_up([&, cancel = cancel] {
    const bool paused = clock->WaitForSleepers(1);
    cancel();  // also when the pause never came, so that the call cannot hang
    EXPECT_TRUE(paused);
  });
  auto o = Options(client, "GET", "/k");
  const cx_common::Result<ResponsePtr> r = client->doRetry(ctx, o);
  // Joined before any fatal check: an ASSERT that returned first would destroy a joinable thread,
  // which terminates the program.
  caller_gives_up.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(scripted->Marks().size(), 1u);  // no attempt after the caller gave up
  const RetryError* re = AsRetryError(r.error());
  ASSERT_NE(re, nullptr) << r.error().Text();
  ASSERT_EQ(re->Errs.size(), 1u);
  // The context's error, with the answer the call got before it as its cause.
  EXPECT_TRUE(re->Errs[0].Is(cx_common::ErrorKind::kCancelled)) << re->Errs[0].Text();
  EXPECT_NE(r.error().Text().find(": 503 "), std::string::npos) << r.error().Text();
}

// The base URL is refused before the transport is reached, so the counter stays at 0. The error
// comes back alone, not joined from several attempts.
TEST(PipelineFakeTest, InvalidBucketIsNotRetried) {
  auto failing = std::make_shared<Failing>();
  auto client = ClientFor("https://Upper-1.vb.ap-r.vabocloud.com", failing);
  auto o = Options(client, "GET", "/k");
  const cx_common::Result<ResponsePtr> r = client->doRetry(nullptr, o);
  ASSERT_TRUE(!r.has_value());
  EXPECT_EQ(r.error().Text(), "invalid bucket format, please check your vabo.BaseURL");
  EXPECT_EQ(failing->calls.load(), 0);
}

// Asks for the decision alone, without sending. With switching on, an answer without a request id
// can move the next attempt to the newer endpoint: a 302 does so at once, a 503 or no answer only
// when secondLast is set. An answer with a request id does not switch: the 503 stays on the
// classic endpoint and the 307 ends the call.
TEST(RetryDecisionTest, Table) {
  auto client = NewClient();
  const Url classic = *Url::Parse("https://b-1.vb.ap-r.vabocloud.com");
  // The same bucket and region as classic under the other domain, which is what a switch must
  // produce.
  const Url newer = *Url::Parse("https://b-1.vb.ap-r.vabo-cloud.net");
  auto answer = [](int status, bool request_id) {
    auto r = std::make_shared<Response>();
    r->StatusCode = status;
    if (request_id) r->Header.Add("X-Vabo-Request-Id", "id");
    return r;
  };
  // A failure with the case's answer (none: no answer came).
  auto failed = [](ResponsePtr resp) -> cx_common::Result<ResponsePtr> {
    return cx_common::Fail(WithResponse(cx_common::Error("boom"), std::move(resp)));
  };
  struct Case {
    bool switching;
    ResponsePtr resp;
    bool secondLast;
    const Url* next;  // the next attempt's endpoint; null: no next attempt
  } cases[] = {
      {false, answer(503, true), false, &classic}, {false, nullptr, false, &classic},
      {false, answer(404, false), false, nullptr}, {false, answer(302, false), false, nullptr},
      {true, answer(302, false), false, &newer},   {true, answer(307, true), false, nullptr},
      {true, answer(503, false), false, &classic}, {true, answer(503, false), true, &newer},
      {true, answer(503, true), true, &classic},   {true, nullptr, true, &newer},
  };
  for (const auto& c : cases) {
    client->Conf.RetryOpt.AutoSwitchHost = c.switching;
    auto next = client->CheckRetrieable(classic, failed(c.resp), c.secondLast);
    EXPECT_EQ(next.has_value(), c.next != nullptr) << (c.resp ? c.resp->StatusCode : 0);
    // Without a next attempt on both sides there is no endpoint to compare. A mismatch has already
    // been reported by the line above.
    if (!next || c.next == nullptr) continue;
    ASSERT_TRUE(next->baseURL.has_value());
    EXPECT_EQ(next->baseURL->String(), c.next->String()) << (c.resp ? c.resp->StatusCode : 0);
  }
  // The decision rests on the result being a failure: a result that holds an answer is not tried
  // again, even when its status is 503.
  EXPECT_FALSE(client->CheckRetrieable(classic, answer(503, false), true).has_value());
  // An invalid bucket ends the call even where secondLast is set and an ordinary failure would
  // lead to another attempt.
  EXPECT_FALSE(
      client->CheckRetrieable(classic, cx_common::Fail(invalidBucketErr()), true).has_value());
}

}  // namespace
}  // namespace trelkit
