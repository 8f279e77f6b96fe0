// Upload bodies: the wrapper that checksums and counts every byte as it goes out (teeReader),
// progress events, the reader kinds whose length is known before sending, and the digests of
// whole readers.
//
// Readers are owned by one call at a time; a teeReader is not safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/cx_common/error.h"
#include "framework/fennic/transport.h"
#include "trelkit/crc64/crc64.h"

namespace trelkit {

enum class ProgressEventType { Started = 0, Data = 1, Completed = 2, Failed = 3 };

struct ProgressEvent {
  ProgressEventType EventType = ProgressEventType::Started;
  int64_t RWBytes = 0;
  int64_t ConsumedBytes = 0;
  int64_t TotalBytes = 0;
  std::optional<cx_common::Error> Err;
};

class ProgressListener {
 public:
  virtual ~ProgressListener() = default;
  virtual void ProgressChangedCallback(const ProgressEvent& event) = 0;
};

// Tells `listener` (when there is one) of one event.
void EmitProgress(const std::shared_ptr<ProgressListener>& listener, ProgressEventType type, int64_t rw,
                  int64_t consumed, int64_t total, std::optional<cx_common::Error> err = std::nullopt);

// A digest fed with every byte of a body.
class ChecksumSink {
 public:
  virtual ~ChecksumSink() = default;
  virtual cx_common::Status Write(std::string_view data) = 0;
  virtual uint64_t Sum64() const = 0;
  virtual std::string Sum() const = 0;
  virtual void Reset() = 0;
};

class Crc64Sink final : public ChecksumSink {
 public:
  cx_common::Status Write(std::string_view data) override {
    digest_.Write(data);
    return cx_common::Ok();
  }
  uint64_t Sum64() const override { return digest_.Sum64(); }
  std::string Sum() const override { return digest_.Sum(); }
  void Reset() override { digest_.Reset(); }

 private:
  crc64::Digest digest_;
};

// The body wrapper of uploads: counts, checksums and reports progress while the transport pulls
// the bytes, so the CRC-64 of an upload is ready when its answer arrives, without a second pass.
class teeReader final : public fennic::BodyReader {
 public:
  teeReader(fennic::BodyReaderPtr reader, std::shared_ptr<ChecksumSink> writer, int64_t total_bytes,
            std::shared_ptr<ProgressListener> listener, bool disable_check_sum = false);

  cx_common::Result<size_t> Read(std::span<char> buf) override;
  std::optional<uint64_t> Length() const override;
  // Starts again from the first byte: the count and the checksum start again too, so that a
  // replayed upload is checked against its own bytes.
  cx_common::Status Rewind() override;

  int64_t Size() const { return totalBytes_; }
  uint64_t Crc64() const { return writer_ ? writer_->Sum64() : 0; }
  std::string Sum() const { return writer_ ? writer_->Sum() : std::string(); }
  bool HasSink() const { return writer_ != nullptr; }
  bool DisableCheckSum() const { return disableCheckSum_; }
  int64_t ConsumedBytes() const { return consumedBytes_; }
  const fennic::BodyReaderPtr& Inner() const { return reader_; }

 private:
  void Report(ProgressEventType type, int64_t rw, std::optional<cx_common::Error> err = std::nullopt);

