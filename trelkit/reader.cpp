/*
 * Supplies the byte sources for request bodies, plus helpers that measure and digest them. A
 * teeReader wraps another reader and, as bytes pass through its Read, feeds them to a checksum
 * sink and reports progress; the others serve a string, a file, a slice of a file or a limited
 * part of another reader. A read of 0 bytes marks the end, which teeReader and calCRC64 rely on.
 * Before a body is read again it must be rewound, so that position, byte count and checksum start
 * over together.
 */
#include "trelkit/reader.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace trelkit {

teeReader::teeReader(fennic::BodyReaderPtr reader, std::shared_ptr<ChecksumSink> writer, int64_t total_bytes,
                     std::shared_ptr<ProgressListener> listener, bool disable_check_sum)
    : reader_(std::move(reader)),
      writer_(std::move(writer)),
      totalBytes_(total_bytes),
      listener_(std::move(listener)),
      disableCheckSum_(disable_check_sum) {}

// Without a listener this does nothing, so callers need no check of their own. The callback runs
// directly in the caller, so a slow one holds up the transfer.
void EmitProgress(const std::shared_ptr<ProgressListener>& listener, ProgressEventType type, int64_t rw,
                  int64_t consumed, int64_t total, std::optional<cx_common::Error> err) {
  if (!listener) return;
  ProgressEvent ev;
  ev.EventType = type;
  ev.RWBytes = rw;
  ev.ConsumedBytes = consumed;
  ev.TotalBytes = total;
  ev.Err = std::move(err);
  listener->ProgressChangedCallback(ev);
}

void teeReader::Report(ProgressEventType type, int64_t rw, std::optional<cx_common::Error> err) {
  EmitProgress(listener_, type, rw, consumedBytes_, totalBytes_, std::move(err));
}

// For a 10-byte body and a buffer of 8 the events are Started, Data with 8 bytes, Data with 2,
// then Completed on the read that returns 0. Started depends on the count being 0, so it is
// reported again after a Rewind.
cx_common::Result<size_t> teeReader::Read(std::span<char> buf) {
  if (consumedBytes_ == 0) Report(ProgressEventType::Started, 0);
  auto n = reader_ ? reader_->Read(buf) : cx_common::Result<size_t>(0);
  if (!n) {
    Report(ProgressEventType::Failed, 0, n.error());
    return n;
  }
  if (*n > 0) {
    // Counted before the report, so that the Data event's consumed total includes this chunk.
    consumedBytes_ += static_cast<int64_t>(*n);
    if (writer_) {
      if (auto st = writer_->Write(std::string_view(buf.data(), *n)); !st) return cx_common::Fail(st.error());
    }
    Report(ProgressEventType::Data, static_cast<int64_t>(*n));
  } else {
    Report(ProgressEventType::Completed, 0);
  }
  return n;
}

// No reader means an empty body: the length is a known 0, in line with Read, which then returns 0
// at once.
std::optional<uint64_t> teeReader::Length() const { return reader_ ? reader_->Length() : std::optional<uint64_t>(0); }

cx_common::Status teeReader::Rewind() {
  if (reader_) {
    if (auto st = reader_->Rewind(); !st) return st;
  }
  // Without these resets a body sent twice would be counted twice and its checksum would cover
  // both passes. If the inner rewind fails, both are left untouched.
  consumedBytes_ = 0;
  if (writer_) writer_->Reset();
  return cx_common::Ok();
}

// Copies the smaller of the buffer and the unread rest, so n is 0 at the end. SeekTo keeps pos_
// within the data, which the unsigned subtraction needs in order not to wrap.
cx_common::Result<size_t> StringReader::Read(std::span<char> buf) {
  const size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

// A position equal to the size is allowed; the next Read then returns 0.
cx_common::Status StringReader::SeekTo(int64_t pos) {
  if (pos < 0 || static_cast<uint64_t>(pos) > data_.size()) return cx_common::Fail("seek: position out of range");
  pos_ = static_cast<size_t>(pos);
  return cx_common::Ok();
}

// With 3 bytes remaining and a buffer of 8, the inner reader is asked for 3 at most. Only bytes it
// delivered are subtracted, so a short or failed read uses up no more of the limit than it should.
cx_common::Result<size_t> LimitedReader::Read(std::span<char> buf) {
  if (remaining_ <= 0) return size_t{0};
  if (static_cast<int64_t>(buf.size()) > remaining_) buf = buf.first(static_cast<size_t>(remaining_));
  auto n = inner_->Read(buf);
  if (n) remaining_ -= static_cast<int64_t>(*n);
  return n;
}

cx_common::Result<std::shared_ptr<FileReader>> FileReader::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return cx_common::Fail("open " + path + ": " + std::strerror(errno));
  // From here the reader owns the descriptor and closes it in its destructor.
  return std::make_shared<FileReader>(fd);
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

cx_common::Result<size_t> FileReader::Read(std::span<char> buf) {
  while (true) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    // EINTR means a signal came before any byte was read, so the call is simply repeated.
    if (errno != EINTR) return cx_common::Fail(std::string("read: ") + std::strerror(errno));
  }
}

cx_common::Result<int64_t> FileReader::FileSize() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return cx_common::Fail(std::strerror(errno));
  return static_cast<int64_t>(st.st_size);
}

// Counts from the current position: at position 30 of 100 bytes it gives 70, where FileSize gives
// 100. The length is unknown if the descriptor cannot seek, as with a pipe, or stands past the
// end.
std::optional<uint64_t> FileReader::Length() const {
  auto size = FileSize();
  if (!size) return std::nullopt;
  const off_t pos = ::lseek(fd_, 0, SEEK_CUR);
  if (pos < 0 || pos > *size) return std::nullopt;
  return static_cast<uint64_t>(*size - pos);
}

