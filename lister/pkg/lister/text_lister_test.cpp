/*
 * Lists lines from real sources, temporary files and a local HTTP server, and compares the keys,
 * resume markers, log records and error texts that come out. A test fills a source, builds options
 * and calls ListLines with arguments made by a Listing; their handler stores the batches back in
 * that Listing, which the assertions then read, so a fresh one serves each run. Marker parsing,
 * manifest lines and line splitting are checked by direct calls. The permitted hosts are state of
 * the whole process, fixed by the first configuration under which they are asked for.
 */
#include "lister/pkg/lister/text_lister.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "framework/cx_config/cx_config.h"
#include "framework/cx_logger/writer.h"
#include "testing/support/log_sink.h"
#include "framework/fennic/curl_transport.h"
#include "framework/fennic/peer_testing.h"
#include "testing/support/temp_dir.h"

using lister::lister::CountMarker;
using lister::lister::ListArgs;
using lister::lister::Result;
using lister::lister::TextLister;

namespace {

using LogSink = testing_support::LogSink;

struct Batch {
  std::string marker;
  std::vector<std::string> keys;
};

struct Listing {
  std::shared_ptr<LogSink> sink = std::make_shared<LogSink>();
  std::vector<Batch> batches;
  // The handler holds `this`, so the Listing must neither move nor die while the arguments are in
  // use. The default marker is empty, does not parse and so lists from the head.
  ListArgs Args(int64_t fileNum, std::string marker = "") {
    ListArgs a;
    a.ctx = cx_common::Background();
    a.taskId = "job-1";
    a.marker = std::move(marker);
    a.fragFileNum = fileNum;
    // 1 TiB is far above the sizes listed here, so batches end by the number of files alone.
    // Without the cast the shift would overflow a 32-bit int.
    a.fragMaxSize = int64_t(1) << 40;
    a.logger = cx_logger::NewConsoleLogger(sink);
    a.handler = [this](const std::string&, Result& r) {
      Batch b{r.Marker, {}};
      for (const auto& c : r.Contents) b.keys.push_back(c->Key);
      batches.push_back(std::move(b));
      return cx_common::Ok();
    };
    return a;
  }
  std::vector<std::string> AllKeys() const {
    std::vector<std::string> out;
    for (const auto& b : batches) out.insert(out.end(), b.keys.begin(), b.keys.end());
    return out;
  }
};

// Local paths are refused by default, so the switch must be set before a temporary file can be
// listed. The zero pause lets failed reads use up their tries without waiting.
lister::lister::LineSourceOptions LocalOptions() {
  lister::lister::LineSourceOptions o;
  o.enableLocalManifestURL = true;
  o.retryPause = std::chrono::milliseconds(0);
  return o;
}

std::string WriteLines(const testing_support::TempDir& dir, const std::string& name, int lines, int width) {
  std::string path = dir.Path(name);
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < lines; ++i) {
    std::string key = "k" + std::to_string(i);
    out << key << std::string(static_cast<size_t>(width - 1) - key.size(), 'x') << "\n";
  }
  return path;
}

}  // namespace

