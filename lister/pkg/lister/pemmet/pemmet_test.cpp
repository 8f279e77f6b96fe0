/*
 * Checks the incremental lister from the published event to the handed batch. The format tests
 * call the decoders directly. The fixture's tests put the lister between a test broker, a LevelDB
 * store in a temporary directory and a fake clock that they advance by hand. Events travel from
 * the broker through the consumer task into the store, and a List call on a second thread hands
 * them to a recording handler. Since three threads may be at work, a test waits for an
 * acknowledgement, a sleeper or a log line before it moves the clock or counts results. The last
 * tests break the path between store write and acknowledgement by a dropped connection, an
 * exception and a killed process.
 */
#include "framework/cx_common/json.h"
#include "lister/pkg/lister/pemmet/pemmet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <condition_variable>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "framework/cx_common/date.h"
#include "framework/cx_logger/applog.h"
#include "testing/pemmet/broker.h"
#include "testing/support/child_process.h"
#include "testing/support/local_zone.h"
#include "testing/support/log_sink.h"
#include "testing/support/temp_dir.h"

namespace lister::lister::pemmet {
namespace {

using namespace std::chrono_literals;
using cx_common::ErrorKind;

const std::string kTopic = "events";
const std::string kToken = "queue-token";

// The parse result is dereferenced unchecked, so pass only valid RFC 3339 text.
cx_common::WallTime At(const char* rfc3339) { return *cx_common::ParseRFC3339(rfc3339); }

// The message id is left empty on purpose of the format: an id found in a stored event must have
// been filled in by the consumer, which is what the minute test checks.
std::string Event(const std::string& key, int64_t size, const std::string& time = "2026-12-16T10:00:00Z",
                  const std::string& action = "put") {
  return nlohmann::json{{"messageId", ""}, {"jobId", "j1"}, {"key", key}, {"time", time},
                        {"size", size},    {"action", action}, {"bucket", "src"}}
      .dump();
}

// A store engine that fails its first `failures` batch writes.
class FlakyBackend final : public jobstore::KvBackend {
 public:
  FlakyBackend(std::unique_ptr<jobstore::KvBackend> inner, int failures) : inner_(std::move(inner)), failures_(failures) {}
  cx_common::Status Put(std::string_view k, std::string_view v) override { return inner_->Put(k, v); }
  cx_common::Result<std::optional<std::string>> Get(std::string_view k) override { return inner_->Get(k); }
  cx_common::Status Delete(std::string_view k) override { return inner_->Delete(k); }
  // Counts down before it touches the inner engine, so a failed batch leaves nothing behind. With
  // `failures` = 1 the first batch is refused and the second one goes through.
  cx_common::Status Write(const jobstore::WriteBatch& b) override {
    if (failures_ > 0) {
      --failures_;
      return cx_common::Fail(ErrorKind::kUnavailable, "disk full");
    }
    return inner_->Write(b);
  }
  // Fails before the first entry is visited, so a broken scan delivers no part of its entries to
  // the caller.
  cx_common::Status Scan(std::string_view p, const std::function<bool(std::string_view, std::string_view)>& fn) override {
    if (scanFailures > 0) {
      --scanFailures;
      return cx_common::Fail(ErrorKind::kInternal, "iterator broke");
    }
    return inner_->Scan(p, fn);
  }
  cx_common::Status Close() override { return inner_->Close(); }
  // Set by a test through `flaky_`, while the scans that count it down may run on a List thread;
  // hence atomic.
  std::atomic<int> scanFailures{0};

 private:
  std::unique_ptr<jobstore::KvBackend> inner_;
  std::atomic<int> failures_;
};

// The handed batches of one List call.
struct Batches {
  struct Batch {
    std::string marker;
    std::vector<std::string> keys;
    int64_t skip = 0, num = 0, size = 0;
    std::string prefix;
  };
  // Guards `got`, which the handler fills on the List thread while the test thread reads it.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<Batch> got;

