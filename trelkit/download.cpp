// The download of an object into a file: GetToFile, the ranged download with its worker pool and
// the checkpoint file of the finished ranges.
#include "trelkit/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>

#include "framework/cx_common/channel.h"
#include "framework/cx_common/clock.h"
#include "framework/cx_common/worker_pool.h"
#include "trelkit/client.h"
#include "trelkit/reader.h"
#include "trelkit/record.h"

namespace trelkit {

namespace download_impl {

constexpr int64_t kMiB = 1048576;
// Bounds how far the feeder in RunDownload runs ahead of the workers: with 100 jobs waiting, its
// next Send blocks until one is taken.
constexpr size_t kJobsCapacity = 100;
constexpr size_t kResultsCapacity = 10000;
constexpr mode_t kMode = 0660;

// Reads errno, so call it straight after the failed call, before anything else can overwrite it.
cx_common::Error OpenError(const std::string& path) {
  return cx_common::Error("open " + path + ": " + std::strerror(errno));
}

// Appends `s` to `out` as a quoted JSON string. Bytes from 0x80 up are copied as they are, except
// for the two separators handled below.
void Quote(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      continue;
    }
    // U+2028 and U+2029 are escaped as well, so the text is safe inside a script.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Skips the two continuation bytes just consumed; the loop's own increment steps over the
      // lead byte.
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  out += '"';
}

// Writes all of `text` to `fd`.
bool WriteAll(int fd, std::string_view text) {
  // write may accept only part of the text, so the accepted prefix is dropped and the rest is
  // tried again. When write fails, errno is left for the caller to report.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Creates or truncates `path` write-only; the descriptor, or the open error.
cx_common::Result<int> CreateTruncate(const std::string& path) {
  // O_TRUNC discards the old contents immediately, so callers open the target only once they are
  // committed to rewriting it. The caller owns the returned descriptor and closes it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kMode);
  if (fd < 0) return cx_common::Fail(OpenError(path));
  return fd;
}

// Copies the body into `fd` at `offset`, at most `limit` bytes (negative: all); the bytes copied
// and the first read or write error.
std::pair<int64_t, std::optional<cx_common::Error>> CopyAt(fennic::BodyReader& body, int fd, int64_t offset,
                                                           int64_t limit) {
  std::vector<char> buf(256 << 10);
  int64_t done = 0;
  while (limit < 0 || done < limit) {
    size_t want = buf.size();
    // Capping each read at what remains of the limit keeps an overlong body from spilling into the
    // next part's range. With a limit of 300000 the first read asks for at most 262144 bytes; if
    // that is filled, the second asks for at most 37856.
    if (limit >= 0) want = static_cast<size_t>(std::min<int64_t>(limit - done, static_cast<int64_t>(buf.size())));
    auto n = body.Read(std::span<char>(buf.data(), want));
    if (!n) return {done, n.error()};
    // A body that ends early is not an error here: the count comes back short with no error, so a
    // caller that expects an exact length must compare it.
    if (*n == 0) break;
    size_t off = 0;
    while (off < *n) {
      // The position is computed for every write and the descriptor's own offset is not used, so a
      // short write resumes exactly where it stopped.
      const ssize_t w = ::pwrite(fd, buf.data() + off, *n - off, offset + done + static_cast<int64_t>(off));
      if (w < 0 && errno == EINTR) continue;
      // The count includes the part of this buffer that was written before the failure.
      if (w <= 0) return {done + static_cast<int64_t>(off), cx_common::Error(std::string("write: ") + std::strerror(errno))};
      off += static_cast<size_t>(w);
    }
    done += static_cast<int64_t>(*n);
  }
  return {done, std::nullopt};
}

// Releases only the body; the response stays usable, since callers go on to return it or attach it
// to an error.
void CloseBody(const ResponsePtr& resp) {
  if (resp) resp->Body.reset();
}

// Reads the finished file back from disk. Parts arrive in no fixed order, so the checksum cannot
// be built up while they are being received.
cx_common::Result<uint64_t> FileCrc(const std::string& path) {
  auto f = FileReader::Open(path);
  if (!f) return cx_common::Fail(f.error());
  return calCRC64(**f);
}

// `want` is the service's value and `got` the one computed from the local file. `head` must not be
// null, because its headers go into the message.
cx_common::Error Mismatch(uint64_t want, uint64_t got, const ResponsePtr& head) {
  return WithResponse(cx_common::Error("verification failed, want:" + std::to_string(want) + ", return:" +
                                       std::to_string(got) + ", header:" + HeaderMapText(head->Header)),
                      head);
}

std::string ErrText(const std::optional<cx_common::Error>& e) { return e ? e->Text() : "<nil>"; }

}  // namespace download_impl

// Takes jobs until the channel is closed and drained, and sends exactly one result per job,
// whether it succeeded or failed. RunDownload relies on that: it receives once for each chunk it
// did not skip. `ctx` goes only to Get, while the channel waits use Background, so a cancelled
// download still reports its jobs.
void downloadWorker(const ObjectService& s, const cx_common::ContextPtr& ctx, cx_common::Channel<Jobs>& jobs,
                    cx_common::Channel<Results>& results, bool durable) {
  using namespace download_impl;
  const cx_common::ClockPtr clock = cx_common::OrSystemClock(s.client->Clock);
  while (auto job = jobs.Receive(cx_common::Background())) {
    ObjectGetOptions opt = job->DownOpt.value_or(ObjectGetOptions{});
    RangeOptions range;
    range.HasStart = range.HasEnd = true;
    range.Start = job->Chunk.OffSet;
    // HTTP ranges include their last byte: offset 1048576 with size 1048576 asks for 1048576 to
    // 2097151.
    range.End = job->Chunk.OffSet + job->Chunk.Size - 1;
    opt.Range = FormatRangeOptions(&range);
    Results r;
    // A zero or negative RetryTimes still gives one attempt.
    const int attempts = std::max(job->RetryTimes, 1);
    for (int i = 0; i < attempts; ++i) {
      // Starts clean on each attempt, so nothing from an earlier one ends up in the result that is
      // sent.
      r = Results{};
      r.PartNumber = job->Chunk.Number;
      auto res = s.Get(ctx, job->Name, &opt, job->VersionId);
      // A failed Get ends the job at once; the attempts of this loop are spent only on bodies that
      // could not be copied in full.
      if (!res) {
        r.err = res.error();
        r.Resp = FailedResponse(res.error());
        break;
      }
      r.Resp = *res;
      // Opened without O_CREAT or O_TRUNC: RunDownload has already prepared the file, and
      // truncating it here would wipe ranges written by other workers.
      const int fd = ::open(job->FilePath.c_str(), O_WRONLY | O_CLOEXEC, kMode);
      if (fd < 0) {
        r.err = OpenError(job->FilePath);
        CloseBody(r.Resp);
        break;
      }
      // This initial value is what gets reported when the response carries no body.
      std::pair<int64_t, std::optional<cx_common::Error>> copied{0, cx_common::Error("no body")};
      if (r.Resp->Body) copied = CopyAt(*r.Resp->Body, fd, job->Chunk.OffSet, job->Chunk.Size);
      // The sync comes before the result is sent, so in durable mode a range enters the checkpoint
      // only after its data has been flushed.
      if (durable && !copied.second && ::fdatasync(fd) != 0)
        copied.second = cx_common::Error(std::string("fdatasync: ") + std::strerror(errno));
      ::close(fd);
      CloseBody(r.Resp);
      // Both conditions are needed, since a body cut short can end without an error.
      if (copied.first == job->Chunk.Size && !copied.second) break;
      if (i + 1 == attempts) {
        r.err = cx_common::Error("io.Copy Failed, nread:" + std::to_string(copied.first) + ", want:" +
                                 std::to_string(job->Chunk.Size) + ", err:" + ErrText(copied.second));
        break;
      }
      clock->SleepFor(cx_common::Background(), std::chrono::milliseconds(1));
    }
    (void)results.Send(cx_common::Background(), std::move(r));
  }
}

// Writes one JSON object and a newline, leaving out zero and empty fields; an empty record gives
// "{}". The keys must match the field tables below, which DecodeCheckpoint reads by.
std::string EncodeCheckpoint(const MultiDownloadCPInfo& info) {
  std::string out = "{";
  bool first = true;
  // Writes the separating comma and the key. The calls below join it to the value with the comma
  // operator, so a single `if` governs both.
  auto key = [&](const char* k) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += k;
    out += "\":";
  };
  if (info.Size != 0) key("contentLength"), out += std::to_string(info.Size);
  if (!info.ETag.empty()) key("eTag"), download_impl::Quote(out, info.ETag);
  if (!info.CRC64.empty()) key("crc64ecma"), download_impl::Quote(out, info.CRC64);
  if (!info.LastModified.empty()) key("lastModified"), download_impl::Quote(out, info.LastModified);
  if (!info.DownloadedBlocks.empty()) {
    key("downloadedBlocks");
    out += '[';
    for (size_t i = 0; i < info.DownloadedBlocks.size(); ++i) {
      const DownloadedBlock& b = info.DownloadedBlocks[i];
      if (i > 0) out += ',';
      out += '{';
      // Offset 0 is omitted like any other zero, so a first block of 1 MiB is written as
      // {"to":1048575}, and "to" then takes no leading comma.
      if (b.From != 0) out += "\"from\":" + std::to_string(b.From);
      if (b.To != 0) out += std::string(b.From != 0 ? "," : "") + "\"to\":" + std::to_string(b.To);
      out += '}';
    }
    out += ']';
  }
  out += "}\n";
  return out;
}

