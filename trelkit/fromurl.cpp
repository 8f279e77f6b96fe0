/*
 * Copies the content of an http or https URL into an object through a multipart upload, without
 * holding the whole body in memory. A reader thread cuts the download into parts and puts them in
 * a bounded queue, while the calling thread takes them out and uploads them one after another in
 * order. A full queue makes the reader wait, so a slow upload slows the download. The mutex guards
 * the queue, the stop and closed flags, the error and the part counter; the part being filled
 * belongs to the reader thread.
 */
#include "trelkit/fromurl.h"

#include <algorithm>

#include "framework/fennic/safe.h"

namespace trelkit {

namespace {

constexpr size_t kPartSizeUnit = 1 << 20;  // a part size is given in MiB

fennic::TransportPtr DefaultURLClient() {
  static const fennic::TransportPtr client = fennic::NewSafeClient();
  return client;
}

// Runs `f` when the scope ends.
template <class F>
struct AtEnd {
  F f;
  ~AtEnd() { f(); }
};
template <class F>
AtEnd(F) -> AtEnd<F>;

}  // namespace

// queueSize must be at least 1, since PutPart waits for fewer than queueSize_ queued parts. peak
// may be null.
partFactory::partFactory(size_t partSize, int queueSize, std::atomic<int>* peak)
    : partSize_(partSize), queueSize_(static_cast<size_t>(queueSize)), peak_(peak) {}

// The thread uses this object through its captured this pointer, so it is joined before the
// members go away. Close comes first to wake a reader waiting on a full queue, which would
// otherwise block the join forever.
partFactory::~partFactory() {
  Close();
  if (reader_.joinable()) reader_.join();
}

void partFactory::Produce(fennic::BodyReaderPtr body) {
  reader_ = std::thread([this, body = std::move(body)]() mutable { Run(std::move(body)); });
}

// Counts parts from their first byte until Release, not just queued ones. With a queue of 10 the
// peak can reach 13: 10 queued, one uploading, one waiting in PutPart and one just started. Takes
// mu_, so callers must not hold it.
void partFactory::Count(int delta) {
  std::lock_guard lock(mu_);
  buffered_ += delta;
  if (peak_ != nullptr && buffered_ > peak_->load()) peak_->store(buffered_);
}

// Returns at most one filled part, so data must not be longer than partSize_. A full part stays in
// current_ until more bytes arrive: with 8 MiB parts, 16 MiB gives two parts and no empty third,
// and 20 MiB gives 8, 8 and 4.
std::optional<std::string> partFactory::Write(std::string_view data) {
  std::optional<std::string> full;
  while (!data.empty()) {
    if (current_.size() == partSize_) {
      full = std::move(current_);
      current_.clear();
      currentCounted_ = false;
    }
    if (!currentCounted_) {
      Count(1);
      currentCounted_ = true;
    }
    const size_t n = std::min(partSize_ - current_.size(), data.size());
    current_.append(data.substr(0, n));
    data.remove_prefix(n);
  }
  return full;
}

// Returns false once stopped, and the part is then dropped.
bool partFactory::PutPart(std::string part) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stop_ || parts_.size() < queueSize_; });
  if (stop_) return false;
  parts_.push_back(std::move(part));
  cv_.notify_all();
  return true;
}

void partFactory::Finish(std::optional<cx_common::Error> err) {
  std::lock_guard lock(mu_);
  if (err) err_ = std::move(err);
  closed_ = true;
  cv_.notify_all();
}

void partFactory::Run(fennic::BodyReaderPtr body) {
  std::string buf(kFromURLSlice, '\0');
  std::optional<cx_common::Error> err;
  for (;;) {
    {
      // The flag is only looked at between reads; Close does not interrupt a Read in progress.
      std::lock_guard lock(mu_);
      if (stop_) break;
    }
    auto n = body->Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      err = std::move(n.error());
      break;
    }
    if (*n == 0) {
      // End of body: the remainder, possibly a full part, goes out here. After a read error it is
      // discarded instead.
      if (!current_.empty()) {
        std::string last = std::move(current_);
        current_.clear();
        currentCounted_ = false;
        PutPart(std::move(last));
      }
      break;
    }
    auto full = Write(std::string_view(buf.data(), *n));
    if (full && !PutPart(std::move(*full))) break;
  }
  Finish(std::move(err));
}

void partFactory::Close() {
  std::lock_guard lock(mu_);
  stop_ = true;
  cv_.notify_all();
}