  // The handler keeps a pointer to this object, so the Batches must outlive the List call that
  // uses it.
  ResultHandler Handler() {
    return [this](const std::string& taskId, Result& r) {
      EXPECT_EQ(taskId, "task1");
      Batch b{r.Marker, {}, r.Skip, r.Num, r.Size, r.Prefix};
      for (const auto& c : r.Contents) b.keys.push_back(c->Key);
      std::lock_guard lock(mu);
      got.push_back(std::move(b));
      cv.notify_all();
      return cx_common::Ok();
    };
  }
  // True as soon as n batches are there, which does not exclude further ones. Tests that need an
  // exact count also wait until List sleeps or has returned.
  bool WaitFor(size_t n, std::chrono::milliseconds t = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, t, [&] { return got.size() >= n; });
  }
  std::vector<Batch> Get() const {
    std::lock_guard lock(mu);
    return got;
  }
};

// Member order matters: members are destroyed from the last to the first, so the store is released
// before the temporary directory under it goes away. Listers are locals of the tests and are gone
// before either.
class PemmetListerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Store keys carry the minute in the local zone. Pinning the zone to UTC makes the clock's
    // 12:30:05Z appear as "202612161230" on every machine.
    zone_.Use("UTC0");
    sink_ = std::make_shared<testing_support::LogSink>();
    cx_logger::SetAppLogger(cx_logger::NewConsoleLogger(sink_));
    clock_ = std::make_shared<cx_common::FakeClock>(At("2026-12-16T12:30:05Z"));
    OpenStore(0);
  }
  void TearDown() override { cx_logger::ResetAppLogger(); }

  // Opens the same directory each time, so entries written earlier are still there. The old store
  // is dropped first because LevelDB locks its directory; no lister may still share it at that
  // moment.
  void OpenStore(int writeFailures) {
    store_.reset();
    auto backend = jobstore::LevelDbOpener()(dir_.Path("incr"));
    ASSERT_TRUE(backend) << backend.error().Text();
    auto flaky = std::make_unique<FlakyBackend>(std::move(*backend), writeFailures);
    // The pointer is taken before ownership moves into the store, and is valid only as long as
    // that store lives.
    flaky_ = flaky.get();
    store_ = std::make_shared<jobstore::Store>(dir_.Path("incr"), std::move(flaky));
  }

  std::string Info(const std::string& token = kToken) const {
    return nlohmann::json{{"region", "r"},        {"endpoint", "e"},
                          {"topic", kTopic},      {"subName", "sub"},
                          {"pulsarServiceURL", broker_.ServiceURL()}, {"pulsarAuthentication", token}}
        .dump();
  }

  // Only the waits on the queue are shortened. The minute wait and the iterator pause keep their
  // defaults of 60 s and 2 s, because List pauses on the fake clock and a test ends them with
  // Advance.
  Options Opts() {
    Options o;
    o.clock = clock_;
    o.receiveTimeout = 100ms;
    o.consumeErrorPause = 5ms;
    o.connectionTimeout = 2s;
    o.operationTimeout = 2s;
    return o;
  }

  // A failed construction marks the test as failed and yields null, so callers check the pointer
  // before they go on.
  std::shared_ptr<PemmetObjectLister> Quick(Options o) {
    auto l = NewPemmetLister(cx_common::Background(), "j1", "sid", "skey", Info(), store_, true, std::move(o));
    EXPECT_TRUE(l) << l.error().Text();
    return l ? *l : nullptr;
  }

  void Publish(const std::string& payload) { broker_.Publish("persistent://" + kTopic, payload); }

  // Store entries of events (not the message-id entries), key -> value.
  std::map<std::string, std::string> Events() {
    std::map<std::string, std::string> out;
    // Event keys start with the year, so "2" matches the years 2000 to 2999 and leaves out the
    // "msgid/" entries that share the store.
    auto st = store_->Scan("2", [&](std::string_view k, std::string_view v) {
      out.emplace(std::string(k), std::string(v));
      return true;
    });
    EXPECT_TRUE(st);
    return out;
  }

  // The default limits, 1000 objects and 1 GiB, are too large to cut a batch in these tests; a
  // test on cutting passes its own. The prefix is only expected back in the results: keys such as
  // "a" are handed on although they do not begin with "pre/".
  ListArgs Args(const cx_common::ContextPtr& ctx, Batches& b, std::string marker = "", int64_t num = 1000,
                int64_t size = 1 << 30) {
    ListArgs a;
    a.ctx = ctx;
    a.taskId = "task1";
    a.prefix = "pre/";
    a.marker = std::move(marker);
    a.fragFileNum = num;
    a.fragMaxSize = size;
    a.handler = b.Handler();
    a.logger = cx_logger::NewConsoleLogger(sink_);
    return a;
  }

  testing_support::LocalZone zone_;
  testing_support::TempDir dir_{"pemmet"};
  std::shared_ptr<testing_support::LogSink> sink_;
  std::shared_ptr<cx_common::FakeClock> clock_;
  jobstore::StorePtr store_;
  FlakyBackend* flaky_ = nullptr;
  testing_pemmet::Broker broker_{{.token = kToken}};
};