namespace {

const rec::Field kBlockFields[] = {
    TK_FIELD(DownloadedBlock, From, "from", rec::Kind::Json, rec::kOmit),
    TK_FIELD(DownloadedBlock, To, "to", rec::Kind::Json, rec::kOmit),
};
const rec::RecordDesc kBlock{"DownloadedBlock", "", kBlockFields};

}  // namespace

// Only the pointer's type matters, as it selects the overload; the argument itself is not used.
static const rec::RecordDesc& Describe(const DownloadedBlock*) { return kBlock; }

namespace {

const rec::Field kCheckpointFields[] = {
    TK_FIELD(MultiDownloadCPInfo, Size, "contentLength", rec::Kind::Json, rec::kOmit),
    TK_FIELD(MultiDownloadCPInfo, ETag, "eTag", rec::Kind::Json, rec::kOmit),
    TK_FIELD(MultiDownloadCPInfo, CRC64, "crc64ecma", rec::Kind::Json, rec::kOmit),
    TK_FIELD(MultiDownloadCPInfo, LastModified, "lastModified", rec::Kind::Json, rec::kOmit),
    TK_FIELD(MultiDownloadCPInfo, DownloadedBlocks, "downloadedBlocks", rec::Kind::Json, rec::kOmit | rec::kList),
};
const rec::RecordDesc kCheckpoint{"MultiDownloadCPInfo", "", kCheckpointFields};

}  // namespace

