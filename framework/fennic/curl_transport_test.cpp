/*
 * Runs the curl transport over real loopback connections and checks the header, body and URL
 * helpers beside it. Most tests start a peer, either an httplib server under Running or a
 * RawListener that writes its bytes by hand, then send a Request and compare the answer with what
 * the peer saw. Peer callbacks run on other threads and capture test locals by reference, so those
 * locals are declared before the peer. A response keeps hold of its connection until its body is
 * read out or dropped, so where it leaves scope matters to pooling, host caps and peer shutdown.
 */
#include "framework/fennic/curl_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "framework/fennic/peer_testing.h"
#include "testing/cloudapi/certs.h"
#include "testing/support/httplib_server.h"

namespace fennic {
namespace {

using cx_common::ErrorKind;
using testpeer::RawListener;
using testpeer::Running;

// Fields keep the order and spelling they were added with, while lookups ignore case. Get gives
// the first value of a name and Values gives them all, so "a=1" stays ahead of "b=2" although the
// two were added under different spellings.
TEST(HeadersTest, CaseInsensitiveOrderedMultimap) {
  Headers h;
  h.Add("Set-Cookie", "a=1");
  h.Add("Content-Type", "text/plain");
  h.Add("set-cookie", "b=2");
  EXPECT_EQ(h.Get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_FALSE(h.Has("missing"));

  h.Set("SET-COOKIE", "c=3");  // replaces both, at the first one's place, with the new spelling
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.Fields()[0], (Headers::Field{"SET-COOKIE", "c=3"}));
  EXPECT_EQ(h.Fields()[1].first, "Content-Type");
  // Del returns the number of fields it removed, so repeating the call yields 0 rather than an
  // error.
  EXPECT_EQ(h.Del("content-type"), 1u);
  EXPECT_EQ(h.Del("content-type"), 0u);
  h.Set("X-New", "v");
  EXPECT_EQ(h.Fields().back(), (Headers::Field{"X-New", "v"}));
}

// A StringBody keeps a read position: ReadAll moves it to the end, and a further ReadAll finds
// nothing until Rewind puts it back. This replay is what lets the same body be sent more than
// once.
TEST(BodyTest, StringBodyReplaysAndReadAllCaps) {
  auto b = StringBody("hello world");
  EXPECT_EQ(b->Length(), 11u);
  EXPECT_EQ(ReadAll(*b).value(), "hello world");
  EXPECT_EQ(ReadAll(*b).value(), "");  // at the end until rewound
  ASSERT_TRUE(b->Rewind());
  // The cap is an error and not a truncation: 11 bytes against a limit of 5 gives no value at all,
  // so a caller can't take a cut body for a whole one.
  auto capped = ReadAll(*b, 5);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().Text(), "body larger than 5 bytes");
}

// ParseUrl lower-cases the scheme and host, strips the brackets from an IPv6 host and fills in 80
// or 443 when the URL names no port. The port stays text throughout.
TEST(UrlTest, ParseAndResolve) {
  struct Case {
    std::string url, scheme, host, port;
  } cases[] = {
      {"http://Example.COM/x", "http", "example.com", "80"},
      {"https://a.b:8443/p?q=1", "https", "a.b", "8443"},
      {"http://[::1]:81/", "http", "::1", "81"},
      {"HTTPS://10.0.0.1", "https", "10.0.0.1", "443"},
  };
  for (const auto& c : cases) {
    auto p = ParseUrl(c.url);
    ASSERT_TRUE(p) << c.url << ": " << p.error().Text();
    EXPECT_EQ(p->scheme, c.scheme) << c.url;
    EXPECT_EQ(p->host, c.host) << c.url;
    EXPECT_EQ(p->port, c.port) << c.url;
  }
  // Another scheme, text that is no URL and a URL without a host are reported as the caller's
  // mistake, kInvalidArgument, and not as a network failure.
  for (const char* bad : {"ftp://x/", "not a url", "http://", ""}) {
    auto p = ParseUrl(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().Kind(), ErrorKind::kInvalidArgument) << bad;
  }
  // The last segment and the query of the base are dropped before the reference applies: "/b/c?x"
  // leaves "/b/", and "../d" climbs from there to "/d". An absolute reference replaces the base
  // entirely, while one starting with "/" keeps the scheme, host and port, as the ":1" two lines
  // down shows.
  EXPECT_EQ(ResolveUrl("http://a/b/c?x", "../d").value(), "http://a/d");
  EXPECT_EQ(ResolveUrl("http://a/b", "http://127.0.0.2:9/z").value(), "http://127.0.0.2:9/z");
  EXPECT_EQ(ResolveUrl("https://a:1/b", "/q?r=1").value(), "https://a:1/q?r=1");
}

// Shared base that only builds requests. Each test makes its own transport, so no pooled
// connection or option carries over from one test to the next.
class CurlTransportTest : public ::testing::Test {
 protected:
  static Request Get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
  }
};

// Checks that repeated fields survive in both directions and in order, and that fields libcurl
// would add to a POST by itself don't reach the peer. The handler copies what it saw under the
// mutex, because it runs on a server thread.
TEST_F(CurlTransportTest, RepeatedHeadersBothWaysAndNoLibraryDefaults) {
  std::mutex mu;
  httplib::Headers seen;
  std::string seen_body;
  auto srv = std::make_unique<httplib::Server>();
  srv->Post("/h", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      seen = req.headers;
      seen_body = req.body;
    }
    res.set_header("Set-Cookie", "a=1");
    res.set_header("Set-Cookie", "b=2");
    res.set_content("ok", "text/plain");
  });
  Running running(std::move(srv));

  auto t = NewCurlTransport();
  Request r = Get(running.url("/h"));
  r.method = "POST";
  r.headers.Add("X-Multi", "one");
  r.headers.Add("x-multi", "two");
  r.body = StringBody("payload");
  auto resp = t->Send(std::move(r));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->headers.Values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(ReadAll(*resp->body).value(), "ok");

  std::lock_guard lock(mu);
  EXPECT_EQ(seen_body, "payload");
  std::vector<std::string> multi;
  // httplib's header map compares names without case, so this range covers both "X-Multi" and
  // "x-multi". The loop shows that they went out as two fields and were not joined into one or
  // overwritten.
  for (auto [it, end] = seen.equal_range("X-Multi"); it != end; ++it) multi.push_back(it->second);
  EXPECT_EQ(multi, (std::vector<std::string>{"one", "two"}));
  // By default libcurl sends an Accept field and labels POST data as a form. Neither came from the
  // caller, so neither may appear; a made-up Content-Type could change how the peer reads the
  // body.
  EXPECT_EQ(seen.count("Accept"), 0u);
  EXPECT_EQ(seen.count("Expect"), 0u);
  EXPECT_EQ(seen.count("Content-Type"), 0u);
  // The length comes from the body's own Length, which is 7 for "payload"; the request set no such
  // field itself.
  EXPECT_EQ(seen.find("Content-Length")->second, "7");
}

