// The worker's per-job metric families (label "JobId"), registered once at start-up through the
// framework's registry, and the updates the downloaders and the uploader make.
#pragma once

#include <cstdint>
#include <string>

namespace worker::loadmanager {

// Registers the families; a family registered already stays as it is.
void InitMetric();

// Each adds to the job's counter; before InitMetric they do nothing.
void UpdateJobSrcHeadTimes(const std::string& jobId);
void UpdateJobUploadSize(const std::string& jobId, int64_t size);
void UpdateJobUploadTimes(const std::string& jobId);
void UpdateJobDstHeadTimes(const std::string& jobId);

}  // namespace worker::loadmanager
