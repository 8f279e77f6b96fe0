#include "lister/pkg/lister/local/local.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "framework/cx_logger/writer.h"
#include "testing/support/log_sink.h"
#include "lister/pkg/lister/paged.h"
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
  for (const auto& b : batches) EXPECT_EQ(b.marker, b.keys.back()) << "a batch resumes after its last file";
  EXPECT_EQ(sink->Count("skip irregular file"), 3u) << "the root, sub/ and the link";

  // Every file rejected: batches of skips only, and a last one with the rest.
  batches.clear();
  a.filters = {[](const lister::lister::Content&) { return false; }};
  ASSERT_TRUE(l.List(a));
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].skip, 2);
  EXPECT_EQ(batches[2].skip, 1);
  EXPECT_TRUE(batches[2].keys.empty());
  EXPECT_EQ(batches[1].marker, esc("sub/x")) << "a batch of skips resumes after the last file it turned away";
  EXPECT_EQ(batches[2].marker, esc("sub/y"));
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

namespace {

// A tree whose names sit awkwardly in the walk's order: a directory's files come before the
// names that follow the directory ("d/x" before "d+1" and "d.txt", which sort before it as
// texts), blanks, "+", "%", a bad escape, non-ASCII, and a directory that holds nothing.
const std::vector<std::string> kAwkward = {
    "a",   "a b", "a+b", "a%zz",   "d.txt",   "d/x",          "d/y/z",   "d/y/z z",
    "d+1", "d-1", "\xc3\xa9t\xc3\xa9", "zz/%41", "zz/%41%", "zz/last file",
};

// kAwkward's names in the walk's order (by name, directory by directory).
const std::vector<std::string> kWalkOrder = {
    "a",   "a b", "a%zz",  "a+b",    "d/x",     "d/y/z",        "d/y/z z",
    "d+1", "d-1", "d.txt", "zz/%41", "zz/%41%", "zz/last file", "\xc3\xa9t\xc3\xa9",
};

struct Listed {
  std::vector<std::string> keys;     // every file handed out, in order
  std::vector<std::string> markers;  // of each batch
};

struct LocalMarkerTest : ::testing::Test {
  void SetUp() override {
    for (const auto& f : kAwkward) {
      fs::create_directories(fs::path(dir.Path(f)).parent_path());
      std::ofstream(dir.Path(f)) << "data";
    }
    fs::create_directories(dir.Path("d/empty"));
  }

  // The listing from `marker`, batches of `per` files.
  cx_common::Status List(const std::string& marker, Listed& out, int64_t per = 3,
                         const std::function<void(const Result&)>& onBatch = nullptr) {
    ListArgs a;
    a.ctx = cx_common::Background();
    a.taskId = "job-m";
    a.marker = marker;
    a.fragFileNum = per;
    a.fragMaxSize = 1 << 30;
    a.logger = cx_logger::NewConsoleLogger(sink);
    a.prefix = "the-prefix";
    a.handler = [&](const std::string&, Result& r) {
      EXPECT_EQ(r.Prefix, "the-prefix") << "the passes file the marker under the batch's prefix";
      for (const auto& c : r.Contents) out.keys.push_back(c->Key);
      out.markers.push_back(r.Marker);
      if (onBatch) onBatch(r);
      return cx_common::Ok();
    };
    return lister::lister::local::LocalFileLister(dir.path()).List(a);
  }

  std::string Esc(const std::string& name) const { return lister::lister::QueryEscape(dir.Path(name)); }

  testing_support::TempDir dir{"local-marker"};
  std::shared_ptr<LogSink> sink = std::make_shared<LogSink>();
};

}  // namespace

