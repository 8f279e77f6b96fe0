/*
 * Keeps buckets, objects and multipart uploads in maps guarded by one shared mutex, with their
 * bytes held in memory or, when a data directory is set, in files beside JSON metadata. A caller
 * takes a writer from NewWriter, appends bytes to it, then hands it to PutObject or PutPart, which
 * turns it into a blob before taking the lock and recording it. CompleteUpload builds an object
 * from the blobs of its parts, and GetObject returns content that can be read after the lock is
 * released. On disk, blobs are written before the metadata that names them, so Load can rebuild
 * the maps and delete blob files that nothing names.
 */
#include "testing/vabo/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "framework/cx_common/diagnostics.h"
#include "testing/vabo/digest.h"
#include "testing/vabo/crc.h"

namespace fs = std::filesystem;

namespace testing_vabo {

// The bytes of one object or part: in memory, or a file named `name` in the bucket's blob
// directory.
struct Blob {
  // Set for a memory blob, whose name then stays empty. DropBlob relies on the empty name to know
  // there is no file to delete.
  std::shared_ptr<const std::string> mem;
  std::string name;
  uint64_t size = 0;
  std::string md5;  // raw digest
  // Kept for each blob so that CompleteUpload can join part checksums without reading the data
  // again.
  uint64_t crc64 = 0;
};

// An object's bytes are the concatenation of its blobs: one for a plain upload, the parts in
// order for a completed multipart upload (so completing one moves no data).
struct Store::Object {
  ObjectMeta meta;
  std::vector<std::shared_ptr<Blob>> blobs;
};

// A multipart upload in progress. It can be reached only by a caller that gives both its id and
// the key it was started for.
struct Store::Upload {
  struct Part {
    PartMeta meta;
    std::shared_ptr<Blob> blob;
  };
  std::string key;
  // Held from the start of the upload and copied to the object on completion.
  HeaderList headers;
  std::chrono::system_clock::time_point initiated;
  // Ordered by part number, which gives ListParts its order and lets its marker be a plain number.
  std::map<int, Part> parts;
  bool completing = false;
};

struct Store::Bucket {
  // Sorted by key. List depends on this to jump to its starting point and to stop at the first key
  // outside the prefix.
  std::map<std::string, Object> objects;
  // Keyed by upload id, so several uploads for the same key can exist side by side.
  std::map<std::string, Upload> uploads;
};

namespace {

constexpr size_t kCopyChunk = 1 << 20;

// Makes 32 lowercase hexadecimal digits from two 64-bit random numbers, used both as upload ids
// and as blob file names. The generator is shared by all threads, hence the mutex.
std::string NewId() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  // Two groups of 16 digits and the terminating null: 33 bytes.
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                static_cast<unsigned long long>(rng()));
  return buf;
}

