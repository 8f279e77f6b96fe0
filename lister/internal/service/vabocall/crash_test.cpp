// A lister killed at each store write of the frag-result intake: the test program runs itself as
// a child that takes frag results (rows and fold in one batch) into a job store whose engine
// kills the process before or after its n-th write; the parent then reopens the store, checks
// that every frag's fold and rows are both there or both absent, sends again what was not
// folded (as the workers would), completes the file, and finds every failed row exactly once.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "lister/internal/service/vabocall/vabocall_testing.h"
#include "testing/support/child_process.h"

namespace lister::service::vabocall {
namespace {

constexpr char kChildEnv[] = "RESULTFILES_CRASH_AT";
constexpr int kFrags = 5;

// Kills the process at one point of its store writes: point 2n-1 is just before the n-th write,
// 2n just after it. Point 0 never comes; the child then prints how many points it passed.
class Killing final : public jobstore::KvBackend {
 public:
  Killing(std::unique_ptr<jobstore::KvBackend> inner, int at, int* points) : inner_(std::move(inner)), at_(at), points_(points) {}
  cx_common::Status Put(std::string_view k, std::string_view v) override { return Around([&] { return inner_->Put(k, v); }); }
  cx_common::Result<std::optional<std::string>> Get(std::string_view k) override { return inner_->Get(k); }
  cx_common::Status Delete(std::string_view k) override { return Around([&] { return inner_->Delete(k); }); }
  cx_common::Status Write(const jobstore::WriteBatch& b) override { return Around([&] { return inner_->Write(b); }); }
  cx_common::Status Scan(std::string_view p, const std::function<bool(std::string_view, std::string_view)>& fn) override {
    return inner_->Scan(p, fn);
  }
  cx_common::Status Close() override { return inner_->Close(); }

 private:
  template <typename F>
  cx_common::Status Around(F&& f) {
    Point();
    auto s = f();
    Point();
    return s;
  }
  void Point() {
    if (++*points_ == at_) std::raise(SIGKILL);
  }
  std::unique_ptr<jobstore::KvBackend> inner_;
  int at_;
  int* points_;
};

// Frag f of the job: two failed files, keys unique to the frag.
api::FragResult FragOf(const std::string& job, int f) {
  return ResultFiles::Result(job, f, {{"dir/f" + std::to_string(f) + "-a", "reason, with comma"},
                                      {"dir/f" + std::to_string(f) + "-b", "line\nbreak"}});
}

Fold FoldInto(jobstore::Store& store, int f) {
  return [&store, f](const jobstore::WriteBatch& rows) {
    jobstore::WriteBatch b = rows;
    b.Put("Fold." + std::to_string(f), "1");
    b.Delete("FragSet.BaseInfo." + std::to_string(f));
    return static_cast<bool>(store.Write(b));
  };
}

class CrashFixture : public ResultFiles {
 protected:
  // The rows part size: the intake of the third frag sends a part.
  static constexpr int64_t kPart = 200;
};

TEST_F(CrashFixture, ChildTakesResultsUntilKilled) {
  const char* at = std::getenv(kChildEnv);
  if (at == nullptr) GTEST_SKIP() << "runs only as the child of KilledAtEachStoreWrite";
  const std::string dir = std::getenv("RESULTFILES_DIR");
  const std::string job = std::getenv("RESULTFILES_JOB");
  const std::string endpoint = std::getenv("RESULTFILES_VABO");
  defaultVaboClient::Deps d;
  d.transport = std::make_shared<testing_support::ToPeer>(endpoint);
  defaultVaboClient::Init(ResultSettings(), d);

  int points = 0;
  const int crashAt = std::atoi(at);
  jobstore::DBRegistry reg([&](const std::string& path) -> cx_common::Result<std::unique_ptr<jobstore::KvBackend>> {
    auto inner = jobstore::LevelDbOpener()(path);
    if (!inner) return cx_common::Fail(inner.error());
    return std::make_unique<Killing>(std::move(*inner), crashAt, &points);
  });
  auto store = reg.DBOpen(dir + "/" + job);
  ASSERT_TRUE(store) << store.error().Text();
  taskupload::StoreSource src = [&](const std::string& j) { return reg.DBOpen(dir + "/" + j); };
  taskupload::taskUploadServiceImpl fail("Fail", src, logger_);
  taskupload::taskUploadServiceImpl report("Report", src, logger_);
  Options o = BaseOptions();
  o.failTable = &fail;
  o.reportTable = &report;
  partSize_ = kPart;
  DravoVaboCall call(o);
  for (int f = 0; f < kFrags; ++f) {
    ASSERT_TRUE(call.ReportResultFiles(defaultVaboClient::GetClient(), nullptr, FragOf(job, f), FoldInto(**store, f)));
  }
  std::printf("points=%d\n", points);
  std::fflush(stdout);
}

TEST_F(CrashFixture, KilledAtEachStoreWrite) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto run = [&](int at, const std::string& job) {
    testing_support::Command cmd(self, {"--gtest_filter=CrashFixture.ChildTakesResultsUntilKilled"},
                                 {std::string(kChildEnv) + "=" + std::to_string(at), "RESULTFILES_DIR=" + dir_->path(),
                                  "RESULTFILES_JOB=" + job, "RESULTFILES_VABO=" + vabo().Endpoint()});
    auto child = testing_support::ChildProcess::Start(cmd);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    if (!child) return std::make_pair(-1, std::string());
    auto rc = (*child)->Wait(std::chrono::seconds(120));
    return std::make_pair(rc.value_or(-1), (*child)->Output());
  };

