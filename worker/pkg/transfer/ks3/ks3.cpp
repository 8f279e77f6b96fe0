/*
 * Sets up the shared S3 downloader for KS3: the endpoint is looked up in a table to get the
 * signing region, a client configuration is filled from the result, and a set of member rules
 * adapts the shared code to this service. A missing counter or an unknown endpoint is turned away
 * before a client exists. ExpiresForm runs later, from the metadata rule, when an answer carries
 * an Expires header.
 */
#include "worker/pkg/transfer/ks3/ks3.h"

#include "framework/cx_common/date.h"
#include "sources/ks3/ks3.h"

namespace worker::transfer::ks3 {

namespace s3c = sources::s3;

std::optional<std::string> ExpiresForm(std::string_view httpDate) {
  auto when = cx_common::ParseHTTPDate(httpDate);
  if (!when) return std::nullopt;
  // HTTP dates carry whole seconds, so no fraction is ever written.
  return cx_common::FormatLayout(*when, "%Y-%m-%d %H:%M:%S +0000 UTC", cx_common::Zone::kUTC);
}

cx_common::Result<std::shared_ptr<s3::Downloader>> New(std::string accessKey, std::string secretKey,
                                                       std::string endpoint, std::string bucket, std::string jobId,
                                                       s3::Options options) {
  if (!options.counter) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "ks3 downloader: no body counter");
  const auto& table = sources::ks3::endpoint2region();
  // The match is exact: another letter case, a trailing blank or an empty string finds no row and
  // fails below.
  auto row = table.find(endpoint);
  if (row == table.end()) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "can not obtain region: endpoint=" + endpoint);
  }
  s3c::Config cfg;
  cfg.credentials = {std::move(accessKey), std::move(secretKey), ""};
  cfg.region = row->second;
  cfg.endpoint = endpoint;
  cfg.tls = true;  // the endpoint names no scheme; the service serves https
  cfg.pathStyle = false;
  cfg.signer = s3c::Signer::kKS3;
  cfg.timeouts.total = s3::PartTimeout(options.settings);
  // Reads options, so it has to stay ahead of the return statement, which moves options away.
  cfg.transport = s3::SourceTransport(options, endpoint, s3::Redirects::kAnswered);
  s3::MemberRules rules;
  rules.bucket = bucket;
  rules.perFile = false;
  rules.storage = [](const std::string&) { return std::string("STANDARD"); };
  // Even a 404 is worth another attempt here; just the absence of an error says no.
  rules.canRetry = [](const std::optional<cx_common::Error>& err) { return err.has_value(); };
  rules.amendMeta = [](const cx_common::ContextPtr&, const Task&, SourceMeta& meta,
                       const cx_logger::Logger&) -> cx_common::Status {
    if (meta.header.Has("Expires")) {
      auto form = ExpiresForm(meta.header.Get("Expires"));
      if (form) {
        meta.header.Set("Expires", *form);
      } else {
        meta.header.Del("Expires");  // a date the client cannot read is no date
      }
    }
    return cx_common::Ok();
  };
  return std::make_shared<s3::Downloader>(std::make_shared<const s3c::Client>(std::move(cfg)), std::move(jobId),
                                          std::move(rules), std::move(options));
}

}  // namespace worker::transfer::ks3
