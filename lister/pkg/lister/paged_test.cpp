/*
 * Runs RunPagedListing on pages made up in memory, with no service behind it. A test scripts the
 * page for each request: MakePage builds it, ScriptedSource turns the script into a PageFetch and
 * notes the markers asked, and Listing runs the loop and gathers the keys and batch markers its
 * handler gets. The assertions compare those traces and the log lines in the sink. The retry and
 * cancellation tests bring their own fetch and a clock they control, so that no real pause is
 * waited out.
 */
#include "lister/pkg/lister/paged.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "framework/cx_logger/writer.h"
#include "framework/fennic/escape.h"
#include "testing/support/log_sink.h"

namespace lister::lister {
namespace {

using LogSink = testing_support::LogSink;

// A source whose pages a test scripts; it keeps the markers it was asked with.
struct ScriptedSource {
  std::function<Page(int n, const PageRequest& request)> script;
  std::vector<std::string> asked;

  // The returned function points to this source, which has to stay in place until the listing
  // ends. The marker is noted before the script runs, so the first request gets number 0.
  PageFetch Fetch() {
    return [this](const cx_common::ContextPtr&, const PageRequest& in, const cx_logger::Logger&)
               -> cx_common::Result<Page> {
      asked.push_back(in.marker);
      return script(static_cast<int>(asked.size()) - 1, in);
    };
  }
};

// Without `next` the page names no next marker, and the loop goes on from its last key. Without
// `encoding` the keys count as plain text. Each object has size 1.
Page MakePage(std::vector<std::string> keys, bool truncated, std::optional<std::string> next = std::nullopt,
              std::optional<std::string> encoding = std::nullopt, std::optional<std::string> marker = "") {
  Page p;
  for (auto& k : keys) p.Objects.push_back({std::move(k), std::nullopt, int64_t{1}});
  p.IsTruncated = truncated;
  p.NextMarker = std::move(next);
  p.EncodingType = std::move(encoding);
  p.Marker = std::move(marker);
  return p;
}

struct Listing {
  std::shared_ptr<LogSink> sink = std::make_shared<LogSink>();
  std::vector<std::string> keys, markers;
  cx_common::ContextPtr ctx = cx_common::Background();
  RetryOptions retry{std::chrono::milliseconds(0), nullptr};

