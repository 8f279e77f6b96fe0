/*
 * Runs a select query on a stored object and turns the framed answer into a plain byte stream.
 * Field tables shape the request's XML body; Select sends it and wraps the open response in an
 * ObjectSelectResponse. Read takes each message through analysisPrelude, analysisHeader and a step
 * for its kind, which ends in payloadChecksum except for error messages. The bytes come through
 * Fixed, where a background task does the blocking read so that a timeout can end the wait. Frame
 * carries the position and running checksum from one Read to the next. SelectToFile drives the
 * same stream into a file.
 */
#include "trelkit/select.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "trelkit/invoke.h"

namespace trelkit {

// ---- the request ---------------------------------------------------------------------------

namespace {

using rec::Kind;

// The rows are written as child elements in this order. kOmit leaves out an empty member, so an
// option the caller did not set is absent from the request.
const rec::Field kSelectCSVInputFields[] = {
    TK_FIELD(SelectCSVInput, RecordDelimiter, "", Kind::Element, rec::kOmit),
    TK_FIELD(SelectCSVInput, FieldDelimiter, "", Kind::Element, rec::kOmit),
    TK_FIELD(SelectCSVInput, QuoteCharacter, "", Kind::Element, rec::kOmit),
    TK_FIELD(SelectCSVInput, QuoteEscapeCharacter, "", Kind::Element, rec::kOmit),
    TK_FIELD(SelectCSVInput, AllowQuotedRecordDelimiter, "", Kind::Element, rec::kOmit),
    TK_FIELD(SelectCSVInput, FileHeaderInfo, "", Kind::Element, rec::kOmit),
    TK_FIELD(SelectCSVInput, Comments, "", Kind::Element, rec::kOmit),
};
const rec::Field kSelectJSONInputFields[] = {TK_FIELD(SelectJSONInput, Type, "", Kind::Element, rec::kOmit)};
const rec::Field kSelectInputFields[] = {
    TK_FIELD(SelectInputSerialization, CompressionType, "", Kind::Element, rec::kOmit),
    TK_FIELD(SelectInputSerialization, CSV, "", Kind::Element, rec::kOmit),
    TK_FIELD(SelectInputSerialization, JSON, "", Kind::Element, rec::kOmit),
};
const rec::Field kSelectCSVOutputFields[] = {
    TK_FIELD(SelectCSVOutput, QuoteFields, "", Kind::Element, rec::kOmit),
    TK_FIELD(SelectCSVOutput, RecordDelimiter, "", Kind::Element, rec::kOmit),
    TK_FIELD(SelectCSVOutput, FieldDelimiter, "", Kind::Element, rec::kOmit),
    TK_FIELD(SelectCSVOutput, QuoteCharacter, "", Kind::Element, rec::kOmit),
    TK_FIELD(SelectCSVOutput, QuoteEscapeCharacter, "", Kind::Element, rec::kOmit),
};
const rec::Field kSelectJSONOutputFields[] = {
    TK_FIELD(SelectJSONOutput, RecordDelimiter, "", Kind::Element, rec::kOmit)};
const rec::Field kSelectOutputFields[] = {
    TK_FIELD(SelectOutputSerialization, CSV, "", Kind::Element, rec::kOmit),
    TK_FIELD(SelectOutputSerialization, JSON, "", Kind::Element, rec::kOmit),
};
// Expression and ExpressionType carry no kOmit and are sent even when empty.
// RequestProgress>Enabled puts an Enabled element inside a RequestProgress wrapper, and the
// wrapper goes too when the member is empty.
const rec::Field kObjectSelectOptionsFields[] = {
    TK_FIELD(ObjectSelectOptions, Expression, "", Kind::Element, rec::kNone),
    TK_FIELD(ObjectSelectOptions, ExpressionType, "", Kind::Element, rec::kNone),
    TK_FIELD(ObjectSelectOptions, InputSerialization, "", Kind::Element, rec::kOmit),
    TK_FIELD(ObjectSelectOptions, OutputSerialization, "", Kind::Element, rec::kOmit),
    TK_FIELD(ObjectSelectOptions, RequestProgress, "RequestProgress>Enabled", Kind::Element, rec::kOmit),
};
const rec::RecordDesc kSelectCSVInputDesc{"SelectCSVInput", "", kSelectCSVInputFields};
const rec::RecordDesc kSelectJSONInputDesc{"SelectJSONInput", "", kSelectJSONInputFields};
const rec::RecordDesc kSelectInputDesc{"SelectInputSerialization", "", kSelectInputFields};
const rec::RecordDesc kSelectCSVOutputDesc{"SelectCSVOutput", "", kSelectCSVOutputFields};
const rec::RecordDesc kSelectJSONOutputDesc{"SelectJSONOutput", "", kSelectJSONOutputFields};
const rec::RecordDesc kSelectOutputDesc{"SelectOutputSerialization", "", kSelectOutputFields};
const rec::RecordDesc kObjectSelectOptionsDesc{"ObjectSelectOptions", "SelectRequest", kObjectSelectOptionsFields, {},
                                               &rec::Make<ObjectSelectOptions>};

// The progress and statistics payloads: one table under two roots.
const rec::Field kSelectProgressFields[] = {
    TK_FIELD(SelectProgressFrame, BytesScanned, "", Kind::Element, rec::kOmit),
    TK_FIELD(SelectProgressFrame, BytesProcessed, "", Kind::Element, rec::kOmit),
    TK_FIELD(SelectProgressFrame, BytesReturned, "", Kind::Element, rec::kOmit),
};
// ReadXml compares the root element's name, so the shared table needs a descriptor for each root.
const rec::RecordDesc kSelectProgressDesc{"ProgressFrame", "Progress", kSelectProgressFields};
const rec::RecordDesc kSelectStatsDesc{"StatsFrame", "Stats", kSelectProgressFields};

}  // namespace

// In these overloads the pointer only picks the descriptor by its type and is never read.
const rec::RecordDesc& Describe(const SelectCSVInput*) { return kSelectCSVInputDesc; }
const rec::RecordDesc& Describe(const SelectJSONInput*) { return kSelectJSONInputDesc; }
const rec::RecordDesc& Describe(const SelectInputSerialization*) { return kSelectInputDesc; }
const rec::RecordDesc& Describe(const SelectCSVOutput*) { return kSelectCSVOutputDesc; }
const rec::RecordDesc& Describe(const SelectJSONOutput*) { return kSelectJSONOutputDesc; }
const rec::RecordDesc& Describe(const SelectOutputSerialization*) { return kSelectOutputDesc; }
const rec::RecordDesc& Describe(const ObjectSelectOptions*) { return kObjectSelectOptionsDesc; }

// The body is the options record written as a SelectRequest element. The answer's body stays open
// for ObjectSelectResponse to read piece by piece.
const OpDef kObjectSelect{.name = "Select",
                          .facade = "Object",
                          .method = "POST",
                          .path = "<key>?select&select-type=2",
                          .argNames = {"key"},
                          .body = BodyKind::Xml,
                          .bodyRecord = &kObjectSelectOptionsDesc,
                          .result = ResultKind::RawOpen,
                          .retry = false};

// ---- texts ---------------------------------------------------------------------------------

std::string ErrorFrame::Error() const { return "Error Code: " + Code + ", Error Message: " + Message; }

// Lists the pairs in key order, as std::map keeps them: a=1 and b=2 give "map[a:1 b:2]".
std::string HeaderMapText(const std::map<std::string, std::string>& headers) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : headers) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += v;
  }
  out += ']';
  return out;
}

