// The worker's per-job metric families (label "JobId"), registered once at start-up through the
// framework's registry, and the updates the downloaders, the uploader and the job's transfer
// pipeline make.
#pragma once

#include <cstdint>
#include <string>

namespace worker::loadmanager {

// Registers the families; a family registered already stays as it is.
void InitMetric();

// Each updates the job's metric; before InitMetric they do nothing.
void UpdateJobSrcHeadTimes(const std::string& jobId);
void UpdateJobUploadSize(const std::string& jobId, int64_t size);
void UpdateJobUploadTimes(const std::string& jobId);
void UpdateJobDstHeadTimes(const std::string& jobId);
// Bytes read from the job's source, and one source read that answered a body.
void UpdateJobDownloadSize(const std::string& jobId, int64_t size);
void UpdateJobDownTimes(const std::string& jobId);
// One answer of status `code` (5xx) from a server the job's copy called.
void UpdateJobServerError(const std::string& jobId, int code);
// The seconds one chunk took from its source read to the end of its upload.
void ObserveJobAvgDelay(const std::string& jobId, double seconds);
// The job's bandwidth grant (bits per second), its part copiers, and those at work now.
void SetJobBandWidth(const std::string& jobId, int64_t bitsPerSecond);
void SetJobTotalThread(const std::string& jobId, int64_t copiers);
void AddJobRunningThread(const std::string& jobId, int64_t delta);

}  // namespace worker::loadmanager