// Accepts just the form NewId produces, so a name read back from disk cannot be anything but a
// plain 32-digit file name.
bool ValidId(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Accepts lowercase digits only and fails on an odd length. "4f" becomes the one byte 4 * 16 + 15
// = 79. On a bad digit, `out` may already hold the bytes before it, so callers must not use it
// after a false return.
bool Unhex(const std::string& hex, std::string* out) {
  if (hex.size() % 2) return false;
  out->clear();
  auto val = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

// `base` joined with plain names that must each be one path component. The result is checked
// to lie under `base` lexically before any caller touches the file system with it.
std::optional<fs::path> Under(const std::string& base, std::initializer_list<std::string_view> names) {
  fs::path root = fs::path(base).lexically_normal();
  fs::path p = root;
  for (std::string_view n : names) {
    // A name with a separator would add more than one component, and ".." would climb out of the
    // base, so both are refused before joining. A null byte would cut the path short in system
    // calls that take C strings.
    if (n.empty() || n == "." || n == ".." || n.find('/') != std::string_view::npos ||
        n.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    p /= std::string(n);
  }
  p = p.lexically_normal();
  auto r = root.begin();
  auto q = p.begin();
  // Compares component by component rather than as text: with the root "/data", a path under
  // "/data2" shares the leading characters but not the component.
  for (; r != root.end(); ++r, ++q) {
    if (r->empty()) continue;  // trailing separator of the root
    if (q == p.end() || *q != *r) return std::nullopt;
  }
  return p;
}

// Hashing lets a key of any length, with slashes or odd bytes, become one file name of fixed
// length: 64 digits and ".json". The key cannot be recovered from the name, so the metadata stores
// it as well.
std::string KeyFileName(const std::string& key) { return Hex(Sha256(key)) + ".json"; }

// Shares ownership of the bytes, so a reader can go on after the object has been replaced or
// deleted.
class MemContent final : public Content {
 public:
  explicit MemContent(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  uint64_t Size() const override { return data_->size(); }
  bool ReadAt(uint64_t offset, char* buf, size_t n) const override {
    // Written as a subtraction because offset + n could wrap around. The first test guarantees
    // that the subtraction itself does not.
    if (offset > data_->size() || n > data_->size() - offset) return false;
    std::memcpy(buf, data_->data() + offset, n);
    return true;
  }
  // Replaces the chunked default: the bytes are already in memory, so they go to `write` in one
  // call without a buffer. An empty range succeeds without calling it.
  bool WriteTo(uint64_t offset, uint64_t n, const std::function<bool(const char*, size_t)>& write) const override {
    if (offset > data_->size() || n > data_->size() - offset) return false;
    return n == 0 || write(data_->data() + offset, static_cast<size_t>(n));
  }

 private:
  std::shared_ptr<const std::string> data_;
};

// Owns the descriptor and closes it on destruction. On POSIX an open descriptor keeps the data
// readable after the file is unlinked, so content handed out by GetObject outlives a later
// DropBlob.
class FileContent final : public Content {
 public:
  FileContent(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~FileContent() override { ::close(fd_); }
  uint64_t Size() const override { return size_; }
  bool ReadAt(uint64_t offset, char* buf, size_t n) const override {
    while (n > 0) {
      // pread takes its own offset and leaves the file position alone, so concurrent reads on the
      // one descriptor do not disturb each other. It may return fewer bytes than asked, hence the
      // loop.
      ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      // Zero means the file ended before the range was filled, which counts as a failure just like
      // a read error.
      if (got <= 0) return false;
      buf += got;
      n -= static_cast<size_t>(got);
      offset += static_cast<uint64_t>(got);
    }
    return true;
  }

 private:
  int fd_;
  uint64_t size_;
};

// Blobs one after another, read as one.
class JoinedContent final : public Content {
 public:
  explicit JoinedContent(std::vector<std::shared_ptr<const Content>> pieces) : pieces_(std::move(pieces)) {
    for (const auto& p : pieces_) size_ += p->Size();
  }
  uint64_t Size() const override { return size_; }
  bool ReadAt(uint64_t offset, char* buf, size_t n) const override {
    // Walk visits the pieces in order, so moving `buf` on after each one fills the caller's buffer
    // without gaps.
    return Walk(offset, n, [&](const Content& piece, uint64_t at, uint64_t len) {
      bool ok = piece.ReadAt(at, buf, static_cast<size_t>(len));
      buf += len;
      return ok;
    });
  }
  bool WriteTo(uint64_t offset, uint64_t n, const std::function<bool(const char*, size_t)>& write) const override {
    return Walk(offset, n, [&](const Content& piece, uint64_t at, uint64_t len) { return piece.WriteTo(at, len, write); });
  }

 private:
  // Splits a range of the joined bytes into one call per piece, with the offset made relative to
  // that piece. With pieces of 5 and 4 bytes, offset 3 and n 5 give (first, 3, 2) and then
  // (second, 0, 3). It stops at the first call that returns false.
  template <typename F>
  bool Walk(uint64_t offset, uint64_t n, F&& each) const {
    if (offset > size_ || n > size_ - offset) return false;
    for (const auto& p : pieces_) {
      if (n == 0) break;
      uint64_t size = p->Size();
      // The range starts after this piece, so its size is taken off the offset. An empty piece
      // also ends up here and is passed over.
      if (offset >= size) {
        offset -= size;
        continue;
      }
      uint64_t len = std::min(n, size - offset);
      if (!each(*p, offset, len)) return false;
      // Once the range has begun, each later piece is read from its start.
      offset = 0;
      n -= len;
    }
    return n == 0;
  }

  std::vector<std::shared_ptr<const Content>> pieces_;
  uint64_t size_ = 0;
};

// Takes the bytes of one upload and keeps MD5, CRC-64 and size up to date as they arrive, so
// finishing needs no second pass. Either `mem_` or `fd_` is in use, depending on the constructor.
class WriterImpl final : public Writer {
 public:
  // Memory writer.
  explicit WriterImpl(uint64_t size_hint) : mem_(std::make_shared<std::string>()) {
    // Bounded: a hint is the peer's claim, not yet bytes received.
    mem_->reserve(static_cast<size_t>(std::min<uint64_t>(size_hint, 1ULL << 30)));
  }
  // File writer into `tmp`, renamed to `final_path` when finished.
  WriterImpl(int fd, fs::path tmp, fs::path final_path, std::string name)
      : fd_(fd), tmp_(std::move(tmp)), final_(std::move(final_path)), name_(std::move(name)) {}
  // Cleans up a file writer that was dropped or failed: the descriptor is still open then, and the
  // temporary file is removed. Finish sets `fd_` to -1, which turns this into a no-op.
  ~WriterImpl() override {
    if (fd_ >= 0) {
      ::close(fd_);
      std::error_code ec;
      fs::remove(tmp_, ec);
    }
  }

  bool Append(const char* data, size_t n) override {
    // A failure is final. The digests and the size are advanced before the write, so after a
    // failed write they no longer describe what is in the file.
    if (failed_) return false;
    md5_.Write(data, n);
    crc_ = Crc64(crc_, data, n);
    size_ += n;
    if (mem_) {
      mem_->append(data, n);
      return true;
    }
    while (n > 0) {
      // A write may take only part of the data, so the loop goes on with the rest. An interrupted
      // call is simply repeated.
      ssize_t put = ::write(fd_, data, n);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        failed_ = true;
        return false;
      }
      data += put;
      n -= static_cast<size_t>(put);
    }
    return true;
  }
  uint64_t Size() const override { return size_; }

  // The finished blob; the writer is spent afterwards.
  std::optional<Blob> Finish() {
    if (failed_) return std::nullopt;
    Blob b;
    b.size = size_;
    b.md5 = md5_.Finish();
    b.crc64 = crc_;
    if (mem_) {
      b.mem = std::move(mem_);
      return b;
    }
    int fd = fd_;
    // Given up before closing, so that the destructor cannot close the same number again, by then
    // perhaps in use for another file.
    fd_ = -1;
    if (::close(fd) != 0) {
      std::error_code ec;
      fs::remove(tmp_, ec);
      return std::nullopt;
    }
    std::error_code ec;
    // The blob gets its final name only after all its bytes were written and the file was closed.
    // A file under the temporary name is an unfinished one, and Load deletes it.
    fs::rename(tmp_, final_, ec);
    if (ec) {
      fs::remove(tmp_, ec);
      return std::nullopt;
    }
    b.name = name_;
    return b;
  }

 private:
  std::shared_ptr<std::string> mem_;
  int fd_ = -1;
  fs::path tmp_, final_;
  std::string name_;
  Md5Stream md5_;
  uint64_t crc_ = 0;
  uint64_t size_ = 0;
  bool failed_ = false;
};

ServiceError Internal(const std::string& what) { return ServiceError{500, "InternalError", what}; }

// An ETag: the hexadecimal digest, an optional suffix, in double quotes. (Built by appending:
// GCC 12 warns wrongly about "\"" + text.)
std::string QuotedHex(const std::string& raw, const std::string& suffix = {}) {
  std::string out(1, '"');
  out += Hex(raw);
  out += suffix;
  out += '"';
  return out;
}

// Removes one pair of surrounding quotes, so ETags compare equal whether or not the client sent
// them. Text without a quote at both ends comes back unchanged, and so does a lone quote
// character.
std::string Unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

}  // namespace

// Default for contents that only offer ReadAt: copies through a buffer of at most 1 MiB, so a
// range of 2.5 MiB takes three rounds. It stops as soon as a read fails or `write` returns false,
// and by then earlier chunks have already been passed on.
bool Content::WriteTo(uint64_t offset, uint64_t n, const std::function<bool(const char*, size_t)>& write) const {
  std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(n, kCopyChunk)));
  while (n > 0) {
    size_t len = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
    if (!ReadAt(offset, buf.data(), len) || !write(buf.data(), len)) return false;
    offset += len;
    n -= len;
  }
  return true;
}

// One to 63 lowercase letters, digits or hyphens, not starting with a hyphen. Dots and slashes are
// excluded, so a valid name is also a single path component for Under.
bool ValidBucketName(const std::string& name) {
  if (name.empty() || name.size() > 63 || name[0] == '-') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

Store::Store(StoreOptions options) : options_(std::move(options)) {
  options_.clock = cx_common::OrSystemClock(std::move(options_.clock));
}

Store::~Store() = default;

// With an empty data directory `dir_` stays empty, and the other methods take that as the sign to
// keep everything in memory. Otherwise the path is made absolute, so a later change of working
// directory has no effect, and Load runs before the store is handed to anyone, which is why Load
// takes no lock.
cx_common::Result<std::unique_ptr<Store>> Store::Open(StoreOptions options) {
  std::unique_ptr<Store> s(new Store(std::move(options)));
  if (!s->options_.data_dir.empty()) {
    std::error_code ec;
    fs::path abs = fs::absolute(s->options_.data_dir, ec);
    if (ec) return cx_common::Fail("data directory " + s->options_.data_dir + ": " + ec.message());
    s->dir_ = abs.lexically_normal().string();
    while (s->dir_.size() > 1 && s->dir_.back() == '/') s->dir_.pop_back();
    fs::create_directories(fs::path(s->dir_) / "buckets", ec);
    if (ec) return cx_common::Fail("data directory " + s->dir_ + ": " + ec.message());
    if (auto st = s->Load(); !st) return std::unexpected(st.error());
  }
  return s;
}

std::chrono::system_clock::time_point Store::Now() const { return options_.clock->WallNow(); }

namespace {

nlohmann::json BlobJson(const Blob& b) { return {{"name", b.name}, {"size", b.size}, {"crc64", b.crc64}, {"md5", Hex(b.md5)}}; }

// Names and values are stored as hex because they may hold bytes that are not valid UTF-8, which
// the JSON library refuses to write out. A list of pairs, unlike a JSON object, keeps the order
// and repeated names.
nlohmann::json HeadersJson(const HeaderList& headers) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [k, v] : headers) out.push_back({Hex(k), Hex(v)});
  return out;
}

HeaderList HeadersFromJson(const nlohmann::json& j) {
  HeaderList out;
  for (const auto& h : j) {
    std::string k, v;
    if (Unhex(h.at(0).get<std::string>(), &k) && Unhex(h.at(1).get<std::string>(), &v)) out.emplace_back(k, v);
  }
  return out;
}

int64_t Millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
std::chrono::system_clock::time_point FromMillis(int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

// Writes `j` to `path` through a temporary file in the same directory, so a reader never sees
// half a document.
bool WriteJsonFile(const fs::path& path, const fs::path& tmp, const nlohmann::json& j) {
  {
    // The inner scope closes the stream, which flushes it, before the rename gives the file its
    // real name.
    std::ofstream out(tmp, std::ios::trunc);
    out << j.dump();
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) fs::remove(tmp, ec);
  return !ec;
}

// A blob named in stored metadata, checked against the file that holds it.
std::shared_ptr<Blob> LoadBlob(const std::string& dir_, const std::string& bucket, const nlohmann::json& j) {
  auto blob = std::make_shared<Blob>();
  blob->name = j.at("name").get<std::string>();
  blob->size = j.at("size").get<uint64_t>();
  blob->crc64 = j.at("crc64").get<uint64_t>();
  if (j.contains("md5") && !Unhex(j.at("md5").get<std::string>(), &blob->md5)) return nullptr;
  auto path = Under(dir_, {"buckets", bucket, "blobs", blob->name});
  if (!ValidId(blob->name) || !path) return nullptr;
  std::error_code ec;
  if (fs::file_size(*path, ec) != blob->size || ec) return nullptr;
  return blob;
}

}  // namespace

// Rebuilds each bucket in three steps that must stay in this order: objects, then uploads, then
// the removal of blob files that neither of them named. A bad metadata file costs only its own
// entry and does not stop the load.
cx_common::Status Store::Load() {
  std::error_code ec;
  auto root = Under(dir_, {"buckets"});
  if (!root) return cx_common::Fail("data directory path is not usable");
  // If the directory cannot be opened, the iterator equals the end iterator, the loop does not
  // run, and `ec` is looked at after it.
  for (const auto& entry : fs::directory_iterator(*root, ec)) {
    std::string name = entry.path().filename().string();
    if (!entry.is_directory() || !ValidBucketName(name)) continue;
    auto bucket = std::make_unique<Bucket>();
    std::map<std::string, bool> referenced;
    auto objects_dir = Under(dir_, {"buckets", name, "objects"});
    auto blobs_dir = Under(dir_, {"buckets", name, "blobs"});
    auto uploads_dir = Under(dir_, {"buckets", name, "uploads"});
    if (!objects_dir || !blobs_dir || !uploads_dir) continue;
    std::error_code ec2;
    fs::create_directories(*uploads_dir, ec2);
    // Runs `each` on the parsed contents of each ".json" file in a directory. Exceptions from
    // parsing or from missing fields are caught per file, so the lambdas below can use at() and
    // get() freely.
    auto json_files = [&](const fs::path& dir, auto&& each) {
      std::error_code ec3;
      for (const auto& f : fs::directory_iterator(dir, ec3)) {
        std::string fname = f.path().filename().string();
        if (fname.size() < 5 || fname.substr(fname.size() - 5) != ".json") {
          fs::remove(f.path(), ec3);  // an interrupted metadata write
          continue;
        }
        try {
          std::ifstream in(f.path());
          each(fname, nlohmann::json::parse(in));
        } catch (const std::exception& e) {
          cx_common::DiagWarn("vabo-standin: unreadable metadata " + f.path().string() + ": " + e.what());
        }
      }
    };
    json_files(*objects_dir, [&](const std::string& fname, const nlohmann::json& j) {
      ObjectMeta meta;
      // The file name is derived from the key, so a file whose name does not match its own key is
      // not taken in.
      if (!Unhex(j.at("key").get<std::string>(), &meta.key) || KeyFileName(meta.key) != fname) return;
      meta.size = j.at("size").get<uint64_t>();
      meta.etag = j.at("etag").get<std::string>();
      meta.crc64 = j.at("crc64").get<uint64_t>();
      meta.modified = FromMillis(j.at("modified_ms").get<int64_t>());
      meta.headers = HeadersFromJson(j.at("headers"));
      std::vector<std::shared_ptr<Blob>> blobs;
      uint64_t total = 0;
      for (const auto& b : j.at("blobs")) {
        auto blob = LoadBlob(dir_, name, b);
        if (!blob) {
          cx_common::DiagWarn("vabo-standin: object data of " + fname + " is missing or short; skipped");
          return;
        }
        total += blob->size;
        blobs.push_back(std::move(blob));
      }
      // The recorded size has to equal the sum of the blobs, since reads are bounded by the blobs'
      // sizes while listings report the recorded one.
      if (total != meta.size) return;
      // A "-" in the ETag marks a completed multipart upload, even one with a single part ("-1").
      // Its ETag is not the MD5 of the data, so `md5` is left unset there, just as CompleteUpload
      // leaves it.
      if (blobs.size() == 1 && meta.etag.find('-') == std::string::npos) meta.md5 = blobs[0]->md5;
      // Done only after the whole object has been accepted. Blobs of a rejected object stay
      // unmarked and are removed below, unless an upload names them.
      for (const auto& b : blobs) referenced[b->name] = true;
      std::string key = meta.key;  // the right side of "=" runs first and moves meta away
      bucket->objects[key] = Object{std::move(meta), std::move(blobs)};
    });
    // Unfinished uploads come back with the parts that were stored whole.
    json_files(*uploads_dir, [&](const std::string& fname, const nlohmann::json& j) {
      std::string id = fname.substr(0, fname.size() - 5);
      if (!ValidId(id)) return;
      Upload up;
      if (!Unhex(j.at("key").get<std::string>(), &up.key)) return;
      up.headers = HeadersFromJson(j.at("headers"));
      up.initiated = FromMillis(j.at("initiated_ms").get<int64_t>());
      for (const auto& pj : j.at("parts")) {
        auto blob = LoadBlob(dir_, name, pj.at("blob"));
        // Only the damaged part is lost and the client can send it again, whereas an object with a
        // missing blob is dropped as a whole.
        if (!blob) continue;
        Upload::Part part;
        part.meta.number = pj.at("number").get<int>();
        part.meta.size = blob->size;
        part.meta.crc64 = blob->crc64;
        part.meta.etag = pj.at("etag").get<std::string>();
        part.meta.modified = FromMillis(pj.at("modified_ms").get<int64_t>());
        referenced[blob->name] = true;
        part.blob = std::move(blob);
        up.parts[part.meta.number] = std::move(part);
      }
      bucket->uploads.emplace(id, std::move(up));
    });
    // Blobs nothing names: interrupted writes, parts of uploads whose record was lost.
    for (const auto& f : fs::directory_iterator(*blobs_dir, ec2)) {
      if (!referenced.count(f.path().filename().string())) fs::remove(f.path(), ec2);
    }
    buckets_[name] = std::move(bucket);
  }
  if (ec) return cx_common::Fail("data directory " + root->string() + ": " + ec.message());
  return cx_common::Ok();
}

// Rewrites the complete record of an upload, parts included, each time it changes. A failure is
// logged and not returned: the upload goes on from memory and only its survival across a restart
// is at stake. The callers hold the lock exclusively, so two rewrites cannot overtake each other.
void Store::WriteUpload(const std::string& bucket, const std::string& id, const Upload& up) {
  if (dir_.empty()) return;
  auto path = Under(dir_, {"buckets", bucket, "uploads", id + ".json"});
  auto tmp = Under(dir_, {"buckets", bucket, "uploads", id + "." + NewId() + ".tmp"});
  if (!path || !tmp) return;
  nlohmann::json j;
  j["key"] = Hex(up.key);
  j["headers"] = HeadersJson(up.headers);
  j["initiated_ms"] = Millis(up.initiated);
  j["parts"] = nlohmann::json::array();
  for (const auto& [n, part] : up.parts) {
    j["parts"].push_back({{"number", n}, {"etag", part.meta.etag}, {"modified_ms", Millis(part.meta.modified)},
                          {"blob", BlobJson(*part.blob)}});
  }
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (!WriteJsonFile(*path, *tmp, j)) cx_common::DiagWarn("vabo-standin: cannot record upload " + id);
}

void Store::RemoveUpload(const std::string& bucket, const std::string& id) {
  if (dir_.empty()) return;
  auto path = Under(dir_, {"buckets", bucket, "uploads", id + ".json"});
  std::error_code ec;
  if (path) fs::remove(*path, ec);
}

// The caller must hold `mu_`, exclusively if `create` is true, since the map may then change. The
// pointer is good only while the lock is held, because DeleteBucket frees the bucket. A missing
// bucket without `create` gives 404 even when the name could never be valid.
ServiceResult<Store::Bucket*> Store::FindBucket(const std::string& name, bool create) {
  auto it = buckets_.find(name);
  if (it != buckets_.end()) return it->second.get();
  if (!create) return Refuse(404, "NoSuchBucket", "The specified bucket does not exist.");
  if (!ValidBucketName(name)) return Refuse(400, "InvalidBucketName", "The specified bucket is not valid.");
  if (!dir_.empty()) {
    auto objects = Under(dir_, {"buckets", name, "objects"});
    auto blobs = Under(dir_, {"buckets", name, "blobs"});
    auto uploads = Under(dir_, {"buckets", name, "uploads"});
    if (!objects || !blobs || !uploads) return Refuse(400, "InvalidBucketName", "The specified bucket is not valid.");
    // The directories come first and the map entry last, so a failure here leaves no bucket in
    // memory that has nowhere to store its files.
    std::error_code ec;
    fs::create_directories(*objects, ec);
    if (!ec) fs::create_directories(*blobs, ec);
    if (!ec) fs::create_directories(*uploads, ec);
    if (ec) return std::unexpected(Internal("cannot create bucket directory: " + ec.message()));
  }
  auto [ins, _] = buckets_.emplace(name, std::make_unique<Bucket>());
  return ins->second.get();
}

ServiceResult<void> Store::CreateBucket(const std::string& bucket) {
  std::unique_lock lock(mu_);
  auto b = FindBucket(bucket, true);
  if (!b) return std::unexpected(b.error());
  return {};
}

std::vector<std::string> Store::BucketNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, bucket] : buckets_) names.push_back(name);
  return names;
}

