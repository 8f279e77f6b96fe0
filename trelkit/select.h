// Select: a query over one stored object, whose answer is an event stream of framed messages
// (records, continuations, progress, statistics, the end and errors), each checked by two CRC-32
// values. ObjectSelectResponse takes the stream apart and hands the caller the record bytes as a
// plain byte stream; SelectToFile copies them into a local file.
//
// Message layout (integers big-endian): total length T (int32), headers length H (int32), the
// CRC-32 of those 8 bytes, H bytes of header entries (name length int8, name, a type byte, value
// length int16, value), the payload, and the CRC-32 of everything before it. Every length read
// from the network is bounded before it is used: H >= 0, H + 16 <= T <= MaxMessageLength, every
// header entry inside H, progress and statistics payloads at most MaxXmlPayload. The message CRC
// is computed as the bytes arrive, so no message is kept whole.
//
// Every exact read of the body runs on a task the stream owns, into the stream's own buffer, and
// is waited for at most Timeout (through the client's clock). After a time-out the stream is
// failed: every later Read gives the same error, and Close ends the task by ending the body.
// A stream is used by one caller at a time; Close (or the destructor) joins its task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "trelkit/client.h"
#include "trelkit/errors.h"
#include "trelkit/record.h"

namespace trelkit {

struct OpDef;

// ---- the request ---------------------------------------------------------------------------

struct SelectCSVInput {
  std::string RecordDelimiter, FieldDelimiter, QuoteCharacter, QuoteEscapeCharacter, AllowQuotedRecordDelimiter,
      FileHeaderInfo, Comments;
};
struct SelectJSONInput {
  std::string Type;
};
struct SelectInputSerialization {
  std::string CompressionType;
  std::optional<SelectCSVInput> CSV;
  std::optional<SelectJSONInput> JSON;
};
struct SelectCSVOutput {
  std::string QuoteFields, RecordDelimiter, FieldDelimiter, QuoteCharacter, QuoteEscapeCharacter;
};
struct SelectJSONOutput {
  std::string RecordDelimiter;
};
struct SelectOutputSerialization {
  std::optional<SelectCSVOutput> CSV;
  std::optional<SelectJSONOutput> JSON;
};
// The request body, root "SelectRequest"; Expression and ExpressionType are always written, the
// rest only when set.
struct ObjectSelectOptions {
  std::string Expression;
  std::string ExpressionType;
  std::optional<SelectInputSerialization> InputSerialization;
  std::optional<SelectOutputSerialization> OutputSerialization;
  std::string RequestProgress;  // "RequestProgress" holding "Enabled"
};
const rec::RecordDesc& Describe(const SelectCSVInput*);
const rec::RecordDesc& Describe(const SelectJSONInput*);
const rec::RecordDesc& Describe(const SelectInputSerialization*);
const rec::RecordDesc& Describe(const SelectCSVOutput*);
const rec::RecordDesc& Describe(const SelectJSONOutput*);
const rec::RecordDesc& Describe(const SelectOutputSerialization*);
const rec::RecordDesc& Describe(const ObjectSelectOptions*);

// The row: POST "<key>?select&select-type=2", the options as the XML body, the answer body left
// open, one attempt.
extern const OpDef kObjectSelect;

// ---- the stream ----------------------------------------------------------------------------

// Message kinds (ObjectSelectResult::FrameType).
inline constexpr int kRecordsFrame = 4;
inline constexpr int kContinuationFrame = 5;
inline constexpr int kProgressFrame = 6;
inline constexpr int kStatsFrame = 7;
inline constexpr int kEndFrame = 8;
inline constexpr int kErrorFrame = 9;

struct SelectDataFrame {
  std::string ContentType;  // ":content-type" of the last records message
  int32_t ConsumedBytesLength = 0;  // record bytes of the current message delivered so far
  int32_t LeftBytesLength = 0;      // not maintained
};
// The payload of a progress ("Progress") or statistics ("Stats") message.
struct SelectProgressFrame {
  int64_t BytesScanned = 0;
  int64_t BytesProcessed = 0;
  int64_t BytesReturned = 0;
};
struct ErrorFrame {
  std::string Code;
  std::string Message;
  // "Error Code: <code>, Error Message: <message>".
  std::string Error() const;
};

// The reader's state. The message CRC is kept running (PayloadCRC over PayloadLength bytes of
// the current message, prelude included) instead of the message's bytes.
struct ObjectSelectResult {
  int32_t TotalFrameLength = 0;
  int32_t TotalHeaderLength = 0;
  bool NextFrame = true;
  int FrameType = 0;
  uint32_t PayloadCRC = 0;
  uint64_t PayloadLength = 0;
  SelectDataFrame DataFrame;
  SelectProgressFrame ProgressFrame;
  SelectProgressFrame StatsFrame;
  std::optional<trelkit::ErrorFrame> ErrorFrame;
};

struct SelectStreamSettings {
  // How long one exact read of the body may wait ("timeout is %d(second)").
  int TimeoutSeconds = 3;
  // The largest message accepted; a larger announced total length fails the stream.
  int32_t MaxMessageLength = 16 << 20;
  // The largest progress or statistics payload accepted.
  int32_t MaxXmlPayload = 1 << 20;
};

// What one Read gives: the bytes delivered into the caller's buffer, and whether the data ended
// (after the end event, or where the body ended between messages) or the read failed. With an
// error, `n` counts the bytes delivered before the failing piece.
struct SelectRead {
  size_t n = 0;
  bool eof = false;
  std::optional<cx_common::Error> err;
};

class ObjectSelectResponse {
 public:
  // Takes the open answer of a select request.
  ObjectSelectResponse(ResponsePtr resp, cx_common::CancelFunc cancelBody, cx_common::ClockPtr clock,
                       SelectStreamSettings settings);
  ~ObjectSelectResponse();
  ObjectSelectResponse(const ObjectSelectResponse&) = delete;
  ObjectSelectResponse& operator=(const ObjectSelectResponse&) = delete;

