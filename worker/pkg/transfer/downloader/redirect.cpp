/*
 * Judges where a redirect leads before the client goes there: NewGuardedClient hooks CheckRedirect
 * into a safe client, which passes it each redirect target with the number of requests already
 * made.
 */
#include "worker/pkg/transfer/downloader/redirect.h"

#include "framework/fennic/curl_transport.h"
#include "worker/pkg/ruvo/innerip.h"

namespace worker::transfer::downloader {

using cx_common::ErrorKind;

cx_common::Status CheckRedirect(std::string_view target, int requestsMade, const fennic::Resolver& resolver) {
  // Counted before any lookup: the first redirect comes with 1 and the second with 2, so 3 is the
  // first one refused.
  if (requestsMade >= 3) return cx_common::Fail(ErrorKind::kPermission, std::string(kTooManyRedirect));
  auto url = fennic::ParseUrl(target);
  if (!url) return cx_common::Fail(url.error());
  std::vector<std::string> addrs;
  // A host that is already an IP literal is judged as it stands, without asking the resolver.
  if (!fennic::ParseIP(url->host).empty()) {
    addrs.push_back(url->host);
  } else {
    auto r = resolver ? resolver(url->host) : fennic::SystemResolve(url->host);
    if (!r) return cx_common::Fail(r.error());
    addrs = *std::move(r);
  }
  // An empty list would pass the loop below without a single check, so it is refused here.
  if (addrs.empty()) return cx_common::Fail(ErrorKind::kUnavailable, "no address for " + url->host);
  for (const std::string& a : addrs) {
    if (ruvo::IsInnerAddress(a)) return cx_common::Fail(ErrorKind::kPermission, std::string(kIllegalRedirectHost));
  }
  return cx_common::Ok();
}

fennic::TransportPtr NewGuardedClient(std::vector<fennic::SecOption> options, fennic::Resolver resolver) {
  options.push_back([resolver = std::move(resolver)](fennic::SecParams& p) {
    p.ConfRedirectCheck = [resolver](std::string_view target, int made) { return CheckRedirect(target, made, resolver); };
    // The guard's limit is the one that counts: the client's own must not stop it earlier.
    p.ConfMaxRedirects = std::max(p.ConfMaxRedirects, 2);
  });
  return fennic::NewSafeClient(std::move(options));
}

}  // namespace worker::transfer::downloader
