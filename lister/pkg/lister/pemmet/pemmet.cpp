/*
 * Lists objects from events that arrive as messages, not from the bucket itself. A background task
 * receives events and files each in the job's store under its arrival minute, a dash and the
 * object key, with a record of the message id. List walks the store minute by minute behind the
 * clock and hands the events on in batches; it has no successful end and returns only on
 * cancellation or an error. The two sides meet in the store, so a lister built without `isQuick`
 * lists without consuming. A readable message is acknowledged only after its event is stored, and
 * the id record keeps a redelivered one from being stored twice.
 */
#include "lister/pkg/lister/pemmet/pemmet.h"

#include <ctime>
#include <optional>
#include <vector>

#include "framework/cx_common/date.h"
#include "framework/cx_common/json.h"
#include "framework/cx_common/recover.h"
#include "framework/cx_logger/applog.h"

namespace lister::lister::pemmet {

namespace {

namespace mq = ::lister::pemmet;
using cx_common::ErrorKind;
using cx_common::Fail;
using cx_logger::Int;
using cx_logger::String;
using json = nlohmann::json;

cx_common::Result<std::string> TextMember(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(ErrorKind::kInvalidArgument, std::string("member \"") + name + "\" is not text");
  return it->get<std::string>();
}

// Events and source descriptions are flat objects: a text that nests deeper than this is
// refused as soon as the parser gets there, before tens of thousands of levels are built.
constexpr int kMaxNesting = 32;

// The library's own tree builder, stopped at the first object or array past kMaxNesting.
class NestingLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  explicit NestingLimitedBuilder(json& out) : json_sax_dom_parser(out, /*allow_exceptions_=*/false) {}
  // The parser is a template over the builder's type, so these functions are called in place of
  // the base's though nothing is virtual. Returning false stops the parse before the base builds
  // the level.
  bool start_object(std::size_t n) { return Enter() && json_sax_dom_parser::start_object(n); }
  bool start_array(std::size_t n) { return Enter() && json_sax_dom_parser::start_array(n); }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }
  bool TooDeep() const { return tooDeep_; }

 private:
  // The outermost object is level 1, so level 32 is still built and level 33 refused. The flag
  // stays set because the parse ends there.
  bool Enter() {
    tooDeep_ = ++depth_ > kMaxNesting;
    return !tooDeep_;
  }
  int depth_ = 0;
  bool tooDeep_ = false;
};

// The depth is checked first: a refused level also makes the parse return false and would
// otherwise be reported as not JSON. Strict parsing refuses text after the closing brace.
cx_common::Result<json> ParseObject(std::string_view text, std::string_view what) {
  json j;
  NestingLimitedBuilder builder(j);
  const bool parsed = json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, /*strict=*/true);
  if (builder.TooDeep())
    return Fail(ErrorKind::kInvalidArgument, std::string(what) + " nests deeper than " + std::to_string(kMaxNesting) + " levels");
  if (!parsed || builder.is_errored()) return Fail(ErrorKind::kInvalidArgument, std::string(what) + " is not JSON");
  if (!j.is_object()) return Fail(ErrorKind::kInvalidArgument, std::string(what) + " is not a JSON object");
  return j;
}

// The 12-digit text read back as the start of its minute in the local zone.
std::optional<cx_common::WallTime> MinuteTime(std::string_view m) {
  if (m.size() != 12 || m.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  auto num = [&](size_t at, size_t n) { return std::stoi(std::string(m.substr(at, n))); };
  std::tm tm{};
  // "202403051407" gives year 124 (counted from 1900), month 2 (counted from 0), day 5, 14:07.
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  tm.tm_hour = num(8, 2);
  tm.tm_min = num(10, 2);
  tm.tm_isdst = -1;
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59) return std::nullopt;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

// Goes through clock time so that carries come out right: "202312312359" becomes "202401010000".
// Text that is no minute comes back unchanged, so List checks its first minute beforehand.
std::string NextMinute(std::string_view m) {
  auto t = MinuteTime(m);
  return t ? MinuteText(*t + std::chrono::minutes(1)) : std::string(m);
}

// Cuts at the first dash, as a minute has none: "202403051407-a-b" gives "a-b".
std::string AfterDash(std::string_view s) {
  size_t d = s.find('-');
  return d == std::string_view::npos ? std::string() : std::string(s.substr(d + 1));
}

}  // namespace