// Only builds the error; whether the stream fails for good is up to the caller. analysisPrelude
// stores it in failed_, payloadChecksum does not.
std::optional<cx_common::Error> checksum(uint32_t computed, uint32_t received, std::string_view label) {
  if (computed == received) return std::nullopt;
  return cx_common::Error(cx_common::ErrorKind::kInvalidArgument,
                          "parse type: " + std::string(label) + ", checksum failed, cal: " + std::to_string(computed) +
                              ", rec: " + std::to_string(received) + "\n");
}

namespace {

// Four bytes of total length, four of header length and four of CRC over those eight.
constexpr size_t kSelectPreludeLength = 12;
// Record bytes moved per exact read: a caller's large buffer is filled in several.
constexpr size_t kSelectRecordChunk = 64 << 10;

// Bytes are read unsigned so that one above 0x7F does not spread its sign over the others. 00 00
// 01 00 gives 256; a first byte of 0x80 or more gives a negative length, which analysisPrelude
// refuses. For a CRC the cast back to uint32_t restores the bits.
int32_t SelectBE32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<int32_t>((uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3]);
}
int16_t SelectBE16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<int16_t>((u[0] << 8) | u[1]);
}
// crc is the sum so far, starting at 0, so feeding a message in pieces gives the same result as
// feeding it whole.
uint32_t SelectCrc32(uint32_t crc, const char* p, size_t n) {
  return static_cast<uint32_t>(::crc32(crc, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n)));
}

