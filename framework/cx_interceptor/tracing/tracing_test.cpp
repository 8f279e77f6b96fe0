/*
 * Runs the tracer, the EmitBatch encoder and the interceptors against a real UDP socket on
 * loopback, and decodes every datagram with a reader written here. The reader shares no code with
 * the encoder, so a mistake in the encoder is not hidden by the same mistake in reading. Handlers
 * hand back the trace id found in their context, which the tests compare with the ids that reached
 * the socket. Finished spans travel only at a flush, so a test either waits on the socket or
 * closes the tracer before it reads.
 */
#include "framework/cx_interceptor/tracing/tracing.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "framework/cx_interceptor/logging/zap/ctxzap/ctxzap.h"
#include "testing/support/grpc_server.h"
#include "tracetest/trace.grpc.pb.h"

namespace cx_interceptor::tracing {
namespace {

using namespace std::chrono_literals;
namespace ctxzap = cx_interceptor::logging::zap::ctxzap;

// ---- a compact-Thrift reader of the test's own: every struct as a map of field id to value ----

struct TValue {
  // The wire type from the field or list header. For a boolean field it is also the value: 1 is
  // true and 2 is false.
  int type = 0;
  int64_t i = 0;
  bool b = false;
  double d = 0;
  std::string s;
  std::vector<TValue> list;
  std::map<int, TValue> fields;
  // An absent field reads as a shared empty value, so a chain such as batch[1][2] needs no checks.
  // It also means that an absent field and one sent as zero look the same unless the type or the
  // map is examined. Indexing into an empty list has no such fallback.
  const TValue& operator[](int id) const {
    static const TValue none;
    auto it = fields.find(id);
    return it == fields.end() ? none : it->second;
  }
};

class ThriftReader {
 public:
  explicit ThriftReader(std::string_view b) : b_(b) {}
  bool ok() const { return ok_; }
  uint8_t Byte() {
    if (at_ >= b_.size()) {
      ok_ = false;
      return 0;
    }
    return static_cast<uint8_t>(b_[at_++]);
  }
  // Seven bits per byte, lowest group first, with the top bit set on all but the last byte. The
  // bytes 96 01 give 0x16 + (1 << 7) = 150. The shift limit ends an overlong number after ten
  // bytes.
  uint64_t Varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64 && ok_; shift += 7) {
      uint8_t c = Byte();
      v |= static_cast<uint64_t>(c & 0x7f) << shift;
      if ((c & 0x80) == 0) break;
    }
    return v;
  }
  // Undoes zigzag coding, which keeps small negative numbers short: 1 reads as -1, 2 as 1 and 3 as
  // -2.
  int64_t Zig() {
    uint64_t v = Varint();
    return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
  }
  std::string Str() {
    uint64_t n = Varint();
    // at_ never passes the end, so this subtraction cannot wrap, whereas at_ + n could overflow
    // for a huge length.
    if (n > b_.size() - at_) {
      ok_ = false;
      return "";
    }
    std::string s(b_.substr(at_, n));
    at_ += n;
    return s;
  }
  // Reads the payload that follows a header of the given type and calls itself for nested lists
  // and structs. A boolean field consumes nothing here because its header already held the value.
  TValue Value(int type) {
    TValue v;
    v.type = type;
    switch (type) {
      case 1: v.b = true; break;
      case 2: v.b = false; break;
      case 3: v.i = static_cast<int8_t>(Byte()); break;
      case 4: case 5: case 6: v.i = Zig(); break;
      case 7: {
        uint64_t bits = 0;
        // The eight bytes arrive least significant first; they are gathered as an integer and
        // copied bit for bit into the double.
        for (int k = 0; k < 8; ++k) bits |= static_cast<uint64_t>(Byte()) << (8 * k);
        std::memcpy(&v.d, &bits, sizeof v.d);
        break;
      }
      case 8: v.s = Str(); break;
      case 9: case 10: {
        uint8_t h = Byte();
        uint64_t n = h >> 4;
        // The high nibble holds counts up to 14, and 15 announces a separate count. One struct is
        // 1c, while twenty are fc 14.
        if (n == 15) n = Varint();
        // The count comes from the datagram, so the loop also stops at the first failed read
        // instead of running through a false count.
        for (uint64_t k = 0; k < n && ok_; ++k) {
          int et = h & 0x0f;
          // Booleans inside lists are one byte each.
          if (et == 1 || et == 2) {
            TValue e;
            e.type = 1;
            e.b = Byte() == 1;
            v.list.push_back(e);
          } else {
            v.list.push_back(Value(et));
          }
        }
        break;
      }
      case 12: v.fields = Struct(); break;
      default: ok_ = false;
    }
    return v;
  }
  // Each field header holds the step from the previous field id in its high nibble and the type in
  // its low one. After field 4, the header 18 means field 5 of type 8, a string. A zero byte ends
  // the struct, and a read past the end returns zero too, so truncated input also ends the loop,
  // with ok() false.
  std::map<int, TValue> Struct() {
    std::map<int, TValue> out;
    int last = 0;
    while (ok_) {
      uint8_t h = Byte();
      if (h == 0) break;
      int type = h & 0x0f;
      int delta = h >> 4;
      // A step of zero means that the id did not fit the nibble and follows in full as a zigzag
      // number.
      int id = delta != 0 ? last + delta : static_cast<int>(Zig());
      last = id;
      out[id] = Value(type);
    }
    return out;
  }
  bool AtEnd() const { return at_ == b_.size(); }

