/*
 * Turns a Kodo CDN job into a URL-list source by giving it a function that signs a URL for a key.
 * New only fills in defaults and hands over the parts; signing happens when the source calls that
 * function, so the deadline follows the clock at that moment. Without a transport of their own,
 * downloaders share one guarded client.
 */
#include "worker/pkg/transfer/kodoCdn/kodocdn.h"

#include <mutex>

#include "framework/fennic/escape.h"
#include "framework/cx_logger/applog.h"
#include "sources/kodo/kodo.h"
#include "worker/pkg/transfer/downloader/redirect.h"

namespace worker::transfer::kodoCdn {
namespace {

using cx_common::ErrorKind;

constexpr int64_t kDefaultTimeout = 300;

// One client for every Kodo CDN downloader of the process, so that connections to a domain are
// reused across jobs.
fennic::TransportPtr GuardedTransport(int perHostMaxIdle) {
  // The first caller's idle limit holds for the life of the process: if the first job gives 100, a
  // later one giving 50 still gets the client made with 100.
  static std::once_flag once;
  static fennic::TransportPtr transport;
  std::call_once(once, [&] {
    transport = downloader::NewGuardedClient({[perHostMaxIdle](fennic::SecParams& p) {
      p.ConfIdleConnTimeout = std::chrono::seconds(30);
      p.ConfMaxIdleConns = std::max(1, perHostMaxIdle);
    }});
  });
  return transport;
}

}  // namespace

std::string DomainUrl(std::string_view domain) {
  if (domain.size() >= 4 && domain.starts_with("http")) return std::string(domain);
  return "http://" + std::string(domain);
}

cx_common::Result<std::shared_ptr<TransInMem>> New(std::string accessKey, std::string secretKey, std::string bucket,
                                                   std::string domain, std::string jobId, Options options) {
  (void)bucket;  // carried by the job for its listing; a CDN URL names no bucket
  if (!options.counter) return cx_common::Fail(ErrorKind::kInvalidArgument, "kodo cdn downloader: no body counter");
  const Settings& s = options.settings;
  const int64_t timeout = s.DownloadPartTimeout > 0 ? s.DownloadPartTimeout : kDefaultTimeout;
  urls::HttpSource::Parts parts;
  parts.jobId = std::move(jobId);
  parts.client = options.transport ? options.transport : GuardedTransport(s.PerHostMaxIdle > 0 ? s.PerHostMaxIdle : 100);
  parts.timeout = std::chrono::seconds(timeout);
  // Owns copies of the keys and the domain, because it outlives this call.
  parts.url = [ak = std::move(accessKey), sk = std::move(secretKey), domainUrl = DomainUrl(domain),
               clock = cx_common::OrSystemClock(options.clock)](const std::string& key) {
    // Whole seconds since the epoch: at 1700000000 the deadline is 1700000000 + 43200 =
    // 1700043200.
    const int64_t deadline =
        std::chrono::duration_cast<std::chrono::seconds>((clock->WallNow() + kPrivateUrlLifetime).time_since_epoch())
            .count();
    // The key is encoded before signing, so the signature covers the URL in the form in which it
    // is requested.
    std::string url = sources::kodo::SignPrivateUrl(ak, sk, domainUrl + "/" + fennic::PercentEncode(key, "/"), deadline);
    if (url.size() < 4 || !url.starts_with("http")) url = "http://" + url;
    return url;
  };
  parts.form = urls::HeaderForm::kKodoCdn;
  parts.counter = std::move(options.counter);
  parts.logger = options.logger ? *options.logger : cx_logger::AppLogger();
  return std::shared_ptr<TransInMem>(std::make_shared<urls::HttpSource>(std::move(parts)));
}

}  // namespace worker::transfer::kodoCdn