ServiceResult<void> Store::HeadBucket(const std::string& bucket) {
  std::shared_lock lock(mu_);
  if (!buckets_.count(bucket)) {
    // With automatic creation a validly named bucket counts as existing before its first write. It
    // is not created here, so the shared lock is enough; the other read paths follow the same
    // rule.
    if (options_.auto_create_buckets && ValidBucketName(bucket)) return {};
    return Refuse(404, "NoSuchBucket", "The specified bucket does not exist.");
  }
  return {};
}

ServiceResult<void> Store::DeleteBucket(const std::string& bucket) {
  std::unique_lock lock(mu_);
  auto it = buckets_.find(bucket);
  if (it == buckets_.end()) return Refuse(404, "NoSuchBucket", "The specified bucket does not exist.");
  // Unfinished uploads block the deletion too, since their part files lie in the directory removed
  // below.
  if (!it->second->objects.empty() || !it->second->uploads.empty()) {
    return Refuse(409, "BucketNotEmpty", "The bucket you tried to delete is not empty.");
  }
  if (!dir_.empty()) {
    auto p = Under(dir_, {"buckets", bucket});
    std::error_code ec;
    if (p) fs::remove_all(*p, ec);
  }
  buckets_.erase(it);
  return {};
}

// The lock covers only the bucket lookup and is released before any data arrives, so a slow upload
// does not hold up others. PutObject and PutPart therefore look the bucket up again.
ServiceResult<std::unique_ptr<Writer>> Store::NewWriter(const std::string& bucket, uint64_t size_hint) {
  {
    std::unique_lock lock(mu_);
    auto b = FindBucket(bucket, options_.auto_create_buckets);
    if (!b) return std::unexpected(b.error());
  }
  if (dir_.empty()) return std::unique_ptr<Writer>(new WriterImpl(size_hint));
  std::string name = NewId();
  auto final_path = Under(dir_, {"buckets", bucket, "blobs", name});
  // Placed in the same directory as the final name, so the rename in WriterImpl::Finish stays
  // within one file system.
  auto tmp = Under(dir_, {"buckets", bucket, "blobs", name + ".tmp"});
  if (!final_path || !tmp) return Refuse(400, "InvalidBucketName", "The specified bucket is not valid.");
  // O_EXCL makes the open fail rather than reuse an existing file of that name.
  int fd = ::open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(Internal(std::string("cannot create object file: ") + std::strerror(errno)));
  return std::unique_ptr<Writer>(new WriterImpl(fd, *tmp, *final_path, name));
}