// libcurl takes a custom header line with nothing after its colon as an order to remove that
// field, so a field without a value has to be handed over in a special form. The raw listener is
// used to see the exact bytes on the wire.
TEST_F(CurlTransportTest, EmptyValuedFieldGoesOutEmpty) {
  std::string head;
  RawListener peer([&](int fd, RawListener&) {
    head = RawListener::ReadHead(fd);
    RawListener::WriteAll(fd, "HTTP/1.1 204 No Content\r\n\r\n");
  });
  Request r = Get(peer.url());
  r.headers.Add("X-Empty", "");
  // The transport is a temporary that is released at the end of this statement, so the body below
  // is read after the caller's handle is gone. A response must therefore keep alive whatever it
  // still needs.
  auto resp = NewCurlTransport()->Send(std::move(r));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 204);
  EXPECT_EQ(ReadAll(*resp->body).value(), "");
  resp = cx_common::Fail("done");  // closes the exchange before the peer's thread is joined
  EXPECT_NE(head.find("\r\nX-Empty:\r\n"), std::string::npos) << head;
}

// POST, PUT and PATCH without a body must state a length of zero, since a server may otherwise
// refuse them or wait for data. GET and DELETE must not state one. When the caller already set the
// field, the transport must not add a second.
TEST_F(CurlTransportTest, BodylessRequestsOfBodyMethodsSayLengthZero) {
  struct Case {
    const char* method;
    bool callerSetsLength;
    int wantLengthFields;  // "Content-Length: 0" lines in the request head
  } cases[] = {
      {"POST", false, 1}, {"PUT", false, 1}, {"PATCH", false, 1}, {"POST", true, 1},
      {"GET", false, 0},  {"DELETE", false, 0},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh listener and a fresh head, so a count can't include text from the
    // case before.
    std::string head;
    RawListener peer([&](int fd, RawListener&) {
      head = RawListener::ReadHead(fd);
      RawListener::WriteAll(fd, "HTTP/1.1 204 No Content\r\n\r\n");
    });
    Request r = Get(peer.url());
    r.method = c.method;
    if (c.callerSetsLength) r.headers.Add("Content-Length", "0");
    auto resp = NewCurlTransport()->Send(std::move(r));
    ASSERT_TRUE(resp) << c.method << ": " << resp.error().Text();
    EXPECT_EQ(resp->status, 204) << c.method;
    resp = cx_common::Fail("done");  // closes the exchange before the peer's thread is joined
    int n = 0;
    // Counts whole header lines. The search moves on by one character and not by the length of the
    // match, because two adjacent lines share a CRLF: the one that ends the first also begins the
    // second, and skipping it would miss a duplicate.
    for (size_t at = head.find("\r\nContent-Length: 0\r\n"); at != std::string::npos;
         at = head.find("\r\nContent-Length: 0\r\n", at + 1)) {
      ++n;
    }
    EXPECT_EQ(n, c.wantLengthFields) << c.method << " caller length " << c.callerSetsLength << "\n" << head;
    // A zero-length body must be announced by its length and not as an empty chunked stream.
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << c.method << "\n" << head;
  }
}

TEST_F(CurlTransportTest, DotSegmentsOfObjectKeysGoOutAsWritten) {
  // Object keys may hold "." and ".." segments: the path must reach the peer as written, or the
  // request would address another object.
  std::string head;
  RawListener peer([&](int fd, RawListener&) {
    head = RawListener::ReadHead(fd);
    RawListener::WriteAll(fd, "HTTP/1.1 204 No Content\r\n\r\n");
  });
  // libcurl normalises dot segments unless told otherwise, which would turn this path into
  // "/bucket/b/c". The check below looks at the request line itself, so any rewriting on the way
  // shows up.
  auto resp = NewCurlTransport()->Send(Get(peer.url("/bucket/a/../b/./c")));
  ASSERT_TRUE(resp) << resp.error().Text();
  resp = cx_common::Fail("done");
  EXPECT_TRUE(head.starts_with("GET /bucket/a/../b/./c HTTP/1.1\r\n")) << head;
}

// A body of unknown length, handed over in pieces.
class PieceBody final : public BodyReader {
 public:
  explicit PieceBody(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  // Hands over one piece for each call, then 0 to mark the end. Nothing is carried over to the
  // next call, so a piece must fit the buffer whole, and a piece of no bytes would read as the end
  // of the body.
  cx_common::Result<size_t> Read(std::span<char> buf) override {
    if (i_ == pieces_.size()) return static_cast<size_t>(0);
    const std::string& p = pieces_[i_++];
    EXPECT_LE(p.size(), buf.size());
    std::memcpy(buf.data(), p.data(), p.size());
    return p.size();
  }
  // Without a length the transport can't announce one, which is what drives it to chunked
  // encoding.
  std::optional<uint64_t> Length() const override { return std::nullopt; }

 private:
  std::vector<std::string> pieces_;
  size_t i_ = 0;
};

// A body that promises 10 bytes and fails on its first read. Its error carries a kind only when
// one was given, so a test can tell the transport's own choice of kind from one passed through.
class FailingBody final : public BodyReader {
 public:
  explicit FailingBody(std::optional<ErrorKind> kind) : kind_(kind) {}
  cx_common::Result<size_t> Read(std::span<char>) override {
    return kind_ ? cx_common::Fail(*kind_, "disk gone") : cx_common::Fail("disk gone");
  }
  std::optional<uint64_t> Length() const override { return 10; }

