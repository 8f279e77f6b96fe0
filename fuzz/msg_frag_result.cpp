// A frag result as the lister reads it: the binary ReceiveFragResultRequest a worker sends (and
// the FragResult in it), the JSON form of FragResult, and the stored forms of the per-worker
// totals the results add up to (WorkTaskResult and AgentTaskResult). What must hold: no crash, a
// failure with a text, a decoded value written again reads back as the same value, and adding
// a result's counts to totals either gives their exact sums or is refused with a text, leaving
// the totals as they were.
#include <limits>

#include "api/migrate_rpc_lister.pb.h"
#include "fuzz/fuzz.h"
#include "fuzz/message.h"
#include "lister/internal/service/models/task/frag_result.h"

namespace {

namespace task = lister::service::models::task;

// The exact sum of a total and a count, when both fit and the count is not negative.
bool Fits(int64_t total, int64_t n, int64_t got) {
  const __int128 sum = static_cast<__int128>(total) + n;
  return n >= 0 && sum <= std::numeric_limits<int64_t>::max() && got == static_cast<int64_t>(sum);
}

void AddTo(const task::FragCounts& totals, const api::FragResult& r) {
  auto sum = task::AddFragCounts(totals, r);
  task::BaseInfo worker;
  worker.SetCounts(totals);
  auto added = worker.Add(r);
  FUZZ_EXPECT(added.has_value() == sum.has_value());
  if (!sum) {
    FUZZ_EXPECT(!sum.error().Text().empty());
    FUZZ_EXPECT(worker.Counts() == totals);
    return;
  }
  FUZZ_EXPECT(worker.Counts() == *sum);
  FUZZ_EXPECT(Fits(totals.FragNum, 1, sum->FragNum));
  FUZZ_EXPECT(Fits(totals.SuccessfulFileNum, r.successfulnum(), sum->SuccessfulFileNum));
  FUZZ_EXPECT(Fits(totals.FailedFileNum, r.failednum(), sum->FailedFileNum));
  FUZZ_EXPECT(Fits(totals.SuccessfulSize, r.successfulsize(), sum->SuccessfulSize));
  FUZZ_EXPECT(Fits(totals.FailedSize, r.failedsize(), sum->FailedSize));
}

// The lister's intake of a result: its wrapper, and its counts added to fresh totals and to
// totals near the top of the range.
void Intake(const api::FragResult& r) {
  task::FragResult result(std::make_shared<api::FragResult>(r));
  (void)result.IsEnd();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  AddTo({}, r);
  AddTo({kMax - 1, kMax - 1, kMax - 1, kMax - 1, kMax - 1}, r);
  AddTo({0, 1, 1, kMax / 2, kMax / 2}, r);
}

void SameTotals(const task::BaseInfo& a, const task::BaseInfo& b) {
  FUZZ_EXPECT(a.TaskId == b.TaskId);
  FUZZ_EXPECT(a.Counts() == b.Counts());
}

void StoredTotals(std::string_view text) {
  if (auto w = task::WorkTaskResult::FromJson(text)) {
    auto again = task::WorkTaskResult::FromJson((*w)->Json());
    FUZZ_EXPECT(again.has_value());
    SameTotals(*(*again)->BaseInfo, *(*w)->BaseInfo);
    FUZZ_EXPECT((*again)->WorkerIp == (*w)->WorkerIp);
    FUZZ_EXPECT((*again)->WorkerPort == (*w)->WorkerPort);
  } else {
    FUZZ_EXPECT(!w.error().Text().empty());
  }
  if (auto a = task::AgentTaskResult::FromJson(text)) {
    auto again = task::AgentTaskResult::FromJson((*a)->Json());
    FUZZ_EXPECT(again.has_value());
    SameTotals(*(*again)->BaseInfo, *(*a)->BaseInfo);
    FUZZ_EXPECT((*again)->AgentIp == (*a)->AgentIp);
  } else {
    FUZZ_EXPECT(!a.error().Text().empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto req = cx_fuzz::FromWire<api::ReceiveFragResultRequest>(data, size)) Intake(req->fragresult());
  if (auto r = cx_fuzz::FromWire<api::FragResult>(data, size)) Intake(*r);
  if (auto r = cx_fuzz::FromJson<api::FragResult>(data, size)) Intake(*r);
  StoredTotals(cx_fuzz::Text(data, size));
  return 0;
}
