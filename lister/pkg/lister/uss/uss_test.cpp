#include "lister/pkg/lister/uss/uss.h"

#include <gtest/gtest.h>

#include <thread>

#include "framework/fennic/escape.h"
#include "lister/pkg/lister/listertest/source_table_testing.h"
#include "testing/uss/uss.h"

namespace lister::lister::uss {
namespace {

namespace lf = ::lister::lister::listing_fixture;

// Rows are decided by the first segment that differs: for "a/y" against "a/x/z" the first segments
// are equal and "y" against "x" settles it, so the deeper "z" plays no part.
TEST(UssWalkOrder, ComesAfter) {
  struct Case {
    std::string name, pos;
    bool after;
  };
  for (const Case& c : std::vector<Case>{
           {"b", "a", true},
           {"a", "b", false},
           {"a", "a", false},
           {"a", "a/x", true},     // the folder's record follows its contents
           {"a/x", "a", false},
           {"a/y", "a/x/z", true},
           {"a b", "a/x", true},   // by segment, not by the whole text ("a b" < "a/x" as text)
           {"a/x", "a b", false},
           {"b/c", "a/z/z", true},
       }) {
    EXPECT_EQ(ComesAfter(c.name, c.pos), c.after) << c.name << " after " << c.pos;
  }
}

struct UssFixture : ::testing::Test {
  std::shared_ptr<USSObjectLister> Make(const std::string& secret, const std::string& bucket = "bkt") {
    Options o;
    o.innerMode = false;
    // Without a pause, the tests that spend all fifteen attempts finish at once.
    o.retry.pause = std::chrono::milliseconds(0);
    o.hosts = {{std::string(kRestHost), standin.Endpoint()}};
    // A null limiter would select the process-wide one and tie the pace of one test to the others.
    o.limiter = limiter;
    auto made = NewUSSObjectLister("op-uss", secret, bucket, "bkt.test.upcdn.example", o);
    EXPECT_TRUE(made) << made.error().Text();
    return *made;
  }
  testing_uss::Server standin{{.operators = {{"op-uss", "uss-secret-4k"}}}};
  cx_common::RateLimiterPtr limiter = std::make_shared<cx_common::RateLimiter>(0);
  std::shared_ptr<lf::LogSink> sink = std::make_shared<lf::LogSink>();
  cx_logger::Logger logger = cx_logger::NewConsoleLogger(sink);
};

// The awkward keys as files: a key that names a folder ("x/dir/") is a file inside it instead.
std::vector<std::string> FileKeys() {
  auto keys = listertest::AwkwardKeys();
  // back() needs a non-empty key. "x/dir/" becomes "x/dir/f"; left as it is, it would name a
  // folder, whose record the lister does not hand on.
  for (auto& k : keys)
    if (k.back() == '/') k += "f";
  return keys;
}

// Gives the shared source checks their hooks: how to build a lister with a given secret, how to
// make a number of page requests fail, and the text with which a wrong secret is refused.
TEST_F(UssFixture, SourceTable) {
  const auto keys = FileKeys();
  for (const auto& k : keys) standin.store().Put("bkt", k, {"data", 1600000000});
  listertest::Source s;
  s.make = [this](const std::string& secret) { return std::static_pointer_cast<FileLister>(Make(secret)); };
  s.failPages = [this](int times) { standin.faults().Add({"GET", times, 500, "50000000", "injected fault"}); };
  s.secret = "uss-secret-4k";
  s.refusal = "signature error";
  listertest::ExpectSourceTable(s, keys, logger, *sink);
}

// A hundred keys in batches of 9 make 12 batches, the last with a single key. The first listing
// must return the keys in the order of the list, because the later comparisons cut that list by
// position.
TEST_F(UssFixture, ResumedFromEveryBatchMarkerListsExactlyTheRest) {
  const auto keys = FileKeys();
  const std::vector<std::string> some(keys.begin(), keys.begin() + 100);
  for (const auto& k : some) standin.store().Put("bkt", k, {"d", 1600000000});
  lf::Collector whole;
  ASSERT_TRUE(Make("uss-secret-4k")->List(lf::Args(logger, whole.Handler(), 9)));
  ASSERT_EQ(lf::Decoded(whole.Keys()), some);
  // The last batch is left out, as nothing follows it. After batch b, 9 * (b + 1) keys are done: b
  // = 0 resumes at key 9, b = 10 at key 99. Writing b + 1 on the left avoids the unsigned wrap
  // that size() - 1 has on an empty list.
  for (size_t b = 0; b + 1 < whole.batches.size(); ++b) {
    lf::Collector rest;
    // A new lister for each resume shows that the marker alone carries the position.
    ASSERT_TRUE(Make("uss-secret-4k")->List(lf::Args(logger, rest.Handler(), 9, whole.batches[b].marker)));
    EXPECT_EQ(lf::Decoded(rest.Keys()), std::vector<std::string>(some.begin() + 9 * (b + 1), some.end()))
        << "resumed after batch " << b;
  }
}

TEST_F(UssFixture, APrefixIsADirectoryAndKeysCarryIt) {
  standin.store().Put("bkt", "photos/2020/b/a.jpg", {"12345", 1600000000});
  standin.store().Put("bkt", "photos/2020/c d.jpg", {"1", 1600000001});
  standin.store().Put("bkt", "photos/2021/x", {"1", 1});
  lf::Collector got;
  auto args = lf::Args(logger, got.Handler(), 1000);
  // No slash at the end: the prefix names the directory itself, so "photos/2021/x" stays out while
  // the keys handed on still begin with the full path, encoded with "/" as %2F and a blank as "+".
  args.prefix = "photos/2020";
  ASSERT_TRUE(Make("uss-secret-4k")->List(args));
  ASSERT_EQ(got.batches.size(), 1u);
  // Folder records are not objects: only the two files.
  EXPECT_EQ(got.batches[0].keys, (std::vector<std::string>{"photos%2F2020%2Fb%2Fa.jpg", "photos%2F2020%2Fc+d.jpg"}));
  // Size and time come from the listing's records: "12345" was stored, hence 5 bytes.
  EXPECT_EQ(got.objects[0]->Size, 5);
  EXPECT_EQ(got.objects[0]->LastModified, cx_common::WallTime(std::chrono::seconds(1600000000)));
  EXPECT_EQ(got.batches[0].prefix, "photos/2020");
  auto reqs = standin.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].target, "/bkt/photos/2020");
  EXPECT_EQ(reqs[0].headers["x-list-limit"], "1000");
}