cx_common::Result<IncrInfo> ParseIncrInfo(std::string_view text) {
  auto j = ParseObject(text, "incremental source description");
  if (!j) return std::unexpected(j.error());
  IncrInfo info;
  struct Member {
    const char* name;
    std::string IncrInfo::*field;
  };
  for (const Member& m : {Member{"region", &IncrInfo::Region}, Member{"endpoint", &IncrInfo::Endpoint},
                          Member{"topic", &IncrInfo::Topic}, Member{"subName", &IncrInfo::SubName},
                          Member{"pulsarServiceURL", &IncrInfo::PulsarServiceURL},
                          Member{"pulsarAuthentication", &IncrInfo::PulsarAuthentication}}) {
    auto v = TextMember(*j, m.name);
    if (!v) return Fail(ErrorKind::kInvalidArgument, "incremental source description: " + v.error().Text());
    info.*m.field = std::move(*v);
  }
  return info;
}

// Reads both the broker's payload and the value EncodeFormatMsg stored, so member names must stay
// the same in both. Only the key is required.
cx_common::Result<FormatMsg> DecodeFormatMsg(std::string_view text) {
  auto j = ParseObject(text, "event");
  if (!j) return std::unexpected(j.error());
  FormatMsg m;
  struct Member {
    const char* name;
    std::string FormatMsg::*field;
  };
  for (const Member& mem : {Member{"messageId", &FormatMsg::MessageId}, Member{"jobId", &FormatMsg::JobId},
                            Member{"key", &FormatMsg::Key}, Member{"time", &FormatMsg::Time},
                            Member{"action", &FormatMsg::Action}, Member{"bucket", &FormatMsg::Bucket}}) {
    auto v = TextMember(*j, mem.name);
    if (!v) return Fail(ErrorKind::kInvalidArgument, "event: " + v.error().Text());
    m.*mem.field = std::move(*v);
  }
  if (m.Key.empty()) return Fail(ErrorKind::kInvalidArgument, "event without a key");
  if (auto it = j->find("size"); it != j->end() && !it->is_null()) {
    if (!it->is_number_integer()) return Fail(ErrorKind::kInvalidArgument, "event: member \"size\" is not an integer");
    // An unsigned 9223372036854775808 or more does not fit int64_t and would come out wrong, so it
    // is refused before the conversion.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return Fail(ErrorKind::kInvalidArgument, "event: member \"size\" out of range");
    m.Size = it->get<int64_t>();
    if (m.Size < 0) return Fail(ErrorKind::kInvalidArgument, "event: negative size");
  }
  return m;
}