TEST(PemmetFormatTest, MessageIdText) {
  struct Case {
    ::lister::pemmet::MessageId id;
    const char* text;
  };
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold, so an id that
  // passed through floating point would come out changed.
  const Case cases[] = {
      {{12, 34, -1, 0}, "12:34:-1:0"},
      {{0, 0, -1, -1}, "0:0:-1:-1"},
      {{9007199254740993, 7, 3, 2}, "9007199254740993:7:3:2"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatPulsarMessageID(c.id), c.text);
}

TEST(PemmetFormatTest, EventsDecodeAndEncode) {
  auto m = DecodeFormatMsg(Event("a+b", 5, "2026-12-16T10:00:00+08:00"));
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Key, "a+b");
  EXPECT_EQ(m->Size, 5);
  EXPECT_EQ(m->Action, "put");
  auto back = nlohmann::json::parse(EncodeFormatMsg(*m));
  for (const char* k : {"messageId", "jobId", "key", "time", "size", "action", "bucket"}) EXPECT_TRUE(back.contains(k)) << k;
  EXPECT_EQ(back["key"], "a+b");
  auto obj = toListerObject(*m);
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->Key, "a+b");  // no escaping
  EXPECT_EQ(obj->Size, 5);
  // 10:00 at an offset of +08:00 is 02:00 UTC, so the offset must be applied and not dropped.
  EXPECT_EQ(obj->LastModified, At("2026-12-16T02:00:00Z"));

  // The sizes cover the edges of the integer rule: text, a fraction, a negative number, and 2^64 -
  // 1, which does not fit into int64_t.
  for (const std::string bad : {"not json", "[1]", R"({"size":1})", R"({"key":""})", R"({"key":"k","size":"5"})",
                                R"({"key":"k","size":1.5})", R"({"key":"k","size":-1})", R"({"key":7})",
                                R"({"key":"k","size":18446744073709551615})"}) {
    SCOPED_TRACE(bad);
    auto d = DecodeFormatMsg(bad);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Kind(), ErrorKind::kInvalidArgument);
  }
  FormatMsg noTime;
  noTime.Key = "k";
  noTime.Time = "yesterday";
  // The decoder accepts any text as "time". A bad one shows up only here, when the event is turned
  // into an object.
  EXPECT_FALSE(toListerObject(noTime));
  EXPECT_FALSE(ParseIncrInfo("{"));
  EXPECT_FALSE(ParseIncrInfo(R"({"topic":1})"));
}

TEST(PemmetFormatTest, DeepNestingIsRefusedWhereverItStands) {
  // An object with one member nested `levels` arrays deep: 1 + levels levels in all.
  auto nested = [](const std::string& head, int levels) {
    return head + R"("extra":)" + std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']') + "}";
  };
  const std::string event = R"({"key":"k",)";
  const std::string info = R"({"topic":"t",)";
  ASSERT_TRUE(DecodeFormatMsg(nested(event, 31)));  // 32 levels: an unknown member like any other
  ASSERT_TRUE(ParseIncrInfo(nested(info, 31)));
  struct Case {
    const char* name;
    std::string text;
  };
  // The unclosed arrays are bad syntax as well, yet the expected error is the depth. The nesting
  // must therefore be judged before the parser gets to the missing brackets, and without recursing
  // sixty thousand levels down.
  const Case cases[] = {
      {"one level too deep", nested(event, 32)},
      {"sixty thousand levels", nested(event, 60000)},
      {"sixty thousand open arrays", std::string(60000, '[')},
      {"description one level too deep", nested(info, 32)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = DecodeFormatMsg(c.text);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Kind(), ErrorKind::kInvalidArgument);
    EXPECT_NE(e.error().Text().find("nests deeper than 32 levels"), std::string::npos) << e.error().Text();
    auto i = ParseIncrInfo(c.text);
    ASSERT_FALSE(i);
    EXPECT_NE(i.error().Text().find("nests deeper than 32 levels"), std::string::npos) << i.error().Text();
  }
}