TEST(LineListingTest, MarkersAndLineSplitting) {
  EXPECT_EQ((CountMarker{2097040, 57}.String()), R"({"Offset":2097040,"Count":57})");
  CountMarker fallback;
  auto m = lister::lister::NewCountMarker(R"({"Offset":5})", &fallback);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Offset, 5);
  EXPECT_EQ(m->Count, 0);  // an absent key stays 0
  EXPECT_FALSE(lister::lister::NewCountMarker("", &fallback));
  EXPECT_EQ(fallback.Count, -1);
  // Only whole numbers of 64 bits are markers' values: a fraction or a number out of range is a
  // marker that does not parse, not one converted past the range of its field.
  const std::tuple<std::string, bool, int64_t, int64_t> markers[] = {
      {R"({"Offset":9223372036854775807,"Count":-9223372036854775808})", true, INT64_MAX, INT64_MIN},
      {R"({"Offset":1e300,"Count":1})", false, 0, 0},
      {R"({"Offset":3,"Count":-1.5e300})", false, 0, 0},
      {R"({"Offset":2.5})", false, 0, 0},
      {R"({"Offset":9223372036854775808})", false, 0, 0},
      {R"({"Offset":"12"})", false, 0, 0},
      {R"({"Count":true})", false, 0, 0},
  };
  // The first marker holds the limits of int64_t and parses; 9223372036854775808 is one more and
  // does not. The accepted negative Count shows that parsing checks type and range, not whether
  // such a line can exist.
  for (const auto& [text, parses, offset, count] : markers) {
    auto got = lister::lister::NewCountMarker(text, &fallback);
    ASSERT_EQ(static_cast<bool>(got), parses) << text;
    if (parses) {
      EXPECT_EQ(got->Offset, offset) << text;
      EXPECT_EQ(got->Count, count) << text;
    } else {
      EXPECT_TRUE(got.error().Text().starts_with("bad marker: ")) << got.error().Text();
    }
  }

  using V = std::vector<std::string_view>;
  // CR LF is one break, so no empty line arises between "a" and "b". What follows the last break
  // is a line too, even when empty.
  EXPECT_EQ(lister::lister::SplitLines("a\r\nb\rc\n"), (V{"a", "b", "c", ""}));
  EXPECT_EQ(lister::lister::SplitLines("a\nb"), (V{"a", "b"}));
  EXPECT_EQ(lister::lister::SplitLines(""), (V{""}));
}

TEST(LineListingTest, FullPartsHoldBackTheirLastLineAndEveryLineComesOnce) {
  testing_support::TempDir dir;
  // 50,000 lines of 100 bytes: 5,000,000 bytes in parts at 0, 2,097,100 and 4,194,200.
  std::string path = WriteLines(dir, "m.txt", 50000, 100);
  // A part of 2,097,152 bytes holds 20,971 whole lines (2,097,100 bytes) and 52 bytes of the next.
  // That cut line is not parsed; the second part starts at its first byte and reads it whole.
  TextLister l(path, LocalOptions());
  Listing r;
  ASSERT_TRUE(l.ListLines(r.Args(100000), lister::lister::ManifestLineToObject));
  auto keys = r.AllKeys();
  ASSERT_EQ(keys.size(), 50000u);
  for (int i = 0; i < 50000; i += 4999) EXPECT_TRUE(keys[static_cast<size_t>(i)].starts_with("k" + std::to_string(i) + "x"));
  EXPECT_NE(r.sink->Text().find(R"("offset":2097100)"), std::string::npos);
  EXPECT_NE(r.sink->Text().find(R"("offset":4194200)"), std::string::npos);
  ASSERT_EQ(r.batches.size(), 1u);
  EXPECT_EQ(r.batches[0].marker, R"({"Offset":4194200,"Count":8057})") << "the last batch names its last line";
}

TEST(LineListingTest, ResumeSkipsHandledLinesAndBatchesCarryTheirLine) {
  testing_support::TempDir dir;
  std::string path = WriteLines(dir, "m.txt", 10, 10);
  TextLister l(path, LocalOptions());
  Listing r;
  ASSERT_TRUE(l.ListLines(r.Args(4, R"({"Offset":0,"Count":3})"), lister::lister::ManifestLineToObject));
  ASSERT_EQ(r.batches.size(), 2u);
  EXPECT_EQ(r.batches[0].keys.front(), "k4xxxxxxx");
  EXPECT_EQ(r.batches[0].marker, R"({"Offset":0,"Count":7})");
  EXPECT_EQ(r.batches[1].keys, (std::vector<std::string>{"k8xxxxxxx", "k9xxxxxxx"}));
  EXPECT_EQ(r.batches[1].marker, R"({"Offset":0,"Count":9})") << "the last batch names its last line";
  EXPECT_EQ(r.sink->Count("ignore empty line"), 1u) << "the trailing line break gives one empty line";
  // A restart after the last batch was stored resumes from its marker and lists nothing again.
  Listing again;
  ASSERT_TRUE(l.ListLines(again.Args(4, r.batches[1].marker), lister::lister::ManifestLineToObject));
  EXPECT_TRUE(again.AllKeys().empty());

  Listing fresh;
  ASSERT_TRUE(l.ListLines(fresh.Args(100, ""), lister::lister::ManifestLineToObject));
  EXPECT_EQ(fresh.sink->Count("failed to parse marker, start from head"), 1u);
  EXPECT_EQ(fresh.AllKeys().size(), 10u);
}

