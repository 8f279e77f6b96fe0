#include "worker/pkg/transfer/downloader/core.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "framework/cx_common/ratelimit.h"
#include "framework/cx_common/md5.h"
#include "framework/cx_logger/builder.h"
#include "testing/support/log_sink.h"
#include "worker/pkg/scheduler/limiter/limiter.h"

namespace worker::transfer::downloader {
namespace {

using cx_common::ErrorKind;

// Every slot taken or given back, in order, by name.
struct Journal {
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(std::string s) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(s));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
};

// A clock that writes its name down whenever it is read: a rate limiter reads its clock once per
// take, so its takes show in the journal. Its sleeps return at once.
class JournalClock final : public cx_common::Clock {
 public:
  JournalClock(Journal& j, std::string name) : j_(j), name_(std::move(name)) {}
  cx_common::TimePoint Now() const override {
    j_.Add(name_);
    return inner_.Now();
  }
  cx_common::WallTime WallNow() const override { return inner_.WallNow(); }
  bool SleepUntil(const cx_common::ContextPtr& ctx, cx_common::TimePoint t) override {
    return inner_.SleepUntil(ctx, t);
  }

 private:
  Journal& j_;
  const std::string name_;
  cx_common::StepClock inner_;
};

class JournalBc final : public scheduler::limiter::ConcurrentTaskLimiter {
 public:
  explicit JournalBc(Journal& j) : j_(j) {}
  void PutConcurrentTask() override {
    --held;
    j_.Add("Bc put");
  }
  cx_common::Status TakeConcurrentTask(const cx_common::ContextPtr&) override {
    ++held;
    j_.Add("Bc");
    return cx_common::Ok();
  }
  std::atomic<int> held{0};

 private:
  Journal& j_;
};

class JournalBucket final : public tokenbucket::TokenBucket {
 public:
  explicit JournalBucket(Journal& j) : j_(j) {}
  void AddToken(int64_t) override {}
  int64_t NeedToken() override { return 0; }
  cx_common::Status Take(const cx_common::ContextPtr& ctx) override { return TakeN(ctx, 1); }
  cx_common::Status TakeN(const cx_common::ContextPtr&, int64_t) override {
    j_.Add("bucket");
    return cx_common::Ok();
  }
  void UpdateRate(int64_t) override {}

 private:
  Journal& j_;
};

// The process-wide limiters with journal clocks for one test, the defaults again afterwards.
struct GlobalLimiters {
  explicit GlobalLimiters(Journal& j) {
    scheduler::limiter::InitQpsLimiter({}, std::make_shared<JournalClock>(j, "global"));
  }
  ~GlobalLimiters() { scheduler::limiter::InitQpsLimiter({}); }
};

fennic::Response Answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  fennic::Response r;
  r.status = status;
  r.headers.Set("Content-Length", std::to_string(body.size()));
  for (auto& [n, v] : headers) r.headers.Set(n, v);
  r.body = fennic::StringBody(std::move(body));
  return r;
}

struct Fixture {
  Journal journal;
  GlobalLimiters globals{journal};
  std::shared_ptr<JournalBc> bc = std::make_shared<JournalBc>(journal);
  JournalBucket bucket{journal};
  std::shared_ptr<testing_support::LogSink> sink = std::make_shared<testing_support::LogSink>();
  cx_logger::Logger log = cx_logger::NewConsoleLogger(sink);
  TaskChunkNode tn;
  Fixture() {
    tn.Bc = bc;
    tn.Br = std::make_shared<cx_common::RateLimiter>(1000, 0, std::make_shared<JournalClock>(journal, "Br"));
    tn.Start = 10;
    tn.End = 19;
    (void)journal.Take();
  }
};