TEST_F(PemmetListerTest, WrongTokenIsTheConstructorsErrorAndSlowListerConnectsNowhere) {
  auto bad = NewPemmetLister(cx_common::Background(), "j1", "", "", Info("wrong"), store_, true, Opts());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Kind(), ErrorKind::kPermission) << bad.error().Text();
  // Exactly one connection: a refused token is final and is not tried again.
  ASSERT_EQ(broker_.Connects().size(), 1u);
  EXPECT_EQ(broker_.Connects()[0].authMethod, "token");
  EXPECT_EQ(broker_.Connects()[0].authData, "wrong");

  auto slow = NewPemmetLister(cx_common::Background(), "j1", "", "", Info(), store_, false, Opts());
  ASSERT_TRUE(slow);
  EXPECT_FALSE((*slow)->HasConsumer());
  // The count stays at one, which shows that the slow lister opened no connection.
  EXPECT_EQ(broker_.Connects().size(), 1u);

  auto good = Quick(Opts());
  ASSERT_NE(good, nullptr);
  ASSERT_EQ(broker_.Connects().size(), 2u);
  EXPECT_EQ(broker_.Connects()[1].authData, kToken);
  EXPECT_TRUE(broker_.Connects()[1].accepted);
  ASSERT_EQ(broker_.Subscribes().size(), 1u);
  EXPECT_EQ(broker_.Subscribes()[0].topic, "persistent://" + kTopic);
  EXPECT_EQ(broker_.Subscribes()[0].subscription, "sub");
  // 1 is Pulsar's wire value for a shared subscription.
  EXPECT_EQ(broker_.Subscribes()[0].subType, 1);
  EXPECT_EQ(sink_->Count(kToken), 0u) << "the token reached the log";

  EXPECT_FALSE(NewPemmetLister(cx_common::Background(), "j1", "", "", "{not json", store_, true, Opts()));
}