  fennic::BodyReaderPtr reader_;
  std::shared_ptr<ChecksumSink> writer_;
  int64_t consumedBytes_ = 0;
  int64_t totalBytes_ = 0;
  std::shared_ptr<ProgressListener> listener_;
  bool disableCheckSum_ = false;
};

// Reader kinds whose length is known before sending (see GetReaderLen).
class FixedLengthReader {
 public:
  virtual ~FixedLengthReader() = default;
  virtual int64_t Size() const = 0;
};

// Readers whose position can be read and set. An upload remembers where its body began, so that a
// failed attempt is sent again from there (not from the first byte of a file the caller had
// already read into).
class SeekableReader {
 public:
  virtual ~SeekableReader() = default;
  virtual cx_common::Result<int64_t> Tell() const = 0;
  virtual cx_common::Status SeekTo(int64_t pos) = 0;
};

// In-memory bytes; the unread length is known. Replayable.
class StringReader final : public fennic::BodyReader, public SeekableReader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  cx_common::Result<size_t> Read(std::span<char> buf) override;
  std::optional<uint64_t> Length() const override { return data_.size() - pos_; }
  cx_common::Status Rewind() override {
    pos_ = 0;
    return cx_common::Ok();
  }
  int64_t Unread() const { return static_cast<int64_t>(data_.size() - pos_); }
  cx_common::Result<int64_t> Tell() const override { return static_cast<int64_t>(pos_); }
  cx_common::Status SeekTo(int64_t pos) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// At most `limit` bytes of another reader.
class LimitedReader final : public fennic::BodyReader {
 public:
  LimitedReader(fennic::BodyReaderPtr inner, int64_t limit) : inner_(std::move(inner)), remaining_(limit) {}
  cx_common::Result<size_t> Read(std::span<char> buf) override;
  std::optional<uint64_t> Length() const override { return static_cast<uint64_t>(remaining_ < 0 ? 0 : remaining_); }
  int64_t Remaining() const { return remaining_; }

 private:
  fennic::BodyReaderPtr inner_;
  int64_t remaining_;
};

// An open file read from its current position; its length is the file's size.
class FileReader final : public fennic::BodyReader, public SeekableReader {
 public:
  // Takes ownership of `fd`.
  explicit FileReader(int fd) : fd_(fd) {}
  static cx_common::Result<std::shared_ptr<FileReader>> Open(const std::string& path);
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  cx_common::Result<size_t> Read(std::span<char> buf) override;
  std::optional<uint64_t> Length() const override;
  cx_common::Status Rewind() override;
  cx_common::Result<int64_t> FileSize() const;
  cx_common::Result<int64_t> Tell() const override;
  cx_common::Status SeekTo(int64_t pos) override;

 private:
  int fd_;
};

// A byte range of a file, [offset, offset + length): the body of one part read from a file. Its
// position is its own (reads use pread, so several slices of one file may be read at once), it
// can be sought back, so an upload of it is retried, and its length is known before sending.
class FileSliceReader final : public fennic::BodyReader, public SeekableReader, public FixedLengthReader {
 public:
  // Opens `path` for the slice; the slice must lie within the file.
  static cx_common::Result<std::shared_ptr<FileSliceReader>> Open(const std::string& path, int64_t offset,
                                                                  int64_t length);
  ~FileSliceReader() override;
  FileSliceReader(const FileSliceReader&) = delete;
  FileSliceReader& operator=(const FileSliceReader&) = delete;

  cx_common::Result<size_t> Read(std::span<char> buf) override;
  std::optional<uint64_t> Length() const override { return static_cast<uint64_t>(length_ - pos_); }
  cx_common::Status Rewind() override {
    pos_ = 0;
    return cx_common::Ok();
  }
  // Positions count from the first byte of the slice.
  cx_common::Result<int64_t> Tell() const override { return pos_; }
  cx_common::Status SeekTo(int64_t pos) override;
  // The bytes left to read.
  int64_t Size() const override { return length_ - pos_; }

 private:
  FileSliceReader(int fd, int64_t offset, int64_t length) : fd_(fd), offset_(offset), length_(length) {}
  int fd_;
  int64_t offset_;
  int64_t length_;
  int64_t pos_ = 0;
};

// Length rules of upload bodies: the remaining limit of a limited reader, a file's size, the
// unread bytes of an in-memory reader, the Size of a FixedLengthReader; any other reader fails
// with "can't get reader content length, unkown reader type".
cx_common::Result<int64_t> GetReaderLen(const fennic::BodyReader& reader);
// Fails with "The single object size you upload can not be larger than 5GB" for a known length
// above 5 GiB; an unknown length passes.
cx_common::Status CheckReaderLen(const fennic::BodyReader& reader);
inline constexpr int64_t kMaxSingleUpload = 5LL * 1024 * 1024 * 1024;

// The 16-byte MD5 digest.
std::string calMD5Digest(std::string_view data);
// CRC-64 of everything `reader` yields.
cx_common::Result<uint64_t> calCRC64(fennic::BodyReader& reader);

}  // namespace trelkit