// Turns a writer into a shared blob. Null and writers of another class both fail the cast and are
// refused. When finishing fails, the writer's destructor removes whatever temporary file is left.
ServiceResult<std::shared_ptr<Blob>> Store::Finish(const std::string& /*bucket*/, std::unique_ptr<Writer> w) {
  auto* impl = dynamic_cast<WriterImpl*>(w.get());
  if (impl == nullptr) return std::unexpected(Internal("foreign writer"));
  auto blob = impl->Finish();
  if (!blob) return std::unexpected(Internal("cannot write object data"));
  return std::make_shared<Blob>(std::move(*blob));
}

// Deletes the file of a blob that no object or upload will use any more. Errors are ignored,
// because Load removes files that nothing names. Memory blobs need nothing here: the last shared
// pointer frees them.
void Store::DropBlob(const std::string& bucket, const Blob& blob) {
  if (blob.name.empty() || dir_.empty()) return;
  auto p = Under(dir_, {"buckets", bucket, "blobs", blob.name});
  std::error_code ec;
  if (p) fs::remove(*p, ec);
}

// Replaces the metadata file of a key through a rename, so the previous version stays in place
// until the new one is written. The callers hold the lock and have the blobs under their final
// names already.
ServiceResult<void> Store::WriteMeta(const std::string& bucket, const ObjectMeta& meta,
                                     const std::vector<std::shared_ptr<Blob>>& blobs) {
  if (dir_.empty()) return {};
  std::string fname = KeyFileName(meta.key);
  auto path = Under(dir_, {"buckets", bucket, "objects", fname});
  auto tmp = Under(dir_, {"buckets", bucket, "objects", fname + "." + NewId() + ".tmp"});
  if (!path || !tmp) return std::unexpected(Internal("bad metadata path"));
  nlohmann::json j;
  j["key"] = Hex(meta.key);
  j["size"] = meta.size;
  j["etag"] = meta.etag;
  j["crc64"] = meta.crc64;
  j["modified_ms"] = Millis(meta.modified);
  j["headers"] = HeadersJson(meta.headers);
  j["blobs"] = nlohmann::json::array();
  for (const auto& b : blobs) j["blobs"].push_back(BlobJson(*b));
  if (!WriteJsonFile(*path, *tmp, j)) return std::unexpected(Internal("cannot write object metadata"));
  return {};
}