// Events of three minutes; each minute is handed once the clock has left it.
TEST_F(PemmetListerTest, MinutesAreHandedInKeyOrderOnceOver) {
  auto l = Quick(Opts());
  ASSERT_NE(l, nullptr);
  Publish(Event("b", 2));
  Publish(Event("a", 1, "2026-12-16T10:00:00Z", "first"));
  Publish(Event("a", 3, "2026-12-16T10:00:00Z", "second"));
  // An event is acknowledged only after it is stored, so three acknowledgements mean that all
  // three are filed under 12:30. Advancing the clock earlier could file one of them under 12:31.
  ASSERT_TRUE(broker_.WaitForAcks(3));

  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  Batches b;
  cx_common::Status listed;
  std::thread t([&] { listed = l->List(Args(ctx, b)); });
  // The hour before is read at once; the minute 12:30 is not over.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_TRUE(b.Get().empty());

  // Read before the clock moves. List may wake, read the minute and sleep again at once, and a
  // count taken afterwards would already include that sleep, so the wait for one more would hang.
  auto entries = clock_->SleepEntries();
  clock_->Advance(1min);  // 12:31
  // Published after the step, so both are received in 12:31 and must not show up in the batch of
  // 12:30.
  Publish(Event("d", 4));
  Publish(Event("c", 5));
  ASSERT_TRUE(broker_.WaitForAcks(5));
  ASSERT_TRUE(b.WaitFor(1));
  // A new sleep means that List is through with 12:30 and waits for 12:31 to end, so the count of
  // one checked next can no longer grow behind the test's back.
  ASSERT_TRUE(clock_->WaitForSleepEntries(entries + 1));
  EXPECT_EQ(b.Get().size(), 1u);

  entries = clock_->SleepEntries();
  clock_->Advance(1min);  // 12:32
  Publish(Event("e", 6));
  ASSERT_TRUE(broker_.WaitForAcks(6));
  ASSERT_TRUE(b.WaitFor(2));
  ASSERT_TRUE(clock_->WaitForSleepEntries(entries + 1));
  EXPECT_EQ(b.Get().size(), 2u);

  clock_->Advance(1min);  // 12:33
  ASSERT_TRUE(b.WaitFor(3));
  cancel();
  t.join();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Kind(), ErrorKind::kCancelled);
  EXPECT_EQ(sink_->Count("listing objects canceled"), 1u);

  auto got = b.Get();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got[0].marker, "202612161230-b");
  EXPECT_EQ(got[0].size, 5);  // the later event of "a" (3) and "b" (2)
  EXPECT_EQ(got[0].prefix, "pre/");
  EXPECT_EQ(got[1].keys, (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(got[1].marker, "202612161231-d");
  EXPECT_EQ(got[2].keys, (std::vector<std::string>{"e"}));
  EXPECT_EQ(got[2].marker, "202612161232-e");

  auto stored = Events();
  // Six events give five entries: "a" came twice within 12:30, so both share the key
  // "202612161230-a" and the later one replaced the earlier.
  ASSERT_EQ(stored.size(), 5u);
  auto a = DecodeFormatMsg(stored.at("202612161230-a"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Action, "second");
  // The broker's entries count from 0, so entry 2 is the third message published, the second "a".
  EXPECT_EQ(a->MessageId, "12:2:-1:-1");
}

// A store prepared by hand, read by a slow lister: batches, resumption, filters, bad entries.
TEST_F(PemmetListerTest, ResumesFromMarkersAndCutsBatches) {
  // Ten minutes after the first entry: the minutes 12:30 to 12:33 are over and lie within the hour
  // that List reads back when it has no marker.
  clock_ = std::make_shared<cx_common::FakeClock>(At("2026-12-16T12:40:00Z"));
  auto put = [&](const std::string& minute, const std::string& key, int64_t size, const std::string& time = "2026-12-16T10:00:00Z") {
    ASSERT_TRUE(store_->Put(minute + "-" + key, Event(key, size, time)));
  };
  put("202612161230", "k1", 1);
  put("202612161230", "k2", 1);
  put("202612161230", "k3", 1);
  put("202612161230", "k4", 1);
  put("202612161230", "k5", 1);
  // Both keys of 12:31 are filtered out, so that minute hands on no batch and its skip count of 2
  // travels to the next one, "m1". The bad time and the broken entry sort before "m1" in 12:32 but
  // are not counted, or the figure would be 4.
  put("202612161231", "skip1", 1);
  put("202612161231", "skip2", 1);
  put("202612161232", "badtime", 1, "noon");
  put("202612161232", "m1", 1);
  ASSERT_TRUE(store_->Put("202612161232-broken", "{not json"));
  put("202612161233", "m2", 1);
  auto slow = NewPemmetLister(cx_common::Background(), "j1", "", "", Info(), store_, false, Opts());
  ASSERT_TRUE(slow);
  EXPECT_TRUE(broker_.Connects().empty());

  struct Case {
    std::string name, marker;
    int64_t num;
    std::vector<std::pair<std::string, std::vector<std::string>>> batches;  // marker, keys
    std::vector<int64_t> skips;
  };
  // With two a batch, the five keys of 12:30 come as 2, 2 and 1, and "m1" does not join "k5": the
  // end of a minute also ends a batch. A marker names the last key of its batch, and resuming
  // there repeats that key. The third case starts in 12:32, never visits 12:31, and so reports no
  // skips.
  const std::vector<Case> cases = {
      {"from the start, two a batch",
       "",
       2,
       {{"202612161230-k2", {"k1", "k2"}},
        {"202612161230-k4", {"k3", "k4"}},
        {"202612161230-k5", {"k5"}},
        {"202612161232-m1", {"m1"}},
        {"202612161233-m2", {"m2"}}},
       {0, 0, 0, 2, 0}},
      {"from a handed marker: that key again, then the later ones",
       "202612161230-k4",
       1000,
       {{"202612161230-k5", {"k4", "k5"}}, {"202612161232-m1", {"m1"}}, {"202612161233-m2", {"m2"}}},
       {0, 2, 0}},
      {"from a marker of a later minute", "202612161232-m1", 1000, {{"202612161232-m1", {"m1"}}, {"202612161233-m2", {"m2"}}}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
    Batches b;
    auto args = Args(ctx, b, c.marker, c.num);
    // A filter returns true to keep an object. It sees the event's own key, without the minute in
    // front.
    args.filters = {[](const Content& o) { return !o.Key.starts_with("skip"); }};
    Options o = Opts();
    o.clock = clock_;
    auto l = NewPemmetLister(cx_common::Background(), "j1", "", "", Info(), store_, false, o);
    ASSERT_TRUE(l);
    cx_common::Status listed;
    std::thread t([&] { listed = (*l)->List(args); });
    ASSERT_TRUE(b.WaitFor(c.batches.size()));
    // Once List sleeps it has read every finished minute, so the batch count compared below is
    // final.
    ASSERT_TRUE(clock_->WaitForSleepers(1));  // waiting for 12:40 to be over
    cancel();
    t.join();
    EXPECT_EQ(listed.error().Kind(), ErrorKind::kCancelled);
    auto got = b.Get();
    ASSERT_EQ(got.size(), c.batches.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].marker, c.batches[i].first) << i;
      EXPECT_EQ(got[i].keys, c.batches[i].second) << i;
      EXPECT_EQ(got[i].skip, c.skips[i]) << i;
      EXPECT_EQ(got[i].num, static_cast<int64_t>(got[i].keys.size())) << i;
    }
  }
  // At least one and not exactly one, because more than one case reads the bad entries of 12:32.
  EXPECT_GE(sink_->Count("failed to parse object metadata"), 1u);
  EXPECT_GE(sink_->Count("json decode err"), 1u);
}

TEST_F(PemmetListerTest, SizeLimitEndsAPassAndIteratorErrorsRepeatIt) {
  clock_ = std::make_shared<cx_common::FakeClock>(At("2026-12-16T12:40:00Z"));
  for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(store_->Put(std::string("202612161230-") + k, Event(k, 10)));
  Options o = Opts();
  o.clock = clock_;
  o.iteratorErrorPause = 2s;
  auto l = NewPemmetLister(cx_common::Background(), "j1", "", "", Info(), store_, false, o);
  ASSERT_TRUE(l);
  // Set after the lister is built and before List starts, so List's first scan is the one that
  // fails.
  flaky_->scanFailures = 1;
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  Batches b;
  cx_common::Status listed;
  // A marker with an empty key starts at the beginning of its minute, so the failing scan is the
  // one over "a", "b" and "c". The limit of 15 is tested after an object is added: 10 is below it,
  // 20 is not, so "a" and "b" go together and "c" starts anew.
  std::thread t([&] { listed = (*l)->List(Args(ctx, b, "202612161230-", 1000, 15)); });
  // The first pass fails and pauses 2 s before it is repeated.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_TRUE(b.Get().empty());
  // Just the iterator pause. The clock then shows 12:40:02, so no further minute has ended and the
  // batches can only come from the repeated pass.
  clock_->Advance(2s);
  ASSERT_TRUE(b.WaitFor(2));
  cancel();
  t.join();
  auto got = b.Get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].keys, (std::vector<std::string>{"a", "b"}));  // 20 bytes reach the limit of 15
  EXPECT_EQ(got[1].keys, (std::vector<std::string>{"c"}));
  EXPECT_EQ(sink_->Count("failed to list objects"), 1u);
}

