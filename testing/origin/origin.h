// A web origin for the tests of the plain-HTTP source downloaders (URL lists, CDN domains): it
// serves objects by path over a real socket with HEAD and ranged GET, records what each request
// carried (how many Range and Accept-Encoding fields, for one), and can be made to act as real
// origins do when they are not ideal: answer a status, stall, ignore Range, announce no length.
//
// A CDN's signed private URLs are judged by a check given to the origin (see `check`), which
// the test writes without the client's code.
//
// Safe for concurrent use; the settings may be changed while it serves.
#pragma once

#include <atomic>
#include <chrono>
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
  // Judges each request's target (path and query as sent) before anything else; a status other
  // than 0 is answered at once. The default admits every request.
  void SetCheck(std::function<int(const std::string& target)> check);

  // The requests recorded since the last Take.
  std::vector<Seen> Take();

 private:
  Origin() = default;
  void Handle(const testing_vabo::http::Request& req, testing_vabo::http::Body& body, testing_vabo::http::Response& res);

  std::unique_ptr<testing_vabo::http::Server> server_;
  std::string host_;
  mutable std::mutex mu_;
  std::map<std::string, Object> objects_;
  std::map<std::string, int> status_;
  int stallCount_ = 0;
  std::chrono::milliseconds stall_{0};
  bool ignoreRange_ = false;
  bool noLength_ = false;
  std::function<int(const std::string&)> check_;
  std::vector<Seen> seen_;
};

}  // namespace testing_origin
