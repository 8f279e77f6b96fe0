// The request/response model of every HTTP client in the system, and the Transport seam.
//
// A Transport sends one request and returns one response. The curl-backed transport
// (curl_transport.h) talks to the network; other transports wrap one (a signing transport adds
// its headers and hands the request on; a test transport answers from a table). Callers hold a
// TransportPtr and never see which one they have.
//
// Bodies stream in both directions through BodyReader: a request body is pulled by the
// transport while it sends, a response body is pulled by the caller after Send returns (Send
// returns once the status line and headers are in). A response keeps its connection until its
// body is read to the end or the Response is destroyed; a body that is dropped half-read closes
// the connection rather than reading the rest.
//
// Thread safety: a Transport is safe for concurrent use by any number of tasks. Request,
// Response, Headers and BodyReader objects are plain values owned by one task at a time.
//
// This header carries no libcurl types on purpose: it is included by every client package.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"

namespace fennic {

// The errors of Transport::Send and of response-body reads carry these kinds, so that retry
// rules tell them apart without parsing texts:
//   kCancelled        the request's context was cancelled
//   kInvalidArgument  bad URL, method or body: not sent
//   kDeadline         connect, whole-request or low-speed limit, or the context's deadline
//   kPermission       a connection refused by the client's own address check
//   kUnavailable      resolve, connect, TLS, reset, truncated answer

// True for failures where the request may be sent again as it stands (network and time-out
// errors); false for cancellation, refusals and invalid requests.
bool IsRetryableError(const cx_common::Error& error);

// ASCII case-insensitive comparison, the rule for header names.
bool EqualFold(std::string_view a, std::string_view b);

// Header fields in the order they were added. Names compare without regard to ASCII case;
// repeated names keep every value, in order (Set-Cookie, Vary, x-*-meta-* and so on), and the
// name keeps the spelling it was added with, so that it reaches the wire as given.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Field>::const_iterator;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // Appends a field, keeping any fields of the same name.
  void Add(std::string name, std::string value);
  // Replaces every field of this name with one field (placed where the first one was, or at
  // the end when there was none).
  void Set(std::string name, std::string value);
  // Removes every field of this name; the number removed.
  size_t Del(std::string_view name);

  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  // The first value of `name`, or nullptr.
  const std::string* Find(std::string_view name) const;
  // The first value of `name`, or "" when there is none.
  std::string Get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<Field>& Fields() const { return fields_; }
  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

  bool operator==(const Headers&) const = default;

 private:
  std::vector<Field> fields_;
};

// A body read piece by piece. Read fills at most `buf.size()` bytes and returns how many it
// filled; 0 means the end of the body (Read is never asked for 0 bytes). An error ends the
// transfer: for a request body the request fails with that error (kind kInvalidArgument unless
// the error has a kind of its own).
class BodyReader {
 public:
  virtual ~BodyReader() = default;

  virtual cx_common::Result<size_t> Read(std::span<char> buf) = 0;

  // The total length when known before reading: a request body of known length goes out with
  // Content-Length, one of unknown length with chunked transfer encoding. For a response body,
  // the Content-Length the server announced.
  virtual std::optional<uint64_t> Length() const = 0;

  // Starts the body again from its first byte, so that a request can be sent again (a retry,
  // a redirect that keeps the body, a signer that hashes the body before sending). Bodies that
  // cannot be replayed fail; a request with such a body is sent at most once.
  virtual cx_common::Status Rewind() { return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "body cannot be replayed"); }
};
using BodyReaderPtr = std::shared_ptr<BodyReader>;

// A replayable body over bytes held in memory.
BodyReaderPtr StringBody(std::string data);

// Reads `body` to its end; fails with "body larger than N bytes" once more than `limit` bytes
// arrive, so that a misbehaving peer cannot fill the memory.
cx_common::Result<std::string> ReadAll(BodyReader& body, size_t limit = 64u << 20);

// Per-request limits. Unset fields take the transport's defaults; a zero duration switches a
// limit off. Every request is also bounded by its context's deadline.
struct Timeouts {
  std::optional<std::chrono::milliseconds> connect;  // one connection attempt (resolve, TCP and TLS)
  std::optional<std::chrono::milliseconds> total;    // the whole request, body included
  // The transfer fails when fewer than `low_speed_bytes` per second move for `low_speed_time`:
  // a peer that stalls mid-body cannot hold a task for ever.
  std::optional<uint64_t> low_speed_bytes;
  std::optional<std::chrono::milliseconds> low_speed_time;
};

struct Request {
  std::string method = "GET";
  // Absolute "http://" or "https://" URL, path and query already escaped as they must go out.
  std::string url;
  Headers headers;
  BodyReaderPtr body;  // null: no body
  Timeouts timeouts;
  // Cancels the request and any read of its response body. Null means Background().
  cx_common::ContextPtr ctx;
  // Redirects are answered to the caller unless asked for; at most `max_redirects` are then
  // followed, each hop dialled afresh through the transport's checks.
  bool follow_redirects = false;
  int max_redirects = 10;
};

struct Response {
  Response() = default;
  Response(Response&&) = default;
  Response& operator=(Response&&) = default;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int status = 0;        // the final answer's status code (after any followed redirects)
  std::string protocol;  // "HTTP/1.1", "HTTP/2"
  Headers headers;       // the final answer's headers, in wire order
  std::string url;       // the URL that gave this answer (differs after followed redirects)
  // Never null after a successful Send; an empty body reads 0 at once.
  BodyReaderPtr body;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends `req` and returns once the answer's status line and headers have arrived. Any HTTP
  // status is a successful Send; errors are for answers that never came (see the codes above).
  virtual cx_common::Result<Response> Send(Request req) = 0;
};
using TransportPtr = std::shared_ptr<Transport>;

}  // namespace fennic