TEST_F(PemmetListerTest, MarkerWithoutAMinuteIsRefused) {
  auto l = NewPemmetLister(cx_common::Background(), "j1", "", "", Info(), store_, false, Opts());
  ASSERT_TRUE(l);
  Batches b;
  // In turn: no digits, eleven digits instead of twelve, and twelve digits with a month 13. List
  // runs on the test's own thread with a context nobody cancels, so it must refuse these before it
  // starts to follow the clock, or the test would not return.
  for (const std::string bad : {"abc-k", "20261316123-k", "202613161230-k"}) {
    auto st = (*l)->List(Args(cx_common::Background(), b, bad));
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Kind(), ErrorKind::kInvalidArgument);
  }
}

TEST_F(PemmetListerTest, MalformedPayloadIsLoggedAcknowledgedAndSkipped) {
  auto l = Quick(Opts());
  ASSERT_NE(l, nullptr);
  Publish("not an event");
  Publish(Event("good", 1));
  // Two acknowledgements for two messages: the bad one must not stay pending, or it would be
  // delivered again and again.
  ASSERT_TRUE(broker_.WaitForAcks(2));
  EXPECT_EQ(broker_.Unacked(), 0u);
  EXPECT_EQ(sink_->Count("json decode message err"), 1u);
  EXPECT_NE(sink_->Text().find("12:0:-1:-1"), std::string::npos) << "the bad message's id is not logged";
  auto stored = Events();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.begin()->first, "202612161230-good");
}