 private:
  std::optional<ErrorKind> kind_;
};

// Covers uploads read from a BodyReader: first a body of unknown length that arrives in pieces,
// then bodies that fail while being read.
TEST_F(CurlTransportTest, StreamingRequestBodies) {
  std::mutex mu;
  std::string body, te, cl;
  auto srv = std::make_unique<httplib::Server>();
  srv->Put("/up", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    body = req.body;
    te = req.get_header_value("Transfer-Encoding");
    cl = req.get_header_value("Content-Length");
    res.set_content("stored", "text/plain");
  });
  Running running(std::move(srv));
  auto t = NewCurlTransport();

  Request r = Get(running.url("/up"));
  r.method = "PUT";
  // The pieces hold 3, 4 and 1 bytes. The peer must see them joined as the 8 bytes "abcdefgh",
  // whatever chunk borders were used on the wire.
  r.body = std::make_shared<PieceBody>(std::vector<std::string>{"abc", "defg", "h"});
  auto resp = t->Send(std::move(r));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(ReadAll(*resp->body).value(), "stored");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(te, "chunked");
    EXPECT_EQ(cl, "");
    EXPECT_EQ(body, "abcdefgh");
  }

  // A body's failure ends the request with the body's kind; one given no kind is the request's
  // own fault, not the network's, so no retry rule takes it for a passing failure.
  const struct {
    std::optional<ErrorKind> body_kind;
    ErrorKind want;
  } failing[] = {
      {ErrorKind::kNotFound, ErrorKind::kNotFound},
      {ErrorKind::kUnavailable, ErrorKind::kUnavailable},
      {std::nullopt, ErrorKind::kInvalidArgument},
  };
  // The same transport serves all the failing uploads, so one broken request must not spoil it for
  // the next. The message keeps the body's own text behind a prefix that says which side failed.
  for (const auto& c : failing) {
    Request f = Get(running.url("/up"));
    f.method = "PUT";
    f.body = std::make_shared<FailingBody>(c.body_kind);
    auto failed = t->Send(std::move(f));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Kind(), c.want) << failed.error().Text();
    EXPECT_NE(failed.error().Text().find("reading request body: disk gone"), std::string::npos) << failed.error().Text();
  }
}

// Sends 3 MiB through reads of 1000 bytes, at least 3146 of them, so the transfer has to stop when
// the reader is behind and pick up again without losing or repeating data.
TEST_F(CurlTransportTest, LargeBodyStreamsThroughTheBoundedBuffer) {
  std::string big(3 << 20, '\0');
  // Seven steps through 26 letters repeat every 26 bytes, and the i / 1000 term shifts that cycle
  // by one letter each 1000 bytes. A gap of 2600 bytes, a whole number of cycles, would go unseen
  // without the shift; with it the letters that follow differ by 2 or 3 places.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  auto srv = std::make_unique<httplib::Server>();
  srv->Get("/big", [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "application/octet-stream"); });
  Running running(std::move(srv));
  auto t = NewCurlTransport();
  auto resp = t->Send(Get(running.url("/big")));
  ASSERT_TRUE(resp) << resp.error().Text();
  // The length is known from the headers, before any of the body has been read.
  EXPECT_EQ(resp->body->Length(), big.size());
  std::string got;
  char buf[1000];  // small reads, so that the transfer pauses and resumes many times
  for (;;) {
    auto n = resp->body->Read(std::span<char>(buf, sizeof buf));
    ASSERT_TRUE(n) << n.error().Text();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got.size(), big.size());
  // Compared as a bool so that a failure doesn't print two strings of 3 MiB.
  EXPECT_TRUE(got == big);
}

// A reader waiting with a buffer has the bytes received straight into it: the transport holds
// only what arrives with the headers or beyond the buffer, not the whole body on the way. What
// it held for an answer left unread is not the next answer's on the same connection.
TEST_F(CurlTransportTest, BodyBytesArriveStraightInTheReadersBuffer) {
  std::string big(4 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  std::mutex mu;
  std::vector<int> ports;
  auto srv = std::make_unique<httplib::Server>();
  srv->Get("/big", [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "application/octet-stream"); });
  // One route serves both paths and builds its answer from the captured word, so each body shows
  // which request it belongs to.
  srv->Get(R"(/(first|second))", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    ports.push_back(req.remote_port);
    res.set_content(req.matches[1].str() + " answer", "text/plain");
  });
  Running running(std::move(srv));
  auto t = NewCurlTransport();

  // The counter covers every curl transport of the process since it began, so only the difference
  // between two readings says anything about this transfer.
  const uint64_t before = StagedBodyBytes();
  auto resp = t->Send(Get(running.url("/big")));
  ASSERT_TRUE(resp) << resp.error().Text();
  std::string got;
  std::vector<char> buf(512 << 10);  // what an upload hands its body to fill
  for (;;) {
    auto n = resp->body->Read(std::span<char>(buf.data(), buf.size()));
    ASSERT_TRUE(n) << n.error().Text();
    if (*n == 0) break;
    got.append(buf.data(), *n);
  }
  EXPECT_TRUE(got == big) << got.size() << " bytes";
  const uint64_t staged = StagedBodyBytes() - before;
  // The limit is an eighth of 4 MiB, that is 512 KiB. A transport that passed the whole body
  // through its own buffer would count about 4 MiB here, while bytes that come with the headers or
  // overrun the reader's buffer stay well below.
  EXPECT_LT(staged, big.size() / 8) << "the transport held " << staged << " of " << big.size() << " bytes";

  {
    // The scope makes `first` go away before the next request, which hands its connection back.
    // "first answer" has 12 bytes, so 11 are still unread at that point; they must be thrown away
    // and not turn up at the front of the second body.
    auto first = t->Send(Get(running.url("/first")));
    ASSERT_TRUE(first) << first.error().Text();
    // One byte taken, the rest left unread: the answer is in whole, its connection goes back to
    // the pool.
    char one;
    ASSERT_EQ(first->body->Read(std::span<char>(&one, 1)).value_or(0), 1u);
  }
  auto second = t->Send(Get(running.url("/second")));
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(ReadAll(*second->body).value_or("read failed"), "second answer");
  std::lock_guard lock(mu);
  ASSERT_EQ(ports.size(), 2u);
  // The server sees the client's port, which stays the same for the life of a TCP connection.
  // Equal ports therefore mean that both requests travelled on one connection.
  EXPECT_EQ(ports[0], ports[1]) << "the connection was not reused";
}

