// kevrane and trulmet as processes on one local migration (the driver scripts/run-local runs):
// s3rver as the source, the stand-ins as control plane and object store, and the job judged from
// outside, at the control plane and object by object in the store.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>

#include "testing/road/road.h"
#include "testing/cloudapi/controlplane.h"
#include "testing/support/promtool.h"
#include "testing/vabo/standin.h"
#include "testing/support/poll.h"
#include "testing/support/temp_dir.h"
#include "testing/support/build_paths_testing.h"

namespace testing_road {
namespace {

using namespace std::chrono_literals;

class RoadTest : public ::testing::Test {
 protected:
  Options Base() {
    Options o;
    o.kevraneBin = CX_KEVRANE_BIN;
    o.trulmetBin = CX_TRULMET_BIN;
    o.kevraneConfig = std::string(CX_SOURCE_DIR) + "/configs/kevrane/cx_config.yaml";
    o.trulmetConfig = std::string(CX_SOURCE_DIR) + "/configs/trulmet/cx_config.yaml";
    o.s3rverScript = std::string(CX_SOURCE_DIR) + "/tools/peers/node_modules/s3rver/bin/s3rver.js";
    o.workDir = dir_.Path("run");
    SampleOptions so;
    so.smallFiles = 12;
    so.multipartFiles = 2;
    o.objects = SampleTree(so);
    // The tree's parts are the worker's: its larger files go up in several parts.
    o.workerSettings = {{"globalConf.PartSize", std::to_string(so.partSize)}};
    return o;
  }

  std::unique_ptr<Road> Start(Options o) {
    auto r = Road::Start(std::move(o));
    if (!r) {
      ADD_FAILURE() << r.error().Text();
      return nullptr;
    }
    return std::move(*r);
  }

  // The logs of every service, for a failure's message: the last 6,000 bytes of each, and of the
  // services' own logs the last 40,000 bytes of the lines that are not the periodic calls and
  // their answers (which would fill the tail of a job that waits on something).
  std::string Logs(const Road& r) const {
    static constexpr std::string_view kPeriodic[] = {
        "gRPC_request", "QpsConsume", "consumeTaskQpsToken", "ConsumeToken", "ReceiveFrag request",
        "ReceiveFrag response", "scheduler queue is empty", "ReceiveJobFragIsNil", "LoadManagerInfo",
        "reportMaster", "reportSpeedMasterResult", "ReceiveJobNextSpeed", "NextSpeed"};
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(r.logDir())) {
      std::ifstream in(e.path());
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const std::string name = e.path().filename().string();
      if (name.rfind("kevrane", 0) == 0 || name.rfind("trulmet", 0) == 0) {
        std::istringstream lines(text);
        std::string events;
        for (std::string line; std::getline(lines, line);) {
          bool periodic = false;
          for (auto p : kPeriodic) periodic = periodic || line.find(p) != std::string::npos;
          if (!periodic) events += line + "\n";
        }
        if (events.size() > 40000) events = "..." + events.substr(events.size() - 40000);
        all += "==== " + name + " without its periodic calls\n" + events + "\n";
      }
      if (text.size() > 6000) text = "..." + text.substr(text.size() - 6000);
      all += "==== " + name + "\n" + text + "\n";
    }
    return all;
  }


  void ExpectCleanJob(Options o) {
    auto r = Start(std::move(o));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->WaitFinal(60s), "9") << Logs(*r);
    const Check check = r->Verify();
    EXPECT_TRUE(check.Passed()) << check.Describe();
    EXPECT_EQ(check.matched, static_cast<int64_t>(r->options().objects.size()));
    EXPECT_TRUE(r->FailedKeys().empty());
    auto stopped = r->Stop();
    EXPECT_TRUE(stopped) << stopped.error().Text();
  }

  testing_support::TempDir dir_{"road-e2e"};
};

TEST_F(RoadTest, ACleanJobSucceedsWithEveryObjectEqualToItsSource) { ExpectCleanJob(Base()); }

// The source a bucket of the object store itself (a "VABO" job), listed and read in the
// object-store stand-in beside the destination.
TEST_F(RoadTest, ACleanJobFromABucketOfTheObjectStoreSucceedsWithEveryObjectEqualToItsSource) {
  Options o = Base();
  o.source = Options::Source::kStore;
  o.bucket = "road-src-1250000000";
  ExpectCleanJob(std::move(o));
}