TEST_F(PemmetListerTest, FailedStoreWriteLeavesTheEventToComeAgain) {
  OpenStore(1);
  auto l = Quick(Opts());
  ASSERT_NE(l, nullptr);
  Publish(Event("k", 1));
  ASSERT_TRUE(broker_.WaitForDeliveries(1));
  // The broker sees the delivery before the consumer tries the write, so the log line is polled
  // for in real time, up to 2 s.
  for (int i = 0; i < 200 && sink_->Count("failed to store message") == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(sink_->Count("failed to store message"), 1u);
  EXPECT_TRUE(broker_.Acks().empty()) << "acknowledged an event that was not stored";
  EXPECT_EQ(broker_.Unacked(), 1u);
  // The event is still unacknowledged, so the broker sends it again after the reconnect. The one
  // planned failure is used up and this write succeeds; the clock has not moved, so the key still
  // names 12:30.
  broker_.DropConnections();
  ASSERT_TRUE(broker_.WaitForAcks(1));
  auto stored = Events();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.begin()->first, "202612161230-k");
}

TEST_F(PemmetListerTest, DroppedConnectionRedeliversAndStoresOnce) {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  Options o = Opts();
  // Holds the consumer task between the store write of "k2" and its acknowledgement. The hook uses
  // the locals above by reference; the lister is declared after them and so goes away first.
  o.afterStore = [&](const FormatMsg& m) {
    if (m.Key != "k2") return;
    std::unique_lock lock(mu);
    if (held) return;  // only the first time
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  auto l = Quick(o);
  ASSERT_NE(l, nullptr);
  for (const char* k : {"k1", "k2", "k3"}) Publish(Event(k, 1));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return held; }));
  }
  // k2 is stored and not acknowledged, k3 delivered and not yet read: the connection drops.
  broker_.DropConnections();
  clock_->Advance(2min);  // the repeat comes in another minute
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(broker_.WaitForDeliveries(5));  // k2 and k3 once more
  // A delivery does not prove that the event is stored, nor a stored event that it is
  // acknowledged, so the two loops wait for one after the other.
  for (int i = 0; i < 500 && Events().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 500 && broker_.Unacked() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(broker_.Unacked(), 0u);
  // k3 may have been read from the old connection before the drop was noticed (then stored in
  // the later minute); either way every event is in the store once.
  auto stored = Events();
  std::multiset<std::string> keys;
  // Cuts the 12 digits and the dash, so a copy filed under a second minute would show as a
  // repeated key in the multiset.
  for (const auto& [k, v] : stored) keys.insert(k.substr(13));
  EXPECT_EQ(keys, (std::multiset<std::string>{"k1", "k2", "k3"}));
  EXPECT_TRUE(stored.contains("202612161230-k1"));
  EXPECT_TRUE(stored.contains("202612161230-k2"));
  // "k2" is sure to be found stored on its return; "k3" may be as well, hence no exact count.
  EXPECT_GE(sink_->Count("pemmet event stored already"), 1u);
}