cx_common::Result<int64_t> FileReader::Tell() const {
  const off_t pos = ::lseek(fd_, 0, SEEK_CUR);
  if (pos < 0) return cx_common::Fail(std::string("seek: ") + std::strerror(errno));
  return static_cast<int64_t>(pos);
}

cx_common::Status FileReader::SeekTo(int64_t pos) {
  // A negative pos never reaches lseek, so errno would be left over from some earlier call; EINVAL
  // is reported instead.
  if (pos < 0 || ::lseek(fd_, static_cast<off_t>(pos), SEEK_SET) < 0)
    return cx_common::Fail(std::string("seek: ") + std::strerror(pos < 0 ? EINVAL : errno));
  return cx_common::Ok();
}

// Goes back to the start of the file, wherever the descriptor stood when the reader was created.
cx_common::Status FileReader::Rewind() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) return cx_common::Fail(std::string("seek: ") + std::strerror(errno));
  return cx_common::Ok();
}

cx_common::Result<std::shared_ptr<FileSliceReader>> FileSliceReader::Open(const std::string& path, int64_t offset,
                                                                          int64_t length) {
  if (offset < 0 || length < 0) return cx_common::Fail("file slice: offset and length must not be negative");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return cx_common::Fail("open " + path + ": " + std::strerror(errno));
  struct stat st {};
  // The offset is checked first so that the subtraction cannot go below zero: in a file of 100
  // bytes, offset 90 allows a length of up to 10. No reader owns the descriptor yet, so a refusal
  // has to close it here.
  if (::fstat(fd, &st) != 0 || offset > st.st_size || length > st.st_size - offset) {
    ::close(fd);
    return cx_common::Fail("file slice: bytes " + std::to_string(offset) + " to " + std::to_string(offset + length) +
                           " are not within " + path);
  }
  return std::shared_ptr<FileSliceReader>(new FileSliceReader(fd, offset, length));
}

FileSliceReader::~FileSliceReader() { ::close(fd_); }

cx_common::Result<size_t> FileSliceReader::Read(std::span<char> buf) {
  const int64_t left = length_ - pos_;
  if (left <= 0) return size_t{0};
  const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
  while (true) {
    // pos_ is relative to the slice: offset 100 and position 20 read from byte 120. pread leaves
    // the descriptor's own offset alone, so pos_ is the only position to keep.
    const ssize_t n = ::pread(fd_, buf.data(), want, static_cast<off_t>(offset_ + pos_));
    if (n > 0) {
      pos_ += n;
      return static_cast<size_t>(n);
    }
    // The file became shorter than the slice: an error, never a silently short part.
    if (n == 0) return cx_common::Fail("file slice: the file ended before the slice did");
    if (errno != EINTR) return cx_common::Fail(std::string("read: ") + std::strerror(errno));
  }
}

cx_common::Status FileSliceReader::SeekTo(int64_t pos) {
  if (pos < 0 || pos > length_) return cx_common::Fail("seek: position out of range");
  pos_ = pos;
  return cx_common::Ok();
}

// Looks through one teeReader to the reader inside, then decides by its type. A LimitedReader or
// StringReader answers with what is left to read, a FileReader with the size of the whole file
// whatever its position. An unrecognized type is an error, not a length of 0.
cx_common::Result<int64_t> GetReaderLen(const fennic::BodyReader& reader) {
  const fennic::BodyReader* r = &reader;
  if (const auto* tee = dynamic_cast<const teeReader*>(r); tee != nullptr && tee->Inner()) r = tee->Inner().get();
  if (const auto* lim = dynamic_cast<const LimitedReader*>(r)) return lim->Remaining();
  if (const auto* file = dynamic_cast<const FileReader*>(r)) {
    auto size = file->FileSize();
    if (!size) return cx_common::Fail("can't get reader length: " + size.error().Text());
    return *size;
  }
  if (const auto* s = dynamic_cast<const StringReader*>(r)) return std::max<int64_t>(0, s->Unread());
  if (const auto* fixed = dynamic_cast<const FixedLengthReader*>(r)) return fixed->Size();
  return cx_common::Fail("can't get reader content length, unkown reader type");
}

// Refuses only a length that is known and above the limit. A body of exactly the limit passes, and
// so does one whose length cannot be found.
cx_common::Status CheckReaderLen(const fennic::BodyReader& reader) {
  auto len = GetReaderLen(reader);
  if (len && *len > kMaxSingleUpload)
    return cx_common::Fail("The single object size you upload can not be larger than 5GB");
  return cx_common::Ok();
}

// Returns the 16 raw bytes of the digest, which may include zeros; a caller that needs text has to
// encode them.
std::string calMD5Digest(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), len);
}

// Reads from the current position to the end and does not rewind, so a body to be sent afterwards
// must be rewound first. Each chunk continues from the previous crc, so the result does not depend
// on how the reads are cut, and an empty body gives 0.
cx_common::Result<uint64_t> calCRC64(fennic::BodyReader& reader) {
  std::vector<char> buf(256 << 10);
  uint64_t crc = 0;
  while (true) {
    auto n = reader.Read(buf);
    if (!n) return cx_common::Fail(n.error());
    if (*n == 0) return crc;
    crc = crc64::Update(crc, buf.data(), *n);
  }
}

}  // namespace trelkit
