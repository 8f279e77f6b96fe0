/*
 * Decides whether a finished copy matches its source, either by comparing CRC-64 texts or by
 * comparing MD5 digests of sampled byte ranges. For the sampled way, CheckSample draws one list of
 * ranges from the task's size, reads it from the source and then from the destination through
 * ReadSide, and compares the digests index by index. A source that can't be read ends the check
 * before the destination is asked. sampleTest reduces the result to a status.
 */
#include "worker/pkg/transfer/verify.h"

#include <random>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/retry.h"

namespace worker::transfer {
namespace {

using cx_logger::String;

// Shared by the retry and mismatch warnings, so both identify a task by the same fields.
cx_logger::Field TaskField(const Task& t) {
  return cx_logger::Object("task", {String("TaskId", t.TaskId), cx_logger::Int("FragId", t.FragId),
                                    String("FilePath", t.FilePath), cx_logger::Int("Size", t.Size)});
}

// Reads one side up to conf.ReadTries times; an answer with the wrong number or form of digests
// counts as a failed read, since comparing it would judge bytes nobody read.
template <typename ReadFn>
cx_common::Result<std::vector<std::string>> ReadSide(const SampleConf& conf, const std::vector<std::string>& ranges,
                                                     std::string_view what, const Task& task,
                                                     const cx_logger::Logger& logger, ReadFn&& read) {
  // A setting of 0 or less still gives one read.
  const int tries = std::max(1, conf.ReadTries);
  const cx_common::ClockPtr clock = cx_common::OrSystemClock(conf.clock);
  // ReadRetryPause between the tries, never cancelled.
  return cx_common::Retry(cx_common::Background(), *clock, cx_common::RetryPolicy::Fixed(tries, conf.ReadRetryPause),
                          [&](int attempt) -> cx_common::Result<std::vector<std::string>> {
                            cx_common::Result<std::vector<std::string>> got = read();
                            if (got) {
                              // A malformed answer is turned into an error here, so it takes the
                              // same path as a failed read: a warning, then the next try.
                              auto st = CheckSampleDigests(ranges, *got);
                              if (st) return got;
                              got = cx_common::Fail(st.error());
                            }
                            logger.Warn(what, {TaskField(task), cx_logger::Int("attempt", attempt),
                                               cx_logger::ErrorField(got.error())});
                            return got;
                          });
}

}  // namespace

// The destination is looked at first, so two empty sides log "empty dst crc64". A pass with
// nothing to compare differs from a real match only in the log line.
bool verifyCrc64(const File& file, const std::string& dstCrc64, const cx_logger::Logger& logger) {
  const cx_logger::Logger log = logger.With({String("jobId", file.TaskId), String("filePath", file.FilePath)});
  if (dstCrc64.empty()) {
    log.Info("empty dst crc64");
    return true;
  }
  if (file.Crc64.empty()) {
    log.Info("empty src crc64");
    return true;
  }
  if (file.Crc64 != dstCrc64) {
    log.Warn("crc64 check failed", {String("src crc64", file.Crc64), String("dst crc64", dstCrc64)});
    return false;
  }
  log.Info("crc64 check success", {String("src crc64", file.Crc64), String("dst crc64", dstCrc64)});
  return true;
}

std::vector<std::string> generateSampleRangeBySize(const SampleConf& conf, int64_t size) {
  const int64_t times = conf.SampleTimes;
  const int64_t b = conf.SampleByte;
  std::vector<std::string> out;
  if (size <= 0 || times <= 0 || b <= 0) return out;
  // Integer halves, strictly compared: with SampleByte 1023, sizes 2046 and 2047 both halve to
  // 1023 and take the whole file, 2048 is sampled. Here size is at least 2b + 2, so the upper
  // bound of the draw below stays positive.
  if (b < size / 2) {
    std::mt19937_64 rng(static_cast<uint64_t>(cx_common::SystemClock()->WallNow().time_since_epoch().count()));
    std::uniform_int_distribution<int64_t> pick(0, size - b - 1);
    for (int64_t i = 0; i < times; ++i) {
      int64_t v = pick(rng);
      // Moves a start out of the first third. With size 3000 and b 1023 the draw is 0 to 1976; 400
      // becomes 1400, and 1500 stays.
      if (v < size / 3) v += size / 3;
      // The shift can push a range past the end: a draw of 990 becomes 1990, and 3013 is clipped
      // to 2999, the last byte.
      const int64_t e = std::min(size - 1, v + b);
      out.push_back(std::to_string(v) + "-" + std::to_string(e));
    }
    return out;
  }
  out.push_back("0-" + std::to_string(size - 1));
  return out;
}

SampleCheck CheckSample(const CommonTrans& trans, const SampleConf& conf, const File& file, const Task& task,
                        const cx_logger::Logger& logger) {
  SampleCheck out;
  if (!conf.Sample) return out;
  const std::vector<std::string> ranges = generateSampleRangeBySize(conf, task.Size);
  if (ranges.empty()) return out;
  // Keeps the kind of the cause, so a caller can still tell an unavailable side from an internal
  // error.
  auto unreadable = [&](std::string message, const cx_common::Error& cause) {
    out.outcome = SampleOutcome::kUnreadable;
    out.err = cx_common::Error(cause.Kind(), std::move(message), cause);
    return out;
  };
  // Stands after the skip checks, so a job with sampling off may lack all three, and before the
  // reads, which dereference them.
  if (!trans.In || !trans.Out || !trans.QpsLimiter) {
    return unreadable("MD5 data sampling not verified",
                      cx_common::Error(cx_common::ErrorKind::kInternal, "the job has no source, destination or bucket"));
  }
  auto src = ReadSide(conf, ranges, "sample src error", task, logger, [&] {
    return trans.In->DownloadSample(cx_common::Background(), task, *trans.QpsLimiter, ranges);
  });
  if (!src) return unreadable("MD5 data sampling not verified: the source sample could not be read", src.error());
  auto dst = ReadSide(conf, ranges, "sample dst error", task, logger,
                      [&] { return trans.Out->DownloadSample(cx_common::Background(), file, ranges); });
  if (!dst) return unreadable("MD5 data sampling not verified: the destination sample could not be read", dst.error());
  // ReadSide returns only lists that CheckSampleDigests accepted for these ranges, which is what
  // allows indexing both sides. The first difference ends the check, so at most one mismatch is
  // logged.
  for (size_t i = 0; i < ranges.size(); ++i) {
    if ((*src)[i] != (*dst)[i]) {
      logger.Warn(kSampleMismatch, {TaskField(task), String("diffRange", ranges[i]), String("srcMd5", (*src)[i]),
                                    String("dstMd5", (*dst)[i])});
      out.outcome = SampleOutcome::kMismatch;
      out.err = cx_common::Error(cx_common::ErrorKind::kInternal, std::string(kSampleMismatch));
      return out;
    }
  }
  out.outcome = SampleOutcome::kPassed;
  return out;
}

cx_common::Status sampleTest(const CommonTrans& trans, const SampleConf& conf, const File& file, const Task& task,
                             const cx_logger::Logger& logger) {
  SampleCheck c = CheckSample(trans, conf, file, task, logger);
  // A skipped check carries no error and comes out as Ok, just like a passed one.
  if (c.err) return cx_common::Fail(*c.err);
  return cx_common::Ok();
}

}  // namespace worker::transfer