  cx_common::Status List(ScriptedSource& source, int64_t fragFileNum = 1000, std::string marker = "",
                         PageRules rules = {}) {
    ListArgs a;
    a.ctx = ctx;
    a.taskId = "job-1";
    a.marker = std::move(marker);
    a.fragFileNum = fragFileNum;
    // Objects of size 1 never reach this cap, so only `fragFileNum` cuts the batches.
    a.fragMaxSize = int64_t{1} << 40;
    a.logger = cx_logger::NewConsoleLogger(sink);
    a.handler = [this](const std::string&, Result& r) {
      markers.push_back(r.Marker);
      for (const auto& c : r.Contents) keys.push_back(c->Key);
      return cx_common::Ok();
    };
    return RunPagedListing(a, source.Fetch(), rules, retry);
  }
};

// Three tries let a page survive two failures in a row. Two pages failing twice each make four
// failures, more than one page's tries allow, so the listing succeeds only if the good first page
// resets the count.
TEST(PagedListing, AFailedPageIsTriedAgainAfterThePauseAndAGoodPageGivesAllTriesBack) {
  struct Case {
    const char* name;
    int failures;  // of each page
    bool ok;
    std::vector<std::string> asked;
    size_t pauses;
  } cases[] = {
      {"two failures of each page: both pages listed", 2, true, {"", "", "", "m", "m", "m"}, 4},
      {"three failures: the tries run out", 3, false, {"", "", ""}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first `failures` requests of each page fail; two pages, the first truncated.
    std::vector<std::string> asked;
    int requests = 0;
    auto fetch = [&](const cx_common::ContextPtr&, const PageRequest& in, const cx_logger::Logger&) -> cx_common::Result<Page> {
      asked.push_back(in.marker);
      const int n = requests++;
      // With two failures, requests 0 to 2 belong to page 0 and 3 to 5 to page 1; remainders 0 and
      // 1 fail, 2 succeeds. With three failures, the fourth request, which would succeed, is never
      // made.
      const int page = n / (c.failures + 1);
      if (n % (c.failures + 1) < c.failures) return cx_common::Fail("page " + std::to_string(page) + " refused");
      return page == 0 ? MakePage({"a"}, true, "m") : MakePage({"x"}, false);
    };
    auto clock = std::make_shared<cx_common::StepClock>();
    Listing run;
    run.retry = {std::chrono::milliseconds(2000), clock};
    PageRules rules;
    rules.maxRetry = 3;
    ListArgs a;
    a.ctx = cx_common::Background();
    a.fragFileNum = 1;
    a.fragMaxSize = 1 << 20;
    a.logger = cx_logger::NewConsoleLogger(run.sink);
    a.handler = [&](const std::string&, Result& r) {
      for (const auto& k : r.Contents) run.keys.push_back(k->Key);
      return cx_common::Ok();
    };
    auto st = RunPagedListing(a, fetch, rules, run.retry);
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().Text());
    EXPECT_EQ(asked, c.asked);
    // A pause follows a failure only while a try is left: two for each of two pages make 4, but
    // three failures of one page make 2, none after the last.
    EXPECT_EQ(clock->Sleeps(), std::vector<cx_common::Duration>(c.pauses, std::chrono::seconds(2)));
    EXPECT_EQ(run.sink->Count("failed to list objects"), c.ok ? 4u : 3u);
    EXPECT_EQ(run.sink->Count("max retry limit reached"), c.ok ? 0u : 1u);
    if (c.ok) {
      EXPECT_EQ(run.keys, (std::vector<std::string>{"a", "x"}));
    } else {
      EXPECT_EQ(st.error().Text(), "page 0 refused");
    }
  }
}

// The fetch refuses each request, so the listing goes into its pause at once. It runs in a second
// thread so that this one can cancel it there.
TEST(PagedListing, ACancellationDuringThePauseEndsTheListing) {
  auto clock = std::make_shared<cx_common::FakeClock>();
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  std::vector<std::string> asked;
  Listing run;
  run.ctx = ctx;
  run.retry = {std::chrono::milliseconds(2000), clock};
  cx_common::Status st = cx_common::Ok();
  std::thread t([&] {
    auto fetch = [&](const cx_common::ContextPtr&, const PageRequest& in, const cx_logger::Logger&) -> cx_common::Result<Page> {
      asked.push_back(in.marker);
      return cx_common::Fail("refused");
    };
    ListArgs a;
    a.ctx = run.ctx;
    a.fragFileNum = 1;
    a.fragMaxSize = 1 << 20;
    a.logger = cx_logger::NewConsoleLogger(run.sink);
    st = RunPagedListing(a, fetch, PageRules{}, run.retry);
  });
  // Waiting for a sleeper makes the cancellation fall into the pause and not before the request.
  // The test never moves the clock on, so the pause cannot simply run out.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  cancel();
  // The other thread writes `st` and `asked`; they may be read only after the join.
  t.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Kind(), cx_common::ErrorKind::kCancelled);
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(run.sink->Count("listing objects canceled"), 1u);
}

// In each case the second page leads back to the marker it was asked with: by its NextMarker, by
// its last key, or by an encoded marker that equals it only once decoded ("a%2Bb" is "a+b").
TEST(PagedListing, APageThatDoesNotMoveOnEndsTheListing) {
  struct Case {
    const char* name;
    std::function<Page(int)> page;  // page n; a fifth page would end the listing
    std::vector<std::string> asked;
  } cases[] = {
      {"NextMarker repeats the marker", [](int n) { return MakePage({"a" + std::to_string(n)}, true, "m"); },
       {"", "m"}},
      {"last key repeats the marker", [](int) { return MakePage({"k"}, true); }, {"", "k"}},
      {"encoded NextMarker names the marker",
       [](int n) { return MakePage({}, true, n == 0 ? "a%2Bb" : "a%2Bb", "url"); }, {"", "a+b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource source;
    // The fifth request gets a last page, so a loop that misses the standstill fails the
    // assertions instead of running for ever.
    source.script = [&](int n, const PageRequest&) { return n < 4 ? c.page(n) : MakePage({}, false); };
    Listing run;
    auto st = run.List(source);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find("listing does not advance"), std::string::npos) << st.error().Text();
    EXPECT_EQ(source.asked, c.asked);
    EXPECT_EQ(run.sink->Count("ERROR\tlisting does not advance"), 1u) << run.sink->Text();
  }
}

// On the encoded page "c+d%25" decodes to "c d%", which goes back as the marker, and is encoded
// again for the engine. On the plain page "c+d%zz" goes back untouched, although it is no valid
// escape, and is handed on as "c%2Bd%25zz".
TEST(PagedListing, KeysAndMarkersFollowThePagesEncoding) {
  struct Case {
    const char* name;
    std::optional<std::string> encoding;
    std::vector<std::string> pageKeys;  // as the page carries them
    std::string pageMarker;             // the page's Marker element
    std::vector<std::string> handed;    // the keys the engine gets
    std::string sentBack;               // the marker of the second request
  } cases[] = {
      {"encoded page", "url", {"a%2Bb", "c+d%25"}, "a%2Bb", {"a%2Bb", "c+d%25"}, "c d%"},
      {"encoding named in capitals", "URL", {"x%41"}, "", {"xA"}, "xA"},
      {"plain page", std::nullopt, {"a%2Bb", "c+d%zz"}, "a+b", {"a%252Bb", "c%2Bd%25zz"}, "c+d%zz"},
      {"plain page, blanks and non-ASCII", std::nullopt, {"a b", "gr\xC3\xBCn"}, "a b", {"a+b", "gr%C3%BCn"},
       "gr\xC3\xBCn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource source;
    source.script = [&](int n, const PageRequest&) {
      if (n == 0) return MakePage(c.pageKeys, true, std::nullopt, c.encoding, c.pageMarker);
      return MakePage({}, false, std::nullopt, c.encoding, c.pageMarker);
    };
    Listing run;
    // One key to a batch, so that batch markers can be compared with keys one for one.
    ASSERT_TRUE(run.List(source, 1));
    EXPECT_EQ(run.keys, c.handed);
    ASSERT_EQ(source.asked.size(), 2u);
    EXPECT_EQ(source.asked[1], c.sentBack);
    // Each batch resumes after its last key, whatever the page's Marker element says.
    EXPECT_EQ(run.markers, c.handed);

    // A batch marker given back is decoded before it is sent: the service sees the plain key.
    ScriptedSource again;
    again.script = [](int, const PageRequest&) { return MakePage({}, false); };
    Listing resumed;
    ASSERT_TRUE(resumed.List(again, 1, run.markers[0]));
    EXPECT_EQ(fennic::QueryEscape(again.asked[0]), run.markers[0]);
  }
}

TEST(PagedListing, AnEncodedPageThatDoesNotDecodeEndsTheListing) {
  ScriptedSource source;
  // The readable key comes first and a batch holds one key, so "ok" would already be handed over
  // if the loop decoded and passed on key by key.
  source.script = [](int, const PageRequest&) { return MakePage({"ok", "bad%zz"}, true, std::nullopt, "url"); };
  Listing run;
  PageRules rules;
  rules.decodeErrorPrefix = "invalid URL escape in key ";
  auto st = run.List(source, 1, "", rules);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid URL escape in key \"bad%zz\"");
  EXPECT_TRUE(run.keys.empty());  // nothing of a page that cannot be read is handed over
  EXPECT_EQ(source.asked.size(), 1u);
}

}  // namespace
}  // namespace lister::lister