// Two ways to abandon a transfer, dropping the response and cancelling its context, are followed
// by a full download on the same transport. Neither may leave behind a connection with unread
// bytes that a later request could pick up.
TEST_F(CurlTransportTest, DroppedOrCancelledBodiesLeaveTheTransportUsable) {
  const std::string big(2 << 20, 'z');
  auto srv = std::make_unique<httplib::Server>();
  srv->Get("/big", [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "application/octet-stream"); });
  Running running(std::move(srv));
  auto t = NewCurlTransport();
  {
    auto resp = t->Send(Get(running.url("/big")));
    ASSERT_TRUE(resp) << resp.error().Text();
    char buf[100];
    ASSERT_TRUE(resp->body->Read(std::span<char>(buf, sizeof buf)));
  }  // dropped half-read
  {
    auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
    Request r = Get(running.url("/big"));
    r.ctx = ctx;
    auto resp = t->Send(std::move(r));
    ASSERT_TRUE(resp) << resp.error().Text();
    // Cancelled after Send has returned: the request's context goes on governing the body, not
    // just the wait for the headers.
    cancel();
    // The cap of 8 MiB is far above the 2 MiB body, so a failure here comes from the cancellation
    // and can't be the size limit.
    auto rest = ReadAll(*resp->body, 8u << 20);
    // What was already buffered may still come out; the end is always the cancellation.
    ASSERT_FALSE(rest);
    EXPECT_EQ(rest.error().Kind(), ErrorKind::kCancelled) << rest.error().Text();
  }
  auto resp = t->Send(Get(running.url("/big")));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(ReadAll(*resp->body, 8u << 20).value().size(), big.size());
}

// Tells reuse by the client ports the server records. The four cases vary how many idle
// connections are kept and how long one may stay idle against the pause between requests.
TEST_F(CurlTransportTest, SequentialRequestsReuseOneConnectionUntilItsIdleLimit) {
  std::mutex mu;
  std::vector<int> ports;
  auto srv = std::make_unique<httplib::Server>();
  srv->Get("/r", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    ports.push_back(req.remote_port);
    res.set_content("x", "text/plain");
  });
  Running running(std::move(srv));

  using ms = std::chrono::milliseconds;
  struct Case {
    size_t idle_per_host;
    ms idle_limit, pause;  // the pause is spent idle after each request
    bool reused;
  } cases[] = {
      {2, ms(90000), ms(0), true},
      {0, ms(90000), ms(0), false},
      {2, ms(200), ms(400), false},  // idle past its limit: closed
      {2, ms(30000), ms(400), true},
  };
  for (const auto& c : cases) {
    {
      // The server is shared by the cases, so its list is emptied each time, under the lock its
      // handler threads use.
      std::lock_guard lock(mu);
      ports.clear();
    }
    CurlOptions o;
    o.max_idle_conns_per_host = c.idle_per_host;
    o.idle_conn_timeout = c.idle_limit;
    // A new transport for each case begins with an empty pool, so the first request always has to
    // connect.
    auto t = NewCurlTransport(o);
    // Three requests give two neighbouring pairs to compare. With a limit of 200 ms and a pause of
    // 400 ms both pairs must differ; the same pause under a limit of 30000 ms must leave them
    // equal, which shows that it is the limit that closes the connection and not the pause.
    for (int i = 0; i < 3; ++i) {
      auto resp = t->Send(Get(running.url("/r")));
      ASSERT_TRUE(resp) << resp.error().Text();
      // The last answer is dropped unread, which must not disturb the pool.
      if (i < 2) {
        EXPECT_EQ(ReadAll(*resp->body).value(), "x");
        std::this_thread::sleep_for(c.pause);
      }
    }
    std::lock_guard lock(mu);
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0] == ports[1], c.reused) << "idle per host " << c.idle_per_host << ", limit " << c.idle_limit.count();
    EXPECT_EQ(ports[1] == ports[2], c.reused) << "idle per host " << c.idle_per_host << ", limit " << c.idle_limit.count();
  }
}

// Four client threads send two requests each while the transport may hold two connections to the
// host. The handler keeps the highest number of requests it has seen at once.
TEST_F(CurlTransportTest, PerHostConnectionCapHolds) {
  std::mutex mu;
  std::condition_variable cv;
  int active = 0, max_active = 0;
  auto srv = std::make_unique<httplib::Server>();
  // Eight workers leave the server able to run more requests than the cap allows, so a maximum of
  // 2 is the transport's doing. The server takes ownership of the pool returned here.
  srv->new_task_queue = [] { return new httplib::ThreadPool(8); };
  srv->Get("/c", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    // Counting before the wait keeps each request visible as active for up to 50 ms, long enough
    // for others to overlap with it. The notification lets a waiter leave early should a third
    // request get in.
    max_active = std::max(max_active, ++active);
    cv.notify_all();
    // Waits (bounded) for a third request in flight, which the cap must never let in.
    cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return active >= 3; });
    --active;
    res.set_content("c", "text/plain");
  });
  Running running(std::move(srv));
  CurlOptions o;
  o.max_conns_per_host = 2;
  auto t = NewCurlTransport(o);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 2; ++j) {
        auto resp = t->Send(Get(running.url("/c")));
        // The answer is read to its end within the iteration, which gives the permit back for the
        // threads still waiting.
        if (resp && ReadAll(*resp->body).value_or("") == "c") ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 8);
  std::lock_guard lock(mu);
  // Exactly 2 and not merely at most 2: a transport that sent one request after another would keep
  // the cap too, but fail here.
  EXPECT_EQ(max_active, 2);
}