// Null means the blob's file could not be opened. The content shares the memory or owns its
// descriptor, and so does not depend on the blob staying in the store.
std::shared_ptr<const Content> Store::ContentOf(const std::string& bucket, const Blob& blob) const {
  if (blob.mem) return std::make_shared<MemContent>(blob.mem);
  auto p = Under(dir_, {"buckets", bucket, "blobs", blob.name});
  int fd = p ? ::open(p->c_str(), O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) return nullptr;
  return std::make_shared<FileContent>(fd, blob.size);
}

void Store::RemoveMeta(const std::string& bucket, const std::string& key) {
  if (dir_.empty()) return;
  auto path = Under(dir_, {"buckets", bucket, "objects", KeyFileName(key)});
  std::error_code ec;
  if (path) fs::remove(*path, ec);
}

ServiceResult<ObjectMeta> Store::PutObject(const std::string& bucket, const std::string& key, std::unique_ptr<Writer> w,
                                           HeaderList headers, const std::optional<std::string>& content_md5) {
  // Done before the lock is taken, so closing and renaming the file does not block other requests.
  auto blob = Finish(bucket, std::move(w));
  if (!blob) return std::unexpected(blob.error());
  // Compared with the raw digest: the caller must pass the 16 decoded bytes, not their base64 or
  // hex text.
  if (content_md5 && *content_md5 != (*blob)->md5) {
    DropBlob(bucket, **blob);
    return Refuse(400, "BadDigest", "The Content-MD5 you specified did not match what we received.");
  }
  ObjectMeta meta;
  meta.key = key;
  meta.size = (*blob)->size;
  meta.etag = QuotedHex((*blob)->md5);
  meta.crc64 = (*blob)->crc64;
  meta.md5 = (*blob)->md5;
  meta.modified = Now();
  meta.headers = std::move(headers);

  std::unique_lock lock(mu_);
  auto b = FindBucket(bucket, options_.auto_create_buckets);
  if (!b) {
    DropBlob(bucket, **blob);
    return std::unexpected(b.error());
  }
  std::vector<std::shared_ptr<Blob>> blobs{*blob};
  // The new metadata is written before the old blobs are deleted. In the other order, a crash in
  // between would leave metadata naming files that are gone; this way it leaves only spare files,
  // which Load removes.
  if (auto st = WriteMeta(bucket, meta, blobs); !st) {
    DropBlob(bucket, **blob);
    return std::unexpected(st.error());
  }
  // Creates an empty entry for a new key, in which case the loop below has nothing to drop.
  auto& slot = (*b)->objects[key];
  for (const auto& old : slot.blobs) DropBlob(bucket, *old);
  slot = Object{meta, std::move(blobs)};
  return meta;
}