cx_common::Result<MultiDownloadCPInfo> DecodeCheckpoint(std::string_view text) {
  MultiDownloadCPInfo out;
  if (auto st = rec::ReadJson(kCheckpoint, &out, text); !st)
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "checkpoint: " + st.error().Message());
  return out;
}

// Writes a sibling temporary file and renames it over `path`, so a reader finds either the old
// record or the new one, not a half-written mix. The fixed ".tmp" name means that two writers must
// not share a path.
cx_common::Status WriteCheckpointFile(const std::string& path, const MultiDownloadCPInfo& info, bool durable) {
  const std::string tmp = path + ".tmp";
  auto fd = download_impl::CreateTruncate(tmp);
  if (!fd) return cx_common::Fail(fd.error());
  bool wrote = download_impl::WriteAll(*fd, EncodeCheckpoint(info));
  // Flushed before the rename, so that after a crash the final name does not lead to contents that
  // never reached the disk.
  if (wrote && durable) wrote = ::fdatasync(*fd) == 0;
  // Saved now because close and unlink can overwrite errno before the message is built.
  const int err = errno;
  // close stands first in the condition so that it runs even when the write failed.
  if (::close(*fd) != 0 || !wrote) {
    ::unlink(tmp.c_str());
    return cx_common::Fail("write " + tmp + ": " + std::strerror(wrote ? errno : err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return cx_common::Fail("rename " + tmp + ": " + why);
  }
  if (durable) {
    // The rename itself reaches the disk with its directory.
    const size_t slash = path.rfind('/');
    // "a/b.cp" gives "a", "b.cp" gives "." and "/b.cp" gives "/".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      (void)::fsync(dfd);
      ::close(dfd);
    }
  }
  return cx_common::Ok();
}

// Decides whether an earlier run can be continued. It returns the stored record and true only when
// that record describes the same object and each of its blocks matches a current chunk exactly;
// those chunks are then marked Done. Otherwise it returns `fresh` and false. A missing checkpoint
// file is created here, and RunDownload checks afterwards that it exists.
std::pair<MultiDownloadCPInfo, bool> checkDownloadedParts(const MultiDownloadCPInfo& fresh, const std::string& path,
                                                          std::vector<Chunk>& chunks, bool durable) {
  const std::pair<MultiDownloadCPInfo, bool> none{fresh, false};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return none;
    if (durable) {
      (void)WriteCheckpointFile(path, fresh, true);
      return none;
    }
    auto created = download_impl::CreateTruncate(path);
    if (created) ::close(*created);
    return none;
  }
  std::string text;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // The empty file created above for a new download also ends in `none`, as it holds no blocks.
  auto stored = DecodeCheckpoint(text);
  if (!stored) return none;
  if (stored->CRC64 != fresh.CRC64 || stored->ETag != fresh.ETag || stored->Size != fresh.Size ||
      stored->LastModified != fresh.LastModified || stored->DownloadedBlocks.empty() || chunks.empty())
    return none;
  // Blocks accepted before the bad one have already set Done. Left set, those flags would make
  // RunDownload skip ranges of a file it is about to truncate.
  auto clear = [&] {
    for (Chunk& c : chunks) c.Done = false;
    return none;
  };
  const int64_t first = chunks.front().Size;
  for (const DownloadedBlock& b : stored->DownloadedBlocks) {
    // Guards the division and the index below against a zero chunk size and a negative offset.
    if (first <= 0 || b.From < 0) return clear();
    // Finds the chunk from the size of the first one: with 1 MiB chunks, offset 2097152 gives
    // index 2.
    const int64_t idx = b.From / first;
    if (idx >= static_cast<int64_t>(chunks.size())) return clear();
    Chunk& c = chunks[static_cast<size_t>(idx)];
    // Catches a changed part size. A block recorded at 1048576 with 1 MiB parts maps to index 0
    // under 2 MiB parts, whose offset is 0, so the record is rejected.
    if (b.From != c.OffSet || b.To != c.OffSet + c.Size - 1) return clear();
    c.Done = true;
  }
  return {std::move(*stored), true};
}