std::string EncodeFormatMsg(const FormatMsg& m) {
  json j = {{"messageId", m.MessageId}, {"jobId", m.JobId}, {"key", m.Key}, {"time", m.Time},
            {"size", m.Size},           {"action", m.Action}, {"bucket", m.Bucket}};
  // Keys come from outside: bytes that are not UTF-8 are replaced rather than thrown over.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// StoreAndAck recognises a redelivered message by this text, so its form must not change while
// stored ids count. Ledger 12, entry 5, batch index 0 and partition 3 give "12:5:0:3".
std::string formatPulsarMessageID(const mq::MessageId& id) {
  return std::to_string(id.ledgerId) + ":" + std::to_string(id.entryId) + ":" + std::to_string(id.batchIndex) + ":" +
         std::to_string(id.partition);
}

cx_common::Result<Content> toListerObject(const FormatMsg& m) {
  auto t = cx_common::ParseRFC3339(m.Time);
  if (!t) return std::unexpected(t.error());
  Content c;
  c.Key = m.Key;
  c.LastModified = *t;
  c.Size = m.Size;
  return c;
}

// Fixed width with the year first, so comparing two texts as strings orders them by the calendar
// time they show. MinuteTime reads the text back and has to use the same local zone.
std::string MinuteText(cx_common::WallTime t) { return cx_common::FormatLayout(t, "%Y%m%d%H%M", cx_common::Zone::kLocal); }

// ---- construction and the consumer task ------------------------------------------------------

PemmetObjectLister::PemmetObjectLister(cx_common::ContextPtr ctx, std::string jobId, jobstore::StorePtr db, IncrInfo info,
                                       Options options)
    : ctx_(ctx ? std::move(ctx) : cx_common::Background()),
      jobId_(std::move(jobId)),
      logger_(cx_logger::AppLogger().With({String("jobId", jobId_)})),
      db_(std::move(db)),
      incrInfo_(std::move(info)),
      options_(std::move(options)),
      clock_(cx_common::OrSystemClock(options_.clock)) {}

// The task works on this object's members, so it must end before they go. The cancellation comes
// first because the loop runs until its context is done, and the join waits for it.
PemmetObjectLister::~PemmetObjectLister() {
  if (stopTask_) stopTask_();
  if (task_.joinable()) task_.join();
}

// The two secret parameters are not used: the broker token comes from the source description.
// Without `isQuick` the lister is returned before any connection is made, and an empty topic is
// accepted.
cx_common::Result<std::shared_ptr<PemmetObjectLister>> NewPemmetLister(const cx_common::ContextPtr& ctx,
                                                                       const std::string& jobId,
                                                                       const std::string& /*secretID*/,
                                                                       const std::string& /*secretKey*/,
                                                                       const std::string& incrInfo, jobstore::StorePtr db,
                                                                       bool isQuick, Options options) {
  auto info = ParseIncrInfo(incrInfo);
  if (!info) return std::unexpected(info.error());
  if (!db) return Fail(ErrorKind::kInvalidArgument, "incremental lister of job " + jobId + " without an event store");
  std::shared_ptr<PemmetObjectLister> l(
      new PemmetObjectLister(ctx, jobId, std::move(db), std::move(*info), std::move(options)));
  if (!isQuick) return l;
  if (l->incrInfo_.Topic.empty()) return Fail(ErrorKind::kInvalidArgument, "incremental source description without a topic");
  mq::ClientOptions co;
  co.serviceURL = l->incrInfo_.PulsarServiceURL;
  co.token = l->incrInfo_.PulsarAuthentication;
  co.connectionTimeout = l->options_.connectionTimeout;
  co.operationTimeout = l->options_.operationTimeout;
  co.receiverQueueSize = l->options_.receiverQueueSize;
  co.logger = l->logger_;
  auto client = mq::Client::Create(std::move(co));
  if (!client) return std::unexpected(client.error());
  auto consumer = (*client)->Subscribe(l->ctx_, "persistent://" + l->incrInfo_.Topic, l->incrInfo_.SubName,
                                       mq::SubscriptionType::kShared);
  if (!consumer) return std::unexpected(consumer.error());
  // Client and consumer must be in place before preList starts the thread that uses them. A
  // failure above leaves no task running.
  l->client_ = std::move(*client);
  l->consumer_ = std::move(*consumer);
  l->preList();
  return l;
}

// The task's context derives from `ctx_`, so either its end or the destructor's `stopTask_` stops
// the loop. The members are set before the thread that reads them starts.
void PemmetObjectLister::preList() {
  auto [taskCtx, cancel] = cx_common::WithCancel(ctx_);
  taskCtx_ = taskCtx;
  stopTask_ = cancel;
  task_ = std::thread([this] { cx_common::RunWithRecover([this] { ConsumeLoop(); }); });
}

// A good event is returned with its message still unacknowledged, which StoreAndAck settles. An
// unreadable one is acknowledged here and returned as an error, like a receive that brought
// nothing.
cx_common::Result<PemmetObjectLister::Consumed> PemmetObjectLister::consume() {
  auto msg = consumer_->Receive(taskCtx_ ? taskCtx_ : ctx_, options_.receiveTimeout);
  if (!msg) {
    logger_.Info("c.consume recv-ack error", {String("error", msg.error().Text())});
    return std::unexpected(msg.error());
  }
  const std::string id = formatPulsarMessageID(msg->id);
  auto event = DecodeFormatMsg(msg->payload);
  if (!event) {
    // It can never be read: acknowledged so that it does not come back for ever.
    logger_.Info("json decode message err", {String("error", event.error().Text()), String("msgID", id)});
    if (auto st = consumer_->Acknowledge(*msg); !st)
      logger_.Info("pemmet ack failed", {String("msgID", id), String("error", st.error().Text())});
    return std::unexpected(event.error());
  }
  // The broker's id replaces any `messageId` in the payload, since the check for repeats rests on
  // it.
  event->MessageId = id;
  logger_.Info("c.consume recv-ack success", {String("msgID", id)});
  return Consumed{std::move(*event), std::move(*msg)};
}

void PemmetObjectLister::StoreAndAck(Consumed& got, cx_common::TimePoint start) {
  const std::string& id = got.event.MessageId;
  const std::string idKey = std::string(kMessageIdKeyPrefix) + id;
  // The lookup can fail, find nothing or find the id. Only an unknown id leads to a write; a
  // failed lookup is treated like a failed write, because a repeat cannot be ruled out.
  auto seen = db_->Get(idKey);
  if (seen && seen->has_value()) {
    logger_.Info("pemmet event stored already", {String("msgID", id), String("key", **seen)});
  } else {
    // Filed by arrival and not by the event's own time: List moves forward through the minutes, so
    // an event filed under a past one could be missed.
    const std::string key = MinuteText(clock_->WallNow()) + "-" + got.event.Key;
    jobstore::WriteBatch batch;
    batch.Put(key, EncodeFormatMsg(got.event));
    batch.Put(idKey, key);
    auto st = seen ? db_->Write(batch) : cx_common::Status(std::unexpected(seen.error()));
    if (!st) {
      // Not acknowledged: the broker gives it out again after a reconnection.
      logger_.Warn("failed to store message", {String("m", EncodeFormatMsg(got.event)), String("error", st.error().Text())});
      return;
    }
  }
  if (options_.afterStore) options_.afterStore(got.event);
  if (auto st = consumer_->Acknowledge(got.message); !st) {
    // Stored already: the repeat that follows finds its id and is only acknowledged.
    logger_.Info("pemmet ack failed", {String("msgID", id), String("error", st.error().Text())});
  }
  // `start` was taken before the receive, so this time includes the wait for the message.
  logger_.Info("consume time cost",
               {String("msgID", id),
                Int("time(ms)", std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now() - start).count())});
}