cx_common::Error SelectFormatError(std::string text) {
  return cx_common::Error(cx_common::ErrorKind::kInvalidArgument, std::move(text));
}
cx_common::Error SelectLengthError(int64_t total, int64_t headers) {
  return SelectFormatError("parse type: Prelude, invalid length, total: " + std::to_string(total) +
                           ", headers: " + std::to_string(headers) + "\n");
}
// The marker of a body that ended where an exact read wanted bytes.
cx_common::Error SelectEndOfBody() { return cx_common::Error(cx_common::ErrorKind::kUnavailable, "EOF"); }

}  // namespace

// ---- the stream ----------------------------------------------------------------------------

ObjectSelectResponse::ObjectSelectResponse(ResponsePtr resp, cx_common::CancelFunc cancelBody, cx_common::ClockPtr clock,
                                           SelectStreamSettings settings)
    : resp_(std::move(resp)),
      cancelBody_(std::move(cancelBody)),
      clock_(cx_common::OrSystemClock(std::move(clock))),
      settings_(settings) {
  if (resp_) {
    StatusCode = resp_->StatusCode;
    Headers = resp_->Header;
  }
}

ObjectSelectResponse::~ObjectSelectResponse() { (void)Close(); }

// The order matters: stop_ makes the task leave its wait, the cancel ends a blocked read, the task
// is joined, and only then is the body destroyed, as Task reads through a bare pointer to it.
// Later calls do nothing.
cx_common::Status ObjectSelectResponse::Close() {
  if (closed_) return cx_common::Ok();
  closed_ = true;
  {
    // Set under mu_ so that the task cannot test stop_, miss the change and sleep through the
    // notify.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Ends a read the task may still wait in: the body's transfer is cancelled under it.
  if (cancelBody_) cancelBody_();
  if (task_.joinable()) task_.join();
  if (resp_) resp_->Body.reset();
  return cx_common::Ok();
}

// The background half of fixedLengthRead: waits for a request, reads need_ bytes into buf_, or
// fewer if the body ends or fails, and publishes the result. One thread serves the stream, one
// request at a time.
void ObjectSelectResponse::Task() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return want_ || stop_; });
    if (stop_) return;
    const size_t need = need_;
    // The read may block for long, so it runs without mu_; otherwise a timed-out caller or Close
    // could not get the lock. While want_ is true, buf_ belongs to the task.
    lock.unlock();
    Exact r;
    fennic::BodyReader* body = resp_ && resp_->Body ? resp_->Body.get() : nullptr;
    while (r.n < need) {
      if (body == nullptr) {
        r.eof = true;
        break;
      }
      auto got = body->Read(std::span<char>(buf_.data() + r.n, need - r.n));
      if (!got) {
        r.err = got.error();
        break;
      }
      if (*got == 0) {
        r.eof = true;
        break;
      }
      r.n += *got;
    }
    lock.lock();
    // Clearing want_ hands buf_ back to the caller. wake_ is null if the caller has timed out;
    // otherwise it ends the caller's sleep, and the exchange makes it fire once.
    result_ = std::move(r);
    done_ = true;
    want_ = false;
    if (wake_) std::exchange(wake_, nullptr)();
  }
}

