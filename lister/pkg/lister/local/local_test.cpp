#include "lister/pkg/lister/local/local.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "framework/cx_logger/writer.h"
#include "testing/support/log_sink.h"
#include "lister/pkg/lister/text_lister.h"
#include "testing/support/temp_dir.h"

namespace fs = std::filesystem;
using lister::lister::ListArgs;
using lister::lister::Result;

namespace {

using LogSink = testing_support::LogSink;

struct Batch {
  std::string marker;
  std::vector<std::string> keys;
  int64_t skip;
};

}  // namespace

TEST(LocalListerTest, DepthFirstNameOrderRegularFilesOnly) {
  testing_support::TempDir dir;
  for (const char* f : {"b.txt", "a.txt", "c d.txt", "sub/y", "sub/x"}) {
    fs::create_directories(fs::path(dir.Path(f)).parent_path());
    std::ofstream(dir.Path(f)) << "data";
  }
  fs::create_symlink(dir.Path("a.txt"), dir.Path("link"));
  auto sink = std::make_shared<LogSink>();
  std::vector<Batch> batches;
  ListArgs a;
  a.ctx = cx_common::Background();
  a.taskId = "job-1";
  a.marker = "ignored";
  a.fragFileNum = 2;
  a.fragMaxSize = 1 << 30;
  a.logger = cx_logger::NewConsoleLogger(sink);
  a.handler = [&](const std::string&, Result& r) {
    Batch b{r.Marker, {}, r.Skip};
    for (const auto& c : r.Contents) {
      EXPECT_EQ(c->Size, 0);
      b.keys.push_back(c->Key);
    }
    batches.push_back(std::move(b));
    return cx_common::Ok();
  };
  lister::lister::local::LocalFileLister l(dir.path());
  ASSERT_TRUE(l.List(a));
  auto esc = [&](const std::string& name) { return lister::lister::QueryEscape(dir.Path(name)); };
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].keys, (std::vector<std::string>{esc("a.txt"), esc("b.txt")}));
  EXPECT_EQ(batches[1].keys, (std::vector<std::string>{esc("c d.txt"), esc("sub/x")}));
  EXPECT_EQ(batches[2].keys, (std::vector<std::string>{esc("sub/y")}));
  for (const auto& b : batches) EXPECT_EQ(b.marker, "");
  EXPECT_EQ(sink->Count("skip irregular file"), 3u) << "the root, sub/ and the link";

  // Every file rejected: batches of skips only, and a last one with the rest.
  batches.clear();
  a.filters = {[](const lister::lister::Content&) { return false; }};
  ASSERT_TRUE(l.List(a));
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].skip, 2);
  EXPECT_EQ(batches[2].skip, 1);
  EXPECT_TRUE(batches[2].keys.empty());
}

TEST(LocalListerTest, MissingRootFailsAfterFifteenWalks) {
  auto sink = std::make_shared<LogSink>();
  ListArgs a;
  a.ctx = cx_common::Background();
  a.fragFileNum = 2;
  a.fragMaxSize = 1 << 30;
  a.logger = cx_logger::NewConsoleLogger(sink);
  lister::lister::local::LocalFileLister l("/nonexistent/cx-local-root");
  auto st = l.List(a);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("No such file or directory"), std::string::npos);
  EXPECT_EQ(sink->Count("WalkDir"), 15u);
  EXPECT_EQ(sink->Count("max retry limit reached"), 1u);
}

TEST(LocalListerTest, CancelledListingEndsWithoutWalkingAgain) {
  auto sink = std::make_shared<LogSink>();
  testing_support::TempDir dir;
  std::ofstream(dir.Path("a")) << "data";
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  cancel();
  ListArgs a;
  a.ctx = ctx;
  a.fragFileNum = 2;
  a.fragMaxSize = 1 << 30;
  a.logger = cx_logger::NewConsoleLogger(sink);
  int handed = 0;
  a.handler = [&](const std::string&, Result&) {
    ++handed;
    return cx_common::Ok();
  };
  lister::lister::local::LocalFileLister l(dir.path());
  auto st = l.List(a);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Kind(), cx_common::ErrorKind::kCancelled);
  EXPECT_EQ(sink->Count("listing objects canceled"), 1u);
  EXPECT_EQ(sink->Count("WalkDir"), 0u);
  EXPECT_EQ(handed, 0);
}
