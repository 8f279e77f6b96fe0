/*
 * Turns an operation's row and one call's arguments into a request of the client's pipeline, and
 * decodes the answer into the caller's record. BuildURI expands the path, while small adapter
 * classes put record descriptors behind the pipeline's interfaces for query, headers, body and
 * result. invoke keeps these adapters on its stack and passes pointers to them, so they and the
 * caller's records must stay valid until the pipeline returns. XML results are decoded inside the
 * pipeline through an adapter; JSON bodies and header fields are decoded afterwards, in invoke.
 */
#include "trelkit/invoke.h"

#include "trelkit/encoding.h"

namespace trelkit {

// ---- named escapes ------------------------------------------------------------------------------

std::string escKeyAll(std::string_view key) { return "/" + EncodeURIComponent(key); }

std::string escId(std::string_view id) { return EncodeURIComponent(id); }

std::string escKeyKeepSlashButLeading(std::string_view key) {
  // A leading "/" belongs to the key and is escaped to keep it apart from the separator: "/a/b"
  // becomes "/%2Fa/b", and "a/b" becomes "/a/b".
  if (key.starts_with('/')) return "/%2F" + EncodeURIComponent(key.substr(1), "/");
  return "/" + EncodeURIComponent(key, "/");
}

std::string escKeyLeadingKept(std::string_view key, bool encodeDelimiter) {
  // Here a leading "/" gets no special treatment: "/a/b" becomes "//a/b", or "/%2Fa%2Fb" with
  // encodeDelimiter.
  return "/" + EncodeURIComponent(key, encodeDelimiter ? "" : "/");
}
std::string escKeyKeepSlash(std::string_view key) { return EncodeURIComponent(key, "/"); }

std::string escCopyVersion(std::string_view version) { return EncodeURIComponent(version, "="); }

std::string escSymlinkTarget(std::string_view target) { return EncodeURIComponent(target); }

// ---- rows ---------------------------------------------------------------------------------------

namespace {

class RecordQuery final : public QueryOptions {
 public:
  RecordQuery(const rec::RecordDesc* d, const void* r) : d_(d), r_(r) {}
  cx_common::Status EncodeQuery(QueryValues& out) const override {
    // invoke attaches this adapter to every request, so a row without an options record, or a call
    // without options, has to pass here as an empty query.
    if (d_ == nullptr || r_ == nullptr) return cx_common::Ok();
    return rec::EncodeQuery(*d_, r_, out);
  }

 private:
  const rec::RecordDesc* d_;
  const void* r_;
};

// The options record's headers, then the header record's, then the body's type when neither set one.
class RecordHeaders final : public HeaderOptions {
 public:
  RecordHeaders(const OpDef& op, const InvokeArgs& a) : op_(op), a_(a) {}
  cx_common::Status EncodeHeaders(fennic::Headers& out) const override {
    if (op_.options != nullptr && a_.options != nullptr) {
      if (auto st = rec::EncodeHeaders(*op_.options, a_.options, out); !st) return st;
    }
    if (op_.headers != nullptr && a_.headers != nullptr) {
      if (auto st = rec::EncodeHeaders(*op_.headers, a_.headers, out); !st) return st;
    }
    if (op_.body == BodyKind::Json && !out.Has("Content-Type")) out.Set("Content-Type", "application/json");
    return cx_common::Ok();
  }

 private:
  // Held by reference, so the row and the arguments must outlive the adapter.
  const OpDef& op_;
  const InvokeArgs& a_;
};

class RecordBody final : public XmlBody {
 public:
  RecordBody(const rec::RecordDesc* d, const void* r) : d_(d), r_(r) {}
  // Dereferences the descriptor without a check; invoke attaches this body only when both pointers
  // are set. RecordResult relies on the same rule.
  cx_common::Result<std::string> MarshalXml() const override { return rec::WriteXml(*d_, r_); }

 private:
  const rec::RecordDesc* d_;
  const void* r_;
};

class RecordResult final : public XmlResult {
 public:
  RecordResult(const rec::RecordDesc* d, void* r) : d_(d), r_(r) {}
  cx_common::Status UnmarshalXml(std::string_view body) override { return rec::ReadXml(*d_, r_, body); }