ServiceResult<std::pair<ObjectMeta, std::shared_ptr<const Content>>> Store::GetObject(const std::string& bucket,
                                                                                      const std::string& key) {
  std::shared_lock lock(mu_);
  auto bit = buckets_.find(bucket);
  if (bit == buckets_.end()) {
    if (options_.auto_create_buckets && ValidBucketName(bucket)) {
      return Refuse(404, "NoSuchKey", "The specified key does not exist.");
    }
    return Refuse(404, "NoSuchBucket", "The specified bucket does not exist.");
  }
  auto it = bit->second->objects.find(key);
  if (it == bit->second->objects.end()) return Refuse(404, "NoSuchKey", "The specified key does not exist.");
  const Object& obj = it->second;
  std::vector<std::shared_ptr<const Content>> pieces;
  // The files are opened while the lock is held, so no writer can delete them between lookup and
  // open. An object completed from file parts holds one descriptor per part until the content is
  // released.
  for (const auto& b : obj.blobs) {
    auto piece = ContentOf(bucket, *b);
    if (!piece) return std::unexpected(Internal("cannot open object data"));
    pieces.push_back(std::move(piece));
  }
  std::shared_ptr<const Content> content =
      pieces.size() == 1 ? std::move(pieces[0]) : std::make_shared<JoinedContent>(std::move(pieces));
  return std::make_pair(obj.meta, std::move(content));
}

ServiceResult<void> Store::DeleteObject(const std::string& bucket, const std::string& key) {
  std::unique_lock lock(mu_);
  auto bit = buckets_.find(bucket);
  if (bit == buckets_.end()) {
    if (options_.auto_create_buckets && ValidBucketName(bucket)) return {};
    return Refuse(404, "NoSuchBucket", "The specified bucket does not exist.");
  }
  auto it = bit->second->objects.find(key);
  // Deleting a key that does not exist succeeds, so a repeated request gives the same answer.
  if (it == bit->second->objects.end()) return {};
  // Metadata first, blobs second: a crash in between leaves unnamed files for Load to remove, not
  // an object without data.
  RemoveMeta(bucket, key);
  for (const auto& b : it->second.blobs) DropBlob(bucket, *b);
  bit->second->objects.erase(it);
  return {};
}

// Walks the sorted keys once. Keys that contain the delimiter after the prefix are folded into
// groups, and a group counts towards `max_keys` as one entry, just like a key. A limit of zero or
// less gives an empty page that is not marked as truncated.
ServiceResult<ListPage> Store::List(const std::string& bucket, const std::string& prefix, const std::string& marker,
                                    const std::string& delimiter, int max_keys) {
  std::shared_lock lock(mu_);
  ListPage page;
  auto bit = buckets_.find(bucket);
  if (bit == buckets_.end()) {
    if (options_.auto_create_buckets && ValidBucketName(bucket)) return page;
    return Refuse(404, "NoSuchBucket", "The specified bucket does not exist.");
  }
  if (max_keys <= 0) return page;
  const auto& objects = bit->second->objects;
  // A marker inside or beyond the prefix's range means starting just after it; a smaller one has
  // no bearing and the range starts at the prefix. With prefix "b/", marker "b/3" starts after
  // that key, while marker "a" starts at the first key not less than "b/".
  auto it = marker >= prefix ? objects.upper_bound(marker) : objects.lower_bound(prefix);
  int count = 0;
  std::string last;
  for (; it != objects.end(); ++it) {
    const std::string& key = it->first;
    if (key.compare(0, prefix.size(), prefix) != 0) break;  // sorted: past the prefix's range
    if (!delimiter.empty()) {
      size_t pos = key.find(delimiter, prefix.size());
      if (pos != std::string::npos) {
        // The group runs up to and including the first delimiter after the prefix: with prefix
        // "a/" and delimiter "/", the key "a/b/c" gives "a/b/". Keys of one group are neighbours
        // in the sorted map, so comparing with the last group added is enough to spot repeats.
        std::string cp = key.substr(0, pos + delimiter.size());
        // A group at or before the marker was answered on an earlier page.
        if (cp <= marker || (!page.common_prefixes.empty() && page.common_prefixes.back() == cp)) continue;
        // Tested only when one more entry has been found, so a listing with exactly `max_keys`
        // entries is not reported as truncated.
        if (count == max_keys) {
          page.truncated = true;
          break;
        }
        page.common_prefixes.push_back(cp);
        last = cp;
        ++count;
        continue;
      }
    }
    if (count == max_keys) {
      page.truncated = true;
      break;
    }
    page.contents.push_back(it->second.meta);
    last = key;
    ++count;
  }
  // May be a group rather than a key. With keys a/1, a/2 and b, delimiter "/" and a limit of 1,
  // the first page holds "a/" and returns it as the marker; the next page passes over a/1 and a/2
  // as already answered and returns b.
  if (page.truncated) page.next_marker = last;
  return page;
}