// Reads exactly dst.size() bytes unless the body ends, the read fails or the timeout passes. The
// task never writes to dst itself, because after a timeout the caller's memory may be gone while
// the read still runs.
ObjectSelectResponse::Exact ObjectSelectResponse::fixedLengthRead(std::span<char> dst) {
  Exact out;
  if (dst.empty()) return out;
  if (!task_.joinable()) task_ = std::jthread([this] { Task(); });
  // This context exists to cut the sleep short: the task cancels it when the read is done.
  auto [ctx, wake] = cx_common::WithCancel(cx_common::Background());
  {
    std::lock_guard lock(mu_);
    if (want_) {
      // A read that timed out still owns the buffer: no second read may start beside it.
      out.err = cx_common::Error(cx_common::ErrorKind::kDeadline, "select stream: an earlier read is still pending");
      return out;
    }
    // Growing may move the storage, which is allowed only because want_ was false and the task is
    // idle.
    if (buf_.size() < dst.size()) buf_.resize(dst.size());
    need_ = dst.size();
    done_ = false;
    want_ = true;
    wake_ = std::move(wake);
  }
  cv_.notify_all();
  (void)clock_->SleepUntil(ctx, clock_->Now() + std::chrono::seconds(settings_.TimeoutSeconds));
  std::lock_guard lock(mu_);
  // done_ decides, not how the sleep ended, so a read that finishes right at the deadline still
  // counts.
  if (!done_) {
    // The task keeps its read, into buf_, which this stream owns and no caller ever sees again:
    // the stream is failed from here on.
    wake_ = nullptr;
    out.err = cx_common::Error(cx_common::ErrorKind::kDeadline,
                               "requestId: " + Headers.Get("x-vabo-request-id") + ", readLen timeout, timeout is " +
                                   std::to_string(settings_.TimeoutSeconds) +
                                   "(second),need read:" + std::to_string(dst.size()));
    return out;
  }
  out = result_;
  if (out.n > 0) std::memcpy(dst.data(), buf_.data(), out.n);
  return out;
}

// The trailing CRC covers the whole message before it, so prelude and headers are counted here
// too, despite the field names.
void ObjectSelectResponse::Consume(const char* p, size_t n) {
  Frame.PayloadCRC = SelectCrc32(Frame.PayloadCRC, p, n);
  Frame.PayloadLength += n;
}

// Fills dst completely or returns an error. A failed read is kept in failed_ and ends the stream;
// an end of body sets bodyEnded_ and returns a marker. counted is false for the trailing CRC,
// which must not enter its own sum.
std::optional<cx_common::Error> ObjectSelectResponse::Fixed(std::span<char> dst, bool counted) {
  Exact r = fixedLengthRead(dst);
  if (r.err) {
    failed_ = r.err;
    return r.err;
  }
  if (r.eof) {
    bodyEnded_ = true;
    return SelectEndOfBody();
  }
  if (counted) Consume(dst.data(), dst.size());
  return std::nullopt;
}

std::optional<cx_common::Error> ObjectSelectResponse::analysisPrelude() {
  char p[kSelectPreludeLength];
  // Reset before the read, as Fixed adds the prelude's twelve bytes to the new message's sum.
  Frame.PayloadCRC = 0;
  Frame.PayloadLength = 0;
  if (auto e = Fixed(p)) return e;
  Frame.TotalFrameLength = SelectBE32(p);
  Frame.TotalHeaderLength = SelectBE32(p + 4);
  const auto received = static_cast<uint32_t>(SelectBE32(p + 8));
  // The prelude's own CRC is checked before its lengths are used to size a read.
  if (auto e = checksum(SelectCrc32(0, p, 8), received, "Prelude")) {
    failed_ = e;
    return e;
  }
  const int64_t t = Frame.TotalFrameLength, h = Frame.TotalHeaderLength;
  // Besides headers and payload a message has 16 bytes: 12 of prelude and 4 of trailing CRC. A
  // total of 100 with 50 of headers leaves a payload of 34; a total of 65 is refused. The 64-bit
  // sum keeps a huge header length from overflowing.
  if (h < 0 || h + 16 > t || t > settings_.MaxMessageLength) {
    failed_ = SelectLengthError(t, h);
    return failed_;
  }
  return std::nullopt;
}