// Objects that disappear from the source between the listing and the copy cannot be read (the
// source answers 404): each is in the failed-file list once, and every other object is copied.
TEST_F(RoadTest, ObjectsGoneFromTheSourceAreListedAsFailedOnceAndTheOthersCopied) {
  Options o = Base();
  o.startWorkers = false;
  const std::multiset<std::string> gone = {"docs/plus+sign.txt", "unicode/na\xc3\xafve-\xe6\x97\xa5\xe6\x9c\xac.bin",
                                           "big/just past a part.bin"};
  auto r = Start(o);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->lister()->WaitForText("task_admin.SlowList finish", 30s)) << Logs(*r);
  for (const auto& key : gone) ASSERT_TRUE(r->DeleteSource(key)) << key;
  ASSERT_TRUE(r->StartWorker(0));
  ASSERT_EQ(r->WaitFinal(90s), "9") << Logs(*r);
  const Check check = r->Verify(std::set<std::string>(gone.begin(), gone.end()));
  EXPECT_TRUE(check.Passed()) << check.Describe();
  EXPECT_EQ(check.matched, static_cast<int64_t>(r->options().objects.size() - gone.size()));
  const auto failed = r->FailedKeys();
  EXPECT_EQ(std::multiset<std::string>(failed.begin(), failed.end()), gone) << r->FailedFileList().value_or("no list");
  const Progress p = r->Poll();
  EXPECT_EQ(p.reportedFailed, static_cast<int64_t>(gone.size()));
  EXPECT_EQ(p.reportedCopied, check.matched);
  auto stopped = r->Stop();
  EXPECT_TRUE(stopped) << stopped.error().Text();
}

// A source object overwritten (the same size, other bytes) while its frag is copied, once one of
// its parts has reached the store: the file is in the failed-file list with the reason, never
// copied as a mix of two versions, and every other object is whole.
TEST_F(RoadTest, AnObjectOverwrittenWhileItIsCopiedIsListedAsFailedWithTheReason) {
  Options o = Base();
  o.startWorkers = false;
  // One part at a time, each read and then sent: the file's later parts are read after its first
  // part has reached the store, however busy the machine. (With parts side by side, every read
  // may have begun before the first part upload arrives; the copy is then of the old version
  // whole, rightly, and the overwrite comes too late to be seen.)
  o.workerSettings.push_back({"globalConf.PerHostMaxIdle", "1"});
  const std::string key = "big/parts+1 \xc3\xa9t\xc3\xa9.bin";
  auto it = std::find_if(o.objects.begin(), o.objects.end(), [&](const SourceObject& s) { return s.key == key; });
  ASSERT_NE(it, o.objects.end());
  auto first = it->Bytes();
  ASSERT_TRUE(first) << first.error().Text();
  std::string other = *first;
  for (char& ch : other) ch = static_cast<char>(ch ^ 0x5a);
  auto r = Start(o);
  ASSERT_TRUE(r);
  std::atomic<bool> replaced{false};
  testing_vabo::FaultSpec f;
  f.method = "PUT";
  f.path = "*/big/parts+1*?*";  // a part upload of that file
  f.hook = [&] {
    auto st = r->ReplaceSource(key, other);
    EXPECT_TRUE(st) << st.error().Text();
    replaced = true;
  };
  ASSERT_TRUE(r->store().AddFault(f));
  ASSERT_TRUE(r->StartWorker(0));
  ASSERT_EQ(r->WaitFinal(90s), "9") << Logs(*r);
  EXPECT_TRUE(replaced.load()) << "no part of the file reached the store";
  const Check check = r->Verify({}, {key});
  EXPECT_TRUE(check.Passed()) << check.Describe();
  EXPECT_EQ(check.matched, static_cast<int64_t>(r->options().objects.size() - 1));
  EXPECT_EQ(r->FailedKeys(), std::vector<std::string>{key}) << r->FailedFileList().value_or("no list");
  EXPECT_NE(r->FailedFileList().value_or("").find("source changed during copy"), std::string::npos)
      << r->FailedFileList().value_or("no list");
  // What the store holds under the key, if anything, is one version whole.
  if (auto held = r->store().ObjectBytes(r->options().dstBucket, key)) {
    EXPECT_TRUE(*held == *first || *held == other) << "the store holds a mix of two versions";
  }
  auto stopped = r->Stop();
  EXPECT_TRUE(stopped) << stopped.error().Text();
}

// The count of `text` in a process's output.
size_t Occurrences(const std::string& output, const std::string& text) {
  size_t n = 0;
  for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + text.size())) ++n;
  return n;
}

