/*
 * Tries the settings file first and falls back to a host name built from the job's bucket and
 * endpoint. The job's values are checked only on that second path, so a usable file wins even when
 * they are malformed. Both outcomes log where the settings came from, without the id or the key.
 */
#include "worker/pkg/transfer/innervabo/settings.h"

#include "worker/tools/tools.h"

namespace worker::transfer::innervabo {

cx_common::Result<internal_trelkit::UserConfig> EndpointSettings(const std::string& path, const std::string& secretId,
                                                                 const std::string& secretKey,
                                                                 const std::string& bucket,
                                                                 const std::string& endpoint,
                                                                 const cx_logger::Logger& log) {
  auto file = internal_trelkit::LoadUserConfig(path);
  // A host alone does not make the file usable: one holding just "host" and "sid" falls through to
  // the job's endpoint.
  if (file && (!file->URL.empty() || file->UseVestrel)) {
    log.Info("init from user config success", {cx_logger::String("url", file->URL),
                                               cx_logger::String("host", file->Host),
                                               cx_logger::Bool("use_vestrel", file->UseVestrel)});
    return *std::move(file);
  }
  // The error may be read only when loading failed; a file that loaded but got here has an empty
  // URL and the registry off.
  const std::string reason = file ? "user config: names no endpoint (no url, registry off)" : file.error().Text();
  // The job's values become a host name: nothing in them may turn the URL towards another host
  // ("@", "/", ":" and the like).
  const std::string host = bucket + "." + endpoint;
  // The parts are tested for emptiness separately because the joined host is never empty: it holds
  // at least the dot.
  if (bucket.empty() || endpoint.empty() || !tools::CheckDomainFormat(host) || host.find("://") != std::string::npos) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                           "internal source endpoint: \"" + host + "\" is not a host name");
  }
  internal_trelkit::UserConfig c;
  c.SID = secretId;
  c.SKey = secretKey;
  c.Host = host;
  c.UseVestrel = false;
  c.URL = "https://" + host;
  log.Info("init from user config fail, use default config", {cx_logger::String("reason", reason)});
  return c;
}

}  // namespace worker::transfer::innervabo