TEST_F(LocalMarkerTest, ResumingFromEveryMarkerListsExactlyTheFilesAfterIt) {
  Listed all;
  ASSERT_TRUE(List("", all));
  std::vector<std::string> want;
  for (const auto& n : kWalkOrder) want.push_back(Esc(n));
  ASSERT_EQ(all.keys, want);
  // Each batch's marker is its last key, the last batch's too.
  ASSERT_EQ(all.markers.size(), (want.size() + 2) / 3);
  for (size_t b = 0; b < all.markers.size(); ++b) {
    EXPECT_EQ(all.markers[b], want[std::min(want.size(), 3 * b + 3) - 1]);
  }
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("from " + want[i]);
    for (int64_t per : {1, 2, 5}) {
      Listed rest;
      ASSERT_TRUE(List(want[i], rest, per));
      EXPECT_EQ(rest.keys, std::vector<std::string>(want.begin() + static_cast<long>(i) + 1, want.end()));
    }
  }
}

TEST_F(LocalMarkerTest, AMarkerWhoseFileIsGoneResumesAfterItsPlace) {
  // The first and last of a directory, one inside a directory below, the walk's very last.
  for (size_t i : {size_t{2}, size_t{4}, size_t{6}, size_t{12}, size_t{13}}) {
    const std::string& gone = kWalkOrder[i];
    SCOPED_TRACE(gone);
    fs::remove(dir.Path(gone));
    Listed rest;
    ASSERT_TRUE(List(Esc(gone), rest));
    std::vector<std::string> want;
    for (size_t j = i + 1; j < kWalkOrder.size(); ++j) want.push_back(Esc(kWalkOrder[j]));
    EXPECT_EQ(rest.keys, want);
    std::ofstream(dir.Path(gone)) << "data";
  }
}

TEST_F(LocalMarkerTest, AMarkerOutsideTheRootFailsAtOnceAndListsNothing) {
  const std::string cases[] = {
      lister::lister::QueryEscape("/etc/passwd"),
      lister::lister::QueryEscape(dir.path()),                // the directory itself names no file
      lister::lister::QueryEscape(dir.path() + "/../other"),  // climbs out
      "%zz" + Esc("a"),                                       // not one of the lister's keys
  };
  for (const auto& m : cases) {
    SCOPED_TRACE(m);
    Listed got;
    auto s = List(m, got);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Kind(), cx_common::ErrorKind::kInvalidArgument);
    EXPECT_TRUE(got.keys.empty());
  }
  EXPECT_EQ(sink->Count("WalkDir"), 0u) << "a bad marker is not walked again";
}

// A file that goes away between reading its directory and looking at it fails the walk; the walk
// again goes on after the last file offered instead of handing out the files before it again.
TEST_F(LocalMarkerTest, AWalkAgainAfterAFailedOneHandsNoFileOutTwice) {
  Listed got;
  bool removed = false;
  ASSERT_TRUE(List("", got, 2, [&](const Result&) {
    if (!removed) removed = fs::remove(dir.Path("d+1"));  // after "a", "a b"; the walk holds "d+1" already
  }));
  EXPECT_EQ(sink->Count("WalkDir"), 1u);
  std::vector<std::string> want;
  for (const auto& n : kWalkOrder)
    if (n != "d+1") want.push_back(Esc(n));
  EXPECT_EQ(got.keys, want);
}

TEST(LocalListerTest, ARootThatIsAFileIsListedOnceAndDoneFromItsOwnKey) {
  testing_support::TempDir dir;
  const std::string file = dir.Path("only file");
  std::ofstream(file) << "data";
  for (const std::string& marker : {std::string(), lister::lister::QueryEscape(file)}) {
    SCOPED_TRACE(marker);
    std::vector<std::string> keys;
    ListArgs a;
    a.ctx = cx_common::Background();
    a.marker = marker;
    a.fragFileNum = 2;
    a.fragMaxSize = 1 << 30;
    a.logger = cx_logger::NewConsoleLogger(std::make_shared<LogSink>());
    a.handler = [&](const std::string&, Result& r) {
      for (const auto& c : r.Contents) keys.push_back(c->Key);
      EXPECT_EQ(r.Marker, lister::lister::QueryEscape(file));
      return cx_common::Ok();
    };
    ASSERT_TRUE(lister::lister::local::LocalFileLister(file).List(a));
    EXPECT_EQ(keys.size(), marker.empty() ? 1u : 0u);
  }
}