// With a cap of one, a second request has to wait for a permit, and that wait must obey the
// request's own context as a transfer does. Otherwise a caller could be stuck behind a response
// somebody else is slow to read.
TEST_F(CurlTransportTest, WaitForAHostPermitEndsWithTheContext) {
  const std::string big(1 << 20, 'b');
  auto srv = std::make_unique<httplib::Server>();
  srv->Get("/b", [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "application/octet-stream"); });
  Running running(std::move(srv));
  CurlOptions o;
  o.max_conns_per_host = 1;
  auto t = NewCurlTransport(o);
  auto first = t->Send(Get(running.url("/b")));  // holds the only permit while its body is unread
  ASSERT_TRUE(first) << first.error().Text();
  auto [ctx, cancel] = cx_common::WithTimeout(cx_common::Background(), std::chrono::milliseconds(100));
  Request r = Get(running.url("/b"));
  r.ctx = ctx;
  auto second = t->Send(std::move(r));
  // Releases the context once Send is back. The deadline of 100 ms has ended the wait by then, so
  // this call doesn't influence the result.
  cancel();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Kind(), ErrorKind::kDeadline) << second.error().Text();
  // The waiter's timeout must leave the first transfer untouched. Reading to the end frees the
  // permit even though `first` is still in scope, so the next Send doesn't depend on the response
  // object being destroyed.
  EXPECT_EQ(ReadAll(*first->body, 2u << 20).value().size(), big.size());
  // The permit came back with the finished body.
  auto third = t->Send(Get(running.url("/b")));
  ASSERT_TRUE(third) << third.error().Text();
}

// Without follow_redirects the 302 is an ordinary answer and its Location is passed on as the
// server wrote it. With the flag set, the caller sees only the final answer, and its url names the
// place that was reached.
TEST_F(CurlTransportTest, RedirectsOnlyWhenAsked) {
  auto srv = std::make_unique<httplib::Server>();
  srv->Get("/from", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/to", 302); });
  srv->Get("/to", [](const httplib::Request&, httplib::Response& res) { res.set_content("arrived", "text/plain"); });
  Running running(std::move(srv));
  auto t = NewCurlTransport();

  auto plain = t->Send(Get(running.url("/from")));
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->headers.Get("Location"), "/to");

  Request r = Get(running.url("/from"));
  r.follow_redirects = true;
  auto followed = t->Send(std::move(r));
  ASSERT_TRUE(followed) << followed.error().Text();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->url, running.url("/to"));
  EXPECT_EQ(ReadAll(*followed->body).value(), "arrived");
}

// The peer promises 100000 bytes, sends 10 and falls silent, so neither a close nor an error tells
// the client to stop. The speed limit has to end the transfer.
TEST_F(CurlTransportTest, StalledBodyEndsByLowSpeedLimit) {
  RawListener peer([&](int fd, RawListener& self) {
    RawListener::ReadHead(fd);
    RawListener::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n0123456789");
    self.Hold();  // keeps the connection open and silent
  });
  auto t = NewCurlTransport();
  Request r = Get(peer.url());
  // Set on the request, these override the transport's defaults of 1 byte per second over 60
  // seconds; the stall is then found after about one second.
  r.timeouts.low_speed_bytes = 100;
  r.timeouts.low_speed_time = std::chrono::milliseconds(1000);
  auto resp = t->Send(std::move(r));
  ASSERT_TRUE(resp) << resp.error().Text();
  // Send succeeds because the headers arrived in good order. The stall belongs to the body and
  // appears as a read error, of a kind that the retry rules accept.
  EXPECT_EQ(resp->status, 200);
  auto body = ReadAll(*resp->body);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().Kind(), ErrorKind::kDeadline) << body.error().Text();
  EXPECT_TRUE(IsRetryableError(body.error()));
}

// The peer accepts the request and never answers. The first round ends by a deadline, the second
// by a cancel from another thread, and the error kind must tell the two apart.
TEST_F(CurlTransportTest, SilentPeerEndsByContextDeadlineAndCancel) {
  for (bool cancel : {false, true}) {
    RawListener peer([&](int fd, RawListener& self) {
      RawListener::ReadHead(fd);
      self.Signal();  // the request is in flight
      self.Hold();
    });
    auto t = NewCurlTransport();
    Request r = Get(peer.url());
    cx_common::CancelFunc stop;
    std::thread canceller;
    if (cancel) {
      auto [ctx, c] = cx_common::WithCancel(cx_common::Background());
      r.ctx = ctx;
      // Assigned before the thread starts, since the thread reads `stop` by reference.
      stop = c;
      canceller = std::thread([&] {
        // Waits until the peer has read the request head, so the cancel strikes a request that is
        // waiting for its answer and not one that has yet to connect.
        peer.WaitSignal();
        stop();
      });
    } else {
      auto [ctx, c] = cx_common::WithTimeout(cx_common::Background(), std::chrono::milliseconds(200));
      r.ctx = ctx;
      stop = c;
    }
    auto resp = t->Send(std::move(r));
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a
    // std::thread that is still joinable ends the process.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Kind(), cancel ? ErrorKind::kCancelled : ErrorKind::kDeadline) << resp.error().Text();
    stop();
  }
}

TEST_F(CurlTransportTest, ConnectionRefusedIsANetworkError) {
  int port = 0;
  {
    // Binding a listener and closing it again yields a port that was free a moment ago, so a
    // connect to it is refused at once and doesn't have to time out.
    RawListener gone;
    port = gone.port();
  }
  auto t = NewCurlTransport();
  auto resp = t->Send(Get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Kind(), ErrorKind::kUnavailable) << resp.error().Text();
}

// A space in the method, a line break in a value and a colon in a name would each change how the
// peer splits the request head; the line break would even start a field of its own.
TEST_F(CurlTransportTest, InvalidRequestsAreNotSent) {
  auto t = NewCurlTransport();
  Request bad_method = Get("http://127.0.0.1:1/");
  bad_method.method = "GE T";
  Request bad_header = Get("http://127.0.0.1:1/");
  bad_header.headers.Add("X-Split", "a\r\nInjected: yes");
  Request bad_name = Get("http://127.0.0.1:1/");
  bad_name.headers.Add("Bad:Name", "v");
  // The kind shows that the check comes before dialling: a connect refused on port 1 would be
  // reported as kUnavailable instead.
  for (Request* r : {&bad_method, &bad_header, &bad_name}) {
    auto resp = t->Send(*r);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Kind(), ErrorKind::kInvalidArgument) << resp.error().Text();
  }
}

// ---- dialling: scatter over a name's addresses, handshake and idle limits ----------------------

// An HTTP server on one loopback address (127.0.0.x) and a given port (0: any), answering "/r"
// with the address it was reached on.
class AddressServer {
 public:
  // Starts serving within the constructor, and the handler captures `this`, so an object must stay
  // at its address. That is why a test that needs several of them holds them through unique_ptr.
  AddressServer(const std::string& ip, int port) : ip_(ip) {
    server_.Make();
    server_.http->Get("/r", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      res.set_content(ip_, "text/plain");
    });
    server_.Start(port, ip);
  }
  // Stopping comes before the members are destroyed, because the handler uses ip_ and hits_ on the
  // server's threads.
  ~AddressServer() { server_.Stop(); }
  int port() const { return server_.port; }
  int hits() const { return hits_.load(); }

 private:
  std::string ip_;
  std::atomic<int> hits_{0};
  testing_support::LoopbackHttpServer server_;
};