  int StatusCode = 0;
  fennic::Headers Headers;
  ObjectSelectResult Frame;
  // Set once the end event was read (or SelectToFile is done); every later Read gives end of data.
  bool Finish = false;

  // The record bytes, into `p` (readFrames).
  SelectRead Read(std::span<char> p);
  // Ends the body (and with it any read still pending on it) and joins the reading task; the
  // body's own close gives nothing to report, so this never fails. Later Reads fail.
  cx_common::Status Close();
  bool Closed() const { return closed_; }

  // ---- the steps of Read ----
  std::optional<cx_common::Error> analysisPrelude();
  std::optional<cx_common::Error> analysisHeader();
  // Delivers record bytes of the current message into `p`; `got` the count delivered.
  std::optional<cx_common::Error> analysisRecords(std::span<char> p, size_t* got);
  std::optional<cx_common::Error> analysisXml(SelectProgressFrame& into, const rec::RecordDesc& d);
  // Reads the message CRC and compares it with the running one (`label` names the message kind);
  // the reader is then between messages whatever the outcome.
  std::optional<cx_common::Error> payloadChecksum(const char* label);
  // Reads exactly dst.size() bytes on the stream's task into its own buffer, then into `dst`,
  // waiting at most the time-out; a short body gives the bytes it had and end of data.
  struct Exact {
    size_t n = 0;
    bool eof = false;
    std::optional<cx_common::Error> err;
  };
  Exact fixedLengthRead(std::span<char> dst);

 private:
  void Task();
  // The bytes just read count into the running message CRC.
  void Consume(const char* p, size_t n);
  // An exact read, its bytes counted into the message CRC unless they are the CRC itself; a
  // failure fails the stream, a short body marks it ended.
  std::optional<cx_common::Error> Fixed(std::span<char> dst, bool counted = true);

  ResponsePtr resp_;
  cx_common::CancelFunc cancelBody_;
  cx_common::ClockPtr clock_;
  SelectStreamSettings settings_;
  std::optional<cx_common::Error> failed_;  // the stream is failed: every Read gives this
  bool bodyEnded_ = false;                   // the body ended: every Read gives end of data
  bool closed_ = false;

  // The reading task and what it shares with the waiting reader.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool want_ = false;  // a read is asked for (need_ bytes into buf_)
  size_t need_ = 0;
  std::vector<char> buf_;
  bool done_ = false;  // its result is in
  Exact result_;
  cx_common::CancelFunc wake_;  // ends the waiter's sleep
  std::jthread task_;
};
using ObjectSelectResponsePtr = std::shared_ptr<ObjectSelectResponse>;

// The checksum comparison: no error when the CRC-32 equals `received`, else "parse type: <label>,
// checksum failed, cal: <computed>, rec: <received>\n".
std::optional<cx_common::Error> checksum(uint32_t computed, uint32_t received, std::string_view label);

// "map[k:v k2:v2]", names in order: how header maps are printed in error texts.
std::string HeaderMapText(const std::map<std::string, std::string>& headers);

}  // namespace trelkit