ServiceResult<std::string> Store::InitiateUpload(const std::string& bucket, const std::string& key, HeaderList headers) {
  std::unique_lock lock(mu_);
  auto b = FindBucket(bucket, options_.auto_create_buckets);
  if (!b) return std::unexpected(b.error());
  std::string id = NewId();
  Upload u;
  u.key = key;
  u.headers = std::move(headers);
  u.initiated = Now();
  WriteUpload(bucket, id, u);
  (*b)->uploads.emplace(id, std::move(u));
  return id;
}

ServiceResult<PartMeta> Store::PutPart(const std::string& bucket, const std::string& key, const std::string& upload_id,
                                       int number, std::unique_ptr<Writer> w,
                                       const std::optional<std::string>& content_md5) {
  // As in PutObject, the data is finished and its digest checked before the lock. From here on,
  // each refusal has to drop the blob, since nothing refers to it yet.
  auto blob = Finish(bucket, std::move(w));
  if (!blob) return std::unexpected(blob.error());
  if (content_md5 && *content_md5 != (*blob)->md5) {
    DropBlob(bucket, **blob);
    return Refuse(400, "BadDigest", "The Content-MD5 you specified did not match what we received.");
  }
  std::unique_lock lock(mu_);
  auto bit = buckets_.find(bucket);
  Upload* up = nullptr;
  if (bit != buckets_.end()) {
    // The id alone is not enough: an upload started for another key is treated as not found.
    auto uit = bit->second->uploads.find(upload_id);
    if (uit != bit->second->uploads.end() && uit->second.key == key) up = &uit->second;
  }
  if (up == nullptr || up->completing) {
    DropBlob(bucket, **blob);
    if (up != nullptr) return Refuse(409, "OperationAborted", "The upload is being completed.");
    return Refuse(404, "NoSuchUpload", "The specified upload does not exist.");
  }
  PartMeta meta;
  meta.number = number;
  meta.size = (*blob)->size;
  meta.etag = QuotedHex((*blob)->md5);
  meta.crc64 = (*blob)->crc64;
  meta.modified = Now();
  auto& slot = up->parts[number];
  // Sending a part number again replaces the earlier part. For a new number the slot was only just
  // created and has no blob.
  if (slot.blob) DropBlob(bucket, *slot.blob);
  slot = Upload::Part{meta, *blob};
  WriteUpload(bucket, upload_id, *up);
  return meta;
}

// Returns the parts whose number is greater than `marker`, so passing back `next_marker` continues
// without repeats. With a limit of 0 and parts left over, the page is truncated but has no next
// marker.
ServiceResult<PartsPage> Store::ListParts(const std::string& bucket, const std::string& key, const std::string& upload_id,
                                          int marker, int max_parts) {
  std::shared_lock lock(mu_);
  auto bit = buckets_.find(bucket);
  if (bit == buckets_.end()) return Refuse(404, "NoSuchUpload", "The specified upload does not exist.");
  auto uit = bit->second->uploads.find(upload_id);
  if (uit == bit->second->uploads.end() || uit->second.key != key) {
    return Refuse(404, "NoSuchUpload", "The specified upload does not exist.");
  }
  PartsPage page;
  page.key = key;
  page.initiated = uit->second.initiated;
  for (auto it = uit->second.parts.upper_bound(marker); it != uit->second.parts.end(); ++it) {
    if (static_cast<int>(page.parts.size()) == max_parts) {
      page.truncated = true;
      break;
    }
    page.parts.push_back(it->second.meta);
  }
  if (page.truncated && !page.parts.empty()) page.next_marker = page.parts.back().number;
  return page;
}

// Holds all the checks for completing an upload and changes nothing; the caller must hold `mu_`.
// Being const does not stop it from returning a mutable Upload, because the buckets are reached
// through pointers. The result is valid only under the same lock.
ServiceResult<Store::Upload*> Store::CheckCompletionLocked(const std::string& bucket, const std::string& key,
                                                         const std::string& upload_id,
                                                         const std::vector<std::pair<int, std::string>>& parts) const {
  auto bit = buckets_.find(bucket);
  Upload* up = nullptr;
  if (bit != buckets_.end()) {
    auto uit = bit->second->uploads.find(upload_id);
    if (uit != bit->second->uploads.end() && uit->second.key == key) up = &uit->second;
  }
  if (up == nullptr) return Refuse(404, "NoSuchUpload", "The specified upload does not exist.");
  if (up->completing) return Refuse(409, "OperationAborted", "The upload is being completed.");
  if (parts.empty()) {
    return Refuse(400, "MalformedXML",
                  "The XML you provided was not well-formed or did not validate against our published schema.");
  }
  for (size_t i = 1; i < parts.size(); ++i) {
    // Strictly ascending, so the same number given twice is refused as well.
    if (parts[i].first <= parts[i - 1].first) {
      return Refuse(400, "InvalidPartOrder", "The list of parts was not in ascending order.");
    }
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const auto& [number, etag] = parts[i];
    auto pit = up->parts.find(number);
    if (pit == up->parts.end() || Unquote(pit->second.meta.etag) != Unquote(etag)) {
      return Refuse(400, "InvalidPart", "One or more of the specified parts could not be found.");
    }
    // The last part in the request may be smaller than the minimum, the others may not. With a
    // minimum of 100, sizes 100, 150, 7 pass and 100, 7, 150 are refused.
    if (i + 1 < parts.size() && pit->second.meta.size < options_.min_part_size) {
      return Refuse(400, "EntityTooSmall", "Your proposed upload is smaller than the minimum allowed object size.");
    }
  }
  return up;
}

