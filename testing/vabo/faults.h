// Faults that the stand-in injects on request, so that tests can drive a client's retry and
// verification paths. A fault lets the first `skip` requests that match its method and path
// pattern pass (they are served as usual, or by a later fault), then applies to the next `times`
// of them; the first matching fault with calls left wins. Requests that the service refuses
// before any fault is considered (a bad signature, a malformed completion) are not counted.
//
// JSON form (the body of the control endpoint), every field optional:
//   {"method": "PUT", "path": "/big*", "range": "bytes=0-*", "skip": 1, "times": 2, "status": 503, "code": "SlowDown",
//    "message": "...", "body": "<raw answer body>", "content_type": "application/xml",
//    "delay_ms": 200, "drop": true, "cut_after": 1000, "range_total": 12345, "bad_crc": true,
//    "reset": true, "reset_after": 4096, "bad_etag": true, "omit_etag": true,
//    "headers": {"x-vabo-next-append-position": "7"}, "writes": 2, "write_gap_ms": 50}
// or {"faults": [ ...several... ]}. The hook (`FaultSpec::hook`) has no JSON form.
//
// FaultTable is safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/cx_common/error.h"

namespace testing_vabo {

struct FaultSpec {
  std::string method = {};  // empty: any method
  // Glob ("*" = any run of bytes) over the request target: the decoded path, and "?" with the
  // raw query when there is one. Empty: any target.
  std::string path = {};
  // Glob over the request's "Range" field ("" when it has none). Empty: any request.
  std::string range = {};
  int skip = 0;  // matching requests let pass before the fault applies
  int times = 1;
  // Non-zero: answer this status instead of serving the request (the request has no effect).
  int status = 0;
  std::string code = {};     // error code of the XML error body; a default from the status when empty
  std::string message = {};  // its message
  std::optional<std::string> body = {};  // the answer body, verbatim, instead of the XML error body
  std::string content_type = {};         // of `body`; "application/xml" when empty
  int delay_ms = 0;                      // wait before answering
  bool drop = false;  // serve the request, then cut the connection in the middle of the answer
  // Serve the request and announce the answer's full Content-Length, but send only the first
  // `cut_after` bytes of its body, then cut the connection (a count not below the length cuts
  // nothing off). A HEAD answer has no body to cut.
  std::optional<uint64_t> cut_after = {};
  // Serve the request; a 206 answer then gives this number as the total of its Content-Range
  // ("bytes 0-99/<range_total>"), with the right span and bytes.
  std::optional<uint64_t> range_total = {};
  bool bad_crc = false;  // serve the request, then answer a wrong "x-vabo-hash-crc64ecma"
  // Serve the request, then answer an "ETag" that is not the stored one (a digest the client
  // must refuse), or no "ETag" at all.
  bool bad_etag = false;
  bool omit_etag = false;
  // Read the request, then close the connection without any answer (nothing is stored): what a
  // client sees when the connection is reset under it.
  bool reset = false;
  // Read this many bytes of the request body (all of a shorter one), then close the connection
  // without any answer (nothing is stored): a connection lost in the middle of an upload.
  std::optional<uint64_t> reset_after = {};
  // Fields added to the answer (served or scripted), replacing fields of the same name.
  std::vector<std::pair<std::string, std::string>> headers = {};
  // The answer body sent in this many writes (at least 2 to take effect), `write_gap_ms` apart:
  // a client must read an answer that arrives in pieces.
  int writes = 0;
  int write_gap_ms = 0;
  // In-process only: called once for each request the fault applies to, on the thread serving
  // it, after the stand-in has answered it in full (an object read holds the bytes it found) and
  // before the answer is sent. A test replaces an object there so that the client's next request
  // finds the new one while this one reads the old. It may call the server (PutObject, other
  // requests over another connection) but must not wait for this request's answer.
  std::function<void()> hook = {};
};

cx_common::Result<std::vector<FaultSpec>> ParseFaults(const std::string& json);
std::string FaultsToJson(const std::vector<FaultSpec>& faults);

class FaultTable {
 public:
  cx_common::Status Add(FaultSpec fault);
  void Clear();
  std::vector<FaultSpec> Pending() const;
  // Takes one call of the first fault that matches; nullopt when none does.
  std::optional<FaultSpec> Take(const std::string& method, const std::string& target, const std::string& range = {});
  // The fault Take would return, left in the table.
  std::optional<FaultSpec> Peek(const std::string& method, const std::string& target, const std::string& range = {}) const;

 private:
  mutable std::mutex mu_;
  std::vector<FaultSpec> faults_;
};

}  // namespace testing_vabo