TEST_F(PemmetListerTest, ConsumerCrashBetweenStoreAndAckIsLoggedAndStoresOnce) {
  Options o = Opts();
  std::atomic<bool> crashed{false};
  // exchange returns the old value, so only the first event throws. The exception leaves the
  // consumer before the acknowledgement, and the recovery wrapper around the task logs it.
  o.afterStore = [&](const FormatMsg&) {
    if (!crashed.exchange(true)) throw std::runtime_error("killed after the store write");
  };
  auto first = Quick(o);
  ASSERT_NE(first, nullptr);
  Publish(Event("k", 1));
  for (int i = 0; i < 500 && sink_->Count("RunWithRecover Panic Trigger") == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(sink_->Count("RunWithRecover Panic Trigger"), 1u);
  EXPECT_TRUE(broker_.Acks().empty());
  ASSERT_EQ(Events().size(), 1u);
  first.reset();  // the process is gone: its connection closes

  // Without the stored message id, the repeat would be filed as "202612161233-k" beside the first
  // entry.
  clock_->Advance(3min);
  auto second = Quick(Opts());
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(broker_.WaitForAcks(1));
  auto stored = Events();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.begin()->first, "202612161230-k");
  EXPECT_EQ(sink_->Count("pemmet event stored already"), 1u);
}

// The consumer of a child process (this test program run again) killed by SIGKILL right after
// its store write: nothing was acknowledged, and the next consumer on the store stores the
// event once more only in name: it finds it stored and acknowledges it.
TEST(PemmetKillTest, ChildConsumesUntilKilled) {
  const char* dir = std::getenv("PEMMET_KILL_DIR");
  const char* info = std::getenv("PEMMET_KILL_INFO");
  if (dir == nullptr || info == nullptr) GTEST_SKIP() << "runs only as the child of ConsumerKilledBetweenStoreAndAck";
  auto backend = jobstore::LevelDbOpener()(dir);
  ASSERT_TRUE(backend) << backend.error().Text();
  auto store = std::make_shared<jobstore::Store>(dir, std::move(*backend));
  // No clock is set, so the child files the event under the real minute. That is why the parent
  // compares with what it finds in the store instead of a fixed key.
  Options o;
  o.receiveTimeout = 100ms;
  o.consumeErrorPause = 5ms;
  // SIGKILL cannot be caught: no destructor runs and no acknowledgement can slip out on the way
  // down.
  o.afterStore = [](const FormatMsg&) { std::raise(SIGKILL); };
  auto l = NewPemmetLister(cx_common::Background(), "j1", "", "", info, store, true, o);
  ASSERT_TRUE(l) << l.error().Text();
  std::printf("subscribed\n");
  // Output to a pipe is buffered, and the parent publishes only after it has read this text;
  // without the flush both would wait in vain.
  std::fflush(stdout);
  std::this_thread::sleep_for(20s);
  FAIL() << "the consumer was not killed";
}

TEST_F(PemmetListerTest, ConsumerKilledBetweenStoreAndAckStoresOnceAfterRestart) {
  store_.reset();  // the child opens the store: one process at a time may
  // The link to the running program exists on Linux only. The filter below limits the child to the
  // one test it is started for.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  testing_support::Command cmd(self, {"--gtest_filter=PemmetKillTest.ChildConsumesUntilKilled"},
                               {"PEMMET_KILL_DIR=" + dir_.Path("incr"), "PEMMET_KILL_INFO=" + Info()});
  auto child = testing_support::ChildProcess::Start(cmd);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE((*child)->WaitForText("subscribed")) << (*child)->Output();
  Publish(Event("k", 1));
  auto rc = (*child)->Wait(20s);
  // A death by signal is reported as 128 plus its number, here 128 + 9 = 137. A missing result
  // turns into -1 and fails the check.
  ASSERT_EQ(rc.value_or(-1), 128 + SIGKILL) << (*child)->Output();
  EXPECT_TRUE(broker_.Acks().empty());

  OpenStore(0);
  auto stored = Events();
  ASSERT_EQ(stored.size(), 1u);
  clock_->Advance(3min);  // the restart comes minutes later
  auto next = Quick(Opts());
  ASSERT_NE(next, nullptr);
  ASSERT_TRUE(broker_.WaitForAcks(1));
  // The acknowledgement may be seen by the broker before the log line is looked for, so the line
  // gets its own wait.
  for (int i = 0; i < 200 && sink_->Count("pemmet event stored already") == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sink_->Count("pemmet event stored already"), 1u);
  // Compares whole entries, keys and values: the repeat must neither add one under the new minute
  // nor rewrite the old one.
  EXPECT_EQ(Events(), stored);
  EXPECT_EQ(broker_.Unacked(), 0u);
}

}  // namespace
}  // namespace lister::lister::pemmet