// An empty directory is a success without any batch, not with one empty batch. Files that a filter
// refuses still count towards the batch limit: five of them at a limit of 2 give batches that
// skipped 2, 2 and 1.
TEST_F(UssFixture, EmptyDirectoryAndFilteredListings) {
  standin.store().CreateBucket("bkt");
  lf::Collector none;
  ASSERT_TRUE(Make("uss-secret-4k")->List(lf::Args(logger, none.Handler(), 1000)));
  EXPECT_TRUE(none.batches.empty());

  for (int i = 0; i < 5; ++i) standin.store().Put("bkt", "f" + std::to_string(i), {"x", 1});
  lf::Collector skipped;
  auto args = lf::Args(logger, skipped.Handler(), 2);
  args.filters = {[](const Content&) { return false; }};
  ASSERT_TRUE(Make("uss-secret-4k")->List(args));
  ASSERT_EQ(skipped.batches.size(), 3u);  // skips fill batches of two, and the last one goes out too
  for (const auto& b : skipped.batches) EXPECT_TRUE(b.keys.empty());
  EXPECT_EQ(skipped.batches[0].skip, 2);
  EXPECT_EQ(skipped.batches[2].skip, 1);
}

// The handler's error ends the listing at the first batch of three. It is not taken for a failed
// attempt, so the batch is not offered again and the error text comes back unchanged.
TEST_F(UssFixture, ABatchTheHandlerRefusesEndsTheListingWithItsError) {
  for (int i = 0; i < 10; ++i) standin.store().Put("bkt", "d/f" + std::to_string(i), {"x", 1});
  int handed = 0;
  auto st = Make("uss-secret-4k")->List(lf::Args(logger, [&](const std::string&, Result&) -> cx_common::Status {
    ++handed;
    return cx_common::Fail("the frag store is full");
  }, 3));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "the frag store is full");
  EXPECT_EQ(handed, 1);
}

