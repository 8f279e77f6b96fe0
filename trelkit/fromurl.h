// Copying what an HTTP(S) URL serves into an object without a local file: one task reads the
// download and cuts it into parts held in memory (partFactory), while the calling task uploads
// them one by one as a multipart upload, which it aborts on any failure.
//
// The download goes through the client's URLClient, by default the outbound-safe client: a URL
// given by a caller cannot reach loopback, link-local, private or multicast addresses, or a
// port other than 80 and 443, directly or by redirect.
//
// A partFactory is driven by one reader task and one consumer; PutFromURL owns both and joins the
// reader before it returns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "framework/cx_common/error.h"
#include "framework/fennic/transport.h"
#include "trelkit/client.h"
#include "trelkit/multipart.h"

namespace trelkit {

inline constexpr size_t kFromURLSlice = 1 << 20;  // bytes of one read of the download

// Absent options act as all-zero.
struct ObjectPutFromURLOptions {
  int PartSize = 0;   // MiB; below 1: 8
  int QueueSize = 0;  // finished parts that may wait in memory; below 1: 10
  std::optional<InitiateMultipartUploadOptions> InitOptions;
  // Not sent; tests only: the most part buffers that were in memory at once.
  std::atomic<int>* peakBuffered = nullptr;
};

class partFactory {
 public:
  partFactory(size_t partSize, int queueSize, std::atomic<int>* peak = nullptr);
  ~partFactory();  // stops and joins the reader task
  partFactory(const partFactory&) = delete;
  partFactory& operator=(const partFactory&) = delete;

  // Starts the reader task on `body`. Once.
  void Produce(fennic::BodyReaderPtr body);
  // The reader task: slices of kFromURLSlice bytes cut into parts until the stream ends, an
  // error comes or a stop signal is seen.
  void Run(fennic::BodyReaderPtr body);
  // Appends `data` to the current part; the part that was full when the call began, if any.
  std::optional<std::string> Write(std::string_view data);
  // The stop signal; never blocks.
  void Close();

  // The consumer's side of the two queues: a part, the read error, or the end (both closed).
  // Waiting parts are handed out before the error.
  struct End {};
  std::variant<std::string, cx_common::Error, End> Next();
  // A part handed out by Next is no longer in memory.
  void Release();

 private:
  // False when a stop signal came first.
  bool PutPart(std::string part);
  void Finish(std::optional<cx_common::Error> err);
  void Count(int delta);

  const size_t partSize_;
  const size_t queueSize_;
  std::atomic<int>* peak_;
  std::string current_;
  bool currentCounted_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> parts_;
  std::optional<cx_common::Error> err_;
  bool closed_ = false;  // both queues (the error queue first, then the part queue)
  bool stop_ = false;
  int buffered_ = 0;
  std::thread reader_;
};

}  // namespace trelkit