// A finished job, seen from outside: the worker's metrics carry its counts (one part upload
// refused with 500 on the way), every object and part was written once, and in the minute after
// its success, with both services still up (the control plane describes the job as SUCCESS and
// lists it no more), nothing of it is written again, nothing takes it up again and every object
// still matches its source.
TEST_F(RoadTest, AFinishedJobIsCountedInTheWorkersMetricsAndNotCopiedAgain) {
  Options o = Base();
  o.startWorkers = false;
  o.workerSettings.push_back({"globalConf.FileMigrateRetryInterval", "1"});
  auto r = Start(o);
  ASSERT_TRUE(r);
  const int metricsPort = r->workerMetricsPort(0);
  ASSERT_GT(metricsPort, 0);
  const std::string job = "JobId=\"" + o.jobId + "\"";
  auto scrape = [metricsPort]() -> std::optional<std::string> {
    httplib::Client c("127.0.0.1", metricsPort);
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(5, 0);
    auto res = c.Get("/metrics");
    if (!res || res->status != 200) return std::nullopt;
    return res->body;
  };
  testing_vabo::FaultSpec refused;
  refused.method = "PUT";
  refused.path = "*?*";  // the first part upload
  refused.status = 500;
  ASSERT_TRUE(r->store().AddFault(refused));
  ASSERT_TRUE(r->StartWorker(0));
  // The most copiers the worker had at work while the job ran (the refused part's copier waits a
  // second before it tries again).
  double atWork = -1;
  auto sampleAtWork = [&] {
    if (auto body = scrape()) {
      atWork = std::max(atWork, testing_support::SampleValue(*body, "JobRunningThread", job).value_or(-1));
    }
    return false;
  };
  ASSERT_EQ(r->WaitFinal(90s, sampleAtWork), "9") << Logs(*r);

  // The exposition parses, and each family has the job's count.
  auto body = scrape();
  ASSERT_TRUE(body) << "no metrics from the worker";
  auto lint = testing_support::PromtoolAccepts(*body);
  EXPECT_TRUE(lint) << lint.error().Text();
  for (const auto& [family, labels] : std::vector<std::pair<std::string, std::string>>{
           {"JobDownloadSize", job},
           {"JobDownTimes", job},
           {"JobServerError", job + ",Code=\"500\""},
           {"JobAvgDelay_count", job},
           {"JobBandWidth", job},
           {"JobTotalThread", job}}) {
    EXPECT_GT(testing_support::SampleValue(*body, family, labels).value_or(0), 0) << family << "\n" << *body;
  }
  EXPECT_GE(atWork, 1.0) << "JobRunningThread while the job ran";
  EXPECT_EQ(testing_support::SampleValue(*body, "JobRunningThread", job), 0.0) << "copiers left at work\n" << *body;
  const int64_t total = r->Poll().bytesTotal;
  EXPECT_GE(testing_support::SampleValue(*body, "JobDownloadSize", job).value_or(0), static_cast<double>(total));

  // Each object written once, each part of it once.
  const auto writes = r->store().Writes(o.dstBucket);
  EXPECT_EQ(writes.size(), o.objects.size());
  for (const auto& [key, w] : writes) {
    EXPECT_EQ(w.puts + w.completions, 1) << key << ": " << w.puts << " uploads, " << w.completions << " completions";
    for (const auto& [part, times] : w.parts) EXPECT_EQ(times, 1) << key << " part " << part;
  }
  // One more minute, a pass of the lister's job intake among it.
  const std::string listerAdds = "taskAdmin add task";
  const size_t added = Occurrences(r->lister()->Output(), listerAdds);
  const size_t setUp = Occurrences(r->worker(0)->Output(), "NewTransfer success");
  const size_t reports = r->controlPlane().Reports("MAReportJobStatus").size();
  std::this_thread::sleep_for(65s);
  EXPECT_EQ(r->store().Writes(o.dstBucket), writes) << "the store was written again";
  EXPECT_EQ(r->controlPlane().JobStatus(o.jobId), "9");
  EXPECT_EQ(r->controlPlane().Reports("MAReportJobStatus").size(), reports) << "the job's state was reported again";
  EXPECT_EQ(Occurrences(r->lister()->Output(), listerAdds), added) << "the lister took the job up again\n" << Logs(*r);
  EXPECT_EQ(Occurrences(r->worker(0)->Output(), "NewTransfer success"), setUp) << "the worker set the job up again";
  const Check check = r->Verify();
  EXPECT_TRUE(check.Passed()) << check.Describe();
  EXPECT_EQ(check.matched, static_cast<int64_t>(o.objects.size()));
  auto stopped = r->Stop();
  EXPECT_TRUE(stopped) << stopped.error().Text();
}