// Reads the header entries, then sets the frame's type from them. An entry is a byte of name
// length, the name, a byte that is skipped, two bytes of value length and the value, so it takes
// both lengths plus 4: ":event-type" with "End" is 11 + 3 + 4 = 18.
std::optional<cx_common::Error> ObjectSelectResponse::analysisHeader() {
  std::map<std::string, std::string> headers;
  const int64_t h = Frame.TotalHeaderLength;
  auto invalid = [&](std::string text) {
    failed_ = SelectFormatError(std::move(text) + HeaderMapText(headers) + "\n");
    return failed_;
  };
  int64_t sum = 0;
  while (sum < h) {
    char len[1];
    if (auto e = Fixed(len)) return e;
    // Read as signed, so a name length above 127 turns negative and is refused.
    const int64_t n = static_cast<int8_t>(len[0]);
    if (n < 0 || sum + n + 4 > h) return invalid("header parse failed, invalid entry length, headers: ");
    std::string name(static_cast<size_t>(n) + 3, '\0');
    if (auto e = Fixed(name)) return e;
    const int64_t v = SelectBE16(name.data() + n + 1);
    name.resize(static_cast<size_t>(n));
    // Checked before the value is read, so an entry cannot run past the header block into the
    // payload.
    if (v < 0 || sum + n + v + 4 > h) return invalid("header parse failed, invalid entry length, headers: ");
    std::string value(static_cast<size_t>(v), '\0');
    if (auto e = Fixed(value)) return e;
    headers[std::move(name)] = std::move(value);
    sum += n + v + 4;
  }
  auto find = [&](const char* name) -> const std::string* {
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
  };
  const std::string* type = find(":message-type");
  if (type == nullptr) return invalid("header parse failed, no message-type, headers: ");
  // An error message stops here: its payload and CRC are not read, and Read reports the error from
  // Frame.ErrorFrame.
  if (*type == "error") {
    Frame.FrameType = kErrorFrame;
    trelkit::ErrorFrame ef;
    if (const std::string* c = find(":error-code")) ef.Code = *c;
    if (const std::string* m = find(":error-message")) ef.Message = *m;
    Frame.ErrorFrame = std::move(ef);
    return std::nullopt;
  }
  if (*type != "event") return invalid("header parse failed, invalid message-type: headers: ");
  const std::string* event = find(":event-type");
  if (event == nullptr) return invalid("header parse failed, no event-type, headers: ");
  if (*event == "Records") {
    Frame.FrameType = kRecordsFrame;
    if (const std::string* ct = find(":content-type")) Frame.DataFrame.ContentType = *ct;
  } else if (*event == "Cont") {
    Frame.FrameType = kContinuationFrame;
  } else if (*event == "Progress" || *event == "Stats") {
    Frame.FrameType = *event == "Progress" ? kProgressFrame : kStatsFrame;
    // A progress or statistics payload is read whole: its size is bounded first.
    const int64_t payload = int64_t{Frame.TotalFrameLength} - h - 16;
    if (payload > settings_.MaxXmlPayload) {
      failed_ = SelectLengthError(Frame.TotalFrameLength, h);
      return failed_;
    }
  } else if (*event == "End") {
    Frame.FrameType = kEndFrame;
  } else {
    return invalid("header parse failed, invalid event-type, headers: ");
  }
  return std::nullopt;
}

// Hands out the next piece of a Records payload, at most one chunk, and keeps the position in
// ConsumedBytesLength. With a total of 100,100 and 84 of headers the payload is 100,000: a large
// buffer gets 65,536 bytes, then 34,464, and the CRC is read once 100,000 + 16 equals 100,100 -
// 84.
std::optional<cx_common::Error> ObjectSelectResponse::analysisRecords(std::span<char> p, size_t* got) {
  *got = 0;
  const int64_t left =
      int64_t{Frame.TotalFrameLength} - Frame.TotalHeaderLength - Frame.DataFrame.ConsumedBytesLength - 16;
  const size_t k = static_cast<size_t>(std::min<int64_t>({left, static_cast<int64_t>(p.size()),
                                                          static_cast<int64_t>(kSelectRecordChunk)}));
  if (k > 0) {
    if (auto e = Fixed(p.first(k))) {
      // Setting failed_ also covers a body that ends inside the payload, so Read reports an error
      // there and not eof.
      failed_ = cx_common::Error(e->Kind(), "read data frame error: " + e->Text());
      return failed_;
    }
  }
  Frame.DataFrame.ConsumedBytesLength += static_cast<int32_t>(k);
  *got = k;
  if (int64_t{Frame.DataFrame.ConsumedBytesLength} + 16 ==
      int64_t{Frame.TotalFrameLength} - Frame.TotalHeaderLength) {
    Frame.DataFrame.ConsumedBytesLength = 0;
    return payloadChecksum("RecordFrame");
  }
  return std::nullopt;
}