TEST(LineListingTest, ExactPartSizeEndingWithLineFeed) {
  testing_support::TempDir dir;
  // The 32,768 lines end with a line feed on the part's last byte, so splitting gives one more
  // line, an empty one. As the last line of a full part it is held back, and the next part begins
  // at the source's end.
  std::string path = WriteLines(dir, "m.txt", 2097152 / 64, 64);  // exactly one full part
  TextLister l(path, LocalOptions());
  Listing r;
  ASSERT_TRUE(l.ListLines(r.Args(1 << 20), lister::lister::ManifestLineToObject));
  EXPECT_EQ(r.AllKeys().size(), 2097152u / 64);
  EXPECT_EQ(r.sink->Count("listing objects finished"), 1u);
  // The held-back empty line leads to a read of 0 bytes at the end: a good last part.
  EXPECT_NE(r.sink->Text().find(R"("offset":2097152)"), std::string::npos);
  EXPECT_EQ(r.sink->Count("incomplete partial content"), 0u);
}

TEST(LineListingTest, MarkersThatNameNoPartAndLinesLongerThanAPart) {
  testing_support::TempDir dir;
  std::string path = WriteLines(dir, "m.txt", 10, 10);
  // A negative offset is read like a marker that does not parse.
  Listing r;
  ASSERT_TRUE(TextLister(path, LocalOptions()).ListLines(r.Args(100, R"({"Offset":-40,"Count":2})"),
                                                         lister::lister::ManifestLineToObject));
  EXPECT_EQ(r.AllKeys().size(), 10u);
  EXPECT_EQ(r.sink->Count("failed to parse marker, start from head"), 1u);
  // An offset past the source's end fails the listing at once; one at the end lists nothing.
  const std::tuple<std::string, std::string> pastEnd[] = {
      {R"({"Offset":101,"Count":-1})", "marker offset 101 is past the end of the source (100 bytes)"},
      {R"({"Offset":100,"Count":-1})", ""},
  };
  // The source has 100 bytes. An offset equal to the length must stay valid, because a listing
  // reaches it by itself when a full part ends with a line feed. An empty expected text stands for
  // success.
  for (const auto& [marker, error] : pastEnd) {
    Listing p;
    auto st = TextLister(path, LocalOptions()).ListLines(p.Args(100, marker), lister::lister::ManifestLineToObject);
    EXPECT_EQ(st ? std::string() : st.error().Text(), error) << marker;
    EXPECT_TRUE(p.batches.empty()) << marker;
    EXPECT_EQ(p.sink->Count("incomplete partial content"), 0u) << marker;
  }

  // A first part without any line break cannot be cut into lines: the listing ends, it does
  // not read the same part for ever.
  std::string longPath = dir.Path("long.txt");
  std::ofstream(longPath, std::ios::binary) << std::string(3 * 1024 * 1024, 'x') << "\nshort\n";
  Listing l;
  auto st = TextLister(longPath, LocalOptions()).ListLines(l.Args(100), lister::lister::ManifestLineToObject);
  ASSERT_FALSE(st);
  // Holding back the part's only line would give offset 0 as the next one again, so no progress is
  // possible.
  EXPECT_EQ(st.error().Text(), "line longer than 2097152 bytes at offset=0");
  EXPECT_TRUE(l.batches.empty());

  // At the source's end such a part is simply its last line.
  std::string onePath = dir.Path("one.txt");
  std::ofstream(onePath, std::ios::binary) << std::string(2097152, 'y');
  Listing one;
  ASSERT_TRUE(TextLister(onePath, LocalOptions()).ListLines(one.Args(100), lister::lister::ManifestLineToObject));
  ASSERT_EQ(one.AllKeys().size(), 1u);
  EXPECT_EQ(one.AllKeys()[0].size(), 2097152u);
}

