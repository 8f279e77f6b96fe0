// Operations as rows: an OpDef says everything one operation of the wider surface does (method,
// base URL, path with its arguments' escapes, body, option records, result, retry rule), and one
// invoke hands any row to the client's request pipeline. Every public method of those families
// is one line over invoke.
//
// Rows are constant tables, safe for concurrent use; invoke keeps no state between calls.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/fennic/transport.h"
#include "trelkit/client.h"
#include "trelkit/errors.h"
#include "trelkit/record.h"

namespace trelkit {

// ---- the named escapes of path arguments (one rule per name; the service checks signatures
// byte for byte, so no two uses share a rule by accident) ----------------------------------------

// "<key>": "/" and the object key with nothing kept ("/" inside the key as "%2F").
std::string escKeyAll(std::string_view key);
// An identifier put into a path or query ("%s"): nothing kept, so that an id cannot change
// which resource a signed request addresses. Ids of letters, digits and -_.!~*'() go unchanged.
std::string escId(std::string_view id);
// A presigned URL's key (first two variants): "/" kept, but a leading "/" as "/%2F".
std::string escKeyKeepSlashButLeading(std::string_view key);
// A presigned URL's key (third variant): "/" + the key, "/" kept unless `encodeDelimiter`.
std::string escKeyLeadingKept(std::string_view key, bool encodeDelimiter);

// An object key inside a header value, "/" kept (the key part of a copy source).
std::string escKeyKeepSlash(std::string_view key);
// The version part of a copy source given inside its key ("...?versionId=<v>"): "=" kept.
std::string escCopyVersion(std::string_view version);
// A link's target in its header: the key with nothing kept.
std::string escSymlinkTarget(std::string_view target);

using Escape = std::string (*)(std::string_view);

enum class BaseKind : uint8_t { Bucket, Service, Batch, Ximo, Fetch, Orvenna };
enum class BodyKind : uint8_t { None, Xml, Json, Stream };
enum class ResultKind : uint8_t {
  None,     // drained and dropped
  Xml,      // decoded into the result record (its table's root)
  Json,     // the whole body decoded as JSON into the result record
  RawOpen,  // left open in the Response for the caller
  Bytes,    // copied into the caller's sink
};

inline constexpr size_t kMaxPathArgs = 3;

struct OpDef {
  std::string_view name;    // the facade's method name
  std::string_view facade;  // "Bucket", "Object", "Batch", ...
  std::string_view method;
  BaseKind base = BaseKind::Bucket;
  // The uri: "<key>" takes the next argument through escKeyAll, each "%s" the next argument
  // through its escape (escId when none is given).
  std::string_view path;
  std::array<std::string_view, kMaxPathArgs> argNames{};
  std::array<Escape, kMaxPathArgs> escapes{};
  BodyKind body = BodyKind::None;
  const rec::RecordDesc* bodyRecord = nullptr;
  // The options record (q: and h: fields), and a header record given beside it.
  const rec::RecordDesc* options = nullptr;
  const rec::RecordDesc* headers = nullptr;
  ResultKind result = ResultKind::None;
  const rec::RecordDesc* resultRecord = nullptr;
  bool retry = true;  // doRetry, else one attempt (send)
};

// What one call passes; pointers are borrowed for the call and only read (but `result`).
struct InvokeArgs {
  std::span<const std::string_view> path;
  const void* body = nullptr;        // BodyKind Xml or Json: the record
  fennic::BodyReaderPtr stream;      // BodyKind Stream
  const void* options = nullptr;     // null: absent
  const void* headers = nullptr;     // null: absent
  void* result = nullptr;            // ResultKind Xml or Json: the record to fill
  ResultWriter* sink = nullptr;      // ResultKind Bytes
};

// The arguments of one call, as the families' methods fill them.
inline InvokeArgs ArgsOf(std::span<const std::string_view> path, const void* options = nullptr,
                         const void* body = nullptr, const void* headers = nullptr) {
  InvokeArgs a;
  a.path = path;
  a.options = options;
  a.body = body;
  a.headers = headers;
  return a;
}

// The uri of a row with its arguments put in; with `hex` Lower the escapes of the arguments are
// written in lower-case hex (the client's Policy.keyHex).
cx_common::Result<std::string> BuildURI(const OpDef& op, std::span<const std::string_view> args,
                                        HexCase hex = HexCase::Upper);

// One call of a row through the pipeline.
cx_common::Result<ResponsePtr> invoke(Client& c, const cx_common::ContextPtr& ctx, const OpDef& op, const InvokeArgs& a);

// The typed shim: the row's result record created, filled and returned with the answer.
template <class R>
cx_common::Result<Reply<R>> invokeFor(Client& c, const cx_common::ContextPtr& ctx, const OpDef& op, InvokeArgs a) {
  Reply<R> out;
  a.result = &out.Result;
  auto res = invoke(c, ctx, op, a);
  if (!res) return cx_common::Fail(std::move(res.error()));
  out.Response = std::move(*res);
  return out;
}

// Every row of the library, for tools that call operations by name (all_ops.cpp, in the library of
// the extended operations: a caller of AllOps links trelkit_ext).
std::span<const OpDef* const> AllOps();
// The row of that name ("Facade.Name" or a name only one facade has) in `ops`; null when none.
const OpDef* FindOp(std::string_view name, std::span<const OpDef* const> ops = AllOps());

}  // namespace trelkit