std::optional<cx_common::Error> ObjectSelectResponse::analysisXml(SelectProgressFrame& into, const rec::RecordDesc& d) {
  // analysisPrelude has ruled out a negative size and analysisHeader has bounded it by
  // MaxXmlPayload.
  std::string payload(static_cast<size_t>(int64_t{Frame.TotalFrameLength} - Frame.TotalHeaderLength - 16), '\0');
  if (auto e = Fixed(payload)) return e;
  if (!payload.empty()) {
    if (auto st = rec::ReadXml(d, &into, payload); !st) {
      failed_ = st.error();
      return failed_;
    }
  }
  return payloadChecksum("XmlFrame");
}

// Closes a message by comparing its trailing CRC with the sum kept since the prelude. NextFrame is
// set before the comparison and a mismatch is not stored in failed_, so a later Read starts at the
// next message.
std::optional<cx_common::Error> ObjectSelectResponse::payloadChecksum(const char* label) {
  const uint32_t computed = Frame.PayloadCRC;
  char c[4];
  if (auto e = Fixed(c, false)) return e;
  Frame.NextFrame = true;
  Frame.PayloadCRC = 0;
  Frame.PayloadLength = 0;
  return checksum(computed, static_cast<uint32_t>(SelectBE32(c)), label);
}

// Fills p with record bytes across message borders until it is full or the stream ends or fails. n
// can be above zero together with err or eof, so a caller must take those bytes first. On an open,
// unfinished stream an empty p returns at once with none of the three set.
SelectRead ObjectSelectResponse::Read(std::span<char> p) {
  SelectRead out;
  if (closed_) {
    out.err = cx_common::Error(cx_common::ErrorKind::kInvalidArgument, "select stream is closed");
    return out;
  }
  if (Finish) {
    out.eof = true;
    return out;
  }
  if (Frame.ErrorFrame) {
    out.err = cx_common::Error(cx_common::ErrorKind::kInternal, Frame.ErrorFrame->Error());
    return out;
  }
  if (failed_) {
    out.err = failed_;
    return out;
  }
  if (bodyEnded_) {
    out.eof = true;
    return out;
  }
  // An error of a step: the stream's failure, the end of the body, or this read's own.
  auto fail = [&](cx_common::Error e) {
    if (failed_) {
      out.err = failed_;
    } else if (bodyEnded_) {
      out.eof = true;
    } else {
      out.err = std::move(e);
    }
    return out;
  };
  while (out.n < p.size()) {
    // False while a Records message is only partly read; the call then resumes it with the type
    // and position kept in Frame.
    if (Frame.NextFrame) {
      Frame.NextFrame = false;
      if (auto e = analysisPrelude()) return fail(std::move(*e));
      if (auto e = analysisHeader()) return fail(std::move(*e));
    }
    switch (Frame.FrameType) {
      case kRecordsFrame: {
        size_t got = 0;
        auto e = analysisRecords(p.subspan(out.n), &got);
        if (e) return fail(std::move(*e));
        out.n += got;
        break;
      }
      case kContinuationFrame:
        if (auto e = payloadChecksum("ContinuationFrame")) return fail(std::move(*e));
        break;
      case kProgressFrame:
        if (auto e = analysisXml(Frame.ProgressFrame, kSelectProgressDesc)) return fail(std::move(*e));
        break;
      case kStatsFrame:
        if (auto e = analysisXml(Frame.StatsFrame, kSelectStatsDesc)) return fail(std::move(*e));
        break;
      case kEndFrame:
        if (auto e = payloadChecksum("EndFrame")) return fail(std::move(*e));
        Finish = true;
        out.eof = true;
        return out;
      case kErrorFrame:
        out.err = cx_common::Error(cx_common::ErrorKind::kInternal, Frame.ErrorFrame->Error());
        return out;
      default:
        // Not reached: every message that gets here has a kind.
        failed_ = SelectFormatError("select stream: message of no kind");
        out.err = failed_;
        return out;
    }
  }
  return out;
}