  // A run without a kill tells how many points there are.
  auto [rc0, out0] = run(0, "J0");
  ASSERT_EQ(rc0, 0) << out0;
  const size_t p = out0.find("points=");
  ASSERT_NE(p, std::string::npos) << out0;
  const int points = std::atoi(out0.c_str() + p + 7);
  ASSERT_GE(points, 2 * (kFrags + 3));

  for (int at = 1; at <= points; ++at) {
    SCOPED_TRACE("killed at point " + std::to_string(at));
    const std::string job = "J" + std::to_string(at);
    auto [rc, out] = run(at, job);
    ASSERT_EQ(rc, 128 + SIGKILL) << out;

    // Reopened as the next start would: both or neither of each frag's fold and rows.
    auto store = Store(job);
    ASSERT_TRUE(store);
    auto backup = taskupload::LoadUploadBackupFromStore(*store, "Fail", job);
    ASSERT_TRUE(backup) << backup.error().Text();
    std::set<int64_t> taken;
    if (auto it = backup->UploadInfoMap.find(job); it != backup->UploadInfoMap.end()) taken = it->second.FragIds;
    std::vector<int> again;
    for (int f = 0; f < kFrags; ++f) {
      auto folded = store->Get("Fold." + std::to_string(f));
      ASSERT_TRUE(folded);
      EXPECT_EQ(folded->has_value(), taken.contains(f)) << "frag " << f;
      if (!folded->has_value()) again.push_back(f);
    }

    taskupload::taskUploadServiceImpl fail("Fail", Stores(), logger_);
    fail.LoadUploadBackup(*backup);
    Options o = BaseOptions();
    o.failTable = &fail;
    o.clock = std::make_shared<cx_common::StepClock>(cx_common::WallTime(kStart));  // the child's row time
    partSize_ = kPart;
    DravoVaboCall next(o);
    for (int f : again) ASSERT_TRUE(next.ReportResultFiles(client(), nullptr, FragOf(job, f), FoldInto(*store, f)));
    ASSERT_TRUE(next.EndReportFailedFiles(client(), job));

    std::multiset<std::string> want{std::string(kFailFileHeader.substr(0, kFailFileHeader.size() - 1))};
    for (int f = 0; f < kFrags; ++f) {
      std::string rows = resultfile::DumpFailedFile(FragOf(job, f), cx_common::WallTime(kStart));
      for (size_t at2 = 0, nl; (nl = rows.find('\n', at2)) != std::string::npos; at2 = nl + 1) {
        want.insert(rows.substr(at2, nl - at2));
      }
    }
    const std::string text = Object("failFiles/" + job + ".csv");
    std::multiset<std::string> got;
    for (size_t at2 = 0, nl; (nl = text.find('\n', at2)) != std::string::npos; at2 = nl + 1) {
      got.insert(text.substr(at2, nl - at2));
    }
    EXPECT_EQ(got, want) << text;
  }
}

}  // namespace
}  // namespace lister::service::vabocall