 private:
  const rec::RecordDesc* d_;
  void* r_;
};

// Gathers the JSON answer in memory, because it is parsed as one document once the pipeline has
// returned.
class StringSink final : public ResultWriter {
 public:
  cx_common::Status Write(std::string_view data) override {
    text.append(data);
    return cx_common::Ok();
  }
  std::string text;
};

const std::optional<Url>& BaseOf(const Client& c, BaseKind k) {
  switch (k) {
    case BaseKind::Bucket: return c.BaseURL.BucketURL;
    case BaseKind::Service: return c.BaseURL.ServiceURL;
    case BaseKind::Batch: return c.BaseURL.BatchURL;
    case BaseKind::Ximo: return c.BaseURL.XimoURL;
    case BaseKind::Fetch: return c.BaseURL.FetchURL;
    case BaseKind::Orvenna: return c.BaseURL.OrvennaURL;
  }
  // Reached only for a value outside the enumeration.
  return c.BaseURL.BucketURL;
}

bool HasHeaderFields(const rec::RecordDesc& d) {
  for (const auto& f : d.fields)
    if (f.kind == rec::Kind::Header || f.kind == rec::Kind::HeaderSet) return true;
  return false;
}

}  // namespace

// Scans the row's path once, from left to right. For "<key>?uploadId=%s" with "a/b" and "u1" the
// result is "/a%2Fb?uploadId=u1", or "/a%2fb?uploadId=u1" with lower-case hex. Too few or too many
// arguments are an error, so a row and its callers cannot drift apart silently.
cx_common::Result<std::string> BuildURI(const OpDef& op, std::span<const std::string_view> args, HexCase hex) {
  std::string out;
  size_t next = 0;
  auto arg = [&](std::string& into, Escape esc) -> cx_common::Status {
    if (next >= args.size())
      return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, std::string(op.name) + ": missing path argument");
    // A null escape means that the row decides. The index counts all arguments, "<key>" included,
    // so in the path "<key>?uploadId=%s" the "%s" uses escapes[1]. The bound keeps a fourth
    // argument from reading past the array; it gets escId.
    if (esc == nullptr) esc = next < kMaxPathArgs && op.escapes[next] ? op.escapes[next] : &escId;
    std::string escaped = esc(args[next++]);
    // Only the two digits after a "%" are changed, and only in the escaped argument; capitals
    // elsewhere in the key and the row's own text stay as they are.
    if (hex == HexCase::Lower) {
      for (size_t i = 0; i + 2 < escaped.size(); ++i) {
        if (escaped[i] != '%') continue;
        for (size_t k = i + 1; k <= i + 2; ++k)
          if (escaped[k] >= 'A' && escaped[k] <= 'F') escaped[k] = static_cast<char>(escaped[k] - 'A' + 'a');
        i += 2;
      }
    }
    into += escaped;
    return cx_common::Ok();
  };
  std::string_view p = op.path;
  for (size_t i = 0; i < p.size();) {
    // The scan runs over the row's path and not over the output, so a key that itself contains
    // "%s" is not expanded again.
    if (p.substr(i).starts_with("<key>")) {
      if (auto st = arg(out, &escKeyAll); !st) return cx_common::Fail(st.error());
      i += 5;
    } else if (p.substr(i).starts_with("%s")) {
      if (auto st = arg(out, nullptr); !st) return cx_common::Fail(st.error());
      i += 2;
    } else {
      out += p[i++];
    }
  }
  if (next != args.size())
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, std::string(op.name) + ": too many path arguments");
  return out;
}