// ---- processes that die or join mid-job ---------------------------------------------------------

// A job slow enough to be cut into while it copies: a speed limit of a few megabytes a second,
// three files a frag, and frags without heartbeat sent again after 2 s.
class MidJobTest : public RoadTest {
 protected:
  Options Slow() {
    Options o = Base();
    o.objects = SampleTree();
    o.limitSpeed = 24;  // megabits per second
    o.listerSettings = {{"global_conf.FragMaxNum", "3"}, {"global_conf.FragTimeout", "2"}};
    return o;
  }

  // Waits until some objects, not all, are in the store; false when the job ran past that.
  bool MidCopy(Road& r, int64_t atLeast) {
    if (!testing_support::PollUntil([&] { return r.Poll().filesLanded >= atLeast; }, 60s, 20ms)) return false;
    const Progress p = r.Poll();
    return p.filesLanded < p.filesTotal;
  }

  // The end every test here asks for: SUCCESS within `within`, every object whole and present
  // once, the lister's totals counting each file and byte once, no failed file.
  void ExpectCompleteOnce(Road& r, std::chrono::milliseconds within = 150s) {
    ASSERT_EQ(r.WaitFinal(within), "9") << Logs(r);
    const Check check = r.Verify();
    EXPECT_TRUE(check.Passed()) << check.Describe();
    const Progress p = r.Poll();
    EXPECT_EQ(p.reportedCopied, p.filesTotal) << "the lister's count of copied files";
    EXPECT_EQ(p.reportedCopiedBytes, p.bytesTotal) << "the lister's count of copied bytes";
    EXPECT_EQ(p.reportedFailed, 0);
    EXPECT_TRUE(r.FailedKeys().empty()) << r.FailedFileList().value_or("");
    auto stopped = r.Stop();
    EXPECT_TRUE(stopped) << stopped.error().Text();
  }
};

TEST_F(MidJobTest, AWorkerKilledMidCopyAndStartedAgainCompletesTheJob) {
  auto r = Start(Slow());
  ASSERT_TRUE(r);
  ASSERT_TRUE(MidCopy(*r, 3)) << "the copy was not caught midway\n" << Logs(*r);
  r->KillWorker(0);
  const int64_t landed = r->Poll().filesLanded;
  ASSERT_TRUE(r->StartWorker(0));
  ExpectCompleteOnce(*r);
  EXPECT_LT(landed, static_cast<int64_t>(r->options().objects.size()));
}

// A worker killed while it copies a file of 300 MiB leaves the file's unfinished upload in the
// store. The frag sent again resumes it: the parts stored before the kill are not sent again, and
// once the job is done the store holds no unfinished upload.
TEST_F(MidJobTest, AWorkerKilledInTheMiddleOfAMultipartCopyLeavesNoUploadBehind) {
  Options o = Base();
  SourceObject big;
  big.key = "big/large.bin";
  big.size = 300ull << 20;
  big.path = dir_.Path("large.bin");
  {
    std::ofstream out(big.path, std::ios::binary);
    // One pattern, each MiB stamped with its number, so that no two parts have the same bytes.
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 7 + i / 4093) % 251);
    for (uint64_t mib = 0; mib < (big.size >> 20); ++mib) {
      std::memcpy(block.data(), &mib, sizeof mib);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    ASSERT_TRUE(out.good());
  }
  o.objects = {big};
  // Megabits per second. A worker's first grant is a tenth of it: some ten seconds for the file.
  o.limitSpeed = 2400;
  o.listerSettings = {};  // the shipped FragTimeout: the restart, not a time-out, sends the frag again
  auto r = Start(o);
  ASSERT_TRUE(r);
  auto parts = [&] {
    std::map<int, int> out;
    for (const auto& [key, w] : r->store().Writes(o.dstBucket)) {
      if (key.ends_with("large.bin")) out = w.parts;
    }
    return out;
  };
  ASSERT_TRUE(testing_support::PollUntil([&] { return parts().size() >= 40; }, 120s, 20ms))
      << "the copy was not caught midway\n" << Logs(*r);
  r->KillWorker(0);
  ASSERT_EQ(r->store().Uploads(o.dstBucket).size(), 1u) << "the killed worker's upload";
  ASSERT_TRUE(r->StartWorker(0));
  ASSERT_EQ(r->WaitFinal(90s), "9") << Logs(*r);
  const Check check = r->Verify();
  EXPECT_TRUE(check.Passed()) << check.Describe() << "\n" << r->FailedFileList().value_or("no failed-file list") << "\n"
                              << Logs(*r);
  for (const auto& [part, times] : parts()) EXPECT_EQ(times, 1) << "part " << part << " sent again";
  EXPECT_EQ(r->store().Uploads(o.dstBucket), (std::vector<std::pair<std::string, std::string>>{}));
  auto stopped = r->Stop();
  EXPECT_TRUE(stopped) << stopped.error().Text();
}