 private:
  std::string_view b_;
  size_t at_ = 0;
  bool ok_ = true;
};

struct Batch {
  std::string name;
  int64_t seq = 0;
  TValue batch;
};

// Checks the message envelope, then takes field 1 of the arguments as the batch. The second byte
// packs the type above five version bits: 0x81 splits into type 4 and version 1. The sequence
// number is a plain varint, not zigzag.
std::optional<Batch> Decode(std::string_view datagram) {
  ThriftReader r(datagram);
  if (r.Byte() != 0x82) return std::nullopt;
  uint8_t vt = r.Byte();
  if ((vt & 0x1f) != 1 || (vt >> 5) != 4) return std::nullopt;  // version 1, ONEWAY
  Batch b;
  b.seq = static_cast<int64_t>(r.Varint());
  b.name = r.Str();
  auto args = r.Struct();
  // Leftover bytes are refused as well, so an encoder that writes too much fails here.
  if (!r.ok() || !r.AtEnd()) return std::nullopt;
  b.batch = args[1];
  return b;
}

class UdpAgent {
 public:
  // The port is left at zero for the kernel to choose a free one, and getsockname then tells which
  // it was. Tests can thus run side by side without sharing a port.
  UdpAgent() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Limits each recv, so a span that never comes ends the wait instead of hanging the test.
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpAgent() { close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The spans of the batches received until `n` arrived or five seconds passed.
  std::vector<TValue> Spans(size_t n, std::string* service = nullptr) {
    std::vector<TValue> out;
    // Spans may be spread over several datagrams, and one datagram may hold more than are still
    // awaited, so the result can exceed n.
    while (out.size() < n) {
      // Larger than the biggest UDP payload, because recv silently cuts a datagram that does not
      // fit.
      char buf[70000];
      ssize_t got = recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) break;
      auto b = Decode(std::string_view(buf, static_cast<size_t>(got)));
      EXPECT_TRUE(b.has_value()) << "an undecodable datagram";
      if (!b) continue;
      EXPECT_EQ(b->name, "emitBatch");
      if (service) *service = b->batch[1][1].s;
      for (const auto& s : b->batch[2].list) out.push_back(s);
    }
    return out;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Keys the tags in span field 10 by name; a repeated key keeps its last tag. Within a tag, field 2
// is the type, 3 the string value and 5 the boolean.
std::map<std::string, TValue> Tags(const TValue& span) {
  std::map<std::string, TValue> out;
  for (const auto& t : span[10].list) out[t[1].s] = t;
  return out;
}

// Writes no leading zeros, to match the text of a trace id such as "ab". Sixteen digits and the
// terminator fill the buffer.
std::string Hex(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// ---- a traced service ----

class TraceService final : public tracetest::Trace::Service {
 public:
  explicit TraceService(std::shared_ptr<Tracer> tracer)
      : unary_(std::vector<cx_interceptor::UnaryServerInterceptor>{CxTraceUnaryServerInterceptor(tracer)}),
        stream_(CxTraceStreamServerInterceptor(tracer)) {}

  grpc::Status Unary(grpc::ServerContext* sc, const tracetest::Ask* req, tracetest::Answer* resp) override {
    // The name given here becomes the span's operation name, by which the test groups what it
    // receives.
    return unary_.Unary(sc, "/tracetest.Trace/Unary", req, resp, [&](const cx_common::ContextPtr& ctx) {
      resp->set_trace_id(ctxzap::ExtractTracingID(ctx));
      if (req->text() == "fail") return grpc::Status(grpc::StatusCode::NOT_FOUND, "no");
      return grpc::Status::OK;
    });
  }

  grpc::Status Stream(grpc::ServerContext* sc, const tracetest::Ask*, grpc::ServerWriter<tracetest::Answer>* w) override {
    StreamServerInfo info{"/tracetest.Trace/Stream", false, true, {}};
    // The metadata views carry their own length and need not end in a zero byte, so both are
    // copied with explicit sizes.
    for (const auto& [k, v] : sc->client_metadata()) info.metadata.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    // The context starts empty, so a trace id seen by the handler can only come from the
    // interceptor.
    return stream_(cx_common::Background(), info, [&](const cx_common::ContextPtr& ctx) {
      tracetest::Answer a;
      a.set_trace_id(ctxzap::ExtractTracingID(ctx));
      w->Write(a);
      w->Write(a);
      return grpc::Status::OK;
    });
  }

 private:
  cx_interceptor::ServerChain unary_;
  StreamServerInterceptor stream_;
};

// The short flush interval lets a test read spans while the tracer is still open. A failed build
// is recorded and returns null, so callers must assert before using the result.
std::shared_ptr<Tracer> NewTracer(const UdpAgent& agent, const std::string& service = "svc-test") {
  auto t = Tracer::New({.serviceName = service, .agentAddress = agent.Address(), .flushInterval = 50ms});
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().Text());
  return t ? *t : nullptr;
}

TEST(Tracing, SpansOfUnaryAndStreamCallsReachTheAgent) {
  UdpAgent agent;
  auto tracer = NewTracer(agent, "trulmet-test");
  ASSERT_TRUE(tracer);
  TraceService service(tracer);
  testing_support::LoopbackGrpcServer server({&service});
  ASSERT_TRUE(server.ok());
  auto stub = tracetest::Trace::NewStub(server.Channel());

  tracetest::Ask ask;
  tracetest::Answer root, child, failed;
  grpc::ClientContext c1;
  ASSERT_TRUE(stub->Unary(&c1, ask, &root).ok());
  grpc::ClientContext c2;
  c2.AddMetadata("uber-trace-id", "00000000000000ab:00000000000000cd:0:1");
  ASSERT_TRUE(stub->Unary(&c2, ask, &child).ok());
  grpc::ClientContext c3;
  ask.set_text("fail");
  EXPECT_EQ(stub->Unary(&c3, ask, &failed).error_code(), grpc::StatusCode::NOT_FOUND);
  grpc::ClientContext c4;
  c4.AddMetadata("uber-trace-id", "1f:2e:0:1");
  auto reader = stub->Stream(&c4, ask);
  tracetest::Answer a;
  std::vector<std::string> streamIds;
  while (reader->Read(&a)) streamIds.push_back(a.trace_id());
  ASSERT_TRUE(reader->Finish().ok());

  std::string service_name;
  // Read before Close, so this also covers the periodic flush. The spans are grouped by operation
  // next because their order is not relied on.
  auto spans = agent.Spans(4, &service_name);
  ASSERT_EQ(spans.size(), 4u);
  EXPECT_EQ(service_name, "trulmet-test");
  std::map<std::string, std::vector<TValue>> byOp;
  for (const auto& s : spans) byOp[s[5].s].push_back(s);
  ASSERT_EQ(byOp["/tracetest.Trace/Unary"].size(), 3u);
  ASSERT_EQ(byOp["/tracetest.Trace/Stream"].size(), 1u);

  // Each span's trace id is the one its handler's context carried.
  std::map<std::string, TValue> byTrace;
  // The id is signed on the wire; the cast keeps a set top bit from being read as a minus sign
  // before it is turned into hex.
  for (const auto& s : byOp["/tracetest.Trace/Unary"]) byTrace[Hex(static_cast<uint64_t>(s[1].i))] = s;
  ASSERT_TRUE(byTrace.count(root.trace_id())) << root.trace_id();
  const TValue& r = byTrace[root.trace_id()];
  EXPECT_EQ(r[4].i, 0) << "a root span has no parent";
  EXPECT_NE(r[3].i, 0);
  EXPECT_EQ(r[7].i, 1) << "sampled";
  EXPECT_GT(r[8].i, 1'600'000'000'000'000LL) << "start in microseconds since the epoch";
  EXPECT_GE(r[9].i, 0);
  auto tags = Tags(r);
  EXPECT_EQ(tags["span.kind"][3].s, "server");
  EXPECT_EQ(tags["component"][3].s, "gRPC");
  EXPECT_EQ(tags.count("error"), 0u);

  EXPECT_EQ(child.trace_id(), "ab");
  const TValue& c = byTrace["ab"];
  EXPECT_EQ(c[4].i, 0xcd) << "the caller's span is the parent";
  // The parent is sent twice: as span field 4 and as a reference in field 6, whose own field 4
  // repeats the parent's span id.
  ASSERT_EQ(c[6].list.size(), 1u);
  EXPECT_EQ(c[6].list[0][1].i, 0) << "CHILD_OF";
  EXPECT_EQ(c[6].list[0][4].i, 0xcd);

  // A failed call sends no answer: its span is the third one.
  byTrace.erase(root.trace_id());
  byTrace.erase("ab");
  ASSERT_EQ(byTrace.size(), 1u);
  // With the two known traces erased, the one left belongs to the failed call. The references r
  // and c point to erased entries from here on and must not be used.
  const TValue& f = byTrace.begin()->second;
  auto ftags = Tags(f);
  ASSERT_EQ(ftags.count("error"), 1u);
  EXPECT_EQ(ftags["error"][2].i, 2) << "a BOOL tag";
  EXPECT_TRUE(ftags["error"][5].b);

  const TValue& st = byOp["/tracetest.Trace/Stream"][0];
  EXPECT_EQ(st[1].i, 0x1f);
  EXPECT_EQ(st[4].i, 0x2e);
  EXPECT_EQ(streamIds, (std::vector<std::string>{"1f", "1f"}));
  EXPECT_TRUE(Tags(st)["stream.server"][5].b);
  tracer->Close();
}

TEST(Tracing, ClosingSendsWhatIsQueued) {
  UdpAgent agent;
  // With a minute between flushes, spans that arrive within the receive timeout can only have been
  // sent by Close.
  auto t = Tracer::New({.serviceName = "s", .agentAddress = agent.Address(), .flushInterval = 60s});
  ASSERT_TRUE(t);
  for (int i = 0; i < 3; ++i) (*t)->StartSpan("op" + std::to_string(i), std::nullopt)->Finish();
  (*t)->Close();
  EXPECT_EQ(agent.Spans(3).size(), 3u) << "the flush at close, long before the interval";
  (*t)->StartSpan("late", std::nullopt)->Finish();
  // Only the late span counts as dropped; the three queued before Close were sent.
  EXPECT_EQ((*t)->Dropped(), 1);
}

TEST(Tracing, AFullQueueDropsInsteadOfWaiting) {
  UdpAgent agent;
  // The long interval keeps the reporter from emptying the queue between the calls: of five spans
  // two fit and three are dropped, and the two still go out at Close.
  auto t = Tracer::New({.serviceName = "s", .agentAddress = agent.Address(), .flushInterval = 60s, .queueSize = 2});
  ASSERT_TRUE(t);
  for (int i = 0; i < 5; ++i) (*t)->StartSpan("op", std::nullopt)->Finish();
  EXPECT_EQ((*t)->Dropped(), 3);
  (*t)->Close();
  EXPECT_EQ(agent.Spans(2).size(), 2u);
}

TEST(Tracing, TracerThatCannotBeBuilt) {
  // In turn: no colon, an empty port, and a host under the reserved "invalid" domain, which does
  // not resolve.
  for (std::string addr : {"no-port", "host:", "no-such-host.invalid:6831"}) {
    auto t = Tracer::New({.serviceName = "s", .agentAddress = addr});
    EXPECT_FALSE(t.has_value()) << addr;
  }
}

// Derived from the protocol's rules (not a published vector): one span, and an empty batch.
TEST(Tracing, EmitBatchBytes) {
  SpanRecord s;
  s.context.traceIdLow = 1;
  s.context.spanId = 2;
  s.context.flags = 1;
  s.operationName = "op";
  s.startTimeUs = 1000000;
  s.durationUs = 5;
  auto hex = [](const std::string& b) {
    std::string out;
    char buf[3];
    // Unsigned, since a negative char would be widened and print as ffffff82 instead of 82.
    for (unsigned char c : b) {
      std::snprintf(buf, sizeof buf, "%02x", c);
      out += buf;
    }
    return out;
  };
  // After the envelope and the name, 1c 1c opens the batch and its process, and 19 1c starts a
  // list of one struct. Ids are zigzag, so span id 2 appears as 04. The start time 1000000 doubles
  // to 2000000, written 80 89 7a. The last three zeros close the span, the batch and the
  // arguments.
  EXPECT_EQ(hex(EncodeEmitBatch(1, "svc", {}, {s})),
            "828101" "09656d69744261746368" "1c1c1803737663" "00" "191c" "1602160016041600" "18026f70" "2502" "1680897a"
            "160a" "000000");
  // An empty span list is still written, as 19 0c: field 2, no elements, of struct type.
  EXPECT_EQ(hex(EncodeEmitBatch(1, "svc", {}, {})), "82810109656d697442617463681c1c180373766300190c0000");
  // More than 14 spans take the long list header; the reader still gets them all.
  std::vector<SpanRecord> many(20, s);
  auto b = Decode(EncodeEmitBatch(7, "svc", {StringTag("hostname", "h")}, many));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->seq, 7);
  EXPECT_EQ(b->batch[2].list.size(), 20u);
  EXPECT_EQ(b->batch[1][2].list[0][3].s, "h");
}

TEST(Tracing, SpanHeaderParsing) {
  // A valid text has exactly four hexadecimal parts, a trace id and span id other than zero, and
  // flags that fit one byte, so 100 (256) is refused. The parent may be zero. In a trace id longer
  // than 16 digits the last 16 form the low half and the rest the high half.
  struct Case {
    std::string text;
    bool ok;
    uint64_t high, low, span, parent;
    int flags;
  } cases[] = {
      {"ab:cd:0:1", true, 0, 0xab, 0xcd, 0, 1},
      {"0000000000000001000000000000000a:0000000000000002:0000000000000003:3", true, 1, 0xa, 2, 3, 3},
      {"ab:cd:ef", false, 0, 0, 0, 0, 0},
      {"ab:cd:0:1:x", false, 0, 0, 0, 0, 0},
      {"0:cd:0:1", false, 0, 0, 0, 0, 0},
      {"ab:0:0:1", false, 0, 0, 0, 0, 0},
      {"zz:cd:0:1", false, 0, 0, 0, 0, 0},
      {"<nil>", false, 0, 0, 0, 0, 0},
      {"ab:cd:0:100", false, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto p = ParseSpanHeader(c.text);
    ASSERT_EQ(p.has_value(), c.ok) << c.text;
    if (!p) continue;
    EXPECT_EQ(p->traceIdHigh, c.high) << c.text;
    EXPECT_EQ(p->traceIdLow, c.low) << c.text;
    EXPECT_EQ(p->spanId, c.span) << c.text;
    EXPECT_EQ(p->parentId, c.parent) << c.text;
    EXPECT_EQ(p->flags, c.flags) << c.text;
    EXPECT_EQ(ParseSpanHeader(ctxzap::SpanHeaderText(*p))->spanId, p->spanId) << "the header the context writes reads back";
  }
}

TEST(Tracing, HttpWrapperPutsASpanIntoTheRequestContext) {
  UdpAgent agent;
  auto tracer = NewTracer(agent);
  ASSERT_TRUE(tracer);
  SetGlobalTracer(tracer);
  std::string seen;
  auto wrapped = HttpTracingWrapper(
      [&seen](const cx_common::ContextPtr& ctx, const httplib::Request&, httplib::Response& w) {
        seen = ctxzap::ExtractTracingID(ctx);
        w.status = 200;
      },
      "");
  httplib::Request r;
  r.method = "POST";
  r.path = "/nimbrelapi";
  httplib::Response w;
  // Called with no parent context at all, which the wrapper has to accept.
  wrapped(nullptr, r, w);
  EXPECT_FALSE(seen.empty());
  // Mixed case on purpose: httplib compares header names without regard to case.
  r.headers.emplace("Uber-Trace-Id", "77:66:0:1");
  wrapped(nullptr, r, w);
  EXPECT_EQ(seen, "77");
  httplib::Request bad = r;
  bad.headers = {{"uber-trace-id", "garbage"}};
  wrapped(nullptr, bad, w);
  EXPECT_EQ(seen, "") << "an unreadable header: served without a span";
  tracer->Close();
  auto spans = agent.Spans(2);
  // Three requests but two spans, because the one with the unreadable header made none. The checks
  // below rely on the spans arriving in the order they finished.
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0][5].s, "ServeHTTP");
  EXPECT_EQ(Tags(spans[0])["component"][3].s, "grpc-gateway");
  EXPECT_EQ(spans[1][1].i, 0x77);
  EXPECT_EQ(spans[1][4].i, 0x66);
  SetGlobalTracer(nullptr);
  // The same wrapped handler now runs without a span, which shows that the global tracer is looked
  // up on each request and not when the handler is wrapped.
  wrapped(nullptr, r, w);
  EXPECT_EQ(seen, "") << "no tracer, no span";
}

}  // namespace
}  // namespace cx_interceptor::tracing