cx_common::Result<ResponsePtr> ObjectService::GetToFile(const cx_common::ContextPtr& ctx, std::string_view name,
                                                        const std::string& localPath, const ObjectGetOptions* opt,
                                                        const std::vector<std::string>& id) const {
  // The request comes before the truncation, so a failed Get leaves an existing local file
  // untouched.
  auto res = Get(ctx, name, opt, id);
  if (!res) return res;
  ResponsePtr resp = *res;
  auto fd = download_impl::CreateTruncate(localPath);
  if (!fd) {
    download_impl::CloseBody(resp);
    return cx_common::Fail(WithResponse(fd.error(), resp));
  }
  std::optional<cx_common::Error> err;
  if (resp->Body) err = download_impl::CopyAt(*resp->Body, *fd, 0, -1).second;
  ::close(*fd);
  download_impl::CloseBody(resp);
  if (err) return cx_common::Fail(WithResponse(*err, resp));
  return resp;
}

cx_common::Result<ResponsePtr> ObjectService::Download(const cx_common::ContextPtr& ctx, std::string_view name,
                                                       const std::string& filePath, const MultiDownloadOptions* opt,
                                                       const std::vector<std::string>& id) const {
  return RunDownload(*this, ctx, name, filePath, opt, id, DownloadPolicy{});
}