TEST(LineListingTest, FailuresOfTheSource) {
  testing_support::TempDir dir;
  std::ofstream(dir.Path("empty.txt")).close();
  struct Case {
    std::string location;
    lister::lister::LineSourceOptions options;
    std::string error;
  };
  auto noLocal = LocalOptions();
  noLocal.enableLocalManifestURL = false;
  // The third case names the same empty file as the first, so its different error shows that the
  // switch is checked before the length. Only the start of each message is compared, which leaves
  // room for the system's own wording after the path.
  const Case cases[] = {
      {dir.Path("empty.txt"), LocalOptions(), "file Content-Length=0"},
      {dir.Path("missing.txt"), LocalOptions(), "failed to get file totalLen, stat " + dir.Path("missing.txt")},
      {dir.Path("empty.txt"), noLocal, "local manifest file not support"},
  };
  for (const auto& c : cases) {
    Listing r;
    auto st = TextLister(c.location, c.options).ListLines(r.Args(10), lister::lister::ManifestLineToObject);
    ASSERT_FALSE(st) << c.location;
    EXPECT_TRUE(st.error().Text().starts_with(c.error)) << st.error().Text();
    EXPECT_TRUE(r.batches.empty());
  }
  // A manifest line starting with a comma ends the listing.
  std::ofstream(dir.Path("bad.txt")) << "a,1\n,5\nb\n";
  Listing r;
  // ",5" has nothing before its first comma. In a manifest such a parser error ends the listing
  // instead of skipping the line, so "b" is not reached.
  auto st = TextLister(dir.Path("bad.txt"), LocalOptions()).ListLines(r.Args(10), lister::lister::ManifestLineToObject);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "empty object key: ,5");
}

TEST(LineListingTest, ManifestLines) {
  const std::tuple<std::string, std::string, int64_t> cases[] = {
      {"dir/a.txt", "dir/a.txt", 0}, {"a b,123", "a b", 123}, {"k,abc", "k", 0}, {"k,5,x", "k", 5},
      {"k,-5", "k", 0}, {"k,-0", "k", 0}};
  // A size that is negative or no number becomes 0 and the line still gives an object. In "k,5,x"
  // the second comma ends the size, so the rest does not spoil it.
  for (const auto& [line, key, size] : cases) {
    auto c = lister::lister::ManifestLineToObject(line);
    ASSERT_TRUE(c) << line;
    EXPECT_EQ((*c)->Key, key);
    EXPECT_EQ((*c)->Size, size);
  }
}

