/*
 * Calls Kodo's listing, status and bucket query services and turns their JSON answers into
 * structs. The requests go through GetJSON, which reduces transport errors, bad statuses and
 * unreadable bodies to one failed Result. ListFiles first gets its base URL from RsfBase, which
 * may ask GetRegion and remembers the answer per bucket under a mutex. Signed calls build the path
 * and query once and use that one string for both the signature and the URL.
 */
#include "sources/kodo/storage.h"

#include "framework/cx_common/json.h"
#include "framework/fennic/curl_transport.h"
#include "sources/common/json_int.h"
#include "sources/common/sign.h"
#include "sources/kodo/kodo.h"
#include "sources/s3/s3client.h"

namespace sources::kodo {

namespace {

// The limit handed to ReadAll for one answer's body: 32 MiB, or 33,554,432 bytes.
constexpr size_t kMaxAnswer = 32u << 20;

cx_common::Result<nlohmann::json> GetJSON(const fennic::TransportPtr& client, const cx_common::ContextPtr& ctx,
                                          const std::string& url, const std::string& authorization,
                                          std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
  fennic::Request req;
  req.url = url;
  req.ctx = ctx;
  // Zero leaves the request's own timeouts as they are.
  if (timeout.count() > 0) req.timeouts.total = timeout;
  if (!authorization.empty()) req.headers.Set("Authorization", authorization);
  auto resp = client->Send(std::move(req));
  if (!resp) return cx_common::Fail(resp.error());
  auto body = fennic::ReadAll(*resp->body, kMaxAnswer);
  if (!body) return cx_common::Fail(body.error());
  nlohmann::json j;
  // The body is parsed before the status is judged, because an error answer may carry its reason
  // as JSON. If it does not parse, a status outside 2xx is still reported as a peer error with its
  // number.
  try {
    j = nlohmann::json::parse(*body);
  } catch (const std::exception&) {
    if (resp->status / 100 != 2) return cx_common::Fail(cx_common::Error::Peer(resp->status, "kodo answered " + std::to_string(resp->status)));
    return cx_common::Fail("kodo answered no JSON");
  }
  if (resp->status / 100 != 2) {
    // The type checks keep an unexpected error body from throwing here. With {"error":"no such
    // key"} and status 612 the message is "no such key, status code: 612".
    std::string msg = j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>()
                                                                                     : std::string("request failed");
    return cx_common::Fail(cx_common::Error::Peer(resp->status, msg + ", status code: " + std::to_string(resp->status)));
  }
  return j;
}

const std::map<std::string, Region>& KnownRegions() {
  // The values fill Region in field order: id, listing host, status host. Swapping the two hosts
  // would compile and send calls to the wrong service.
  static const std::map<std::string, Region> m = {
      {"z0", {"z0", "rsf-z0.qiniuapi.com", "rs-z0.qiniuapi.com"}},
      {"z1", {"z1", "rsf-z1.qiniuapi.com", "rs-z1.qiniuapi.com"}},
      {"z2", {"z2", "rsf-z2.qiniuapi.com", "rs-z2.qiniuapi.com"}},
      {"na0", {"na0", "rsf-na0.qiniuapi.com", "rs-na0.qiniuapi.com"}},
      {"as0", {"as0", "rsf-as0.qiniuapi.com", "rs-as0.qiniuapi.com"}},
  };
  return m;
}

}  // namespace

std::string Mac::SignRequest(std::string_view pathAndQuery) const {
  // The newline is signed but is not part of the URL. The argument must match the path and query
  // as sent, escapes included.
  std::string data = std::string(pathAndQuery) + "\n";
  return "QBox " + AccessKey + ":" + UrlSafeBase64(common::HmacSha1(SecretKey, data));
}

std::optional<Region> GetRegionByID(std::string_view id) {
  auto it = KnownRegions().find(std::string(id));
  if (it == KnownRegions().end()) return std::nullopt;
  return it->second;
}

fennic::TransportPtr DefaultClient() {
  // Created at the first call and then shared; C++ makes this initialization happen once even with
  // concurrent callers.
  static const fennic::TransportPtr client = fennic::NewCurlTransport();
  return client;
}

BucketManager::BucketManager(Mac mac, Config cfg, fennic::TransportPtr client)
    : mac_(std::move(mac)), cfg_(std::move(cfg)), client_(client ? std::move(client) : DefaultClient()) {}

cx_common::Result<std::string> BucketManager::RsfBase(const cx_common::ContextPtr& ctx,
                                                      const std::string& bucket) const {
  // The order of choice is an explicit URL, taken as it stands without adding a scheme, then the
  // configured region, then the remembered answer, and last the query service.
  if (!cfg_.RsfURL.empty()) return cfg_.RsfURL;
  const std::string scheme = cfg_.UseHTTPS ? "https://" : "http://";
  if (cfg_.Region) return scheme + cfg_.Region->rsfHost;
  {
    // The lock covers just the lookup and is released before the network call, so a slow query
    // does not hold up listings of other buckets.
    std::lock_guard lock(mu_);
    if (auto it = rsfBases_.find(bucket); it != rsfBases_.end()) return it->second;
  }
  auto region = GetRegion(client_, ctx, cfg_, mac_.AccessKey, bucket);
  if (!region) return cx_common::Fail(region.error());
  std::string base = scheme + region->rsfHost;
  std::lock_guard lock(mu_);
  // Two callers may both miss and both ask; emplace keeps the first answer stored, and each
  // returns the one it got. A failed query stores nothing, so the next call asks again.
  rsfBases_.emplace(bucket, base);
  return base;
}

std::string EncodedEntryURI(std::string_view bucket, std::string_view key) {
  return UrlSafeBase64(std::string(bucket) + ":" + std::string(key));
}

cx_common::Result<Region> GetRegion(const fennic::TransportPtr& client, const cx_common::ContextPtr& ctx,
                                    const Config& cfg, const std::string& accessKey, const std::string& bucket) {
  auto j = GetJSON(client ? client : DefaultClient(), ctx,
                   cfg.UcURL + "/v4/query?ak=" + s3::UriEncode(accessKey, false) +
                       "&bucket=" + s3::UriEncode(bucket, false),
                   "", cfg.Timeout);
  if (!j) return cx_common::Fail(cx_common::Error::Wrap("query region of bucket " + bucket, j.error()));
  // at() throws when a field is missing or an array is empty, and the catch below turns that into
  // a failed Result. Just the first host entry and the first domain of each service are read.
  try {
    const auto& host = j->at("hosts").at(0);
    Region r;
    r.id = host.value("region", "");
    r.rsfHost = host.at("rsf").at("domains").at(0).get<std::string>();
    // Status hosts are optional: without "rs" the region still serves listings and rsHost stays
    // empty.
    if (host.contains("rs")) r.rsHost = host.at("rs").at("domains").at(0).get<std::string>();
    return r;
  } catch (const std::exception&) {
    return cx_common::Fail("query region of bucket " + bucket + ": no listing host in the answer");
  }
}

cx_common::Result<FileInfo> BucketManager::Stat(const cx_common::ContextPtr& ctx, const std::string& bucket,
                                                const std::string& key) const {
  std::string base = cfg_.RsURL;
  if (base.empty()) {
    // Unlike a listing, a status call does not ask the query service for a region; it needs RsURL
    // or a configured region with a status host.
    if (!cfg_.Region || cfg_.Region->rsHost.empty()) return cx_common::Fail("kodo stat: no status host for the bucket");
    base = (cfg_.UseHTTPS ? "https://" : "http://") + cfg_.Region->rsHost;
  }
  const std::string path = "/stat/" + EncodedEntryURI(bucket, key);
  auto j = GetJSON(client_, ctx, base + path, mac_.SignRequest(path), cfg_.Timeout);
  if (!j) return cx_common::Fail(j.error());
  // Absent fields take the defaults given here, while a wrong type or a number out of range throws
  // and fails the call.
  try {
    FileInfo f;
    f.Fsize = common::JsonInt(*j, "fsize", int64_t{0});
    f.Hash = j->value("hash", "");
    f.MimeType = j->value("mimeType", "");
    f.PutTime = common::JsonInt(*j, "putTime", int64_t{0});
    f.Type = common::JsonInt(*j, "type", 0);
    return f;
  } catch (const std::exception& e) {
    return cx_common::Fail(std::string("kodo stat answer: ") + e.what());
  }
}

cx_common::Result<ListFilesResult> BucketManager::ListFiles(const cx_common::ContextPtr& ctx, const std::string& bucket,
                                                            const std::string& prefix, const std::string& delimiter,
                                                            const std::string& marker, int limit) const {
  auto base = RsfBase(ctx, bucket);
  if (!base) return cx_common::Fail(base.error());
  // Empty filters and a limit of zero or less are left out of the query. Bucket "b" with limit 100
  // and nothing else gives "/list?bucket=b&limit=100".
  std::string pq = "/list?bucket=" + s3::UriEncode(bucket, false);
  if (!marker.empty()) pq += "&marker=" + s3::UriEncode(marker, false);
  if (limit > 0) pq += "&limit=" + std::to_string(limit);
  if (!prefix.empty()) pq += "&prefix=" + s3::UriEncode(prefix, false);
  if (!delimiter.empty()) pq += "&delimiter=" + s3::UriEncode(delimiter, false);
  // The query must be complete by now, since the signature is taken over the whole of `pq`.
  auto j = GetJSON(client_, ctx, *base + pq, mac_.SignRequest(pq), cfg_.Timeout);
  if (!j) return cx_common::Fail(j.error());
  ListFilesResult out;
  try {
    out.nextMarker = j->value("marker", "");
    // An absent or empty marker means the last page; otherwise the caller passes nextMarker back
    // as `marker` to go on.
    out.hasNext = !out.nextMarker.empty();
    if (j->contains("commonPrefixes") && (*j)["commonPrefixes"].is_array()) {
      for (const auto& p : (*j)["commonPrefixes"]) out.commonPrefixes.push_back(p.get<std::string>());
    }
    // A listing with "items" absent or null is read as a page without files, not as an error.
    if (j->contains("items") && (*j)["items"].is_array()) {
      for (const auto& it : (*j)["items"]) {
        ListItem item;
        // The key is the one required field of an item. An item without it fails the whole call,
        // so a caller does not get a page with entries silently dropped.
        item.Key = it.at("key").get<std::string>();
        item.Hash = it.value("hash", "");
        item.Fsize = common::JsonInt(it, "fsize", int64_t{0});
        item.PutTime = common::JsonInt(it, "putTime", int64_t{0});
        item.MimeType = it.value("mimeType", "");
        item.Type = common::JsonInt(it, "type", 0);
        out.items.push_back(std::move(item));
      }
    }
  } catch (const std::exception& e) {
    return cx_common::Fail(std::string("kodo listing answer: ") + e.what());
  }
  return out;
}

}  // namespace sources::kodo
