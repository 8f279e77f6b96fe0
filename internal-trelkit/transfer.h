// Whole files through the internal client: the multipart upload of a file checked by its CRC-64,
// and the download in parallel ranges with a checkpoint for resuming, checked by CRC-64. They are
// the trelkit client's transfers (trelkit/upload.h, trelkit/download.h) under this variant's
// rules, with the same records, splitters, checkpoint text and checkpoint writer.
//
// This variant's rules: an upload never resumes (CheckPoint is accepted and not consulted) and a
// single put's result names no URL; a download chunks with the 10000-part limit, sends no progress
// events of its own, and fails the ranges of a resume whose target was deleted. Its checkpoint is
// durable: each range is on disk before it is recorded, each record replaces the previous one
// whole (a temporary file in the same directory, flushed, renamed over it), and a checkpoint that
// is not resumed is replaced by the fresh record before the target is truncated. At any moment the
// checkpoint is absent or decodes and names only ranges the target holds.
//
// A failed download leaves a partial file under the target name: only the result tells success.
// Calls on one client may run concurrently on different targets.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal-trelkit/client.h"
#include "trelkit/download.h"
#include "trelkit/upload.h"

namespace internal_trelkit {

using trelkit::Chunk;
using trelkit::DecodeCheckpoint;
using trelkit::DownloadedBlock;
using trelkit::EncodeCheckpoint;
using trelkit::Jobs;
using trelkit::LimitedReadCloser;
using trelkit::MultiDownloadCPInfo;
using trelkit::MultiDownloadOptions;
using trelkit::MultiUploadOptions;
using trelkit::Results;
using trelkit::SplitFileIntoChunks;
using trelkit::SplitResult;
using trelkit::SplitSizeIntoChunks;
using trelkit::WriteCheckpointFile;

// The file as one put (at most one part) or a multipart upload by max(ThreadPoolSize, 1) tasks;
// the completion goes out under a context of its own (the caller's cancellation does not reach
// it). A failed part leaves the multipart upload open.
cx_common::Result<trelkit::Reply<CompleteMultipartUploadResult>> Upload(const Client& c, const cx_common::ContextPtr& ctx,
                                                                        std::string_view name, const std::string& filePath,
                                                                        const MultiUploadOptions* opt = nullptr);
cx_common::Result<trelkit::Reply<CompleteMultipartUploadResult>> MultiUpload(const Client& c,
                                                                             const cx_common::ContextPtr& ctx,
                                                                             std::string_view name,
                                                                             const std::string& filePath,
                                                                             const MultiUploadOptions* opt = nullptr);

// The object into `filePath`: one GetToFile for at most one part (no checkpoint), else ranges by
// max(ThreadPoolSize, 1) tasks; the Head answer's response on success.
cx_common::Result<ResponsePtr> Download(const Client& c, const cx_common::ContextPtr& ctx, std::string_view name,
                                        const std::string& filePath, const MultiDownloadOptions* opt = nullptr,
                                        const std::vector<std::string>& id = {});

// The transfer tasks of Upload and Download.
void worker(const cx_common::ContextPtr& ctx, const Client& c, cx_common::Channel<Jobs>& jobs,
            cx_common::Channel<Results>& results);
void downloadWorker(const Client& c, const cx_common::ContextPtr& ctx, cx_common::Channel<Jobs>& jobs,
                    cx_common::Channel<Results>& results);

// The record to continue with and whether the checkpoint at `path` resumes; marks the chunks it
// records as Done. A missing checkpoint is created holding `fresh`.
std::pair<MultiDownloadCPInfo, bool> checkDownloadedParts(const MultiDownloadCPInfo& fresh, const std::string& path,
                                                          std::vector<Chunk>& chunks);

}  // namespace internal_trelkit