TEST(LineListingTest, HttpSourceWithForbiddenHeadAndRanges) {
  std::string body;
  for (int i = 0; i < 100; ++i) body += "https://h.example/o" + std::to_string(i) + "\n";
  fennic::testpeer::Running<httplib::Server> peer(std::make_unique<httplib::Server>());
  std::atomic<int> rangeAsked{0}, shortAnswers{0};
  peer.server().Get("/list.txt", [&](const httplib::Request& req, httplib::Response& res) {
    // Counts ranged requests that also ask for identity encoding: offsets are bytes of the plain
    // text, and a compressed answer would not match them.
    if (req.has_header("Range") && req.get_header_value("Accept-Encoding") == "identity") rangeAsked.fetch_add(1);
    res.set_content(body, "text/plain");
  });
  // The first ranged read of this source comes back short: the part is refused and read again.
  peer.server().Get("/short.txt", [&](const httplib::Request& req, httplib::Response& res) {
    // The range check comes first and short-circuits, so the request for the source's length does
    // not use up the one short answer.
    if (req.has_header("Range") && shortAnswers.fetch_add(1) == 0) {
      res.status = 206;
      res.set_content(body.substr(0, 10), "text/plain");
      return;
    }
    res.set_content(body, "text/plain");
  });
  peer.server().Get("/always-short.txt", [&](const httplib::Request& req, httplib::Response& res) {
    // Without a range the full 2,190 bytes are served, so the length is found and the failure
    // arises in the part loop.
    res.status = req.has_header("Range") ? 206 : 200;
    res.set_content(req.has_header("Range") ? body.substr(0, 10) : body, "text/plain");
  });
  peer.server().Get("/forbidden", [](const httplib::Request&, httplib::Response& res) { res.status = 403; });
  // Ranged reads answered by an error page exactly as long as the source: the page is no part.
  std::atomic<int> errorPages{0};
  peer.server().Get("/error-page.txt", [&](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_header("Range")) {
      // Four bytes, as many as "oops" below: a check of the length alone would take the error page
      // for the part, so the status has to decide.
      res.set_content("a\nb\n", "text/plain");
      return;
    }
    errorPages.fetch_add(1);
    res.status = 500;
    res.set_content("oops", "text/plain");
  });
  lister::lister::LineSourceOptions o;
  // The peer listens on loopback, which the inner-mode client refuses, so these runs leave that
  // mode and bring their own client.
  o.innerMode = false;
  o.httpTransport = fennic::NewCurlTransport();
  o.retryPause = std::chrono::milliseconds(0);
  Listing r;
  ASSERT_TRUE(TextLister(peer.url("/list.txt"), o).ListLines(r.Args(1000), lister::lister::ManifestLineToObject));
  EXPECT_EQ(r.AllKeys().size(), 100u);
  EXPECT_EQ(rangeAsked.load(), 1);
  Listing shortRead;
  ASSERT_TRUE(TextLister(peer.url("/short.txt"), o).ListLines(shortRead.Args(1000), lister::lister::ManifestLineToObject));
  EXPECT_EQ(shortRead.AllKeys().size(), 100u);
  EXPECT_EQ(shortRead.sink->Count("incomplete partial content"), 1u);
  EXPECT_NE(shortRead.sink->Text().find("\"partLen\":10"), std::string::npos) << shortRead.sink->Text();
  Listing never;
  auto spent = TextLister(peer.url("/always-short.txt"), o).ListLines(never.Args(1000), lister::lister::ManifestLineToObject);
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().Text(), "incomplete partical content, offset=0, want len=2097152, got len=10");
  EXPECT_EQ(never.sink->Count("incomplete partial content"), 15u);
  EXPECT_EQ(never.sink->Count("max retry limit reached"), 1u);
  EXPECT_TRUE(never.batches.empty());
  Listing page;
  auto failed = TextLister(peer.url("/error-page.txt"), o).ListLines(page.Args(1000), lister::lister::ManifestLineToObject);
  ASSERT_FALSE(failed) << "an error page listed as " << ::testing::PrintToString(page.AllKeys());
  EXPECT_EQ(failed.error().PeerStatus(), 500);
  EXPECT_TRUE(page.batches.empty());
  EXPECT_GT(errorPages.load(), 1) << "a server error is tried again";
  Listing f;
  auto st = TextLister(peer.url("/forbidden"), o).ListLines(f.Args(1000), lister::lister::ManifestLineToObject);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Head url list file error: 403 Forbidden");
  // The 403 already answers the look-up of the length, before the part loop starts, so no read of
  // a part is recorded.
  EXPECT_EQ(f.sink->Count("failed to read partial content"), 0u) << "refused at once, without tries";

  // The default inner-mode client never dials loopback.
  lister::lister::LineSourceOptions inner;
  // httpTransport stays null, so the client is chosen by the mode, which is inner by default, and
  // permittedHosts is empty, so no host is excepted.
  inner.retryPause = std::chrono::milliseconds(0);
  Listing i;
  auto refused = TextLister(peer.url("/list.txt"), inner).ListLines(i.Args(1000), lister::lister::ManifestLineToObject);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("not a public IP address"), std::string::npos) << refused.error().Text();
}

