/*
 * Serves objects from memory as a source downloader, with request counts, queued failures and
 * hooks that a test can set. Put computes an object's digests once and publishes the result as an
 * immutable shared record; the request methods look it up through Find and go on using it without
 * the lock. Each request first pays its token and then passes through Before, which counts it,
 * runs the hook and hands out a queued error, so a request refused by the limiter is not counted.
 * One mutex guards the maps and the list of reads.
 */
#include "worker/pkg/transfer/transfertest/memsource_testing.h"

#include "framework/cx_common/codec.h"
#include "framework/cx_common/md5.h"
#include "trelkit/crc64/crc64.h"
#include "worker/pkg/scheduler/limiter/limiter.h"
#include "worker/pkg/tokenbucket/tokenbucket.h"
#include "worker/pkg/transfer/scheduler.h"

namespace worker::transfer::transfertest {

using cx_common::Error;
using cx_common::ErrorKind;

namespace {

std::string Md5Base64(std::string_view data) {
  const std::string hex = cx_common::Md5ToHex(data);
  std::string raw;
  // Turns each pair of hex digits back into one byte ("5a" becomes 0x5a), 32 digits into 16 bytes,
  // because the Base64 form of an MD5 encodes the raw digest and not its hex text.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return cx_common::EncodeBase64(raw);
}

}  // namespace

void MemSource::Put(const std::string& path, MemObject object) {
  auto stored = std::make_shared<Stored>();
  stored->etag = "\"" + cx_common::Md5ToHex(object.content) + "\"";
  stored->md5 = Md5Base64(object.content);
  stored->crc64 = std::to_string(trelkit::crc64::Checksum(object.content));
  // The object is moved only after the digests above have read its content. Hashing also happens
  // before the lock is taken, so a large object does not hold up other calls.
  stored->obj = std::move(object);
  std::lock_guard lock(mu_);
  // Replaces the pointer and not the record, so a request that already found the old object
  // finishes with its old content and digests.
  objects_[path] = std::move(stored);
}

void MemSource::FailNext(Call call, std::vector<Error> errors) {
  std::lock_guard lock(mu_);
  // Errors are appended, so a second call for the same kind of request queues behind those still
  // waiting.
  for (auto& e : errors) failures_[call].push_back(std::move(e));
}

void MemSource::OnCall(Call call, std::function<void()> hook) {
  std::lock_guard lock(mu_);
  hooks_[call] = std::move(hook);
}

std::string MemSource::EtagOf(const std::string& path) const {
  auto stored = Find(path);
  return stored ? stored->etag : std::string();
}

int64_t MemSource::Calls(Call call) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(call);
  return it == calls_.end() ? 0 : it->second;
}

std::vector<std::string> MemSource::Reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

std::optional<Error> MemSource::Before(Call call) {
  std::function<void()> hook;
  std::optional<Error> fail;
  {
    std::lock_guard lock(mu_);
    ++calls_[call];
    // The hook is copied under the lock but run after it is released: a hook that calls back into
    // this source, for example Put, would otherwise deadlock on mu_. By then the request is
    // counted and its queued error removed, even if the hook throws.
    hook = hooks_[call];
    auto& q = failures_[call];
    if (!q.empty()) {
      fail = q.front();
      q.pop_front();
    }
  }
  if (hook) hook();
  return fail;
}

std::shared_ptr<const MemSource::Stored> MemSource::Find(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = objects_.find(path);
  if (it == objects_.end()) return nullptr;
  return it->second;
}

bool MemSource::CheckErrorCanRetry(const std::optional<Error>& err) {
  return err && (err->Is(ErrorKind::kUnavailable) || err->Is(ErrorKind::kDeadline));
}

cx_common::Result<SourceMeta> MemSource::DownloadMeta(const cx_common::ContextPtr& ctx, const Task& task,
                                                      tokenbucket::TokenBucket& qpsLimiter) {
  if (auto s = qpsLimiter.Take(ctx); !s) return cx_common::Fail(s.error());
  if (auto e = Before(Call::kMeta)) return cx_common::Fail(*e);
  auto stored = Find(task.FilePath);
  if (!stored) return cx_common::Fail(Error::Peer(404, "source object " + task.FilePath + " not found"));
  const MemObject* obj = &stored->obj;
  SourceMeta m;
  // An override changes what the metadata reports, ContentLength included, but not the content, so
  // Download still serves the real bytes.
  m.size = obj->size.value_or(static_cast<int64_t>(obj->content.size()));
  m.header.Set("StorageClass", "STANDARD");
  m.header.Set("ContentLength", std::to_string(m.size));
  m.header.Set("ContentType", "application/octet-stream");
  for (std::string_view k : {"CacheControl", "ContentDisposition", "ContentEncoding", "Expires"}) m.header.Set(k, "");
  m.header.Set("LastModified", obj->lastModified);
  m.header.Set("Etag", stored->etag);
  // The version is built from the same tag and date as the headers, so the two cannot disagree
  // within one answer.
  m.version = SourceVersion{stored->etag, obj->lastModified};
  m.header.Set("ContentMd5", obj->withMd5 ? stored->md5 : "");
  std::string crc;
  // An explicit text wins even when withCrc64 is false; with neither, the header is present but
  // empty.
  if (obj->crc64) {
    crc = *obj->crc64;
  } else if (obj->withCrc64) {
    crc = stored->crc64;
  }
  m.header.Set("Crc64", crc);
  m.meta = obj->meta;
  return m;
}