// Parts queued before a failure are handed out first, then the error once, then End.
std::variant<std::string, cx_common::Error, partFactory::End> partFactory::Next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !parts_.empty() || err_ || closed_; });
  if (!parts_.empty()) {
    std::string part = std::move(parts_.front());
    parts_.pop_front();
    cv_.notify_all();
    return part;
  }
  if (err_) {
    cx_common::Error e = std::move(*err_);
    err_.reset();
    return e;
  }
  return End{};
}

void partFactory::Release() { Count(-1); }

cx_common::Result<Reply<CompleteMultipartUploadResult>> ObjectService::PutFromURL(
    const cx_common::ContextPtr& ctx, std::string_view name, std::string_view downloadURL,
    const ObjectPutFromURLOptions* opt) const {
  const ObjectPutFromURLOptions none;
  const ObjectPutFromURLOptions& o = opt != nullptr ? *opt : none;
  if (auto u = Url::Parse(downloadURL); !u || (u->scheme != "http" && u->scheme != "https")) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "unsupported URL scheme");
  }
  auto init = InitiateMultipartUpload(ctx, name, o.InitOptions ? &*o.InitOptions : nullptr);
  if (!init) return cx_common::Fail(std::move(init.error()));
  const std::string uploadID = init->Result.UploadID;

  // Destroyed in reverse order: the download is cancelled, the reader task stopped and joined,
  // and a failed call's upload aborted as its last action.
  bool done = false;
  AtEnd abortUnlessDone{[&] {
    if (!done) (void)AbortMultipartUpload(ctx, name, uploadID);
  }};
  std::optional<partFactory> factory;
  // Only the download uses dlctx. Uploads and the abort run on ctx, so cancelling the download
  // leaves them unaffected.
  auto [dlctx, cancel] = cx_common::WithCancel(ctx ? ctx : cx_common::Background());
  AtEnd cancelDownload{[&, c = cancel] { c(); }};

  fennic::Request req;
  req.method = "GET";
  req.url = std::string(downloadURL);
  req.ctx = dlctx;
  req.follow_redirects = true;
  const fennic::TransportPtr transport = client->URLClient ? client->URLClient : DefaultURLClient();
  auto dl = transport->Send(std::move(req));
  if (!dl) return cx_common::Fail(std::move(dl.error()));
  if (dl->status > 299) {
    auto resp = std::make_shared<Response>();
    resp->StatusCode = dl->status;
    resp->Header = std::move(dl->headers);
    resp->Body = std::move(dl->body);
    resp->RequestMethod = "GET";
    return cx_common::Fail(WithResponse(
        cx_common::Error::Peer(dl->status,
                               "the status code of downloadURL response is failed: " + std::to_string(dl->status)),
        std::move(resp)));
  }

  const size_t partSize = static_cast<size_t>(o.PartSize < 1 ? 8 : o.PartSize) * kPartSizeUnit;
  factory.emplace(partSize, o.QueueSize < 1 ? 10 : o.QueueSize, o.peakBuffered);
  factory->Produce(std::move(dl->body));

  CompleteMultipartUploadOptions parts;
  int number = 0;
  for (;;) {
    auto next = factory->Next();
    if (auto* part = std::get_if<std::string>(&next)) {
      ++number;
      auto up = UploadPart(ctx, name, uploadID, number, fennic::StringBody(std::move(*part)));
      // Released before the result is checked, so a failed upload lowers the count too.
      factory->Release();
      if (!up) return cx_common::Fail(std::move(up.error()));
      Object p;
      p.PartNumber = number;
      p.ETag = (*up)->Header.Get("ETag");
      parts.Parts.push_back(std::move(p));
    } else if (auto* err = std::get_if<cx_common::Error>(&next)) {
      return cx_common::Fail(err->Kind(), "url download failed: " + err->Message());
    } else {
      break;
    }
  }
  // An empty body yields no parts, so part 1 is uploaded with no body to give the completion one
  // entry.
  if (number == 0) {
    auto up = UploadPart(ctx, name, uploadID, 1, nullptr);
    if (!up) return cx_common::Fail(std::move(up.error()));
    Object p;
    p.PartNumber = 1;
    p.ETag = (*up)->Header.Get("ETag");
    parts.Parts.push_back(std::move(p));
  }
  auto res = CompleteMultipartUpload(ctx, name, uploadID, &parts);
  if (!res) return cx_common::Fail(std::move(res.error()));
  done = true;
  return res;
}

}  // namespace trelkit
