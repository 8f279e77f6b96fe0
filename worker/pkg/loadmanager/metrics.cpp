/*
 * Keeps per-job transfer numbers in counters, gauges and a histogram that are looked up by name in
 * the cx_prom registry at each update, so this code holds no metric objects of its own. InitMetric
 * has to run first: an update whose family is not found drops its value without an error. The
 * names and the label order used in the updates must match those given at registration.
 */
#include "worker/pkg/loadmanager/metrics.h"

#include <vector>

#include "framework/cx_prom/cx_prom.h"

namespace worker::loadmanager {

namespace {

const std::vector<std::string> kJobLabel = {"JobId"};

void AddToJob(const char* name, const std::string& jobId, double value) {
  // The label is given here as a name and value pair, so its name must equal the one in kJobLabel.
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
  // A double holds byte counts exactly up to 2^53, about 9.0e15.
  AddToJob("JobUploadSize", jobId, static_cast<double>(size));
}
void UpdateJobUploadTimes(const std::string& jobId) { AddToJob("JobUploadTimes", jobId, 1); }
void UpdateJobDstHeadTimes(const std::string& jobId) { AddToJob("JobDstHeadTimes", jobId, 1); }
void UpdateJobDownloadSize(const std::string& jobId, int64_t size) {
  AddToJob("JobDownloadSize", jobId, static_cast<double>(size));
}
void UpdateJobDownTimes(const std::string& jobId) { AddToJob("JobDownTimes", jobId, 1); }

void UpdateJobServerError(const std::string& jobId, int code) {
  // Values are matched to labels by position, so the job comes before the code, as registered: job
  // "a" with 503 gives {"a", "503"}.
  if (auto c = cx_prom::GetCounterWithValues("JobServerError", {jobId, std::to_string(code)})) c->Inc();
}

void ObserveJobAvgDelay(const std::string& jobId, double seconds) {
  if (auto h = cx_prom::GetHistogramWithValues("JobAvgDelay", {jobId})) h->Observe(seconds);
}

void SetJobBandWidth(const std::string& jobId, int64_t bitsPerSecond) {
  if (auto g = cx_prom::GetGaugeWithValues("JobBandWidth", {jobId})) g->Set(static_cast<double>(bitsPerSecond));
}
void SetJobTotalThread(const std::string& jobId, int64_t copiers) {
  if (auto g = cx_prom::GetGaugeWithValues("JobTotalThread", {jobId})) g->Set(static_cast<double>(copiers));
}
void AddJobRunningThread(const std::string& jobId, int64_t delta) {
  // The delta may be negative: +3 and then -1 leave the gauge 2 higher.
  if (auto g = cx_prom::GetGaugeWithValues("JobRunningThread", {jobId})) g->Add(static_cast<double>(delta));
}

}  // namespace worker::loadmanager