cx_common::Result<ResponsePtr> invoke(Client& c, const cx_common::ContextPtr& ctx, const OpDef& op, const InvokeArgs& a) {
  auto uri = BuildURI(op, a.path, c.Policy.keyHex);
  if (!uri) return cx_common::Fail(std::move(uri.error()));

  sendOptions so;
  so.baseURL = BaseOf(c, op.base);
  so.uri = std::move(*uri);
  so.method = std::string(op.method);

  // Declared outside the switch because so.body may point to it until the request is done.
  RecordBody xml_body(op.bodyRecord, a.body);
  std::optional<std::string> json_body;
  switch (op.body) {
    case BodyKind::None: break;
    case BodyKind::Xml:
      if (a.body != nullptr && op.bodyRecord != nullptr) so.body = static_cast<const XmlBody*>(&xml_body);
      break;
    case BodyKind::Json:
      if (a.body != nullptr && op.bodyRecord != nullptr) {
        // Written before anything is sent, so a record that cannot be encoded fails without a
        // request, and the text stays at hand for further attempts.
        auto text = rec::WriteJson(*op.bodyRecord, a.body);
        if (!text) return cx_common::Fail(std::move(text.error()));
        json_body = std::move(*text);
        so.body = fennic::StringBody(*json_body);
      }
      break;
    case BodyKind::Stream:
      if (a.stream) so.body = a.stream;
      break;
  }

  RecordQuery query(op.options, a.options);
  RecordHeaders headers(op, a);
  so.optQuery = &query;
  so.optHeader = &headers;

  RecordResult xml_result(op.resultRecord, a.result);
  StringSink json_sink;
  switch (op.result) {
    case ResultKind::None: break;
    case ResultKind::Xml:
      if (a.result != nullptr && op.resultRecord != nullptr) so.result = static_cast<XmlResult*>(&xml_result);
      break;
    case ResultKind::Json:
      if (a.result != nullptr && op.resultRecord != nullptr) so.result = static_cast<ResultWriter*>(&json_sink);
      break;
    // The caller reads the body from the returned response, so the pipeline must not close it.
    case ResultKind::RawOpen: so.disableCloseBody = true; break;
    case ResultKind::Bytes:
      if (a.sink != nullptr) so.result = a.sink;
      break;
  }

  cx_common::Result<ResponsePtr> res;
  // Three ways to send: one attempt for rows that must not be repeated, attempts with a fresh body
  // for JSON, and the general retry for the rest.
  if (!op.retry) {
    res = c.send(ctx, so);
  } else if (json_body) {
    // A document of our own can be sent again: each attempt gets its own copy of the bytes.
    Client::AttemptPlan plan;
    // Captures json_body by reference, which holds because doAttempts is called while it is still
    // in scope.
    plan.body = [&]() -> RequestBody { return fennic::StringBody(*json_body); };
    res = c.doAttempts(ctx, so, plan);
  } else {
    res = c.doRetry(ctx, so);
  }
  if (!res) return res;

  // Index 0 is the state in which no result was attached. An empty body is not an error: the
  // record keeps the values it came with.
  if (op.result == ResultKind::Json && so.result.index() != 0 && !json_sink.text.empty()) {
    if (auto st = rec::ReadJson(*op.resultRecord, a.result, json_sink.text); !st)
      return cx_common::Fail(WithResponse(std::move(st.error()), *res));
  }
  // Runs after the body is decoded and whatever the result kind is, so a row without a body result
  // can still fill its record from headers. A decoding error carries the response along.
  if (op.resultRecord != nullptr && a.result != nullptr && *res && HasHeaderFields(*op.resultRecord)) {
    if (auto st = rec::DecodeHeaders(*op.resultRecord, a.result, (*res)->Header); !st)
      return cx_common::Fail(WithResponse(std::move(st.error()), *res));
  }
  return res;
}

const OpDef* FindOp(std::string_view name, std::span<const OpDef* const> ops) {
  for (const OpDef* op : ops) {
    // For "Object.Get" the length must be 6 + 1 + 3 = 10 with "." at index 6. Checking the length
    // first keeps that index inside the name.
    if (name.size() == op->facade.size() + 1 + op->name.size() && name.starts_with(op->facade) &&
        name[op->facade.size()] == '.' && name.ends_with(op->name))
      return op;
  }
  // A bare name, when one facade alone has it.
  const OpDef* found = nullptr;
  for (const OpDef* op : ops) {
    if (op->name != name) continue;
    // A second row with the same bare name makes it ambiguous, and the lookup gives null instead
    // of whichever row comes first.
    if (found != nullptr) return nullptr;
    found = op;
  }
  return found;
}

}  // namespace trelkit
