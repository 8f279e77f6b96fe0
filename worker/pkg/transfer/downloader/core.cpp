#include "worker/pkg/transfer/downloader/core.h"

#include <charconv>

#include "framework/cx_common/stacktrace.h"
#include "lister/pkg/utils/md5.h"
#include "worker/pkg/scheduler/limiter/limiter.h"

namespace worker::transfer::downloader {
namespace {

using cx_common::Error;
using cx_common::ErrorKind;


// "a-b" as inclusive offsets.
std::optional<std::pair<int64_t, int64_t>> ParseSpan(std::string_view t) {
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

}  // namespace

std::optional<int64_t> ParseLength(std::string_view t) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size() || v < 0) return std::nullopt;
  return v;
}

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
  if (auto bc = std::move(bc_)) bc->PutConcurrentTask();
  bc_.reset();
}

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

cx_common::Result<fennic::Response> ReadChunk(const cx_common::ContextPtr& ctx, const TaskChunkNode& tn,
                                              tokenbucket::TokenBucket& bucket, const cx_logger::Logger& log,
                                              const ReadRules& rules, const PrepareAttempt& prepare) {
  const cx_common::ContextPtr c = OrBackground(ctx);
  std::optional<std::pair<int64_t, int64_t>> range;
  if (ChunkRange(tn)) range = std::pair{tn.Start, tn.End};
  Error last(ErrorKind::kInternal, "no read attempt");
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto err = c->Err(); !err.has_value()) {
      log.Warn(kDownloadCanceled, {cx_logger::ErrorField(err.error())});
      return cx_common::Fail(err.error());
    }
    auto made = prepare();
    if (!made) {
      if (made.error().final) return cx_common::Fail(made.error().err);
      last = made.error().err;
      continue;
    }
    auto slot = TakeReadSlots(c, tn, bucket, rules.perFile);
    if (!slot) return cx_common::Fail(slot.error());  // only an ended context stops a slot
    auto resp = made->send();
    slot->Release();  // the file's limit counts requests being opened, not bodies being read
    if (resp) {
      auto st = CheckRangeAnswer(*resp, range);
      if (st) {
        if (rules.successField.empty()) {
          log.Info("Download Success");
        } else {
          std::vector<cx_logger::Field> headers;
          for (const auto& [n, v] : resp->headers) headers.push_back(cx_logger::String(n, v));
          log.Info("Download Success", {cx_logger::Object(std::string(rules.successField), std::move(headers))});
        }
        return resp;
      }
      resp = cx_common::Fail(st.error());
    }
    last = resp.error();
    if (rules.canRetry && !rules.canRetry(last)) break;
  }
  return cx_common::Fail(last);
}

cx_common::Result<std::vector<std::string>> SampleDigests(const cx_common::ContextPtr& ctx,
                                                          tokenbucket::TokenBucket& bucket,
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
    if (!resp) return cx_common::Fail(resp.error());
    if (auto st = CheckRangeAnswer(*resp, span); !st) return cx_common::Fail(st.error());
    const uint64_t want = static_cast<uint64_t>(span->second - span->first) + 1;
    auto body = fennic::ReadAll(*resp->body, want + 1);
    resp->body.reset();
    if (!body) return cx_common::Fail(Error::Wrap("sample range " + r, body.error()));
    if (body->size() != want) {
      return cx_common::Fail(ErrorKind::kUnavailable,
                             "sample range " + r + ": " + std::to_string(body->size()) + " bytes read");
    }
    out.push_back(lister::utils::Md5ToHex(*body));
  }
  return out;
}

}  // namespace worker::transfer::downloader
