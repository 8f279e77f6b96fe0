// A web origin for the tests of the plain-HTTP source downloaders (URL lists, CDN domains): it
// serves objects by path over a real socket with HEAD and ranged GET, records what each request
// carried (how many Range and Accept-Encoding fields, for one), and can be made to act as real
// origins do when they are not ideal: answer a status, stall, ignore Range, announce no length,
// cut a body short, misstate an object's size in Content-Range.
//
// GET and HEAD of an object honour If-Match (against the object's ETag header; an object without
// one matches only "*") and, without If-Match, If-Unmodified-Since (against its Last-Modified
// header; an object without one fails it): a condition that does not hold is answered 412 with
// nothing of the object.
//
// A CDN's signed private URLs are judged by a check given to the origin (see `check`), which
// the test writes without the client's code.
//
// Safe for concurrent use; the settings may be changed while it serves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/cx_common/error.h"
#include "testing/vabo/http.h"

namespace testing_origin {

struct Object {
  std::string body;
  testing_vabo::http::Fields headers;  // sent with every answer for it (Content-Type, storage-class, ...)
};

struct Seen {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query, percent escapes decoded
  int rangeFields = 0;
  int encodingFields = 0;
  std::string range;           // the first Range value
  std::string acceptEncoding;  // the first Accept-Encoding value
};

class Origin {
 public:
  // Starts on `host` (a loopback address) and a free port.
  static cx_common::Result<std::unique_ptr<Origin>> Start(std::string host = "127.0.0.1");
  ~Origin();
  Origin(const Origin&) = delete;
  Origin& operator=(const Origin&) = delete;

  int Port() const;
  std::string HostPort() const;  // "127.0.0.1:port"

  void Put(const std::string& path, Object object);

  // Faults and behaviours.
  void AnswerStatus(const std::string& path, int status);  // 0: the usual answer
  // The next `n` GETs wait `d` before answering.
  void StallGets(int n, std::chrono::milliseconds d);
  void IgnoreRange(bool on);
  void AnnounceNoLength(bool on);
  // The next `n` GETs answered with the object's bytes (200 or 206) announce their full
  // Content-Length but send only the first `bytes` bytes of the body, then cut the connection.
  void CutGets(int n, uint64_t bytes);
  // The next `n` 206 answers give `total` as the size of the whole in their Content-Range (the
  // span and the bytes stay right).
  void MisstateRangeTotal(int n, uint64_t total);
  // Calls `hook` once, on the thread serving it, after the `nth` (from 1) request of `method`
  // (empty: any) for `path` (decoded, without the query) has been answered and before the answer
  // is sent: a test replaces an object there (Put) so that a client's next request finds the new
  // one while this one reads the old. The hook must not wait for this request's answer.
  void OnRequest(std::string method, std::string path, int nth, std::function<void()> hook);
  // GETs and HEADs of `path` answered 302 with `location` (empty: the usual answer again).
  void Redirect(const std::string& path, std::string location);
  // Judges each request's target (path and query as sent) before anything else; a status other
  // than 0 is answered at once. The default admits every request.
  void SetCheck(std::function<int(const std::string& target)> check);

  // The requests recorded since the last Take.
  std::vector<Seen> Take();

 private:
  Origin() = default;
  void Handle(const testing_vabo::http::Request& req, testing_vabo::http::Body& body, testing_vabo::http::Response& res);
  void Answer(const testing_vabo::http::Request& req, testing_vabo::http::Body& body, testing_vabo::http::Response& res,
              const std::string& path);

  struct Hook {
    std::string method, path;
    int left = 0;  // matching requests until it runs
    std::function<void()> run;
  };

  std::unique_ptr<testing_vabo::http::Server> server_;
  std::string host_;
  mutable std::mutex mu_;
  std::map<std::string, Object> objects_;
  std::map<std::string, int> status_;
  std::map<std::string, std::string> redirects_;
  int stallCount_ = 0;
  std::chrono::milliseconds stall_{0};
  bool ignoreRange_ = false;
  bool noLength_ = false;
  int cutCount_ = 0;
  uint64_t cutAfter_ = 0;
  int totalCount_ = 0;
  uint64_t total_ = 0;
  std::vector<Hook> hooks_;
  std::function<int(const std::string&)> check_;
  std::vector<Seen> seen_;
};

}  // namespace testing_origin