TEST_F(UssFixture, ARefusedListingUsesItsFifteenAttempts) {
  standin.store().Put("bkt", "a", {"x", 1});
  // More faults than the budget can use: 100 queued less 15 spent leaves 85, which proves the
  // number of requests sent. A 403 is tried again like any other failure.
  standin.faults().Add({"GET", 100, 403, "40300011", "has no permission"});
  lf::Collector got;
  auto st = Make("uss-secret-4k")->List(lf::Args(logger, got.Handler(), 1000));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("max retry limit reached: list return 4xx error: status=403"))
      << st.error().Text();
  EXPECT_EQ(standin.faults().Pending(), 100 - kMaxRetry);
  EXPECT_EQ(sink->Count("failed to list objects"), static_cast<size_t>(kMaxRetry));
  EXPECT_TRUE(got.batches.empty());
}

// The options are built by hand because Make sets the pause to zero. With a pause of a second
// between attempts, the full budget would take far longer than the three seconds allowed below, so
// only the cancel can end the listing in time.
TEST_F(UssFixture, CancellingEndsAListingThatKeepsFailing) {
  standin.store().Put("bkt", "a", {"x", 1});
  standin.faults().Add({"GET", 100000, 503, "50300000", "busy"});
  Options o;
  o.innerMode = false;
  o.retry.pause = std::chrono::milliseconds(1000);
  o.hosts = {{std::string(kRestHost), standin.Endpoint()}};
  o.limiter = limiter;
  auto lister = NewUSSObjectLister("op-uss", "uss-secret-4k", "bkt", "d", o);
  ASSERT_TRUE(lister);
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  lf::Collector got;
  auto args = lf::Args(logger, got.Handler(), 1000);
  args.ctx = ctx;
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto st = (*lister)->List(args);
  // The join comes before the assertions: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the process.
  t.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(cx_common::ErrorKind::kCancelled)) << st.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(sink->Count("listing objects canceled"), 1u);
}

TEST(UssListerConstruction, ArgumentsAndTheInnerModeProbe) {
  Options outer;
  outer.innerMode = false;
  // One argument is empty in each round, so each of the three checks is met by itself.
  for (auto [ak, sk, b] : {std::tuple{"", "s", "b"}, {"a", "", "b"}, {"a", "s", ""}}) {
    auto made = NewUSSObjectLister(ak, sk, b, "d.example", outer);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Text(), "invalid argument");
  }
  EXPECT_TRUE(NewUSSObjectLister("a", "s", "b", "127.0.0.1:1", outer));  // outer mode probes nothing
  Options inner;
  inner.innerMode = true;
  // The same address that passed in outer mode is refused here, since the probe accepts public
  // addresses only and this one is loopback.
  auto made = NewUSSObjectLister("a", "s", "b", "127.0.0.1:1", inner);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().Text().starts_with("ssrf warning > invalid endpoint: http://127.0.0.1:1 can not get public ip > "))
      << made.error().Text();
  EXPECT_TRUE(made.error().Text().ends_with(" "));
}

// The listing limiter paces every request of a listing, sub-levels included.
TEST_F(UssFixture, ListRequestsArePacedByTheLimiter) {
  // Thirty folders with one file each cost one request for the top directory and one per folder,
  // 31 in all.
  for (int i = 0; i < 30; ++i) standin.store().Put("bkt", "d" + std::to_string(i) + "/f", {"x", 1});
  // Set before Make, which copies the pointer into the lister's options; a later change would not
  // reach the lister.
  limiter = std::make_shared<cx_common::RateLimiter>(40, 0);
  lf::Collector got;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Make("uss-secret-4k")->List(lf::Args(logger, got.Handler(), 1000)));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got.Keys().size(), 30u);
  EXPECT_EQ(standin.RequestCount(), 31u);
  // 31 requests at 40 a second take at least 0.75 s; a loose bound for a loaded machine.
  EXPECT_GE(took, std::chrono::milliseconds(600));
}

}  // namespace
}  // namespace lister::lister::uss
