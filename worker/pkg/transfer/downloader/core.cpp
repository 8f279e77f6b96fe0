/*
 * Carries a source read from its rate limits through the request to a checked answer. ReadChunk
 * does this for one chunk in at most two tries, and SampleDigests does it once for each short
 * range and hashes the bytes. Both hold the answer's status, range, size and version against the
 * task, and a mismatch of version or size becomes an error that IsSourceChanged recognises by its
 * prefix. ReadChunk also wraps the body, so that a wrong length shows up while the caller reads
 * it.
 */
#include "worker/pkg/transfer/downloader/core.h"

#include <algorithm>
#include <charconv>

#include "framework/cx_common/date.h"
#include "framework/cx_common/retry.h"
#include "framework/cx_common/stacktrace.h"
#include "framework/cx_common/md5.h"
#include "worker/pkg/scheduler/limiter/limiter.h"

namespace worker::transfer::downloader {
namespace {

using cx_common::Error;
using cx_common::ErrorKind;


// "a-b" as inclusive offsets.
std::optional<std::pair<int64_t, int64_t>> ParseSpan(std::string_view t) {
  // Both ends must be plain digits and in order: "5-5" is one byte, while "5-", "9-3" and "1-2-3"
  // are refused.
  const size_t dash = t.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto a = ParseLength(t.substr(0, dash));
  auto b = ParseLength(t.substr(dash + 1));
  if (!a || !b || *b < *a) return std::nullopt;
  return std::pair{*a, *b};
}

std::string SpanText(std::optional<std::pair<int64_t, int64_t>> r) {
  return r ? std::to_string(r->first) + "-" + std::to_string(r->second) : std::string("the whole object");
}

cx_common::ContextPtr OrBackground(const cx_common::ContextPtr& ctx) {
  return ctx ? ctx : cx_common::Background();
}

// If-Match compares strongly, so a weak tag would never match and cannot serve as a condition.
bool WeakTag(std::string_view etag) { return etag.starts_with("W/"); }

// The object's total length a Content-Range "bytes a-b/total" names; nullopt for "*" or none.
std::optional<int64_t> RangeTotal(std::string_view cr) {
  // "bytes 0-9/120" gives 120; "*" is no digit, so ParseLength turns an unknown total into
  // nullopt.
  const size_t slash = cr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return ParseLength(cr.substr(slash + 1));
}

// Turns a body of the wrong length into an error, so that a connection cut short cannot pass for
// the end of the object. Overruns and early ends both report kUnavailable. Length is the expected
// count, whatever the inner body says of itself.
class ExactLengthBody final : public fennic::BodyReader {
 public:
  ExactLengthBody(fennic::BodyReaderPtr inner, uint64_t length) : inner_(std::move(inner)), length_(length) {}

  cx_common::Result<size_t> Read(std::span<char> buf) override {
    // An inner read of nothing could return 0, which the check below would take for an early end.
    if (buf.empty()) return size_t{0};
    // One byte more than is left, so that a body running past its length is seen at once.
    const uint64_t left = length_ - std::min(read_, length_);
    // With 10 bytes expected and 8 read, at most 3 are asked for; a third makes 11 and fails. At
    // the full length one byte is still asked for, and 0 is then the normal end.
    auto n = inner_->Read(buf.first(static_cast<size_t>(std::min<uint64_t>(buf.size(), left + 1))));
    if (!n) return n;
    read_ += *n;
    if (read_ > length_) {
      return cx_common::Fail(ErrorKind::kUnavailable, "source body runs past its " + std::to_string(length_) + " bytes");
    }
    if (*n == 0 && read_ < length_) {
      return cx_common::Fail(ErrorKind::kUnavailable, "source body ended after " + std::to_string(read_) + " of " +
                                                          std::to_string(length_) + " bytes");
    }
    return n;
  }
  std::optional<uint64_t> Length() const override { return length_; }

