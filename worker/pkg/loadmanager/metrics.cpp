#include "worker/pkg/loadmanager/metrics.h"

#include <vector>

#include "framework/cx_prom/cx_prom.h"

namespace worker::loadmanager {

namespace {

const std::vector<std::string> kJobLabel = {"JobId"};

void AddToJob(const char* name, const std::string& jobId, double value) {
  if (auto c = cx_prom::GetCounterWithLabels(name, {{"JobId", jobId}})) c->Add(value);
}

}  // namespace

void InitMetric() {
  // A failed registration leaves that family out; the updates then find no counter and skip.
  (void)cx_prom::RegisterHistogram("JobAvgDelay", std::vector<double>{}, kJobLabel);
  for (const char* gauge : {"JobBandWidth", "JobRunningThread", "JobTotalThread"})
    (void)cx_prom::RegisterGauge(gauge, kJobLabel);
  (void)cx_prom::RegisterCounter("JobServerError", {"JobId", "Code"});
  for (const char* counter :
       {"JobDownloadSize", "JobDownTimes", "JobSrcHeadTimes", "JobUploadSize", "JobUploadTimes", "JobDstHeadTimes"})
    (void)cx_prom::RegisterCounter(counter, kJobLabel);
}

void UpdateJobSrcHeadTimes(const std::string& jobId) { AddToJob("JobSrcHeadTimes", jobId, 1); }
void UpdateJobUploadSize(const std::string& jobId, int64_t size) {
  AddToJob("JobUploadSize", jobId, static_cast<double>(size));
}
void UpdateJobUploadTimes(const std::string& jobId) { AddToJob("JobUploadTimes", jobId, 1); }
void UpdateJobDstHeadTimes(const std::string& jobId) { AddToJob("JobDstHeadTimes", jobId, 1); }

}  // namespace worker::loadmanager