TEST(DownloaderCore, SlotsAreTakenInOrderAndTheFileSlotIsFreeBeforeTheBodyIsRead) {
  Fixture f;
  int heldAtSend = -1;
  auto resp = ReadChunk(nullptr, f.tn, f.bucket, f.log, ReadRules{}, [&]() -> std::expected<ReadAttempt, Refusal> {
    return ReadAttempt{[&]() -> cx_common::Result<fennic::Response> {
      heldAtSend = f.bc->held.load();
      f.journal.Add("send");
      return Answer(206, "0123456789", {{"Content-Range", "bytes 10-19/100"}});
    }};
  });
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(heldAtSend, 1);
  EXPECT_EQ(f.bc->held.load(), 0);  // given back while the body is still unread
  EXPECT_EQ(f.journal.Take(), (std::vector<std::string>{"Bc", "Br", "bucket", "global", "send", "Bc put"}));
  EXPECT_EQ(fennic::ReadAll(*resp->body).value_or(""), "0123456789");
  EXPECT_EQ(f.sink->Count("Download Success"), 1u);

  // Members without the file's limiters skip them; metadata takes the bucket, then its own limiter.
  ASSERT_TRUE(TakeReadSlots(nullptr, f.tn, f.bucket, false).has_value());
  EXPECT_EQ(f.journal.Take(), (std::vector<std::string>{"bucket", "global"}));
  ASSERT_TRUE(TakeMetaSlots(nullptr, f.bucket).has_value());
  EXPECT_EQ(f.journal.Take(), (std::vector<std::string>{"bucket", "global"}));
}

TEST(DownloaderCore, AttemptsOfAChunkRead) {
  const cx_common::Error final4xx = cx_common::Error::Peer(404, "NoSuchKey");
  const cx_common::Error busy = cx_common::Error::Peer(500, "InternalError");
  const ReadRules rules{true, [](const cx_common::Error& e) { return !(e.PeerStatus() >= 400 && e.PeerStatus() < 500); }};
  struct Row {
    std::string name;
    std::vector<cx_common::Result<int>> answers;  // per attempt: an error, or a status to answer with
    int wantSends;
    bool wantOk;
  };
  const Row rows[] = {
      {"final error: one attempt", {cx_common::Fail(final4xx)}, 1, false},
      {"retryable error: two attempts", {cx_common::Fail(busy), cx_common::Fail(busy)}, 2, false},
      {"retryable then success", {cx_common::Fail(busy), 206}, 2, true},
      {"range ignored twice", {200, 200}, 2, false},
      {"wrong status then success", {416, 206}, 2, true},
  };
  for (const Row& r : rows) {
    Fixture f;
    int sends = 0;
    auto resp = ReadChunk(nullptr, f.tn, f.bucket, f.log, rules, [&]() -> std::expected<ReadAttempt, Refusal> {
      return ReadAttempt{[&]() -> cx_common::Result<fennic::Response> {
        const auto& a = r.answers.at(sends++);
        if (!a) return cx_common::Fail(a.error());
        // A 200 carries the whole object of 100 bytes: the range was ignored.
        if (*a == 200) return Answer(200, std::string(100, 'x'));
        return Answer(*a, "0123456789", {{"Content-Range", "bytes 10-19/100"}});
      }};
    });
    EXPECT_EQ(sends, r.wantSends) << r.name;
    EXPECT_EQ(resp.has_value(), r.wantOk) << r.name;
    EXPECT_EQ(f.bc->held.load(), 0) << r.name;
    if (r.name == "final error: one attempt") {
      EXPECT_EQ(resp.error(), final4xx);
    }
    if (r.name == "range ignored twice") {
      EXPECT_TRUE(resp.error().Is(ErrorKind::kUnavailable)) << resp.error().Text();
    }
  }
}

