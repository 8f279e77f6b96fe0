/*
 * Forwards whole-file transfers to the trelkit functions, handing them the client's Object service
 * together with the fixed policies defined here. Upload and Download pass their policy whole,
 * while downloadWorker and checkDownloadedParts pass just its durable flag, so a step run on its
 * own keeps the same durability rule as a full download. MultiUpload goes through Upload and so
 * cannot drift from it. Nothing is kept between calls.
 */
#include "internal-trelkit/transfer.h"

#include "trelkit/client.h"

namespace internal_trelkit {
namespace {

constexpr trelkit::UploadPolicy kUpload{.picOperations = false, .resume = false, .location = false};
// Three functions below read durable from here. Change it in this constant and not at a call, or
// checkpoints could be checked under one rule and written under another.
constexpr trelkit::DownloadPolicy kDownload{
    .keyCheck = false, .countLimit = true, .progress = false, .restartShortTarget = false, .durable = true};

}  // namespace

cx_common::Result<trelkit::Reply<CompleteMultipartUploadResult>> Upload(const Client& c, const cx_common::ContextPtr& ctx,
                                                                        std::string_view name, const std::string& filePath,
                                                                        const MultiUploadOptions* opt) {
  return trelkit::RunUpload(c.Object, ctx, name, filePath, opt, kUpload);
}

cx_common::Result<trelkit::Reply<CompleteMultipartUploadResult>> MultiUpload(const Client& c,
                                                                             const cx_common::ContextPtr& ctx,
                                                                             std::string_view name,
                                                                             const std::string& filePath,
                                                                             const MultiUploadOptions* opt) {
  return Upload(c, ctx, name, filePath, opt);
}

cx_common::Result<ResponsePtr> Download(const Client& c, const cx_common::ContextPtr& ctx, std::string_view name,
                                        const std::string& filePath, const MultiDownloadOptions* opt,
                                        const std::vector<std::string>& id) {
  return trelkit::RunDownload(c.Object, ctx, name, filePath, opt, id, kDownload);
}

void worker(const cx_common::ContextPtr& ctx, const Client& c, cx_common::Channel<Jobs>& jobs,
            cx_common::Channel<Results>& results) {
  // The context comes first here and the client first in downloadWorker; each order follows the
  // trelkit function it forwards to.
  trelkit::worker(ctx, c.Object, jobs, results);
}

void downloadWorker(const Client& c, const cx_common::ContextPtr& ctx, cx_common::Channel<Jobs>& jobs,
                    cx_common::Channel<Results>& results) {
  trelkit::downloadWorker(c.Object, ctx, jobs, results, kDownload.durable);
}

std::pair<MultiDownloadCPInfo, bool> checkDownloadedParts(const MultiDownloadCPInfo& fresh, const std::string& path,
                                                          std::vector<Chunk>& chunks) {
  return trelkit::checkDownloadedParts(fresh, path, chunks, kDownload.durable);
}

}  // namespace internal_trelkit
