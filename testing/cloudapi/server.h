// A stand-in for the control plane's signed cloud API, for tests and the local default: a
// loopback HTTP or HTTPS server that checks the HALVERN-HMAC-SHA256 signature of every call
// against its table of secret keys and answers from a scripted table of actions. Every call is
// recorded (method, path, headers, body, whether its signature held) for tests to inspect.
//
// The signature is checked by code of its own here, written apart from the client's signer, so
// that a fault in one is not hidden by the same fault in the other.
//
// Safe for concurrent calls; scripting and inspection may run while it serves.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testing_cloudapi {

struct Call {
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;  // as received (names as sent)
  std::string body;
  std::string action;          // X-HVN-Action
  bool signature_ok = false;
  std::string signature_problem;  // why the signature did not hold

  // The value of header `name` (any case), "" when absent; `present` tells absent from empty.
  std::string Header(const std::string& name, bool* present = nullptr) const;
};

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // "gzip" or "deflate" (raw DEFLATE): the body is compressed so and labelled; any other
  // non-empty label is sent as Content-Encoding over the body as it stands.
  std::string content_encoding;
  // Answers only once the server stops (or ReleaseHeld is called): a peer that never answers.
  bool hold = false;

  // {"Response": {<members>, "RequestId": <id>}}
  static Answer Ok(const std::string& members_json = "", const std::string& request_id = "req-ok");
  // {"Response": {"Error": {"Code", "Message"}, "RequestId"}}
  static Answer ServiceError(const std::string& code, const std::string& message, const std::string& request_id = "req-err");
};

using Handler = std::function<Answer(const Call&)>;

class Server {
 public:
  struct Options {
    bool tls = false;
    std::string cert_file, key_file;  // for tls
    std::map<std::string, std::string> secrets;  // secret id -> secret key
    std::string service = "dravo";
    // The API's path; calls to any other are refused with the signature failure.
    std::string path = "/";
    // Calls whose signature does not hold are answered with AuthFailure (true) or passed to
    // the handler anyway (false, for tests of unsigned forms).
    bool enforce_signature = true;
    // Loopback port to listen on; 0 picks a free one. A taken port leaves port() at -1 or 0.
    int port = 0;
  };

  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;
  // "127.0.0.1:<port>", the form a client profile's Endpoint takes.
  std::string endpoint() const;

  void Handle(const std::string& action, Handler handler);
  // Answers the calls of `action` in this order; the last one repeats.
  void Script(const std::string& action, std::vector<Answer> answers);

  std::vector<Call> Calls() const;
  size_t CallCount() const;
  void ReleaseHeld();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The signature check of one call, for the server and for tests that build calls by hand: the
// call must go to the API's `path` and its signature must hold. Empty when both hold; the reason
// otherwise.
std::string VerifySignature(const Call& call, const std::map<std::string, std::string>& secrets,
                            const std::string& service, const std::string& path = "/");

}  // namespace testing_cloudapi