TEST(DownloaderCore, RefusalsBeforeTheSlotsAndAnEndedContext) {
  {
    Fixture f;
    int prepared = 0;
    auto r = ReadChunk(nullptr, f.tn, f.bucket, f.log, ReadRules{}, [&]() -> std::expected<ReadAttempt, Refusal> {
      ++prepared;
      return std::unexpected(Refusal{cx_common::Error("RuvoQpsTakeError"), true});
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "RuvoQpsTakeError");
    EXPECT_EQ(prepared, 1);
    EXPECT_TRUE(f.journal.Take().empty());  // no slot taken
  }
  {
    Fixture f;
    int prepared = 0;
    auto r = ReadChunk(nullptr, f.tn, f.bucket, f.log, ReadRules{}, [&]() -> std::expected<ReadAttempt, Refusal> {
      ++prepared;
      return std::unexpected(Refusal{cx_common::Error("GetAddFromRuvoError:down"), false});
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(prepared, 2);
  }
  {
    Fixture f;
    auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
    cancel();
    int prepared = 0;
    auto r = ReadChunk(ctx, f.tn, f.bucket, f.log, ReadRules{}, [&]() -> std::expected<ReadAttempt, Refusal> {
      ++prepared;
      return std::unexpected(Refusal{cx_common::Error("never"), false});
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Kind(), ErrorKind::kCancelled);
    EXPECT_EQ(prepared, 0);
    EXPECT_EQ(f.sink->Count("Download canceled"), 1u);
  }
}

// A length or offset of an answer is decimal digits and nothing else: no sign, not even one that
// leaves the value at 0, no blanks, nothing past the largest 64-bit value.
TEST(DownloaderCore, LengthsAreDigitsOnly) {
  const struct {
    std::string text;
    std::optional<int64_t> want;
  } rows[] = {
      {"0", 0},   {"007", 7},     {"9223372036854775807", INT64_MAX}, {"-0", std::nullopt}, {"-00", std::nullopt},
      {"-1", std::nullopt}, {"+1", std::nullopt}, {"", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
      {"0x10", std::nullopt}, {"9223372036854775808", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(ParseLength(r.text), r.want) << "\"" << r.text << "\"";
}

TEST(DownloaderCore, RangeAnswers) {
  using Span = std::optional<std::pair<int64_t, int64_t>>;
  const struct {
    int status;
    std::string contentRange;
    size_t length;
    Span range;
    bool ok;
  } rows[] = {
      {206, "bytes 10-19/100", 10, std::pair{10, 19}, true},
      {206, "bytes 10-19/*", 10, std::pair{10, 19}, true},
      {206, "bytes 0-9/100", 10, std::pair{10, 19}, false},
      {206, "", 10, std::pair{10, 19}, false},
      {206, "items 10-19/100", 10, std::pair{10, 19}, false},
      {200, "", 100, std::pair{10, 19}, false},
      {200, "", 20, std::pair{0, 19}, true},  // the range is the whole object
      {200, "", 100, std::pair{0, 19}, false},
      {200, "", 7, Span{}, true},
      {206, "bytes 0-6/7", 7, Span{}, false},
      {304, "", 0, Span{}, false},
  };
  for (const auto& r : rows) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!r.contentRange.empty()) h.emplace_back("Content-Range", r.contentRange);
    const fennic::Response resp = Answer(r.status, std::string(r.length, 'x'), h);
    auto st = CheckRangeAnswer(resp, r.range);
    EXPECT_EQ(st.has_value(), r.ok) << r.status << " " << r.contentRange << " " << r.length;
    if (!st) {
      EXPECT_TRUE(st.error().Is(ErrorKind::kUnavailable));
    }
  }
}

// Every read of a file is of the version its metadata read saw: the condition a request carries,
// and the answers that show another version (or the object changed in size), which fail the file
// at once with the reason instead of being copied.
TEST(DownloaderCore, ReadsArePinnedToTheVersionTheCopyBeganWith) {
  using Condition = std::optional<std::pair<std::string, std::string>>;
  const std::string date = "Tue, 15 Dec 2026 10:00:00 GMT";
  EXPECT_EQ(VersionCondition({"\"e1\"", date}), (Condition{{"If-Match", "\"e1\""}}));
  EXPECT_EQ(VersionCondition({"W/\"e1\"", date}), (Condition{{"If-Unmodified-Since", date}}));  // a weak tag never matches
  EXPECT_EQ(VersionCondition({"", date}), (Condition{{"If-Unmodified-Since", date}}));
  EXPECT_EQ(VersionCondition({}), Condition{});

  using Span = std::optional<std::pair<int64_t, int64_t>>;
  const struct {
    std::string name;
    SourceVersion pinned;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    size_t length;
    Span range;
    bool ok;
  } rows[] = {
      {"same tag", {"\"e1\"", ""}, 206, {{"Content-Range", "bytes 10-19/100"}, {"ETag", "\"e1\""}}, 10, std::pair{10, 19}, true},
      {"same tag without quotes", {"\"e1\"", ""}, 206, {{"Content-Range", "bytes 10-19/100"}, {"ETag", "e1"}}, 10, std::pair{10, 19}, true},
      {"no tag answered", {"\"e1\"", ""}, 206, {{"Content-Range", "bytes 10-19/100"}}, 10, std::pair{10, 19}, true},
      {"other tag", {"\"e1\"", ""}, 206, {{"Content-Range", "bytes 10-19/100"}, {"ETag", "\"e2\""}}, 10, std::pair{10, 19}, false},
      {"other total", {"\"e1\"", ""}, 206, {{"Content-Range", "bytes 10-19/120"}, {"ETag", "\"e1\""}}, 10, std::pair{10, 19}, false},
      {"unknown total", {}, 206, {{"Content-Range", "bytes 10-19/*"}}, 10, std::pair{10, 19}, true},
      {"refused condition", {"\"e1\"", ""}, 412, {}, 0, std::pair{10, 19}, false},
      {"whole read of another length", {}, 200, {}, 90, Span{}, false},
      {"whole read, size unknown", {}, 200, {}, 90, Span{}, true},  // Size 0 below
      {"same date", {"", date}, 206, {{"Content-Range", "bytes 10-19/100"}, {"Last-Modified", date}}, 10, std::pair{10, 19}, true},
      {"later date", {"", date}, 206, {{"Content-Range", "bytes 10-19/100"}, {"Last-Modified", "Tue, 15 Dec 2026 10:00:01 GMT"}},
       10, std::pair{10, 19}, false},
  };
  for (const auto& r : rows) {
    Task task;
    task.Size = r.name == "whole read, size unknown" ? 0 : 100;
    task.Version = r.pinned;
    const fennic::Response resp = Answer(r.status, std::string(r.length, 'x'), r.headers);
    auto st = CheckReadAnswer(resp, r.range, task);
    EXPECT_EQ(st.has_value(), r.ok) << r.name;
    if (!st) {
      EXPECT_TRUE(IsSourceChanged(st.error())) << r.name << ": " << st.error().Text();
    }
  }

  // Through a chunk read: a changed source is not asked again, whether the member hands on the
  // 412 answer or turns it into an error; a body that ends short of the chunk fails its reader.
  const struct {
    std::string name;
    std::function<cx_common::Result<fennic::Response>()> answer;
  } reads[] = {
      {"412 answer", [] { return cx_common::Result<fennic::Response>(Answer(412, "<Error/>")); }},
      {"412 error", [] { return cx_common::Result<fennic::Response>(cx_common::Fail(cx_common::Error::Peer(412, "PreconditionFailed"))); }},
      {"other tag", [] {
         return cx_common::Result<fennic::Response>(Answer(206, "0123456789", {{"Content-Range", "bytes 10-19/100"}, {"ETag", "\"e2\""}}));
       }},
  };
  for (const auto& r : reads) {
    Fixture f;
    auto task = std::make_shared<Task>();
    task->Size = 100;
    task->Version = {"\"e1\"", ""};
    f.tn.ParentTask = task;
    int sends = 0;
    auto resp = ReadChunk(nullptr, f.tn, f.bucket, f.log, ReadRules{}, [&]() -> std::expected<ReadAttempt, Refusal> {
      return ReadAttempt{[&] {
        ++sends;
        return r.answer();
      }};
    });
    ASSERT_FALSE(resp.has_value()) << r.name;
    EXPECT_TRUE(resp.error().Text().starts_with(kSourceChanged)) << r.name << ": " << resp.error().Text();
    EXPECT_EQ(sends, 1) << r.name;
  }
  Fixture f;
  auto task = std::make_shared<Task>();
  task->Size = 100;
  f.tn.ParentTask = task;
  auto cut = ReadChunk(nullptr, f.tn, f.bucket, f.log, ReadRules{}, [&]() -> std::expected<ReadAttempt, Refusal> {
    return ReadAttempt{[] {
      fennic::Response r = Answer(206, "01234", {{"Content-Range", "bytes 10-19/100"}});
      r.headers.Set("Content-Length", "10");
      return cx_common::Result<fennic::Response>(std::move(r));
    }};
  });
  ASSERT_TRUE(cut.has_value()) << cut.error().Text();
  auto body = fennic::ReadAll(*cut->body);
  ASSERT_FALSE(body.has_value());
  EXPECT_NE(body.error().Text().find("ended after 5 of 10 bytes"), std::string::npos) << body.error().Text();
  auto longer = ExactLength(fennic::StringBody("0123456789ab"), 10);
  ASSERT_FALSE(fennic::ReadAll(*longer).has_value());
  auto exact = ExactLength(fennic::StringBody("0123456789"), 10);
  EXPECT_EQ(fennic::ReadAll(*exact).value_or(""), "0123456789");
}

TEST(DownloaderCore, SampleDigests) {
  Fixture f;
  const std::string object = "abcdefghijklmnopqrstuvwxyz";
  int reads = 0;
  auto honest = [&](const std::string& range) -> cx_common::Result<fennic::Response> {
    ++reads;
    const size_t dash = range.find('-');
    const size_t a = std::stoul(range.substr(0, dash)), b = std::stoul(range.substr(dash + 1));
    return Answer(206, object.substr(a, b - a + 1),
                  {{"Content-Range", "bytes " + range + "/" + std::to_string(object.size())}});
  };
  Task task;
  task.Size = static_cast<int64_t>(object.size());
  auto got = SampleDigests(nullptr, f.bucket, task, {"0-4", "10-10", "20-25"}, honest);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, (std::vector<std::string>{cx_common::Md5ToHex("abcde"), cx_common::Md5ToHex("k"),
                                            cx_common::Md5ToHex("uvwxyz")}));
  // A token and a global read slot per range, no file slot.
  EXPECT_EQ(f.journal.Take(), (std::vector<std::string>{"bucket", "global", "bucket", "global", "bucket", "global"}));

  auto none = SampleDigests(nullptr, f.bucket, task, {}, honest);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  reads = 0;
  auto ignoresRange = SampleDigests(nullptr, f.bucket, task, {"0-4", "5-9"}, [&](const std::string&) {
    ++reads;
    return cx_common::Result<fennic::Response>(Answer(200, object));
  });
  ASSERT_FALSE(ignoresRange.has_value());
  EXPECT_EQ(reads, 1);
  auto notFound = SampleDigests(nullptr, f.bucket, task, {"0-4"}, [&](const std::string&) {
    return cx_common::Result<fennic::Response>(Answer(404, "<Error/>"));
  });
  ASSERT_FALSE(notFound.has_value());
  auto shortBody = SampleDigests(nullptr, f.bucket, task, {"0-4"}, [&](const std::string&) {
    fennic::Response r = Answer(206, "abc", {{"Content-Range", "bytes 0-4/26"}});
    return cx_common::Result<fennic::Response>(std::move(r));
  });
  ASSERT_FALSE(shortBody.has_value());
  EXPECT_NE(shortBody.error().Text().find("3 bytes"), std::string::npos) << shortBody.error().Text();
  auto badRange = SampleDigests(nullptr, f.bucket, task, {"4-0"}, honest);
  ASSERT_FALSE(badRange.has_value());
  EXPECT_TRUE(badRange.error().Is(ErrorKind::kInvalidArgument));
}

}  // namespace
}  // namespace worker::transfer::downloader

namespace worker::transfer::downloader {
namespace {

TEST(DownloaderCore, UrlsInLogsKeepNoCredential) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://cdn.example.com/a/b.txt?e=1700000000&token=ak:c2lnbmF0dXJl", "http://cdn.example.com/a/b.txt"},
      {"https://user:pass@host.example.com:8443/k?x=1#frag", "https://host.example.com:8443/k"},
      {"https://host.example.com/key@with-at?sig=1", "https://host.example.com/key@with-at"},
      {"http://host.example.com", "http://host.example.com"},
      {"host.example.com/p#f", "host.example.com/p"},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlForLog(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace worker::transfer::downloader