void PemmetObjectLister::ConsumeLoop() {
  const auto pauseClock = cx_common::SystemClock();
  while (!taskCtx_->Done()) {
    const auto start = clock_->Now();
    auto got = consume();
    // A receive without a message and an unreadable event both pause here, which keeps a lasting
    // failure from spinning the loop.
    if (!got) {
      (void)pauseClock->SleepFor(taskCtx_, options_.consumeErrorPause);  // the loop sees an ended context
      continue;
    }
    StoreAndAck(*got, start);
  }
}

// ---- listing ---------------------------------------------------------------------------------

cx_common::Status PemmetObjectLister::List(const ListArgs& args) {
  ListArgs a = args;
  a.logger = args.logger.With({String("platform", "VABO"), String("prefix", args.prefix)});
  const cx_logger::Logger& log = a.logger;
  LogStart(log, a.fragFileNum, a.fragMaxSize);
  Batcher batch(a, a.prefix, /*skipFills=*/false);

  // `m` is the minute being read, `p` the position in the store. "202403051407-a" gives minute
  // "202403051407"; a marker without a dash is taken whole. With no marker the listing starts an
  // hour back, at 14:07 with minute 13:07.
  std::string m = a.marker.substr(0, a.marker.find('-'));
  if (m.empty()) m = MinuteText(clock_->WallNow() - std::chrono::hours(1));
  if (!MinuteTime(m))
    return Fail(ErrorKind::kInvalidArgument, "marker \"" + a.marker + "\" does not begin with a 12-digit minute");
  std::string p = a.marker;
  log.Info("pemmet 1", {String("marker", a.marker), String("pre markerMinute", m), String("nowMinute", MinuteText(clock_->WallNow()))});

  struct Read {
    std::string key;
    FormatMsg event;
  };
  for (;;) {
    if (CheckCanceled(a.ctx, log)) return a.ctx->Err();
    log.Info("listing objects", {String("marker", p)});
    const std::string now = MinuteText(clock_->WallNow());
    const std::string next = NextMinute(m);
    // A minute is read only once it is over, since events are filed under it until then: the one
    // ending in 1407 waits until the clock shows 1408.
    if (now < next) {
      (void)clock_->SleepFor(a.ctx, options_.minuteWait);  // an ended context is seen at the loop's top
      continue;
    }
    const std::string markerKey = AfterDash(p);
    log.Info("pemmet 2", {String("marker", p), String("markerKey", markerKey), String("pre markerMinute", m),
                          String("nowMinute", now)});
    std::vector<Read> events;
    int64_t total = 0;
    bool full = false, more = false;
    const bool fromMarker = !p.empty();
    auto st = db_->Scan(m, [&](std::string_view key, std::string_view value) {
      // The engine's scan starts at the minute's first key; a position inside the minute skips
      // what lies before it.
      if (fromMarker && key < std::string_view(p)) return true;
      // The batch is full and a further key exists, so this minute has to be read again from the
      // new position. If the minute's last event fills the batch exactly, `more` stays false and
      // the listing moves on.
      if (full) {
        more = true;
        return false;
      }
      log.Info(fromMarker ? "pemmet 3" : "pemmet 4",
               {String("marker", p), String("markerKey", markerKey), String("pre markerMinute", m), String("nowMinute", now),
                String("iter has key", std::string(key)), String("iter has v", std::string(value))});
      auto ev = DecodeFormatMsg(value);
      if (!ev) {
        logger_.Error("json decode err", {String("error", ev.error().Text()), String("key", std::string(key)),
                                          String("value", std::string(value))});
        return true;
      }
      total += ev->Size;
      events.push_back({std::string(key), std::move(*ev)});
      // Tested after the event is added, so one event gets in however large it is, and the size
      // may be exceeded: with a limit of 100, sizes 60 and 50 stop at 110.
      full = static_cast<int64_t>(events.size()) >= a.fragFileNum || total >= a.fragMaxSize;
      return true;
    });
    // A zero byte appended gives the smallest string after the last key read. The scan keeps a key
    // equal to `p`, so without it the next pass would read that event again.
    std::string newP = events.empty() ? p : events.back().key + std::string(1, '\0');
    log.Info("pemmet 5", {String("marker", newP), String("markerKey", markerKey), String("pre markerMinute", m),
                          String("nowMinute", now), String("iter end", "end")});
    // Neither `p` nor `m` has moved and the gathered events are dropped, so the next round reads
    // the same stretch again.
    if (!st) {
      log.Error("failed to list objects", {String("error", st.error().Text()), String("marker", p)});
      (void)clock_->SleepFor(a.ctx, options_.iteratorErrorPause);  // seen at the loop's top
      continue;
    }
    p = std::move(newP);
    for (const Read& r : events) {
      auto obj = toListerObject(r.event);
      if (!obj) {
        log.Warn("failed to parse object metadata", {String("error", obj.error().Text())});
        continue;
      }
      if (auto added = batch.Add(std::make_shared<Content>(std::move(*obj)), r.key); !added) return added;
    }
    // The batch's marker is the store key of its last object; every key of this pass lies in
    // minute `m`, and the store key is the minute, "-" and the object key.
    const auto& pending = batch.Pending().Contents;
    if (auto handed = batch.Finish(pending.empty() ? std::string() : m + "-" + pending.back()->Key, /*logFinished=*/false);
        !handed) {
      return handed;
    }
    // `p` may stay in the old minute: keys of a later minute sort after it, so none is skipped.
    // With `more` set, the next round reads on in this minute.
    if (!more) m = next;
    log.Info("pemmet 6", {String("marker", p), String("markerKey", markerKey), String("markerMinute", m),
                          String("nowMinute", now), String("for end", "end"),
                          cx_logger::Time("markerMinuteTime", MinuteTime(m).value_or(cx_common::WallTime{})),
                          cx_logger::Bool("timeSlotOver", !more)});
  }
}

}  // namespace lister::lister::pemmet
