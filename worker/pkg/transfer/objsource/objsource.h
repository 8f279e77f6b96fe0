// What the members of the source family that read from a signed object-store REST API (OSS, OBS,
// BOS) share: one HEAD for the metadata, GETs with a Range for chunks and samples, each request
// signed by the member just before it goes out, a failure answer read as the service's error, and
// one retry rule: an answer of 400 to 499 is final (the object is missing or refused), every other
// failure may be tried again. A member gives its addressing, its signer, its header map and its
// error reader (Service below); everything else is written once here.
//
// A Source is safe for concurrent use; its parts are fixed when it is made.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_logger/logger.h"
#include "framework/fennic/transport.h"
#include "sources/common/sign.h"
#include "worker/pkg/transfer/downloader/core.h"
#include "worker/pkg/transfer/transfer.h"

namespace worker::transfer::objsource {

// What the set-up of a job gives a member: the worker's settings, the job's IO counter and the
// seams of the tests.
struct Settings {
  int PerHostMaxIdle = 100;         // the members that size their pool by it
  int64_t DownloadPartTimeout = 0;  // whole seconds; 0 or less: 300
};
struct Options {
  Settings settings;
  downloader::BodyCounter counter;  // required
  fennic::TransportPtr transport;   // replaces the member's own client (tests)
  cx_common::ClockPtr clock;        // the signing dates; null: the system's
  std::optional<cx_logger::Logger> logger;
};

struct Service {
  std::string jobId;
  fennic::TransportPtr client;
  // The URL of an object key, path escaped.
  std::function<std::string(const std::string& key)> url;
  // Signs a request for `key` in place; null: requests go unsigned.
  std::function<cx_common::Status(fennic::Request& req, const std::string& key)> sign;
  // The header map and the user metadata of a HEAD answer.
  std::function<std::pair<HeaderMap, HeaderMap>(const fennic::Headers& headers)> dealHeader;
  // The error of a failure answer (its status and, for a GET, its body).
  std::function<cx_common::Error(const fennic::Response& resp, std::string_view body)> answerError;
  bool perFile = true;                // the file's Bc and Br before each chunk read
  std::string metaErrorMessage;       // logged when the metadata request fails
  downloader::BodyCounter counter;    // required
  cx_logger::Logger logger;
};

// The frame every member fills: the job, and the IO counter and logger of `options` (the
// application's logger when they name none). Fails with "<service> downloader: no body counter"
// when `options` has no counter.
cx_common::Result<Service> Frame(std::string_view service, std::string jobId, Options& options);
// The part timeout of `settings` in whole seconds: DownloadPartTimeout, 300 when not above 0.
int64_t PartTimeoutSeconds(const Settings& settings);
// The URL of a key under `base` ("<scheme><bucket>.<host>"): "<base>/<key path-escaped>".
std::function<std::string(const std::string& key)> VirtualHostURL(std::string base);
// The signer of the header-signed members: `scheme`'s signature over its resource of the key in
// `bucket`, dated by `clock` (null: the system's).
std::function<cx_common::Status(fennic::Request& req, const std::string& key)> HeaderSigner(
    sources::common::HeaderScheme scheme, std::string accessKey, std::string secretKey, std::string bucket,
    cx_common::ClockPtr clock);
// The error reader of a service that answers failures with an XML error document: its Code and
// Message under `service`'s name; without a Code, the value of `codeHeader` (empty: none).
std::function<cx_common::Error(const fennic::Response& resp, std::string_view body)> XmlAnswerError(
    std::string service, std::string codeHeader = {});

// False for no error and for an answer of 400 to 499; true for every other failure.
bool CheckErrorCanRetry(const std::optional<cx_common::Error>& err);

// The error of a failure answer as the member's reader gives it, kind peer status with the HTTP
// status: "<service>: status <n>[, code <code>][, message <message>]".
cx_common::Error StatusError(std::string_view service, int status, std::string_view code, std::string_view message);
// The Code and Message of an XML error document; empty when there is none.
std::pair<std::string, std::string> XmlErrorFields(std::string_view body);

// The user metadata of an answer: every header whose lower-case name begins with `prefix` (lower
// case, "x-oss-meta-"), under "x-vabo-meta-" and the rest of that name, with its first value.
HeaderMap UserMeta(const fennic::Headers& headers, std::string_view prefix);

// The scheme ("https://" unless the endpoint names "http://") and the host of an endpoint given
// with or without a scheme; a path after the host is dropped.
std::pair<std::string, std::string> SchemeAndHost(std::string_view endpoint);

// Start and end of a range text split at every "-" (its first two parts; a part that is no
// number reads as 0).
std::pair<int64_t, int64_t> SplitRange(std::string_view text);

class Source final : public TransInMem {
 public:
  explicit Source(Service service);
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  bool CheckErrorCanRetry(const std::optional<cx_common::Error>& err) override;
  cx_common::Result<fennic::BodyReaderPtr> Download(const cx_common::ContextPtr& ctx, const Task& task,
                                                    TaskChunkNode& tn, tokenbucket::TokenBucket& qpsLimiter) override;
  cx_common::Result<SourceMeta> DownloadMeta(const cx_common::ContextPtr& ctx, const Task& task,
                                             tokenbucket::TokenBucket& qpsLimiter) override;
  cx_common::Result<std::vector<std::string>> DownloadSample(const cx_common::ContextPtr& ctx, const Task& task,
                                                             tokenbucket::TokenBucket& qpsLimiter,
                                                             const std::vector<std::string>& ranges) override;

 private:
  // Builds, signs and sends one request; a failure answer becomes the service's error. `pin`: the
  // read is of that version (its condition is sent, and a 412 is handed back as an answer).
  cx_common::Result<fennic::Response> Send(std::string method, const std::string& key,
                                           std::optional<std::string> range, const SourceVersion* pin = nullptr) const;
  const Service s_;
};

}  // namespace worker::transfer::objsource