cx_common::Result<fennic::BodyReaderPtr> MemSource::Download(const cx_common::ContextPtr& ctx, const Task& task,
                                                             TaskChunkNode& tn, tokenbucket::TokenBucket& qpsLimiter) {
  if (auto s = qpsLimiter.Take(ctx); !s) return cx_common::Fail(s.error());
  if (tn.Br) {
    if (auto s = tn.Br->Take(ctx); !s) return cx_common::Fail(s.error());
  }
  const std::optional<std::string> range = ChunkRange(tn);
  if (range && tn.Bc) {
    if (auto s = tn.Bc->TakeConcurrentTask(ctx); !s) return cx_common::Fail(s.error());
  }
  // Every return after the slot is taken must run this exactly once. It tests the same condition
  // as the take, so a whole-object read, which took no slot, frees none.
  auto release = [&] {
    if (range && tn.Bc) tn.Bc->PutConcurrentTask();
  };
  if (auto e = Before(Call::kDownload)) {
    release();
    return cx_common::Fail(*e);
  }
  // Checked after Before, so a hook that cancels the context makes this same request fail.
  if (ctx && ctx->Done()) {
    release();
    return cx_common::Fail(ctx->Err().error());
  }
  auto stored = Find(task.FilePath);
  // The slot covers the request and not the body: it is given back before the bytes are handed
  // out, as the contract demands.
  release();
  if (!stored) return cx_common::Fail(Error::Peer(404, "source object " + task.FilePath + " not found"));
  const MemObject* obj = &stored->obj;
  std::string bytes;
  if (!range) {
    bytes = obj->content;
  } else {
    // End is inclusive, so for 10 bytes the last valid End is 9 and 10 is answered with 416. The
    // sign and order checks come first, which keeps the casts and the length below from wrapping.
    if (tn.Start < 0 || tn.End < tn.Start || static_cast<size_t>(tn.End) >= obj->content.size()) {
      return cx_common::Fail(Error::Peer(416, "range " + *range + " not satisfiable"));
    }
    bytes = obj->content.substr(static_cast<size_t>(tn.Start), static_cast<size_t>(tn.End - tn.Start + 1));
  }
  {
    std::lock_guard lock(mu_);
    // Recorded only once the range is known to be good, so failed, cancelled and unsatisfiable
    // requests do not show up in Reads.
    reads_.push_back(range ? std::to_string(tn.Start) + "-" + std::to_string(tn.End) : "all");
  }
  return NewIOCounter(ctx, tn, fennic::StringBody(std::move(bytes)));
}

cx_common::Result<std::vector<std::string>> MemSource::DownloadSample(const cx_common::ContextPtr& ctx, const Task& task,
                                                                      tokenbucket::TokenBucket& qpsLimiter,
                                                                      const std::vector<std::string>& ranges) {
  // Looked up once, so all ranges are digested from the same version even if a hook replaces the
  // object in between. A missing object is reported inside the loop, after the token and the
  // count, as for a real request.
  auto stored = Find(task.FilePath);
  const MemObject* obj = stored ? &stored->obj : nullptr;
  std::vector<std::string> out;
  for (const std::string& r : ranges) {
    if (auto s = qpsLimiter.Take(ctx); !s) return cx_common::Fail(s.error());
    if (auto e = Before(Call::kSample)) return cx_common::Fail(*e);
    if (!obj) return cx_common::Fail(Error::Peer(404, "source object " + task.FilePath + " not found"));
    const size_t dash = r.find('-');
    if (dash == std::string::npos) return cx_common::Fail(ErrorKind::kInvalidArgument, "bad sample range " + r);
    const size_t a = std::stoull(r.substr(0, dash));
    const size_t b = std::stoull(r.substr(dash + 1));
    if (a > b || b >= obj->content.size()) return cx_common::Fail(Error::Peer(416, "range " + r + " not satisfiable"));
    std::string part = obj->content.substr(a, b - a + 1);
    // The range check above guarantees at least one byte here. XOR with a nonzero value always
    // changes it, so the digest is that of other bytes while Download still gives the true
    // content.
    if (obj->corruptSample) part[0] = static_cast<char>(part[0] ^ 0x5a);
    out.push_back(cx_common::Md5ToHex(part));
  }
  return out;
}

}  // namespace worker::transfer::transfertest