namespace lister::lister {
namespace {

// In the directory walk page 0 ends with "a", so page 1 is asked from "a" and lists "c" again; "c"
// lies after that marker, and only the record of keys handed on catches it. In the byte order case
// the marker begins with byte C3, so "b" (byte 62) lies before it and is skipped though it was
// never handed on.
TEST(PagedListing, AKeyListedAgainIsHandedOnOnce) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> pages;  // the last one not truncated; each next from its last key
    bool keysAfterMarker;
    std::vector<std::string> handed;
    size_t skipped;
    const char* first;  // the first key skipped, as logged
  } cases[] = {
      {"the last key of a page repeated on the next", {{"a", "b"}, {"b", "c"}}, true, {"a", "b", "c"}, 1, "b"},
      {"a directory walk: a key out of order on its page, repeated on the next",
       {{"c", "a"}, {"c", "d"}, {"d", "e"}}, true, {"c", "a", "d", "e"}, 2, "c"},
      {"a key twice on one page", {{"a", "a", "b"}, {"c"}}, true, {"a", "b", "c"}, 1, "a"},
      {"a key before the marker, in byte order", {{"a", "\xC3\xA4"}, {"b", "\xC3\xB6"}}, true,
       {"a", "%C3%A4", "%C3%B6"}, 1, "b"},
      {"no repeat", {{"a", "b"}, {"c"}}, true, {"a", "b", "c"}, 0, ""},
      {"a source with an order of its own", {{"a", "b"}, {"b", "a"}}, false, {"a", "b", "b", "a"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource source;
    source.script = [&](int n, const PageRequest&) {
      const bool more = n + 1 < static_cast<int>(c.pages.size());
      return MakePage(c.pages[n], more);
    };
    Listing run;
    PageRules rules;
    rules.keysAfterMarker = c.keysAfterMarker;
    ASSERT_TRUE(run.List(source, 2, "", rules));
    EXPECT_EQ(run.keys, c.handed);
    // Every batch resumes after the last key it handed on.
    ASSERT_FALSE(run.markers.empty());
    EXPECT_EQ(run.markers.back(), c.handed.back());
    EXPECT_EQ(run.sink->Count("skipped a key listed again"), c.skipped > 0 ? 1u : 0u) << run.sink->Text();
    EXPECT_EQ(run.sink->Count("keys listed again were skipped"), c.skipped > 0 ? 1u : 0u);
    if (c.skipped > 0) {
      EXPECT_NE(run.sink->Text().find("\"skipped\":" + std::to_string(c.skipped)), std::string::npos) << run.sink->Text();
      EXPECT_NE(run.sink->Text().find("\"first\":\"" + std::string(c.first) + "\""), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace lister::lister
