// What the benchmarks that upload through the job uploader share: the failures-only logger, the
// uploader of a bucket on the stand-in (the connection settings the uploader gives its own
// transport, requests naming the bucket's public host sent to the stand-in), and the reference
// multipart upload by the curl program (initiation, listing and completion through the uploader,
// the parts by curl, `parallel` at once).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/upload_bench_util.h"
#include "framework/cx_logger/logger.h"
#include "framework/cx_logger/writer.h"
#include "framework/fennic/curl_transport.h"
#include "testing/support/redirect_transport.h"
#include "trelkit/multipart.h"
#include "worker/pkg/transfer/uploader/uploader.h"

namespace upload_bench {

class StderrSink final : public cx_logger::WriteSyncer {
 public:
  cx_common::Status Write(std::string_view data) override {
    std::fwrite(data.data(), 1, data.size(), stderr);
    return cx_common::Ok();
  }
};

// Failures only: a record per request would measure the logger.
inline cx_logger::Logger QuietLogger() {
  return cx_logger::NewConsoleLogger(std::make_shared<StderrSink>(), cx_logger::Level::Error);
}

// The transport of a benchmark's storage clients: a pool deep enough for every copy at once,
// no proxy, every request sent to `endpoint` whatever host it names.
inline fennic::TransportPtr BenchTransport(const std::string& endpoint) {
  fennic::CurlOptions co;
  co.max_idle_conns_per_host = 200;
  co.max_idle_conns = 200;
  co.idle_conn_timeout = std::chrono::seconds(30);
  co.proxy_from_environment = false;
  return std::make_shared<testing_support::RedirectTransport>(endpoint, fennic::NewCurlTransport(co));
}

// The job uploader of `bucket` whose requests go to `endpoint`; null (said on stderr) on failure.
inline std::shared_ptr<worker::transfer::uploader::Uploader> BenchUploader(const std::string& endpoint,
                                                                           const std::string& bucket,
                                                                           const std::string& savePath) {
  namespace up = worker::transfer::uploader;
  up::Config c;
  c.SecretId = "AKIDbench";
  c.SecretKey = "bench-secret";
  c.Bucket = bucket;
  c.Region = "ap-bench";
  c.SavePath = savePath;
  c.MigrationHeaderType = 1;
  up::Options opts;
  opts.transport = BenchTransport(endpoint);
  opts.logger = QuietLogger();
  auto u = up::New(c, "bench-job", opts);
  if (!u) {
    std::fprintf(stderr, "uploader: %s\n", u.error().Text().c_str());
    return nullptr;
  }
  return *u;
}

// Uploads `partFiles` as the parts of `file` (key `url`, the stand-in's URL of its key) with
// curl, `parallel` at once; true when the upload completed.
inline bool CurlMultipart(worker::transfer::uploader::Uploader& uploader, const worker::transfer::File& file,
                          const std::string& url, const std::vector<std::string>& partFiles, size_t parallel) {
  auto id = uploader.InitMultiUpload(nullptr, file);
  if (!id) return Fail(id.error().Text());
  for (size_t first = 0; first < partFiles.size(); first += parallel) {
    std::vector<CurlChild> children;
    for (size_t i = first; i < std::min(partFiles.size(), first + parallel); ++i) {
      children.push_back(StartCurl({"-T", partFiles[i], url + "?partNumber=" + std::to_string(i + 1) + "&uploadId=" + *id}));
      if (children.back() == nullptr) return Fail("spawn curl");
    }
    if (!WaitAll(children)) return Fail("curl part upload failed");
  }
  auto listed = uploader.ListParts(nullptr, file, *id);
  if (listed.err || listed.parts.size() != partFiles.size()) return Fail("list parts");
  trelkit::CompleteMultipartUploadOptions done;
  for (const auto& [n, p] : listed.parts) {
    trelkit::Object part;
    part.PartNumber = n;
    part.ETag = p.ETag;
    done.Parts.push_back(part);
  }
  auto res = uploader.CompleteMultiUpload(nullptr, file, *id, done);
  return res.has_value() || Fail(res.error().Text());
}

}  // namespace upload_bench
