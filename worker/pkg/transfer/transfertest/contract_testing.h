// The source downloaders' contract as a check that each downloader's tests run: given a
// downloader and an object its source holds, CheckTransInMem makes every kind of request the
// pipeline makes and fails with the first rule broken:
//
// - CheckErrorCanRetry of no error is false;
// - DownloadMeta fills the required header keys, its size is the object's, and it costs a token;
// - a read with End 0 gives the whole object, a ranged read exactly the bytes Start..End;
//   every read costs a token, a ranged read takes a slot of the file's read limiter and frees it
//   by the time the request returns (before the body is read), and every byte of a body is
//   counted into the chunk's StatisticBytes as it is read;
// - DownloadSample gives one lower-case hex MD5 per range, of exactly that range, and costs a
//   token per range.
//
// Test support, not linked into the programs. The helpers are safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "framework/cx_common/error.h"
#include "worker/pkg/scheduler/limiter/limiter.h"
#include "worker/pkg/tokenbucket/tokenbucket.h"
#include "worker/pkg/transfer/transfer.h"

namespace worker::transfer::transfertest {

// A bucket that never waits and counts the tokens taken.
class CountingBucket final : public tokenbucket::TokenBucket {
 public:
  void AddToken(int64_t) override {}
  int64_t NeedToken() override { return 0; }
  cx_common::Status Take(const cx_common::ContextPtr& ctx) override { return TakeN(ctx, 1); }
  cx_common::Status TakeN(const cx_common::ContextPtr&, int64_t n) override {
    if (n > 0) taken.fetch_add(n);
    return cx_common::Ok();
  }
  void UpdateRate(int64_t) override {}

  std::atomic<int64_t> taken{0};
};

// A read limiter that never waits and counts takes, frees and the slots held.
class CountingReadLimiter final : public scheduler::limiter::ConcurrentTaskLimiter {
 public:
  void PutConcurrentTask() override {
    puts.fetch_add(1);
    held.fetch_sub(1);
  }
  cx_common::Status TakeConcurrentTask(const cx_common::ContextPtr&) override {
    takes.fetch_add(1);
    held.fetch_add(1);
    return cx_common::Ok();
  }

  std::atomic<int64_t> takes{0};
  std::atomic<int64_t> puts{0};
  std::atomic<int64_t> held{0};
};

// A body that counts every byte read into `counter`, as the job's IO counter does (without its
// pacing): what a downloader's tests give it as the body counter.
fennic::BodyReaderPtr CountInto(std::shared_ptr<std::atomic<int64_t>> counter, fennic::BodyReaderPtr body);

// A transport that answers every request 200 with `headers` and an empty body: a metadata answer
// as a test writes it.
fennic::TransportPtr HeadersTransport(fennic::Headers headers);

// A chunk of `task`'s file for a read of Start..End (End 0: the whole object), with counting
// limiters, an unlimited request rate and a fresh byte counter.
std::shared_ptr<TaskChunkNode> ChunkFor(const Task& task, int64_t start, int64_t end);

// What a member's own rules change in the contract.
struct MemberRules {
  // False for the members that take no slot of the file's read limiter (they still must not
  // hold one when a request has returned).
  bool perFileSlots = true;
  // False against a peer that misreads a one-byte range "bytes=0-0" (s3rver answers the whole
  // object): the samples then start with "0-1".
  bool oneByteSample = true;
};

// Runs the contract (see above) against `in` for the object `task.FilePath` whose content is
// `content`.
cx_common::Status CheckTransInMem(TransInMem& in, const Task& task, std::string_view content,
                                  MemberRules rules = {});
// The same with only `perFileSlots` set: without it (the members that take no per-file limiter)
// a ranged read need not take a slot of the file's read limiter, but must still hold none once
// it returns.
cx_common::Status CheckTransInMem(TransInMem& in, const Task& task, std::string_view content, bool perFileSlots);

}  // namespace worker::transfer::transfertest