TEST(SplitLinesTest, LinesOfOnePartStayWhileTheNextIsSplit) {
  using V = std::vector<std::string_view>;
  const std::string first = "a\r\nb\rc";
  const std::string second = "xxxxxxxx\r\nyyyyyyyy\r";
  // Both results are held at once: a buffer shared between calls would let the second call change
  // the lines of the first.
  const V a = lister::lister::SplitLines(first);
  const V b = lister::lister::SplitLines(second);
  // The lines point into the text they were split from, which the caller owns.
  EXPECT_EQ(a, (V{"a", "b", "c"}));
  EXPECT_EQ(b, (V{"xxxxxxxx", "yyyyyyyy", ""}));
  EXPECT_EQ(a[0].data(), first.data());
  // "yyyyyyyy" follows eight "x" and CR LF, so it starts at byte 10 of the caller's text. Lines
  // cut from a rewritten copy would point elsewhere.
  EXPECT_EQ(b[1].data(), second.data() + 10);
}

// The list is built once in a process, so this test must be the first to ask for it; an earlier
// call under another configuration would have fixed other hosts.
TEST(PermittedVaboHostsTest, PublicAndInternalHostOfEveryRegionBuiltOnce) {
  testing_support::TempDir dir;
  auto load = [&](const std::string& regions) {
    const std::string path = dir.Path("cx_config.yaml");
    std::string indented;
    for (const std::string& line : {std::string("applicationName: t\n"), std::string("regions:\n") + regions}) {
      indented += line;
    }
    std::string body;
    // Puts eight spaces before each line, which places the text below the four nested "*" keys and
    // keeps the regions' own indent. The text must end with a line feed: otherwise find gives
    // npos, pos wraps to 0 and the loop starts over.
    for (size_t pos = 0; pos < indented.size();) {
      const size_t nl = indented.find('\n', pos);
      body += "        " + indented.substr(pos, nl - pos + 1);
      pos = nl + 1;
    }
    std::ofstream(path) << "\"*\":\n  \"*\":\n    \"*\":\n      \"*\":\n" << body;
    auto cfg = cx_config::CXConfig::New(path, {"*", "*", "*", "*"});
    ASSERT_TRUE(cfg) << cfg.error().Text();
    cx_config::SetGlobalConfig(*cfg);
  };
  load("  ap-beijing: 1\n  ap-guangzhou: 0\n");
  const std::vector<std::string> hosts = lister::lister::LineSourceOptionsFromConfig().permittedHosts;
  // Both regions give two hosts, the public one before the internal one, whether their value is 1
  // or 0.
  EXPECT_EQ(hosts, (std::vector<std::string>{"vb.ap-beijing.vabocloud.com", "vb-internal.ap-beijing.vabo-cloud.net",
                                             "vb.ap-guangzhou.vabocloud.com",
                                             "vb-internal.ap-guangzhou.vabo-cloud.net"}));
  // A reload does not rebuild the list: it is read without a lock by every inner-mode client.
  load("  ap-shanghai: 1\n");
  EXPECT_EQ(lister::lister::LineSourceOptionsFromConfig().permittedHosts, hosts);
  // Takes this configuration out of the global place again; the host list stays as it was built.
  cx_config::SetGlobalConfig(nullptr);
}