// The same kill at the shipped FragTimeout (600 s): the restarted worker's first report names a
// later start than the process before, and the lister sends the frags that process held again at
// once rather than after the time-out.
TEST_F(MidJobTest, AWorkerKilledAtTheShippedFragTimeoutGetsItsFragsBackAtItsRestart) {
  Options o = Slow();
  o.listerSettings = {{"global_conf.FragMaxNum", "3"}};
  auto r = Start(o);
  ASSERT_TRUE(r);
  ASSERT_TRUE(MidCopy(*r, 3)) << "the copy was not caught midway\n" << Logs(*r);
  r->KillWorker(0);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(r->StartWorker(0));
  const auto restarted = std::chrono::steady_clock::now();
  const auto since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t);
  };
  ASSERT_TRUE(r->lister()->WaitForText("frags of a gone worker released", 20s - since(killed)))
      << "the killed worker's frags were not sent again within 20 s\n" << Logs(*r);
  ExpectCompleteOnce(*r, 90s - since(restarted));
}

TEST_F(MidJobTest, TheListerKilledMidJobAndStartedAgainCompletesItWithEveryFileOnce) {
  auto r = Start(Slow());
  ASSERT_TRUE(r);
  ASSERT_TRUE(MidCopy(*r, 3)) << "the copy was not caught midway\n" << Logs(*r);
  r->KillLister();
  std::this_thread::sleep_for(500ms);  // the worker finds its lister gone
  ASSERT_TRUE(r->StartLister());
  ASSERT_NE(r->lister()->Output().find("recover from state success"), std::string::npos) << Logs(*r);
  ExpectCompleteOnce(*r);
}

// The same kill at the shipped FragTimeout (600 s), with most of the job still queued at the
// lister when it dies: one file a frag, and a worker that takes no frag while it holds more than
// two files. The restarted lister hands the frags no worker ever had out again at once, and the
// job ends within a minute of the restart rather than after the time-out.
TEST_F(MidJobTest, TheListerKilledWithFragsNotYetHandedOutEndsTheJobWithinAMinuteOfItsRestart) {
  Options o = Slow();
  o.listerSettings = {{"global_conf.FragMaxNum", "1"}};
  o.workerSettings.push_back({"globalConf.TaskMaxFileNum", "2"});
  auto r = Start(o);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->lister()->WaitForText("task_admin.SlowList finish", 30s)) << Logs(*r);
  ASSERT_TRUE(MidCopy(*r, 3)) << "the copy was not caught midway\n" << Logs(*r);
  r->KillLister();
  // The worker holds three files at most, so the rest waited at the lister.
  const Progress atKill = r->Poll();
  ASSERT_LT(atKill.filesLanded + 3, atKill.filesTotal) << "no frag was left waiting at the lister\n" << Logs(*r);
  std::this_thread::sleep_for(500ms);  // the worker finds its lister gone
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(r->StartLister());
  const auto starting = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - restarted);
  ExpectCompleteOnce(*r, 60s - starting);
}

TEST_F(MidJobTest, ASecondWorkerJoiningMidJobSharesTheFrags) {
  Options o = Slow();
  // A worker holding more than two files of a job takes no further frag of it, so that frags
  // wait at the lister for the second.
  o.workerSettings.push_back({"globalConf.TaskMaxFileNum", "2"});
  auto r = Start(o);
  ASSERT_TRUE(r);
  ASSERT_TRUE(MidCopy(*r, 2)) << "the copy was not caught midway\n" << Logs(*r);
  ASSERT_TRUE(r->StartWorker(1));
  ASSERT_EQ(r->WaitFinal(150s), "9") << Logs(*r);
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(r->worker(i)->Output().find("ReportFragResult Request"), std::string::npos)
        << "worker " << i + 1 << " reported no frag\n" << Logs(*r);
  }
  ExpectCompleteOnce(*r);
}

}  // namespace
}  // namespace testing_road
