// The lister of incremental jobs: instead of listing a bucket it follows the object-change events
// that the source side publishes to a queue topic. Two halves meet in the job's event store:
//
// - the consumer task (quick listing only) receives each event, stores it under the minute of
//   its receipt and the object key ("YYYYMMDDhhmm-key", local time), and acknowledges it only
//   once it is stored, so that a crash in between brings the event again instead of losing it;
//   the message id is kept beside the event, so that an event that comes again is stored once
//   even when it comes in a later minute;
// - List reads the store one minute at a time, in key order, once the clock shows that the
//   minute is over, and hands the events on in batches. It never ends by itself: it follows
//   the clock until its context is cancelled.
//
// Safe for concurrent List calls (the quick and the slow listing, one call per prefix): each
// keeps its own minute, position and batch. The consumer task stops when the job's context ends
// or the lister goes away.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/cx_logger/logger.h"
#include "lister/pkg/jobstore/store.h"
#include "lister/pkg/lister/lister.h"
#include "lister/pkg/pemmet/client.h"

namespace lister::lister::pemmet {

// The incremental source description of a job.
struct IncrInfo {
  std::string Region;
  std::string Endpoint;
  std::string Topic;
  std::string SubName;
  std::string PulsarServiceURL;
  std::string PulsarAuthentication;
};

// One object-change event: a message's payload and a store entry's value.
struct FormatMsg {
  std::string MessageId;
  std::string JobId;
  std::string Key;
  std::string Time;
  int64_t Size = 0;
  std::string Action;
  std::string Bucket;
};

// The description as JSON text. Every member is optional but must be text when present.
cx_common::Result<IncrInfo> ParseIncrInfo(std::string_view text);
// An event as JSON: "key" must be a non-empty text, "size" an integer, the others texts when
// present.
cx_common::Result<FormatMsg> DecodeFormatMsg(std::string_view text);
// All seven members, always.
std::string EncodeFormatMsg(const FormatMsg& m);

// "ledger:entry:batch index:partition" in decimal, e.g. "12:34:-1:0".
std::string formatPulsarMessageID(const ::lister::pemmet::MessageId& id);

// Key unchanged, "time" read as RFC 3339, size.
cx_common::Result<Content> toListerObject(const FormatMsg& m);

// The store key prefix of a minute: 12 digits in the local zone.
std::string MinuteText(cx_common::WallTime t);

// Store keys beginning with this hold the store key an event went in under, by message id;
// no minute's prefix (twelve digits) begins with it.
inline constexpr std::string_view kMessageIdKeyPrefix = "msgid/";

struct Options {
  // The time of receipt, the minute List may read, and List's pauses. Null: the system clock.
  cx_common::ClockPtr clock;
  std::chrono::milliseconds receiveTimeout{10000};
  std::chrono::milliseconds consumeErrorPause{1000};
  std::chrono::milliseconds minuteWait{60000};
  std::chrono::milliseconds iteratorErrorPause{2000};
  std::chrono::milliseconds connectionTimeout{30000};
  std::chrono::milliseconds operationTimeout{30000};
  uint32_t receiverQueueSize = 1000;
  // Runs between an event's store write and its acknowledgement (tests stop the consumer there).
  std::function<void(const FormatMsg&)> afterStore;
};

class PemmetObjectLister final : public FileLister {
 public:
  ~PemmetObjectLister() override;
  PemmetObjectLister(const PemmetObjectLister&) = delete;
  PemmetObjectLister& operator=(const PemmetObjectLister&) = delete;

  cx_common::Status List(const ListArgs& args) override;

  // One message received and decoded, not yet acknowledged. A payload that is no event is
  // logged with its message id and acknowledged (it can never succeed), and is the error.
  struct Consumed {
    FormatMsg event;
    ::lister::pemmet::Message message;
  };
  cx_common::Result<Consumed> consume();

  const IncrInfo& incrInfo() const { return incrInfo_; }
  bool HasConsumer() const { return consumer_ != nullptr; }

 private:
  friend cx_common::Result<std::shared_ptr<PemmetObjectLister>> NewPemmetLister(
      const cx_common::ContextPtr&, const std::string&, const std::string&, const std::string&, const std::string&,
      jobstore::StorePtr, bool, Options);
  PemmetObjectLister(cx_common::ContextPtr ctx, std::string jobId, jobstore::StorePtr db, IncrInfo info, Options options);

  void preList();
  void ConsumeLoop();
  // Stores one event (and its message id) unless its id is stored already; then acknowledges.
  void StoreAndAck(Consumed& got, cx_common::TimePoint start);

  const cx_common::ContextPtr ctx_;
  const std::string jobId_;
  std::shared_ptr<::lister::pemmet::Client> client_;
  std::unique_ptr<::lister::pemmet::Consumer> consumer_;
  const cx_logger::Logger logger_;
  const jobstore::StorePtr db_;
  const IncrInfo incrInfo_;
  const Options options_;
  const cx_common::ClockPtr clock_;
  cx_common::ContextPtr taskCtx_;
  cx_common::CancelFunc stopTask_;
  std::thread task_;
};

// The lister of an incremental job. `secretID` and `secretKey` are passed by the job engine and
// not used here. With `isQuick` the queue is connected and subscribed ("persistent://" + topic,
// shared subscription) and the consumer task started; a refused token or subscription is the
// error. Without it nothing is contacted and List reads what the store holds.
cx_common::Result<std::shared_ptr<PemmetObjectLister>> NewPemmetLister(const cx_common::ContextPtr& ctx,
                                                                       const std::string& jobId,
                                                                       const std::string& secretID,
                                                                       const std::string& secretKey,
                                                                       const std::string& incrInfo, jobstore::StorePtr db,
                                                                       bool isQuick, Options options = {});

}  // namespace lister::lister::pemmet