// ---- the operations ------------------------------------------------------------------------

cx_common::Result<ObjectSelectResponsePtr> ObjectService::Select(const cx_common::ContextPtr& ctx, std::string_view name,
                                                                 const ObjectSelectOptions& opt,
                                                                 const SelectStreamSettings* settings) const {
  // The answer's body is read under a context of the stream's own, which Close cancels.
  auto [body_ctx, cancel] = cx_common::WithCancel(ctx ? ctx : cx_common::Background());
  const std::string_view args[] = {name};
  InvokeArgs a;
  a.path = args;
  a.body = &opt;
  auto res = invoke(*client, body_ctx, kObjectSelect, a);
  if (!res) {
    // No stream exists to own the context, so it is ended here.
    cancel();
    return cx_common::Fail(std::move(res.error()));
  }
  return std::make_shared<ObjectSelectResponse>(std::move(*res), std::move(cancel), client->Clock,
                                                settings ? *settings : SelectStreamSettings{});
}

namespace {

// Discards record bytes until the end or the first error, while later messages such as Stats still
// reach Frame. The buffer must not be empty, or Read would give neither eof nor an error and the
// loop would not end.
void SelectDrain(ObjectSelectResponse& s) {
  std::vector<char> buf(kSelectRecordChunk);
  for (;;) {
    SelectRead r = s.Read(buf);
    if (r.err || r.eof) return;
  }
}

cx_common::Error SelectFileError(const std::string& what, const std::string& path, int err) {
  const cx_common::ErrorKind kind = err == ENOENT   ? cx_common::ErrorKind::kNotFound
                                    : err == EACCES ? cx_common::ErrorKind::kPermission
                                                    : cx_common::ErrorKind::kInvalidArgument;
  return cx_common::Error(kind, what + " " + path + ": " + std::strerror(err));
}

}  // namespace

// Creates the file or empties an existing one, then copies the record bytes into it. Once Select
// has succeeded the stream is closed on every return, but its headers and last frame can still be
// looked at through stream. A failure partway leaves the file with what was written.
cx_common::Status ObjectService::SelectToFile(const cx_common::ContextPtr& ctx, std::string_view name,
                                              const std::string& path, const ObjectSelectOptions& opt,
                                              ObjectSelectResponsePtr* stream,
                                              const SelectStreamSettings* settings) const {
  auto s = Select(ctx, name, opt, settings);
  if (!s) return cx_common::Fail(std::move(s.error()));
  ObjectSelectResponsePtr sel = std::move(*s);
  // Handed out before the file is opened, so it is set even when the open fails.
  if (stream) *stream = sel;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
  if (fd < 0) {
    // Saved at once, as draining and closing may overwrite errno.
    const int err = errno;
    SelectDrain(*sel);
    (void)sel->Close();
    return cx_common::Fail(SelectFileError("open", path, err));
  }
  std::optional<cx_common::Error> failure;
  std::vector<char> buf(kSelectRecordChunk);
  while (!failure) {
    SelectRead r = sel->Read(buf);
    // write may take fewer bytes than asked, so at moves on by what it took. Bytes that came with
    // an error or eof are written before either is looked at.
    for (size_t at = 0; at < r.n && !failure;) {
      const ssize_t w = ::write(fd, buf.data() + at, r.n - at);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failure = SelectFileError("write", path, errno);
        break;
      }
      at += static_cast<size_t>(w);
    }
    if (r.err && !failure) failure = r.err;
    if (r.eof) break;
  }
  // Some file systems report a write error only at close, so its result counts unless an earlier
  // failure is held.
  if (::close(fd) != 0 && !failure) failure = SelectFileError("close", path, errno);
  sel->Finish = true;
  SelectDrain(*sel);
  (void)sel->Close();
  if (failure) return cx_common::Fail(std::move(*failure));
  return cx_common::Ok();
}

}  // namespace trelkit