// Lets a caller learn of a refusal before it starts the completion. The lock is released on
// return, so the answer can go out of date and CompleteUpload runs the same checks again.
ServiceResult<void> Store::CheckCompletion(const std::string& bucket, const std::string& key,
                                           const std::string& upload_id,
                                           const std::vector<std::pair<int, std::string>>& parts) const {
  std::shared_lock lock(mu_);
  auto up = CheckCompletionLocked(bucket, key, upload_id, parts);
  if (!up) return std::unexpected(up.error());
  return {};
}

ServiceResult<ObjectMeta> Store::CompleteUpload(const std::string& bucket, const std::string& key,
                                                const std::string& upload_id,
                                                const std::vector<std::pair<int, std::string>>& parts) {
  std::unique_lock lock(mu_);
  auto checked = CheckCompletionLocked(bucket, key, upload_id, parts);
  if (!checked) return std::unexpected(checked.error());
  Upload* up = *checked;
  auto bit = buckets_.find(bucket);
  // The object is made of the part blobs themselves: nothing is copied, its checksum is joined
  // from the parts' checksums.
  std::vector<std::shared_ptr<Blob>> blobs;
  std::string etag_source;
  ObjectMeta meta;
  for (const auto& [number, etag] : parts) {
    auto pit = up->parts.find(number);
    const Blob& b = *pit->second.blob;
    // The digests are collected as raw bytes, not as hex. The ETag is the MD5 of this string
    // followed by the number of parts: three parts give 48 bytes to hash and the suffix "-3".
    etag_source += b.md5;
    // The joined checksum depends on the order of the parts and on the length of the one being
    // added, so it must follow the request's list just as the blobs do.
    meta.crc64 = Crc64Join(meta.crc64, b.crc64, b.size);
    meta.size += b.size;
    blobs.push_back(pit->second.blob);
  }
  meta.key = key;
  meta.etag = QuotedHex(Md5(etag_source), "-" + std::to_string(parts.size()));
  meta.modified = Now();
  meta.headers = up->headers;
  // Comes before anything is removed: when an error is returned here, the upload and its parts are
  // still in place and the client can try again.
  if (auto st = WriteMeta(bucket, meta, blobs); !st) return std::unexpected(st.error());
  // Parts left out of the list are dropped with the upload.
  for (auto& [n, part] : up->parts) {
    // Compares pointers, not contents. The files of listed parts must stay, because the object now
    // refers to them.
    if (std::find(blobs.begin(), blobs.end(), part.blob) == blobs.end()) DropBlob(bucket, *part.blob);
  }
  // Destroys the Upload that `up` points to, so nothing below may use it. The chosen blobs live on
  // through the shared pointers in `blobs`.
  bit->second->uploads.erase(upload_id);
  RemoveUpload(bucket, upload_id);
  auto& slot = bit->second->objects[key];
  for (const auto& old : slot.blobs) DropBlob(bucket, *old);
  slot = Object{meta, std::move(blobs)};
  return meta;
}

// Discards the upload and all of its parts. A wrong id and a wrong key give the same 404 as a
// missing bucket.
ServiceResult<void> Store::AbortUpload(const std::string& bucket, const std::string& key, const std::string& upload_id) {
  std::unique_lock lock(mu_);
  auto bit = buckets_.find(bucket);
  if (bit != buckets_.end()) {
    auto uit = bit->second->uploads.find(upload_id);
    if (uit != bit->second->uploads.end() && uit->second.key == key) {
      if (uit->second.completing) return Refuse(409, "OperationAborted", "The upload is being completed.");
      for (auto& [n, part] : uit->second.parts) DropBlob(bucket, *part.blob);
      bit->second->uploads.erase(uit);
      RemoveUpload(bucket, upload_id);
      return {};
    }
  }
  return Refuse(404, "NoSuchUpload", "The specified upload does not exist.");
}

ServiceResult<UploadsPage> Store::ListUploads(const std::string& bucket, const std::string& prefix,
                                              const std::string& key_marker, const std::string& upload_id_marker,
                                              int max_uploads) const {
  std::shared_lock lock(mu_);
  UploadsPage page;
  auto bit = buckets_.find(bucket);
  if (bit == buckets_.end()) {
    if (options_.auto_create_buckets && ValidBucketName(bucket)) return page;
    return Refuse(404, "NoSuchBucket", "The specified bucket does not exist.");
  }
  std::vector<UploadEntry> all;
  // The map is ordered by id, while the answer is ordered by key and then id, so the matches are
  // gathered first and sorted below.
  for (const auto& [id, up] : bit->second->uploads) {
    if (up.key.compare(0, prefix.size(), prefix) != 0) continue;
    // A key marker alone skips all uploads of that key. Together with an id marker, uploads of the
    // same key with a greater id are still listed, which lets a page end in the middle of one key.
    // Without a key marker the id marker has no effect.
    const bool after = up.key > key_marker || (up.key == key_marker && !upload_id_marker.empty() && id > upload_id_marker);
    if (key_marker.empty() || after) all.push_back(UploadEntry{up.key, id, up.initiated});
  }
  std::sort(all.begin(), all.end(), [](const UploadEntry& a, const UploadEntry& b) {
    return a.key != b.key ? a.key < b.key : a.upload_id < b.upload_id;
  });
  // A negative limit counts as 0. The page is then empty, and it is truncated without markers if
  // anything matched.
  const size_t limit = static_cast<size_t>(std::max(max_uploads, 0));
  if (all.size() > limit) {
    all.resize(limit);
    page.truncated = true;
    if (!all.empty()) {
      page.next_key_marker = all.back().key;
      page.next_upload_id_marker = all.back().upload_id;
    }
  }
  page.uploads = std::move(all);
  return page;
}

// A bucket that does not exist counts as having no uploads, not as an error.
size_t Store::UploadCount(const std::string& bucket) const {
  std::shared_lock lock(mu_);
  auto bit = buckets_.find(bucket);
  return bit == buckets_.end() ? 0 : bit->second->uploads.size();
}

}  // namespace testing_vabo