// The four loopback addresses a test name resolves to.
const std::vector<std::string> kScatterAddrs = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};

// One address of four listens, and connects to the others are refused. The case says where
// dialling starts, and the recorded attempts must run from there to the end, then on from the
// first address, and stop at the one that answers.
TEST_F(CurlTransportTest, ScatterDialTriesEachAddressFromTheStartAndWrapsRound) {
  AddressServer only("127.0.0.3", 0);
  ASSERT_GT(only.port(), 0);
  const std::string port = std::to_string(only.port());
  struct Case {
    size_t start;
    std::vector<std::string> dialled;  // in order; the last one answers
  } cases[] = {
      {0, {"127.0.0.1", "127.0.0.2", "127.0.0.3"}},
      {1, {"127.0.0.2", "127.0.0.3"}},
      {2, {"127.0.0.3"}},
      {3, {"127.0.0.4", "127.0.0.1", "127.0.0.2", "127.0.0.3"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> dialled;
    std::vector<std::string> resolved;
    CurlOptions o;
    o.scatter_dial = true;
    o.resolver = [&](std::string_view host) -> cx_common::Result<std::vector<std::string>> {
      resolved.emplace_back(host);
      return kScatterAddrs;
    };
    // The count passed in is the number of resolved addresses. With start 3 of 4 the indexes tried
    // are 3, 0, 1 and 2, which gives the order .4, .1, .2, .3 of the last case.
    o.start_index = [&](size_t n) {
      EXPECT_EQ(n, kScatterAddrs.size());
      return c.start;
    };
    // The check runs once for each attempt, just before the connect, so it serves here as a log of
    // the dialling order. Returning Ok lets the attempt proceed.
    o.dial_check = [&](std::string_view, std::string_view address) {
      std::string a(address);
      dialled.push_back(a.substr(0, a.find(':')));
      EXPECT_EQ(a.substr(a.find(':') + 1), port);
      return cx_common::Ok();
    };
    auto t = NewCurlTransport(o);
    auto resp = t->Send(Get("http://scatter.test:" + port + "/r"));
    ASSERT_TRUE(resp) << "start " << c.start << ": " << resp.error().Text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(ReadAll(*resp->body).value(), "127.0.0.3");
    EXPECT_EQ(dialled, c.dialled) << "start " << c.start;
    // One lookup covers all the attempts of a request, and the resolver is given the bare name
    // without its port.
    EXPECT_EQ(resolved, std::vector<std::string>{"scatter.test"});
  }
}

// Mixes an IPv4 address where nothing listens with an IPv6 one that answers. A refused IPv4
// attempt must be followed by the IPv6 address, and when IPv6 comes first and connects, the IPv4
// address must not be tried.
TEST_F(CurlTransportTest, ScatterDialMovesBetweenAddressFamilies) {
  AddressServer v6("::1", 0);
  // A machine without IPv6 can't bind "::1", and the server then reports no usable port; the test
  // is skipped in that case, not failed.
  if (v6.port() <= 0) GTEST_SKIP() << "no IPv6 loopback here";
  const std::string port = std::to_string(v6.port());
  struct Case {
    std::vector<std::string> resolved;
    std::vector<std::string> dialled;
  } cases[] = {
      {{"127.0.0.9", "::1"}, {"127.0.0.9:" + port, "[::1]:" + port}},
      {{"::1", "127.0.0.9"}, {"[::1]:" + port}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> dialled, networks;
    CurlOptions o;
    o.scatter_dial = true;
    o.resolver = [&](std::string_view) -> cx_common::Result<std::vector<std::string>> { return c.resolved; };
    o.start_index = [](size_t) { return size_t{0}; };
    o.dial_check = [&](std::string_view network, std::string_view address) {
      networks.emplace_back(network);
      dialled.emplace_back(address);
      return cx_common::Ok();
    };
    auto t = NewCurlTransport(o);
    auto resp = t->Send(Get("http://scatter.test:" + port + "/r"));
    ASSERT_TRUE(resp) << c.resolved[0] << ": " << resp.error().Text();
    EXPECT_EQ(ReadAll(*resp->body).value(), "::1");
    EXPECT_EQ(dialled, c.dialled);
    // The network kind follows the address being dialled, attempt by attempt, and isn't fixed for
    // the whole request. The last attempt is the one to "::1" in both cases.
    EXPECT_EQ(networks.back(), "tcp6");
  }
}

// Separates failures of the lookup, where nothing may be dialled, from failures of the connects.
// All count as kUnavailable, and the text has to tell them apart.
TEST_F(CurlTransportTest, ScatterDialFailures) {
  int free_port = 0;
  {
    RawListener gone;
    free_port = gone.port();
  }
  struct Case {
    const char* name;
    cx_common::Result<std::vector<std::string>> resolved;
    ErrorKind kind;
    const char* text;
    size_t dials;
  };
  const std::vector<Case> cases = {
      {"no address listens: the last failure", kScatterAddrs, ErrorKind::kUnavailable, "dial 127.0.0.1:", 4},
      {"the resolver fails", cx_common::Fail(ErrorKind::kUnavailable, "lookup scatter.test: no such host"),
       ErrorKind::kUnavailable,
       "no such host", 0},
      {"the name has no address", std::vector<std::string>{}, ErrorKind::kUnavailable, "no address", 0},
  };
  for (const auto& c : cases) {
    size_t dials = 0;
    CurlOptions o;
    o.scatter_dial = true;
    o.resolver = [&](std::string_view) { return c.resolved; };
    o.start_index = [](size_t) { return size_t{1}; };
    o.dial_check = [&](std::string_view, std::string_view) {
      ++dials;
      return cx_common::Ok();
    };
    auto t = NewCurlTransport(o);
    auto resp = t->Send(Get("http://scatter.test:" + std::to_string(free_port) + "/r"));
    ASSERT_FALSE(resp) << c.name;
    EXPECT_EQ(resp.error().Kind(), c.kind) << c.name << ": " << resp.error().Text();
    EXPECT_NE(resp.error().Text().find(c.text), std::string::npos) << c.name << ": " << resp.error().Text();
    EXPECT_EQ(dials, c.dials) << c.name;
  }
}

// The number of lookups stands for the number of scattered dials. A pooled connection must be
// found by the name in the URL, without resolving it again.
TEST_F(CurlTransportTest, ScatterDialResolvesOnlyForNewConnectionsOfNames) {
  AddressServer server("127.0.0.1", 0);
  ASSERT_GT(server.port(), 0);
  struct Case {
    std::string host;
    size_t idle_per_host;
    int lookups;
  } cases[] = {
      {"scatter.test", 2, 1},  // one connection carries all three requests
      {"scatter.test", 0, 3},  // each request dials anew
      {"127.0.0.1", 0, 0},     // an address is dialled as it stands
  };
  for (const auto& c : cases) {
    int lookups = 0;
    CurlOptions o;
    o.scatter_dial = true;
    o.max_idle_conns_per_host = c.idle_per_host;
    o.resolver = [&](std::string_view) -> cx_common::Result<std::vector<std::string>> {
      ++lookups;
      return std::vector<std::string>{"127.0.0.1"};
    };
    auto t = NewCurlTransport(o);
    for (int i = 0; i < 3; ++i) {
      auto resp = t->Send(Get("http://" + c.host + ":" + std::to_string(server.port()) + "/r"));
      ASSERT_TRUE(resp) << c.host << ": " << resp.error().Text();
      // Reading the body to its end lets the connection return to the pool before the next
      // request, without which the first case could not get by with a single lookup.
      EXPECT_EQ(ReadAll(*resp->body).value(), "127.0.0.1");
    }
    EXPECT_EQ(lookups, c.lookups) << c.host << " idle per host " << c.idle_per_host;
  }
}

// When a proxy carries the request, resolving the target is the proxy's business, and
// "scatter.test" may mean nothing on this machine. The proxy is itself a raw listener that answers
// in the origin's place.
TEST_F(CurlTransportTest, ScatterDialLeavesProxiedRequestsToTheProxy) {
  std::string head;
  RawListener proxy([&](int fd, RawListener&) {
    head = RawListener::ReadHead(fd);
    RawListener::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied");
  });
  int lookups = 0;
  CurlOptions o;
  o.scatter_dial = true;
  o.proxy = proxy.url();
  o.resolver = [&](std::string_view) -> cx_common::Result<std::vector<std::string>> {
    ++lookups;
    return kScatterAddrs;
  };
  auto t = NewCurlTransport(o);
  auto resp = t->Send(Get("http://scatter.test:8080/r"));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(ReadAll(*resp->body).value(), "proxied");
  // A plain HTTP proxy is sent the whole URL in the request line, not just the path. Searching
  // backwards from position 0 makes this a test of the prefix.
  EXPECT_EQ(head.rfind("GET http://scatter.test:8080/r ", 0), 0u) << head;
  EXPECT_EQ(lookups, 0);
}

// No start_index is set, so this goes through the default RandomStart. As all four addresses
// listen, each request is answered by the very address it starts from, and the hit counts show how
// the starts were spread.
TEST_F(CurlTransportTest, ScatterDialStartsAtRandom) {
  // One port on four addresses; without reuse, every request dials from a random start, and a
  // start that never moves would leave three of them unused.
  std::vector<std::unique_ptr<AddressServer>> servers;
  servers.push_back(std::make_unique<AddressServer>(kScatterAddrs[0], 0));
  ASSERT_GT(servers[0]->port(), 0);
  const int port = servers[0]->port();
  // The URL holds one port for all the addresses, so the other three servers must get the port the
  // first was given. If one of them can't, the test stops here, before the counts could mislead.
  for (size_t i = 1; i < kScatterAddrs.size(); ++i) {
    servers.push_back(std::make_unique<AddressServer>(kScatterAddrs[i], port));
    ASSERT_EQ(servers.back()->port(), port) << kScatterAddrs[i] << " cannot take port " << port;
  }
  CurlOptions o;
  o.scatter_dial = true;
  o.max_idle_conns_per_host = 0;
  o.resolver = [](std::string_view) -> cx_common::Result<std::vector<std::string>> { return kScatterAddrs; };
  auto t = NewCurlTransport(o);
  constexpr int kRequests = 60;  // a given address is missed by all of them with odds of 3e-8
  for (int i = 0; i < kRequests; ++i) {
    auto resp = t->Send(Get("http://scatter.test:" + std::to_string(port) + "/r"));
    ASSERT_TRUE(resp) << resp.error().Text();
    ASSERT_TRUE(ReadAll(*resp->body));
  }
  int total = 0;
  for (size_t i = 0; i < servers.size(); ++i) {
    EXPECT_GT(servers[i]->hits(), 0) << kScatterAddrs[i];
    total += servers[i]->hits();
  }
  // The hits must add up to the number of requests, so none was sent twice.
  EXPECT_EQ(total, kRequests);
  // Checks the range [0, n) directly; for n = 1 the sole valid result is 0.
  for (size_t n : {1u, 2u, 7u}) {
    for (int i = 0; i < 100; ++i) ASSERT_LT(RandomStart(n), n);
  }
}

// A listener whose accept queue is full: further connects get no answer to their SYN and hang.
class Unanswered {
 public:
  explicit Unanswered(const std::string& ip) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 0);
    // The bind left the port at 0 for the kernel to choose. Reading the address back gives the
    // chosen port, which the fillers below also need to connect to this socket.
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Fill the queue (a backlog of 0 still queues one or two) with connections never accepted.
    for (int i = 0; i < 4; ++i) {
      // Non-blocking, as a connect that gets no answer would otherwise hang the constructor, which
      // is the very state being set up.
      int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
    // The connects above are still under way when the loop ends; the pause lets them take up the
    // queue before a test dials.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~Unanswered() {
    for (int c : fillers_) close(c);
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// The first address never completes a connect and the second answers on the same port. The connect
// limit has to apply to each address by itself, while the total limit spans the whole request.
TEST_F(CurlTransportTest, ScatterDialGivesEachAddressTheConnectLimit) {
  Unanswered silent("127.0.0.5");
  AddressServer answering("127.0.0.6", silent.port());
  ASSERT_EQ(answering.port(), silent.port());
  using ms = std::chrono::milliseconds;
  struct Case {
    const char* name;
    ms tls, connect, total;
    bool answered;
    ms at_least, below;
  } cases[] = {
      {"the silent address gets the connect limit, then the next answers", ms(0), ms(300), ms(0), true, ms(250),
       ms(5000)},
      {"likewise when the handshake has a limit of its own", ms(5000), ms(300), ms(0), true, ms(250), ms(5000)},
      {"the whole request's limit is not renewed for the next address", ms(0), ms(5000), ms(400), false, ms(350),
       ms(3000)},
  };
  for (const auto& c : cases) {
    CurlOptions o;
    // In the first case the silent address uses up its 300 ms and the next one then starts with a
    // fresh limit. In the last case the total of 400 ms runs out during the first connect, whose
    // own limit is 5000 ms, so the second address is never reached.
    o.scatter_dial = true;
    o.connect_timeout = c.connect;
    o.total_timeout = c.total;
    o.tls_handshake_timeout = c.tls;
    o.resolver = [](std::string_view) -> cx_common::Result<std::vector<std::string>> {
      return std::vector<std::string>{"127.0.0.5", "127.0.0.6"};
    };
    o.start_index = [](size_t) { return size_t{0}; };
    auto t = NewCurlTransport(o);
    const auto start = std::chrono::steady_clock::now();
    auto resp = t->Send(Get("http://scatter.test:" + std::to_string(silent.port()) + "/r"));
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.answered) {
      ASSERT_TRUE(resp) << c.name << ": " << resp.error().Text();
      EXPECT_EQ(ReadAll(*resp->body).value(), "127.0.0.6") << c.name;
    } else {
      ASSERT_FALSE(resp) << c.name;
      EXPECT_EQ(resp.error().Kind(), ErrorKind::kDeadline) << c.name << ": " << resp.error().Text();
      // The message names the address being dialled when time ran out, which shows that the
      // request ended there and didn't move on.
      EXPECT_NE(resp.error().Text().find("127.0.0.5"), std::string::npos) << resp.error().Text();
    }
    // The lower bounds sit 50 ms under the limits to allow for timer slack, yet high enough to
    // catch an attempt given up too early. The upper bounds are wide for slow machines.
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LT(took, c.below) << c.name;
  }
}

// The peer accepts the TCP connection, reads once and stays silent, so the connect succeeds and
// all the waiting happens after it. The cases show which limit then applies.
TEST_F(CurlTransportTest, TlsHandshakeLimit) {
  struct Case {
    const char* name;
    const char* scheme;
    std::chrono::milliseconds tls, connect, deadline;
    ErrorKind kind;
    const char* text;
    std::chrono::milliseconds at_least, below;
  };
  using ms = std::chrono::milliseconds;
  const Case cases[] = {
      {"a handshake that never ends meets its own limit", "https", ms(300), ms(30000), ms(0), ErrorKind::kDeadline,
       "TLS handshake timed out", ms(250), ms(5000)},
      {"without one, the connect limit bounds it", "https", ms(0), ms(700), ms(0), ErrorKind::kDeadline, "", ms(600),
       ms(6000)},
      {"plain HTTP has no handshake: a silent answer waits for the deadline", "http", ms(200), ms(30000), ms(1000),
       ErrorKind::kDeadline, "", ms(900), ms(6000)},
  };
  for (const auto& c : cases) {
    RawListener peer([&](int fd, RawListener& self) {
      char buf[512];
      (void)read(fd, buf, sizeof buf);  // the client's hello, or its request: never answered
      self.Hold();
    });
    CurlOptions o;
    o.tls_handshake_timeout = c.tls;
    o.connect_timeout = c.connect;
    auto t = NewCurlTransport(o);
    Request r = Get(std::string(c.scheme) + "://127.0.0.1:" + std::to_string(peer.port()) + "/");
    // A do-nothing default lets stop() be called in every case, also where no deadline was asked
    // for.
    cx_common::CancelFunc stop = [] {};
    // The plain HTTP case has a handshake limit of 200 ms but must last until its deadline of 1000
    // ms. Had the handshake limit been applied to it, the request would end too soon and miss the
    // lower bound of 900 ms.
    if (c.deadline.count() > 0) {
      auto [ctx, cancel] = cx_common::WithTimeout(cx_common::Background(), c.deadline);
      r.ctx = ctx;
      stop = cancel;
    }
    const auto start = std::chrono::steady_clock::now();
    auto resp = t->Send(std::move(r));
    const auto took = std::chrono::steady_clock::now() - start;
    stop();
    ASSERT_FALSE(resp) << c.name;
    EXPECT_EQ(resp.error().Kind(), c.kind) << c.name << ": " << resp.error().Text();
    EXPECT_NE(resp.error().Text().find(c.text), std::string::npos) << c.name << ": " << resp.error().Text();
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LT(took, c.below) << c.name;
  }
}

// The same server is contacted twice, once by a transport told to trust the test CA and once by a
// default one. Only the trust differs, so the second result is due to verification.
TEST_F(CurlTransportTest, TlsVerifiesAgainstTheConfiguredCa) {
  auto certs = testing_cloudapi::MakeTestCerts();
  ASSERT_TRUE(certs) << certs.error().Text();
  auto srv = std::make_unique<httplib::SSLServer>(certs->cert_file.c_str(), certs->key_file.c_str());
  ASSERT_TRUE(srv->is_valid());
  srv->Get("/s", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  Running running(std::move(srv));
  const std::string url = "https://127.0.0.1:" + std::to_string(running.port()) + "/s";

  CurlOptions trusted;
  trusted.ca_file = certs->ca_file;
  auto ok = NewCurlTransport(trusted)->Send(Get(url));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ReadAll(*ok->body).value(), "secure");

  // The system store does not know the throwaway CA.
  auto refused = NewCurlTransport()->Send(Get(url));
  ASSERT_FALSE(refused);
  // A failed verification shares its kind with a refused connection, so the text is checked as
  // well, to make sure the certificate was the cause.
  EXPECT_EQ(refused.error().Kind(), ErrorKind::kUnavailable);
  EXPECT_NE(refused.error().Text().find("certificate"), std::string::npos) << refused.error().Text();
}

}  // namespace
}  // namespace fennic
