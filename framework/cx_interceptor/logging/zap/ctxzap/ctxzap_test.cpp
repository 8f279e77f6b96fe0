// The request context: payload building and reading, request ids, outgoing metadata of both
// kinds, tracing renderings, and the behaviour of plain contexts without a payload.
#include "framework/cx_common/json.h"
#include "framework/cx_interceptor/logging/zap/ctxzap/ctxzap.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "framework/cx_logger/core.h"

namespace cx_interceptor::logging::zap::ctxzap {
namespace {

// Keeps everything written as one text, so a test can read back what a logger produced. Records
// parses the whole text again on each call, which makes at(1) the second record since the sink was
// made, whichever logger wrote it.
class MemorySink final : public cx_logger::WriteSyncer {
 public:
  cx_common::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return cx_common::Ok();
  }
  std::vector<nlohmann::json> Records() {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    std::stringstream in(text_);
    // Relies on one JSON object per line. A line that is not valid JSON makes parse throw, which
    // fails the test.
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

cx_logger::Logger JsonLogger(const std::shared_ptr<MemorySink>& sink) {
  cx_logger::EncoderConfig c;
  c.messageKey = "msg";
  return cx_logger::Logger(
      cx_logger::NewIOCore(cx_logger::NewJSONEncoder(c), sink, cx_logger::AtLeast(cx_logger::AtomicLevel())), {});
}

// Keys are stored exactly as given, not lower-cased, so callers must pass lower-case keys for
// MDGet to find them. Pairs with equal keys keep the order in which they are listed.
MDPtr Md(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  auto md = std::make_shared<MD>();
  for (const auto& [k, v] : pairs) md->emplace(k, v);
  return md;
}

// Reads the context's outgoing metadata, what a client call would send, and not the payload's
// outgoing map. Tests set it against ExtractRequestIdFromOutgoingMD to tell the two apart.
std::vector<std::string> Outgoing(const ContextPtr& ctx, const std::string& key) {
  auto md = FromOutgoingContext(ctx);
  return md ? MDGet(*md, key) : std::vector<std::string>{};
}

using Strings = std::vector<std::string>;

TEST(RequestContext, PlainContextWithoutPayload) {
  // A null context must take the same fallbacks as an empty one, so both run through the same
  // checks.
  const std::vector<ContextPtr> contexts = {cx_common::Background(), nullptr};
  for (const auto& ctx : contexts) {
    EXPECT_TRUE(ExtractQueryLogger(ctx).IsNop());
    EXPECT_TRUE(ExtractAppLogger(ctx).IsNop());
    EXPECT_TRUE(ExtractLogger(ctx).IsNop());
    auto event = ExtractEventData(ctx);
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(event->SetStartTime(5).has_value());
    EXPECT_EQ(event->GetEventStatus(), -1);
    // With no payload to hold them, this field and the id below are dropped silently; the
    // following checks find no trace of the id.
    AddFields(ctx, {cx_logger::String("k", "v")});
    AddToOutgoingMD(ctx, "request-id", {"x"});
    EXPECT_TRUE(ExtractOutgoingMD(ctx)->empty());
    EXPECT_TRUE(ExtractRequestIdFromOutgoingMD(ctx).empty());
    EXPECT_EQ(ExtractTracingID(ctx), "");
  }
  // Without a payload the maps are copies of the context's metadata.
  auto ctx = NewIncomingContext(cx_common::Background(), Md({{"a", "1"}}));
  // Adding to the returned map must leave the context's own map at its single entry.
  MDPtr copy = ExtractIncomingMD(ctx);
  copy->emplace("b", "2");
  EXPECT_EQ(FromIncomingContext(ctx)->size(), 1u);
}

TEST(RequestContext, RequestIdsFromThreeKeysInOrderAndCopiedOut) {
  struct Case {
    std::string name;
    MDPtr incoming;
    Strings want;
  };
  // Pairs are listed against the expected order: in the second case insertion order would give c,
  // b, a, a2, while the result must be a, a2, b, c.
  const std::vector<Case> cases = {
      {"request-id then requestid", Md({{"requestid", "b"}, {"request-id", "a"}}), {"a", "b"}},
      {"all three", Md({{"requestid", "c"}, {"request_id", "b"}, {"request-id", "a"}, {"request-id", "a2"}}),
       {"a", "a2", "b", "c"}},
      {"none", Md({{"x-other", "z"}}), {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto ctx = ToCxContext(NewIncomingContext(cx_common::Background(), tc.incoming), {}, {}, nullptr, tc.incoming,
                           std::make_shared<MD>());
    EXPECT_EQ(ExtractRequestIdFromIncomingMD(ctx), tc.want);
    auto out = CopyRequestIdToOutgoingMD(ctx);
    if (tc.want.empty()) {
      EXPECT_EQ(out.get(), ctx.get()) << "the context itself when there are none";
    } else {
      EXPECT_EQ(Outgoing(out, "request-id"), tc.want);
      // The outgoing map given to ToCxContext lives in the payload only, so ctx itself carries no
      // outgoing metadata even after the copy.
      EXPECT_FALSE(FromOutgoingContext(ctx).has_value()) << "the parent is unchanged";
    }
  }
}

TEST(RequestContext, KeysAreLookedUpInLowerCase) {
  // The null outgoing argument becomes a new empty map, which is what lets the additions below be
  // stored.
  auto ctx = ToCxContext(cx_common::Background(), {}, {}, nullptr, Md({{"request-id", "r1"}}), nullptr);
  EXPECT_EQ(ExtractFromIncomingMD(ctx, "Request-ID"), Strings{"r1"});
  EXPECT_TRUE(ExtractFromIncomingMD(ctx, "missing").empty());
  AddToOutgoingMD(ctx, "X-Custom", {"v1", "v2"});
  // An empty value list adds no entry, so the key keeps just v1 and v2.
  AddToOutgoingMD(ctx, "x-custom", {});
  EXPECT_EQ(ExtractFromOutgoingMD(ctx, "x-custom"), (Strings{"v1", "v2"}));
}

TEST(RequestContext, BackgroundContextSharesOutgoingMapWithClientCalls) {
  auto ctx = NewCxContext({}, {});
  // The id is written in place, so ctx itself shows it on both reading paths below, with no new
  // context to pick up.
  std::string id = AddRequestIdToOutgoingMD(ctx);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(Outgoing(ctx, "request-id"), Strings{id});
  EXPECT_EQ(ExtractRequestIdFromOutgoingMD(ctx), Strings{id});
  EXPECT_TRUE(ExtractEventData(ctx)->ToZapFields().empty());
  EXPECT_EQ(ExtractEventData(ctx)->GetEventStatus(), -1);
  EXPECT_FALSE(ctx->Done());
}

TEST(RequestContext, ServedCallKeepsPayloadOutgoingApartFromClientCalls) {
  auto incoming = Md({{"request-id", "in-1"}});
  ContextPtr base = NewIncomingContext(cx_common::Background(), incoming);
  // This puts in-1 into the context as an appended pair; there is no outgoing map underneath it
  // yet.
  ContextPtr withIds = CopyRequestIdToOutgoingMD(base);
  // Before any payload, the ids are read from the context's own map and its appended pairs, in
  // the order a client call would send them.
  EXPECT_EQ(ExtractRequestIdFromOutgoingMD(withIds), Strings{"in-1"});
  {
    auto own = Md({{"request-id", "m1"}, {"requestid", "m2"}});
    // Merged by key, then map before appended pairs: request-id gives m1 and a1, request_id gives
    // a2, requestid gives m2. So the appended a2 comes before m2 from the map, and Request-ID
    // counts as request-id.
    ContextPtr both = AppendToOutgoingContext(NewOutgoingContext(cx_common::Background(), own),
                                              {{"Request-ID", "a1"}, {"request_id", "a2"}});
    std::vector<std::string> merged;
    for (auto key : kRequestIdKeys) {
      auto md = FromOutgoingContext(both);
      auto [b, e] = md->equal_range(key);
      for (auto it = b; it != e; ++it) merged.push_back(it->second);
    }
    EXPECT_EQ(merged, (Strings{"m1", "a1", "a2", "m2"}));
    EXPECT_EQ(ExtractRequestIdFromOutgoingMD(both), merged);
  }
  // The interceptor hands the payload a copy of the outgoing metadata taken at this point.
  auto payloadOut = std::make_shared<MD>(*FromOutgoingContext(withIds));
  // The payload starts from a copy holding in-1, so the new id joins in-1 there while the
  // context's outgoing metadata stays at in-1 alone.
  ContextPtr ctx = ToCxContext(withIds, {}, {}, nullptr, incoming, payloadOut);
  std::string id = AddRequestIdToOutgoingMD(ctx);
  EXPECT_EQ(ExtractRequestIdFromOutgoingMD(ctx), (Strings{"in-1", id}));
  EXPECT_EQ(Outgoing(ctx, "request-id"), Strings{"in-1"}) << "not on the handler's own outgoing calls";
}

TEST(RequestContext, LoggersCarryFieldsRequestIdsAndTracing) {
  auto querySink = std::make_shared<MemorySink>();
  auto appSink = std::make_shared<MemorySink>();
  auto incoming = Md({{"request-id", "in-1"}});
  // The first two numbers are the high and low halves of the trace id; with a zero high half the
  // text is just abc.
  ContextPtr parent = ContextWithSpan(cx_common::Background(), SpanContext{0, 0xabc, 1, 0, 1, true});
  // The method field is attached before the logger enters the payload, so finding it in the record
  // shows that extraction adds to existing fields and does not replace them.
  auto ctx = ToCxContext(parent, JsonLogger(querySink).With({cx_logger::String("method", "/svc/Ping")}),
                         JsonLogger(appSink), nullptr, incoming, Md({{"request-id", "out-1"}}));
  AddFields(ctx, {cx_logger::String("jobId", "j1"), cx_logger::String("SrcSecretKey", "k-secret")});
  ExtractQueryLogger(ctx).Info("gRPC_request");
  ExtractAppLogger(ctx).Info("JobStarted");
  auto q = querySink->Records().at(0);
  EXPECT_EQ(q["method"], "/svc/Ping");
  EXPECT_EQ(q["jobId"], "j1");
  // The value k-secret must not reach the output; the mask stands in its place, while jobId from
  // the same AddFields call is written as it is.
  EXPECT_EQ(q["SrcSecretKey"], "******");
  auto a = appSink->Records().at(0);
  // Request ids are logged as arrays even when there is only one.
  EXPECT_EQ(a["incoming_request_id"], nlohmann::json::array({"in-1"}));
  EXPECT_EQ(a["outgoing_request_id"], nlohmann::json::array({"out-1"}));
  EXPECT_EQ(a["tracing_id"], "abc");
  EXPECT_FALSE(a.contains("jobId")) << "extra fields go to the query logger only";

  // A child payload carries the parent's extra fields over.
  auto child = ToCxContext(ctx, JsonLogger(querySink), {}, nullptr, nullptr, nullptr);
  ExtractQueryLogger(child).Info("child");
  EXPECT_EQ(querySink->Records().at(1)["jobId"], "j1");
  EXPECT_EQ(ExtractRequestIdFromIncomingMD(child), Strings{"in-1"}) << "maps come from the parent's payload";

  // Without a span the application logger carries an empty tracing id.
  auto plain = NewCxContext({}, JsonLogger(appSink));
  ExtractAppLogger(plain).Info("bg");
  EXPECT_EQ(appSink->Records().at(1)["tracing_id"], "");
  // A null parent gives a null context, not a new root.
  EXPECT_EQ(ToCxContext(nullptr, {}, {}, nullptr, nullptr, nullptr), nullptr);
}

TEST(RequestContext, EventIsSharedThroughTheContext) {
  auto event = std::make_shared<cx_query::querylogger::NoopEventData>();
  auto ctx = ToCxContext(cx_common::Background(), {}, {}, event, nullptr, nullptr);
  // Compares addresses: the context must hand back the very event it was given, since callers
  // record into it through separate extractions.
  EXPECT_EQ(ExtractEventData(ctx).get(), event.get());
}

TEST(RequestContext, CancellationFlowsThroughThePayloadContext) {
  auto [parent, cancel] = cx_common::WithCancel(cx_common::Background());
  // The payload context is made before the cancel, so the signal has to travel from parent to an
  // already existing child.
  auto ctx = ToCxContext(parent, {}, {}, nullptr, nullptr, nullptr);
  EXPECT_FALSE(ctx->Done());
  cancel();
  EXPECT_TRUE(ctx->Done());
  EXPECT_FALSE(ctx->Err().has_value());
}

TEST(RequestContext, AllowTransmitMetadata) {
  auto incoming = Md({{"x-user", "u1"}, {"x-user", "u2"}, {"x-user", "u3"}, {"x-zone", "z"}});
  auto ctx = ToCxContext(cx_common::Background(), {}, {}, nullptr, incoming, nullptr);
  struct Case {
    Strings keys;
    std::vector<std::pair<std::string, Strings>> want;
  };
  // The first case looks up a mixed-case key and expects it sent in lower case; the second has an
  // absent key, which adds nothing; the third lists no keys at all.
  const std::vector<Case> cases = {
      {{"X-User"}, {{"x-user", {"u1", "u2", "u3"}}}},
      {{"x-zone", "x-user", "absent"}, {{"x-zone", {"z"}}, {"x-user", {"u1", "u2", "u3"}}}},
      {{}, {}},
  };
  for (const auto& tc : cases) {
    auto out = AddAllowTransmitMetadataToOutgoingMD(ctx, tc.keys);
    ASSERT_NE(out.get(), ctx.get()) << "a child is returned even when nothing was appended";
    auto md = FromOutgoingContext(out);
    size_t total = 0;
    for (const auto& [key, values] : tc.want) {
      EXPECT_EQ(Outgoing(out, key), values) << key;
      total += values.size();
    }
    // The total catches entries that the checks by key would miss: the second case must hold
    // exactly 1 + 3 = 4.
    EXPECT_EQ(md ? md->size() : 0u, total);
  }
}

TEST(RequestContext, GenerateRequestIdIsRandomUuidV4) {
  // xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx with lower-case hex digits and y one of 8, 9, a, b.
  auto isV4 = [](const std::string& id) {
    if (id.size() != 36) return false;
    for (size_t i = 0; i < id.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Fails both ways: a dash missing at one of the four positions, or a dash anywhere else.
      if (dash != (id[i] == '-')) return false;
      if (!dash && !((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f'))) return false;
    }
    return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
  };
  std::set<std::string> seen;
  // Each id has 122 random bits, 128 less the 6 fixed ones, so a repeat among 200 would point to
  // broken generation and not to chance.
  for (int i = 0; i < 200; ++i) {
    std::string id = GenerateRequestId();
    ASSERT_TRUE(isV4(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Tracing, IdRenderings) {
  struct Case {
    SpanContext span;
    std::string traceId;
    std::string header;
  };
  // The trace id text drops leading zeros, but once the high half is set the low half is padded to
  // 16 digits: 0xab and 0x5 give ab0000000000000005. The header pads every id, widens the trace id
  // to 32 digits only for a nonzero high half, and leaves the flags unpadded, as in 1f.
  const std::vector<Case> cases = {
      {{0, 0x1234, 0x5, 0, 1, true}, "1234", "0000000000001234:0000000000000005:0000000000000000:1"},
      {{0, 0xfedcba9876543210ULL, 0xa, 0xb, 0, true}, "fedcba9876543210",
       "fedcba9876543210:000000000000000a:000000000000000b:0"},
      {{0xab, 0x5, 0x1, 0x2, 0x3, true}, "ab0000000000000005",
       "00000000000000ab0000000000000005:0000000000000001:0000000000000002:3"},
      {{0, 0, 0, 0, 0x1f, true}, "0", "0000000000000000:0000000000000000:0000000000000000:1f"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(TraceIdText(tc.span), tc.traceId);
    EXPECT_EQ(SpanHeaderText(tc.span), tc.header);
    auto ctx = ContextWithSpan(cx_common::Background(), tc.span);
    EXPECT_EQ(ExtractTracingID(ctx), tc.traceId);
    EXPECT_EQ(Outgoing(AddTracingToOutgoingMD(ctx), "uber-trace-id"), Strings{tc.header});
  }
  // Only the last member, the jaeger flag, makes this span render as empty; its trace id is
  // nonzero.
  auto other = ContextWithSpan(cx_common::Background(), SpanContext{0, 0x1, 0x1, 0, 1, false});
  EXPECT_EQ(ExtractTracingID(other), "") << "a span of another tracer";
  auto none = cx_common::Background();
  EXPECT_EQ(AddTracingToOutgoingMD(none).get(), none.get());
}

}  // namespace
}  // namespace cx_interceptor::logging::zap::ctxzap