 private:
  fennic::BodyReaderPtr inner_;
  uint64_t length_;
  uint64_t read_ = 0;
};

}  // namespace

// One condition at most: the strong tag if there is one, else the date. With neither, the read
// goes out unconditional and only the checks on the answer are left to notice a change.
std::optional<std::pair<std::string, std::string>> VersionCondition(const SourceVersion& v) {
  if (!v.etag.empty() && !WeakTag(v.etag)) return std::pair<std::string, std::string>{"If-Match", v.etag};
  if (!v.lastModified.empty()) return std::pair<std::string, std::string>{"If-Unmodified-Since", v.lastModified};
  return std::nullopt;
}

SourceVersion VersionOf(const fennic::Headers& headers) {
  return SourceVersion{headers.Get("ETag"), headers.Get("Last-Modified")};
}

// A missing length is accepted as size 0, but one that is not a number fails. The entry is
// rewritten from the parsed value, so "007" becomes "7".
cx_common::Status SizeFromContentLength(SourceMeta& meta) {
  const std::string length = meta.header.Get("ContentLength");
  meta.size = 0;
  if (length.empty()) return cx_common::Ok();
  auto n = ParseLength(length);
  if (!n) return cx_common::Fail(ErrorKind::kUnavailable, "HEAD answer with a Content-Length of \"" + length + "\"");
  meta.size = *n;
  meta.header.Set("ContentLength", std::to_string(*n));
  return cx_common::Ok();
}

void AddVersionCondition(fennic::Headers& headers, const SourceVersion& v) {
  if (auto c = VersionCondition(v)) headers.Set(c->first, c->second);
}

// The text's prefix is the mark IsSourceChanged looks for, so words put in front of it would make
// the error look like an ordinary one and ReadChunk could try again.
cx_common::Error SourceChanged(const std::string& why) {
  return Error(ErrorKind::kInvalidArgument, std::string(kSourceChanged) + ": " + why);
}

bool IsSourceChanged(const cx_common::Error& err) { return err.Text().starts_with(kSourceChanged); }

cx_common::Status CheckReadAnswer(const fennic::Response& resp, std::optional<std::pair<int64_t, int64_t>> range,
                                  const Task& task) {
  const SourceVersion& v = task.Version;
  // Comes before CheckRangeAnswer, which would report a 412 as a plain unavailable answer that may
  // be retried.
  if (resp.status == 412) {
    auto c = VersionCondition(v);
    return cx_common::Fail(SourceChanged("the source refused the read of " + SpanText(range) +
                                         (c ? " under " + c->first + " " + c->second : std::string())));
  }
  if (auto st = CheckRangeAnswer(resp, range); !st) return st;
  // A 206 gives only its part's length in Content-Length, so the whole size is read from
  // Content-Range: Size 100 against "bytes 0-9/120" is a change. A 200 names the whole size
  // itself, so one of 10 bytes for range 0-9 of a 100-byte task fits the range but fails here.
  if (resp.status == 206) {
    if (auto total = RangeTotal(resp.headers.Get("Content-Range")); total && *total != task.Size) {
      return cx_common::Fail(SourceChanged("the object is " + std::to_string(*total) + " bytes now, " +
                                           std::to_string(task.Size) + " when the copy began"));
    }
  } else if (auto length = ParseLength(resp.headers.Get("Content-Length"));
             length && *length != task.Size && (range || task.Size != 0)) {
    // (A whole read of size 0: the metadata read may have named no length at all, and a single
    // read is of one version whatever its length.)
    return cx_common::Fail(SourceChanged("the object is " + std::to_string(*length) + " bytes now, " +
                                         std::to_string(task.Size) + " when the copy began"));
  }
  // The date is a fallback for tasks without a tag. A tag missing from the answer is passed over,
  // not counted as a change.
  if (const std::string* etag = resp.headers.Find("ETag"); etag && !etag->empty() && !v.etag.empty()) {
    if (!SameEntityTag(*etag, v.etag)) {
      return cx_common::Fail(SourceChanged("ETag " + *etag + " answered, " + v.etag + " when the copy began"));
    }
  } else if (v.etag.empty() && !v.lastModified.empty()) {
    const std::string lm = resp.headers.Get("Last-Modified");
    auto now = cx_common::ParseHTTPDate(lm);
    auto then = cx_common::ParseHTTPDate(v.lastModified);
    // Compared as moments, not text, so two spellings of one time agree; a date that cannot be
    // parsed on either side decides nothing.
    if (now && then && *now != *then) {
      return cx_common::Fail(SourceChanged("last modified " + lm + ", " + v.lastModified + " when the copy began"));
    }
  }
  return cx_common::Ok();
}

fennic::BodyReaderPtr ExactLength(fennic::BodyReaderPtr body, uint64_t length) {
  return std::make_shared<ExactLengthBody>(std::move(body), length);
}

// The whole text must be digits: "12x" and an empty string are refused, and so is a number above
// the int64 range, which from_chars reports as an error.
std::optional<int64_t> ParseLength(std::string_view t) {
  // from_chars takes a minus sign, and "-0" would pass as 0.
  if (t.empty() || t.front() < '0' || t.front() > '9') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// Drops query and fragment, where signed URLs can carry their signature, and any user part of the
// authority: "u:p@host/a?x=1" becomes "host/a". An @ in the path stays, because only the text
// between scheme and path is searched.
std::string UrlForLog(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const size_t scheme = url.find("://");
  const size_t hostAt = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t pathAt = url.find('/', hostAt);
  const std::string_view authority = url.substr(hostAt, pathAt == std::string_view::npos ? std::string_view::npos : pathAt - hostAt);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    return std::string(url.substr(0, hostAt)) + std::string(url.substr(hostAt + at + 1));
  }
  return std::string(url);
}

// An answered 404 or 429 stops; a 503, or an error without a peer status, may be tried again.
bool RetryUnlessClientError(const std::optional<cx_common::Error>& err) {
  if (!err) return false;
  const int status = err->PeerStatus();
  return !(err->Is(ErrorKind::kPeerStatus) && status >= 400 && status <= 499);
}

void LogCrash(const cx_logger::Logger& log, std::string_view what, std::string_view err) {
  log.Error(what, {cx_logger::String("err", std::string(err)), cx_logger::String("stack", cx_common::CurrentStackText(1))});
}

cx_logger::Logger FileLogger(const cx_logger::Logger& base, const std::string& jobId, const Task& task) {
  return base.With({cx_logger::String("jobId", jobId), cx_logger::Int("fragId", task.FragId),
                    cx_logger::String("filePath", task.FilePath)});
}

cx_logger::Logger ChunkLogger(const cx_logger::Logger& base, const std::string& jobId, const Task& task,
                              const TaskChunkNode& tn) {
  return base.With({cx_logger::String("jobId", jobId), cx_logger::Int("fragId", task.FragId),
                    cx_logger::String("filePath", task.FilePath), cx_logger::Int("chunkNum", tn.ChunkNum)});
}

void LogMetaSuccess(const cx_logger::Logger& log, const SourceMeta& meta) {
  auto fields = [](const HeaderMap& m) {
    std::vector<cx_logger::Field> out;
    for (const auto& [k, v] : m.All()) out.push_back(cx_logger::String(k, v.empty() ? "" : v.front()));
    return out;
  };
  log.Info("DownloadMeta Success",
           {cx_logger::Object("header", fields(meta.header)), cx_logger::Object("meta", fields(meta.meta))});
}

void ReadSlot::Release() {
  // Moved out first, so a second call finds nothing and cannot give the place back twice.
  if (auto bc = std::move(bc_)) bc->PutConcurrentTask();
  bc_.reset();
}

// Waits for the file's concurrency, the file's rate, the given bucket and the global GET limit, in
// that order. Only the concurrency place is handed back later, through the returned slot; the
// others are spent.
cx_common::Result<ReadSlot> TakeReadSlots(const cx_common::ContextPtr& ctx, const TaskChunkNode& tn,
                                          tokenbucket::TokenBucket& bucket, bool perFile) {
  const cx_common::ContextPtr c = OrBackground(ctx);
  ReadSlot slot;
  if (perFile) {
    if (tn.Bc) {
      if (auto st = tn.Bc->TakeConcurrentTask(c); !st) return cx_common::Fail(st.error());
      slot = ReadSlot(tn.Bc);
    }
    if (tn.Br) {
      if (auto st = tn.Br->Take(c); !st) return cx_common::Fail(st.error());
    }
  }
  if (auto st = bucket.Take(c); !st) return cx_common::Fail(st.error());
  if (auto st = scheduler::limiter::GlobalSrcGetQpsLimiter()->Take(c); !st) return cx_common::Fail(st.error());
  return slot;
}

cx_common::Status TakeMetaSlots(const cx_common::ContextPtr& ctx, tokenbucket::TokenBucket& bucket) {
  const cx_common::ContextPtr c = OrBackground(ctx);
  if (auto st = bucket.Take(c); !st) return st;
  return scheduler::limiter::GlobalSrcNotGetQpsLimiter()->Take(c);
}

cx_common::Status CheckRangeAnswer(const fennic::Response& resp, std::optional<std::pair<int64_t, int64_t>> range) {
  auto refuse = [&](const std::string& why) {
    return cx_common::Fail(ErrorKind::kUnavailable, "read of " + SpanText(range) + ": " + why);
  };
  // A 206 is refused here too, since it would be part of an object asked for whole.
  if (!range) {
    if (resp.status == 200) return cx_common::Ok();
    return refuse("answered " + std::to_string(resp.status) + " instead of 200");
  }
  const int64_t want = range->second - range->first + 1;
  if (resp.status == 200) {
    // The whole object is the range only when it starts at 0 and is exactly as long.
    auto length = ParseLength(resp.headers.Get("Content-Length"));
    if (range->first == 0 && length && *length == want) return cx_common::Ok();
    return refuse("answered 200 with " + (length ? std::to_string(*length) + " bytes" : std::string("no length")) +
                  ": the range was not applied");
  }
  if (resp.status != 206) return refuse("answered " + std::to_string(resp.status) + " instead of 206");
  // "bytes first-last/total", the total possibly "*".
  const std::string cr = resp.headers.Get("Content-Range");
  std::string_view v = cr;
  if (!v.starts_with("bytes ")) return refuse("206 without a byte Content-Range (\"" + cr + "\")");
  v.remove_prefix(6);
  auto span = ParseSpan(v.substr(0, v.find('/')));
  if (!span || *span != *range) return refuse("206 for other bytes (Content-Range \"" + cr + "\")");
  return cx_common::Ok();
}

// Covers only opening the read: once an accepted answer is returned, a body that breaks or has the
// wrong length fails in the caller's hands and is not tried again here.
cx_common::Result<fennic::Response> ReadChunk(const cx_common::ContextPtr& ctx, const TaskChunkNode& tn,
                                              tokenbucket::TokenBucket& bucket, const cx_logger::Logger& log,
                                              const ReadRules& rules, const PrepareAttempt& prepare) {
  const cx_common::ContextPtr c = OrBackground(ctx);
  std::optional<std::pair<int64_t, int64_t>> range;
  if (ChunkRange(tn)) range = std::pair{tn.Start, tn.End};
  // Two tries, back to back. Each try looks at the context itself, so that the try after an end
  // says so in the log; the tries' loop then runs on a context of its own that never ends.
  bool final = false;
  auto attempt = [&](int) -> cx_common::Result<fennic::Response> {
    // Each try starts out as the last one; the early returns for an ended context or a slot not
    // given rely on that, and only a failed prepare or a judged answer may change it.
    final = true;
    if (auto err = c->Err(); !err.has_value()) {
      log.Warn(kDownloadCanceled, {cx_logger::ErrorField(err.error())});
      return cx_common::Fail(err.error());
    }
    auto made = prepare();
    if (!made) {
      final = made.error().final;
      return cx_common::Fail(made.error().err);
    }
    auto slot = TakeReadSlots(c, tn, bucket, rules.perFile);
    if (!slot) return cx_common::Fail(slot.error());  // only an ended context stops a slot
    auto resp = made->send();
    slot->Release();  // the file's limit counts requests being opened, not bodies being read
    if (!resp && resp.error().PeerStatus() == 412) {
      // A client that turns a failure status into an error: the version condition was refused.
      resp = cx_common::Fail(SourceChanged("the source refused the read of " + SpanText(range) + " (" +
                                           resp.error().Text() + ")"));
    }
    if (resp) {
      // Without a parent task there is no recorded size or version, so only the range is checked.
      auto st = tn.ParentTask ? CheckReadAnswer(*resp, range, *tn.ParentTask) : CheckRangeAnswer(*resp, range);
      if (st) {
        if (rules.successField.empty()) {
          log.Info("Download Success");
        } else {
          std::vector<cx_logger::Field> headers;
          for (const auto& [n, v] : resp->headers) headers.push_back(cx_logger::String(n, v));
          log.Info("Download Success", {cx_logger::Object(std::string(rules.successField), std::move(headers))});
        }
        // A whole read is held to the length its answer announced, when it announced one.
        std::optional<int64_t> length = ParseLength(resp->headers.Get("Content-Length"));
        // A range sets its own length, 5-9 being 5 bytes, whether or not the answer names one.
        if (range) length = range->second - range->first + 1;
        if (resp->body && length) resp->body = ExactLength(std::move(resp->body), static_cast<uint64_t>(*length));
        return resp;
      }
      resp = cx_common::Fail(st.error());
    }
    // A changed source cannot be cured by reading again. With no canRetry rule, every other
    // failure that gets here may have the second try.
    final = IsSourceChanged(resp.error()) || (rules.canRetry && !rules.canRetry(resp.error()));
    return resp;
  };
  return cx_common::Retry(cx_common::Background(), *cx_common::SystemClock(), cx_common::RetryPolicy::Fixed(2, {}),
                          attempt, [&](const Error&, int) {
                            return final ? cx_common::RetryVerdict::Stop() : cx_common::RetryVerdict::Again();
                          });
}

// Gives one MD5 per range, in the ranges' order, or fails as a whole at the first range that goes
// wrong. There is no retry here and no per-file limit.
cx_common::Result<std::vector<std::string>> SampleDigests(const cx_common::ContextPtr& ctx,
                                                          tokenbucket::TokenBucket& bucket, const Task& task,
                                                          const std::vector<std::string>& ranges,
                                                          const ReadRange& read) {
  const cx_common::ContextPtr c = OrBackground(ctx);
  std::vector<std::string> out;
  for (const std::string& r : ranges) {
    auto span = ParseSpan(r);
    if (!span) return cx_common::Fail(ErrorKind::kInvalidArgument, "sample range \"" + r + "\" is not first-last");
    if (auto st = bucket.Take(c); !st) return cx_common::Fail(st.error());
    if (auto st = scheduler::limiter::GlobalSrcGetQpsLimiter()->Take(c); !st) return cx_common::Fail(st.error());
    auto resp = read(r);
    if (!resp && resp.error().PeerStatus() == 412) {
      return cx_common::Fail(SourceChanged("the source refused the sample range " + r + " (" + resp.error().Text() + ")"));
    }
    if (!resp) return cx_common::Fail(resp.error());
    if (auto st = CheckReadAnswer(*resp, span, task); !st) return cx_common::Fail(st.error());
    const uint64_t want = static_cast<uint64_t>(span->second - span->first) + 1;
    // One byte of allowance above the wanted size, so an overlong body cannot be cut to the right
    // length and pass.
    auto body = fennic::ReadAll(*resp->body, want + 1);
    resp->body.reset();
    if (!body) return cx_common::Fail(Error::Wrap("sample range " + r, body.error()));
    if (body->size() != want) {
      return cx_common::Fail(ErrorKind::kUnavailable,
                             "sample range " + r + ": " + std::to_string(body->size()) + " bytes read");
    }
    out.push_back(cx_common::Md5ToHex(*body));
  }
  return out;
}

}  // namespace worker::transfer::downloader