// Asks for the object's size and identity with Head, splits it into chunks and fetches a single
// chunk through GetToFile. Otherwise a pool of workers writes ranges into one file while this
// thread collects results, updates the checkpoint and reports progress. The whole-file checksum
// comes last.
cx_common::Result<ResponsePtr> RunDownload(const ObjectService& s, const cx_common::ContextPtr& ctx, std::string_view name,
                                           const std::string& filePath, const MultiDownloadOptions* opt,
                                           const std::vector<std::string>& id, const DownloadPolicy& policy) {
  using namespace download_impl;
  const Client* client = s.client;
  if (policy.keyCheck && client->Conf.ObjectKeySimplifyCheck && CleanPath("/" + std::string(name)) == "/")
    return cx_common::Fail(ObjectKeySimplifyCheckErr());
  static const MultiDownloadOptions kNone;
  const MultiDownloadOptions& o = opt != nullptr ? *opt : kNone;
  const ObjectGetOptions* getOpt = o.Opt ? &*o.Opt : nullptr;
  // Each part sets its own Range, which would silently replace the caller's.
  if (getOpt && !getOpt->Range.empty()) return cx_common::Fail("Download doesn't support Range Options");

  // An object encrypted with a customer key needs the same key headers on Head as on Get.
  ObjectHeadOptions ho;
  if (getOpt) {
    ho.XVaboSSECustomerAglo = getOpt->XVaboSSECustomerAglo;
    ho.XVaboSSECustomerKey = getOpt->XVaboSSECustomerKey;
    ho.XVaboSSECustomerKeyMD5 = getOpt->XVaboSSECustomerKeyMD5;
    ho.XOptionHeader = getOpt->XOptionHeader;
  }
  auto head = s.Head(ctx, name, &ho, id);
  if (!head) return head;
  const ResponsePtr headResp = *head;
  const std::string crcText = headResp->Header.Get("x-vabo-hash-crc64ecma");
  int64_t total = 0;
  {
    const std::string len = headResp->Header.Get("Content-Length");
    char* end = nullptr;
    // strtoll sets errno only on failure, so a leftover value would look like an overflow. The
    // check on `end` rejects trailing text such as "12x".
    errno = 0;
    const long long v = std::strtoll(len.c_str(), &end, 10);
    if (len.empty() || end == nullptr || *end != '\0' || errno != 0 || v < 0)
      return cx_common::Fail(WithResponse(cx_common::Error("strconv.ParseInt: parsing \"" + len + "\": invalid syntax"), headResp));
    total = v;
  }
  int64_t partSize = 0;
  // PartSize counts MiB. Above 8796093022207 the product would overflow int64_t, so it saturates
  // instead.
  if (o.PartSize > 0) partSize = o.PartSize > std::numeric_limits<int64_t>::max() / kMiB ? std::numeric_limits<int64_t>::max() : o.PartSize * kMiB;
  auto split = policy.countLimit ? SplitSizeIntoChunks(total, partSize) : SplitSizeIntoChunksToDownload(total, partSize);
  if (!split) return cx_common::Fail(WithResponse(split.error(), headResp));
  std::vector<Chunk>& chunks = split->Chunks;
  const bool checkCrc = !crcText.empty() && client->Conf.EnableCRC && !o.DisableChecksum;
  const uint64_t want = ReadServiceCrc64(headResp->Header).value;

  // One chunk or none needs no pool, and the checkpoint options are not consulted on this path.
  if (split->Count <= 1) {
    auto got = s.GetToFile(ctx, name, filePath, getOpt, id);
    if (!got || !checkCrc) return got;
    auto local = FileCrc(filePath);
    if (!local) return cx_common::Fail(WithResponse(local.error(), *got));
    if (*local != want) return cx_common::Fail(Mismatch(want, *local, *got));
    return got;
  }

  MultiDownloadCPInfo record;
  std::string cpPath;
  bool resumable = false;
  if (o.CheckPoint) {
    MultiDownloadCPInfo fresh;
    fresh.Size = total;
    fresh.ETag = headResp->Header.Get("ETag");
    fresh.CRC64 = crcText;
    fresh.LastModified = headResp->Header.Get("Last-Modified");
    cpPath = o.CheckPointFile.empty() ? filePath + ".vaboresumabletask" : o.CheckPointFile;
    std::tie(record, resumable) = checkDownloadedParts(fresh, cpPath, chunks, policy.durable);
    // The target must still hold every recorded range; otherwise start over.
    if (resumable && policy.restartShortTarget) {
      struct stat st {};
      int64_t need = 0;
      // `To` is inclusive, so a block ending at 2097151 needs a file of at least 2097152 bytes.
      for (const DownloadedBlock& b : record.DownloadedBlocks) need = std::max(need, b.To + 1);
      if (::stat(filePath.c_str(), &st) != 0 || st.st_size < need) {
        // The flag, the record and the Done marks change together; a leftover mark would leave a
        // hole in the new file.
        resumable = false;
        record = fresh;
        for (Chunk& c : chunks) c.Done = false;
      }
    }
    if (::access(cpPath.c_str(), F_OK) != 0)
      return cx_common::Fail("Open CheckPoint File[" + cpPath + "] Failed:" + OpenError(cpPath).Text());
    // A stale record must not outlive the truncation below.
    if (!resumable && policy.durable) {
      // On every way here `record` equals `fresh`, so the file now lists no blocks.
      if (auto st = WriteCheckpointFile(cpPath, record, true); !st)
        return cx_common::Fail("Open CheckPoint File[" + cpPath + "] Failed:" + st.error().Text());
    }
  }
  // A resumed run keeps the file, since it holds the finished ranges. A new one creates it here,
  // because the workers open it without O_CREAT.
  if (!resumable) {
    auto fd = CreateTruncate(filePath);
    if (!fd) return cx_common::Fail(WithResponse(fd.error(), headResp));
    ::close(*fd);
  }

  const std::shared_ptr<ProgressListener> listener = getOpt && policy.progress ? getOpt->Listener : nullptr;
  // Both channels are declared before the pool, so they are destroyed after it; its tasks hold
  // references to them.
  cx_common::Channel<Jobs> jobs(kJobsCapacity);
  cx_common::Channel<Results> results(kResultsCapacity);
  std::optional<cx_common::Error> failure;
  int64_t consumed = 0;
  {
    const size_t workers = static_cast<size_t>(std::max(o.ThreadPoolSize, 1));
    // The extra thread is for the feeder task. With only `workers` threads, all of them could sit
    // waiting for jobs that the feeder never got to send.
    cx_common::WorkerPool pool(workers + 1, "download");
    for (size_t i = 0; i < workers; ++i) (void)pool.Submit(cx_common::Background(), [&] { downloadWorker(s, ctx, jobs, results, policy.durable); });
    EmitProgress(listener, ProgressEventType::Started, 0, 0, total);
    (void)pool.Submit(cx_common::Background(), [&] {
      for (const Chunk& ch : chunks) {
        if (ch.Done) continue;
        Jobs job;
        job.Name = std::string(name);
        job.FilePath = filePath;
        job.RetryTimes = 3;
        job.VersionId = id;
        job.Chunk = ch;
        ObjectGetOptions& d = job.DownOpt.emplace(getOpt ? *getOpt : ObjectGetOptions{});
        // Progress is reported below per finished part, so the individual requests must not report
        // to the listener too.
        d.Listener.reset();
        (void)jobs.Send(cx_common::Background(), std::move(job));
      }
      // Lets the workers finish what is queued and then leave their loops.
      jobs.Close();
    });
    // The loop only counts: one Receive for each chunk that was not Done. Results arrive in any
    // order, so the part is identified by its PartNumber and not by `ch`.
    for (const Chunk& ch : chunks) {
      if (ch.Done) {
        if (!failure) {
          consumed += ch.Size;
          EmitProgress(listener, ProgressEventType::Data, ch.Size, consumed, total);
        }
        continue;
      }
      auto r = results.Receive(cx_common::Background());
      if (!r) break;
      if (!r->Resp || r->err) {
        failure = cx_common::Error("part " + std::to_string(r->PartNumber) + " get resp Content. error: " + ErrText(r->err));
        // Goes on receiving after a failure, so parts that still succeed reach the checkpoint. If
        // several fail, the last one received is reported.
        continue;
      }
      if (r->PartNumber < 1 || r->PartNumber > split->Count) continue;
      // Part numbers start at 1, and the range check above keeps the index within bounds.
      const Chunk& done = chunks[static_cast<size_t>(r->PartNumber - 1)];
      if (o.CheckPoint) {
        // Only this thread touches `record`, so it needs no lock.
        record.DownloadedBlocks.push_back(DownloadedBlock{done.OffSet, done.OffSet + done.Size - 1});
        (void)WriteCheckpointFile(cpPath, record, policy.durable);
      }
      consumed += done.Size;
      EmitProgress(listener, ProgressEventType::Data, done.Size, consumed, total);
    }
    results.Close();
  }
  // The checkpoint and the partial file stay in place, so a later call with CheckPoint set can
  // resume from them.
  if (failure) {
    EmitProgress(listener, ProgressEventType::Failed, 0, consumed, total, failure);
    return cx_common::Fail(std::move(*failure));
  }
  // Removed before the checksum is compared, so after a mismatch the next call starts over and
  // does not resume from bad data.
  if (o.CheckPoint) ::unlink(cpPath.c_str());
  if (checkCrc) {
    auto local = FileCrc(filePath);
    if (!local) return cx_common::Fail(WithResponse(local.error(), headResp));
    if (*local != want) return cx_common::Fail(Mismatch(want, *local, headResp));
  }
  EmitProgress(listener, ProgressEventType::Completed, 0, consumed, total);
  return headResp;
}

}  // namespace trelkit
