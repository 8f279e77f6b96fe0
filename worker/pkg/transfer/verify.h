// Copy verification: the CRC-64 check of every copied file (the source's value against the one
// the destination answered for the finished object) and the sampled MD5 check (the digests of
// the same byte ranges read from both sides), which runs when sampling is on and the source
// gives no CRC-64.
//
// A copy is reported verified only when a check really compared something and agreed, or when
// the rules say no check applies: a sample that cannot be read on either side is retried and
// then fails the file as unverified (the copy is kept), never passes it.
//
// The functions keep no state; they are safe to call from any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/error.h"
#include "framework/cx_logger/logger.h"
#include "worker/pkg/transfer/transfer.h"

namespace worker::transfer {

inline constexpr std::string_view kSampleMismatch = "MD5 data sampling verification failed";

// The sampling settings of the worker's configuration, and how unreadable samples are retried.
struct SampleConf {
  bool Sample = false;
  int64_t SampleTimes = 0;  // ranges drawn per file
  int64_t SampleByte = 0;   // a range covers SampleByte + 1 bytes before clipping
  int ReadTries = 3;        // reads of one side before the file fails as unverified; below 1: 1
  std::chrono::milliseconds ReadRetryPause{1000};
  cx_common::ClockPtr clock;  // the pauses; null: the system clock
};

// True when the CRC-64 texts agree exactly (decimal text, no parsing: "123" is not "0123"), or
// when either side has none.
bool verifyCrc64(const File& file, const std::string& dstCrc64, const cx_logger::Logger& logger);

// The sample ranges ("a-b", inclusive) for a file of `size` bytes: none when size, SampleTimes or
// SampleByte is 0 or less; SampleTimes drawn ranges starting past the first third when
// SampleByte < size / 2; else the whole file.
std::vector<std::string> generateSampleRangeBySize(const SampleConf& conf, int64_t size);

// How the sampled check ended.
enum class SampleOutcome {
  kSkipped,     // sampling off, or no range for this size
  kPassed,      // every range agreed
  kMismatch,    // a range differed: the copy is wrong
  kUnreadable,  // a side could not be read after the retries: the copy is not verified
};
struct SampleCheck {
  SampleOutcome outcome = SampleOutcome::kSkipped;
  std::optional<cx_common::Error> err;  // set for kMismatch and kUnreadable
};

// The sampled check of `file` (destination) against `task` (source) through the job's source,
// destination and request-token bucket.
SampleCheck CheckSample(const CommonTrans& trans, const SampleConf& conf, const File& file, const Task& task,
                        const cx_logger::Logger& logger);
// CheckSample as a status: the error of a mismatch or an unreadable sample.
cx_common::Status sampleTest(const CommonTrans& trans, const SampleConf& conf, const File& file, const Task& task,
                             const cx_logger::Logger& logger);

}  // namespace worker::transfer