// A batch the handler refuses (its store write failed, say) holds files that are in no frag;
// every later batch would move the marker past them. Each listing kind ends there with the
// handler's error, so the job fails instead of ending without those files.
TEST(ListingKinds, ARefusedBatchEndsTheListingWithTheHandlersError) {
  testing_support::TempDir dir, listDir;
  for (const char* f : {"a", "b", "c", "d", "e"}) std::ofstream(dir.Path(f)) << f << "\n";
  {
    std::ofstream lines(listDir.Path("list.txt"));
    for (const char* f : {"a", "b", "c", "d", "e"}) lines << f << ",1\n";
  }
  using Run = std::function<cx_common::Status(const ListArgs&)>;
  lister::lister::LineSourceOptions lineOptions;
  lineOptions.enableLocalManifestURL = true;
  lineOptions.retryPause = std::chrono::milliseconds(0);
  lister::lister::TextLister lines(listDir.Path("list.txt"), lineOptions);
  struct Kind {
    const char* name;
    Run run;
  } kinds[] = {
      {"local directory", [&](const ListArgs& a) { return lister::lister::local::LocalFileLister(dir.path()).List(a); }},
      {"paged source",
       [](const ListArgs& a) {
         // Pages of two keys, the last one not truncated.
         lister::lister::PageFetch fetch = [](const cx_common::ContextPtr&, const lister::lister::PageRequest& in,
                                              const cx_logger::Logger&) -> cx_common::Result<lister::lister::Page> {
           static const std::vector<std::string> keys{"a", "b", "c", "d", "e"};
           size_t from = in.marker.empty() ? 0 : static_cast<size_t>(in.marker[0] - 'a') + 1;
           lister::lister::Page p;
           for (size_t i = from; i < std::min(keys.size(), from + 2); ++i) p.Objects.push_back({keys[i], std::nullopt, int64_t{1}});
           p.IsTruncated = from + 2 < keys.size();
           return p;
         };
         lister::lister::RetryOptions retry;
         retry.pause = std::chrono::milliseconds(0);
         return lister::lister::RunPagedListing(a, fetch, {}, retry);
       }},
      {"line source",
       [&](const ListArgs& a) { return lines.ListLines(a, lister::lister::ManifestLineToObject); }},
  };
  // Five objects in batches of two: the second batch, or the last one, refused.
  for (const Kind& kind : kinds) {
    for (size_t refused : {size_t{2}, size_t{3}}) {
      SCOPED_TRACE(std::string(kind.name) + ", batch " + std::to_string(refused) + " refused");
      auto sink = std::make_shared<LogSink>();
      std::vector<Batch> batches;
      ListArgs a;
      a.ctx = cx_common::Background();
      a.taskId = "job-1";
      a.fragFileNum = 2;
      a.fragMaxSize = 1 << 30;
      a.logger = cx_logger::NewConsoleLogger(sink);
      a.handler = [&](const std::string&, Result& r) -> cx_common::Status {
        Batch b{r.Marker, {}, r.Skip};
        for (const auto& c : r.Contents) b.keys.push_back(c->Key);
        batches.push_back(std::move(b));
        if (batches.size() == refused) return cx_common::Fail("store is closed");
        return cx_common::Ok();
      };
      auto st = kind.run(a);
      ASSERT_FALSE(st) << "the listing reported success without the refused batch";
      EXPECT_EQ(st.error().Text(), "store is closed");
      EXPECT_EQ(batches.size(), refused) << "no batch is handed over after a refused one";
      EXPECT_EQ(sink->Count(refused == 3 ? "result handler error (last batch)" : "result handler error"), 1u)
          << sink->Text();
      EXPECT_EQ(sink->Count("WalkDir"), 0u) << "a refused batch is not a failed walk to try again";
    }
  }
}
