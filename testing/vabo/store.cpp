#include "testing/vabo/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "framework/cx_common/diagnostics.h"
#include "testing/vabo/digest.h"
#include "trelkit/crc64/crc64.h"

namespace fs = std::filesystem;

namespace testing_vabo {

// The bytes of one object or part: in memory, or a file named `name` in the bucket's blob
// directory.
struct Blob {
  std::shared_ptr<const std::string> mem;
  std::string name;
  uint64_t size = 0;
  std::string md5;  // raw digest
  uint64_t crc64 = 0;
};

struct Store::Object {
  ObjectMeta meta;
  std::shared_ptr<Blob> blob;
};

struct Store::Upload {
  struct Part {
    PartMeta meta;
    std::shared_ptr<Blob> blob;
  };
  std::string key;
  HeaderList headers;
  std::chrono::system_clock::time_point initiated;
  std::map<int, Part> parts;
  bool completing = false;
};

struct Store::Bucket {
  std::map<std::string, Object> objects;
  std::map<std::string, Upload> uploads;
};

namespace {

constexpr size_t kCopyChunk = 1 << 20;

std::string NewId() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                static_cast<unsigned long long>(rng()));
  return buf;
}

bool ValidId(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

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
    if (n.empty() || n == "." || n == ".." || n.find('/') != std::string_view::npos ||
        n.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    p /= std::string(n);
  }
  p = p.lexically_normal();
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty()) continue;  // trailing separator of the root
    if (q == p.end() || *q != *r) return std::nullopt;
  }
  return p;
}

std::string KeyFileName(const std::string& key) { return Hex(Sha256(key)) + ".json"; }

class MemContent final : public Content {
 public:
  explicit MemContent(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  uint64_t Size() const override { return data_->size(); }
  bool ReadAt(uint64_t offset, char* buf, size_t n) const override {
    if (offset > data_->size() || n > data_->size() - offset) return false;
    std::memcpy(buf, data_->data() + offset, n);
    return true;
  }

 private:
  std::shared_ptr<const std::string> data_;
};

class FileContent final : public Content {
 public:
  FileContent(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~FileContent() override { ::close(fd_); }
  uint64_t Size() const override { return size_; }
  bool ReadAt(uint64_t offset, char* buf, size_t n) const override {
    while (n > 0) {
      ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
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
  ~WriterImpl() override {
    if (fd_ >= 0) {
      ::close(fd_);
      std::error_code ec;
      fs::remove(tmp_, ec);
    }
  }

  bool Append(const char* data, size_t n) override {
    if (failed_) return false;
    md5_.Write(data, n);
    crc_ = trelkit::crc64::Update(crc_, data, n);
    size_ += n;
    if (mem_) {
      mem_->append(data, n);
      return true;
    }
    while (n > 0) {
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
    fd_ = -1;
    if (::close(fd) != 0) {
      std::error_code ec;
      fs::remove(tmp_, ec);
      return std::nullopt;
    }
    std::error_code ec;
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

std::string Unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

}  // namespace

bool ValidBucketName(const std::string& name) {
  if (name.empty() || name.size() > 63 || name[0] == '-') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

Store::Store(StoreOptions options) : options_(std::move(options)) {
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
}

Store::~Store() = default;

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

std::chrono::system_clock::time_point Store::Now() const { return options_.now(); }

cx_common::Status Store::Load() {
  std::error_code ec;
  auto root = Under(dir_, {"buckets"});
  if (!root) return cx_common::Fail("data directory path is not usable");
  for (const auto& entry : fs::directory_iterator(*root, ec)) {
    std::string name = entry.path().filename().string();
    if (!entry.is_directory() || !ValidBucketName(name)) continue;
    auto bucket = std::make_unique<Bucket>();
    std::map<std::string, bool> referenced;
    auto objects_dir = Under(dir_, {"buckets", name, "objects"});
    auto blobs_dir = Under(dir_, {"buckets", name, "blobs"});
    if (!objects_dir || !blobs_dir) continue;
    std::error_code ec2;
    for (const auto& f : fs::directory_iterator(*objects_dir, ec2)) {
      std::string fname = f.path().filename().string();
      if (fname.size() < 5 || fname.substr(fname.size() - 5) != ".json") {
        fs::remove(f.path(), ec2);  // an interrupted metadata write
        continue;
      }
      try {
        std::ifstream in(f.path());
        nlohmann::json j = nlohmann::json::parse(in);
        ObjectMeta meta;
        if (!Unhex(j.at("key").get<std::string>(), &meta.key)) continue;
        meta.size = j.at("size").get<uint64_t>();
        meta.etag = j.at("etag").get<std::string>();
        meta.crc64 = j.at("crc64").get<uint64_t>();
        meta.modified = std::chrono::system_clock::time_point(std::chrono::milliseconds(j.at("modified_ms").get<int64_t>()));
        for (const auto& h : j.at("headers")) {
          std::string k, v;
          if (Unhex(h.at(0).get<std::string>(), &k) && Unhex(h.at(1).get<std::string>(), &v)) meta.headers.emplace_back(k, v);
        }
        auto blob = std::make_shared<Blob>();
        blob->name = j.at("blob").get<std::string>();
        blob->size = meta.size;
        blob->crc64 = meta.crc64;
        auto path = Under(dir_, {"buckets", name, "blobs", blob->name});
        if (!ValidId(blob->name) || !path || KeyFileName(meta.key) != fname) continue;
        std::error_code ec3;
        if (fs::file_size(*path, ec3) != meta.size || ec3) {
          cx_common::DiagWarn("vabo-standin: object data of " + f.path().string() + " is missing or short; skipped");
          continue;
        }
        referenced[blob->name] = true;
        std::string key = meta.key;  // the right side of "=" runs first and moves meta away
        bucket->objects[key] = Object{std::move(meta), std::move(blob)};
      } catch (const std::exception& e) {
        cx_common::DiagWarn("vabo-standin: unreadable metadata " + f.path().string() + ": " + e.what());
      }
    }
    // Part files of uploads that did not finish, and interrupted writes.
    for (const auto& f : fs::directory_iterator(*blobs_dir, ec2)) {
      if (!referenced.count(f.path().filename().string())) fs::remove(f.path(), ec2);
    }
    buckets_[name] = std::move(bucket);
  }
  if (ec) return cx_common::Fail("data directory " + root->string() + ": " + ec.message());
  return cx_common::Ok();
}

ServiceResult<Store::Bucket*> Store::FindBucket(const std::string& name, bool create) {
  auto it = buckets_.find(name);
  if (it != buckets_.end()) return it->second.get();
  if (!create) return Refuse(404, "NoSuchBucket", "The specified bucket does not exist.");
  if (!ValidBucketName(name)) return Refuse(400, "InvalidBucketName", "The specified bucket is not valid.");
  if (!dir_.empty()) {
    auto objects = Under(dir_, {"buckets", name, "objects"});
    auto blobs = Under(dir_, {"buckets", name, "blobs"});
    if (!objects || !blobs) return Refuse(400, "InvalidBucketName", "The specified bucket is not valid.");
    std::error_code ec;
    fs::create_directories(*objects, ec);
    if (!ec) fs::create_directories(*blobs, ec);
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

ServiceResult<void> Store::HeadBucket(const std::string& bucket) {
  std::shared_lock lock(mu_);
  if (!buckets_.count(bucket)) {
    if (options_.auto_create_buckets && ValidBucketName(bucket)) return {};
    return Refuse(404, "NoSuchBucket", "The specified bucket does not exist.");
  }
  return {};
}

ServiceResult<void> Store::DeleteBucket(const std::string& bucket) {
  std::unique_lock lock(mu_);
  auto it = buckets_.find(bucket);
  if (it == buckets_.end()) return Refuse(404, "NoSuchBucket", "The specified bucket does not exist.");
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

ServiceResult<std::unique_ptr<Writer>> Store::NewWriter(const std::string& bucket, uint64_t size_hint) {
  {
    std::unique_lock lock(mu_);
    auto b = FindBucket(bucket, options_.auto_create_buckets);
    if (!b) return std::unexpected(b.error());
  }
  if (dir_.empty()) return std::unique_ptr<Writer>(new WriterImpl(size_hint));
  std::string name = NewId();
  auto final_path = Under(dir_, {"buckets", bucket, "blobs", name});
  auto tmp = Under(dir_, {"buckets", bucket, "blobs", name + ".tmp"});
  if (!final_path || !tmp) return Refuse(400, "InvalidBucketName", "The specified bucket is not valid.");
  int fd = ::open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(Internal(std::string("cannot create object file: ") + std::strerror(errno)));
  return std::unique_ptr<Writer>(new WriterImpl(fd, *tmp, *final_path, name));
}

ServiceResult<std::shared_ptr<Blob>> Store::Finish(const std::string& /*bucket*/, std::unique_ptr<Writer> w) {
  auto* impl = dynamic_cast<WriterImpl*>(w.get());
  if (impl == nullptr) return std::unexpected(Internal("foreign writer"));
  auto blob = impl->Finish();
  if (!blob) return std::unexpected(Internal("cannot write object data"));
  return std::make_shared<Blob>(std::move(*blob));
}

void Store::DropBlob(const std::string& bucket, const Blob& blob) {
  if (blob.name.empty() || dir_.empty()) return;
  auto p = Under(dir_, {"buckets", bucket, "blobs", blob.name});
  std::error_code ec;
  if (p) fs::remove(*p, ec);
}

ServiceResult<void> Store::WriteMeta(const std::string& bucket, const ObjectMeta& meta, const Blob& blob) {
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
  j["modified_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(meta.modified.time_since_epoch()).count();
  j["headers"] = nlohmann::json::array();
  for (const auto& [k, v] : meta.headers) j["headers"].push_back({Hex(k), Hex(v)});
  j["blob"] = blob.name;
  {
    std::ofstream out(*tmp, std::ios::trunc);
    out << j.dump();
    if (!out) return std::unexpected(Internal("cannot write object metadata"));
  }
  std::error_code ec;
  fs::rename(*tmp, *path, ec);
  if (ec) {
    fs::remove(*tmp, ec);
    return std::unexpected(Internal("cannot write object metadata"));
  }
  return {};
}

void Store::RemoveMeta(const std::string& bucket, const std::string& key) {
  if (dir_.empty()) return;
  auto path = Under(dir_, {"buckets", bucket, "objects", KeyFileName(key)});
  std::error_code ec;
  if (path) fs::remove(*path, ec);
}

ServiceResult<ObjectMeta> Store::PutObject(const std::string& bucket, const std::string& key, std::unique_ptr<Writer> w,
                                           HeaderList headers, const std::optional<std::string>& content_md5) {
  auto blob = Finish(bucket, std::move(w));
  if (!blob) return std::unexpected(blob.error());
  if (content_md5 && *content_md5 != (*blob)->md5) {
    DropBlob(bucket, **blob);
    return Refuse(400, "BadDigest", "The Content-MD5 you specified did not match what we received.");
  }
  ObjectMeta meta;
  meta.key = key;
  meta.size = (*blob)->size;
  meta.etag = "\"" + Hex((*blob)->md5) + "\"";
  meta.crc64 = (*blob)->crc64;
  meta.modified = Now();
  meta.headers = std::move(headers);

  std::unique_lock lock(mu_);
  auto b = FindBucket(bucket, options_.auto_create_buckets);
  if (!b) {
    DropBlob(bucket, **blob);
    return std::unexpected(b.error());
  }
  if (auto st = WriteMeta(bucket, meta, **blob); !st) {
    DropBlob(bucket, **blob);
    return std::unexpected(st.error());
  }
  auto& slot = (*b)->objects[key];
  if (slot.blob) DropBlob(bucket, *slot.blob);
  slot = Object{meta, *blob};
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
  std::shared_ptr<const Content> content;
  if (obj.blob->mem) {
    content = std::make_shared<MemContent>(obj.blob->mem);
  } else {
    auto p = Under(dir_, {"buckets", bucket, "blobs", obj.blob->name});
    int fd = p ? ::open(p->c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) return std::unexpected(Internal("cannot open object data"));
    content = std::make_shared<FileContent>(fd, obj.blob->size);
  }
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
  if (it == bit->second->objects.end()) return {};
  RemoveMeta(bucket, key);
  DropBlob(bucket, *it->second.blob);
  bit->second->objects.erase(it);
  return {};
}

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
  auto it = marker >= prefix ? objects.upper_bound(marker) : objects.lower_bound(prefix);
  int count = 0;
  std::string last;
  for (; it != objects.end(); ++it) {
    const std::string& key = it->first;
    if (key.compare(0, prefix.size(), prefix) != 0) break;  // sorted: past the prefix's range
    if (!delimiter.empty()) {
      size_t pos = key.find(delimiter, prefix.size());
      if (pos != std::string::npos) {
        std::string cp = key.substr(0, pos + delimiter.size());
        // A group at or before the marker was answered on an earlier page.
        if (cp <= marker || (!page.common_prefixes.empty() && page.common_prefixes.back() == cp)) continue;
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
  (*b)->uploads.emplace(id, std::move(u));
  return id;
}

ServiceResult<PartMeta> Store::PutPart(const std::string& bucket, const std::string& key, const std::string& upload_id,
                                       int number, std::unique_ptr<Writer> w,
                                       const std::optional<std::string>& content_md5) {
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
  meta.etag = "\"" + Hex((*blob)->md5) + "\"";
  meta.crc64 = (*blob)->crc64;
  meta.modified = Now();
  auto& slot = up->parts[number];
  if (slot.blob) DropBlob(bucket, *slot.blob);
  slot = Upload::Part{meta, *blob};
  return meta;
}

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

ServiceResult<ObjectMeta> Store::CompleteUpload(const std::string& bucket, const std::string& key,
                                                const std::string& upload_id,
                                                const std::vector<std::pair<int, std::string>>& parts) {
  std::vector<std::shared_ptr<Blob>> blobs;
  HeaderList headers;
  uint64_t total = 0;
  {
    std::unique_lock lock(mu_);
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
      if (i + 1 < parts.size() && pit->second.meta.size < options_.min_part_size) {
        return Refuse(400, "EntityTooSmall", "Your proposed upload is smaller than the minimum allowed object size.");
      }
      blobs.push_back(pit->second.blob);
      total += pit->second.meta.size;
    }
    up->completing = true;
    headers = up->headers;
  }

  auto reset = [&] {
    std::unique_lock lock(mu_);
    auto bit = buckets_.find(bucket);
    if (bit == buckets_.end()) return;
    auto uit = bit->second->uploads.find(upload_id);
    if (uit != bit->second->uploads.end()) uit->second.completing = false;
  };

  // Assembled outside the lock: the parts are immutable blobs and the upload is marked.
  auto writer = NewWriter(bucket, total);
  if (!writer) {
    reset();
    return std::unexpected(writer.error());
  }
  std::string etag_source;
  std::vector<char> buf(kCopyChunk);
  for (const auto& blob : blobs) {
    etag_source += blob->md5;
    std::shared_ptr<const Content> content;
    if (blob->mem) {
      content = std::make_shared<MemContent>(blob->mem);
    } else {
      auto p = Under(dir_, {"buckets", bucket, "blobs", blob->name});
      int fd = p ? ::open(p->c_str(), O_RDONLY | O_CLOEXEC) : -1;
      if (fd < 0) {
        reset();
        return std::unexpected(Internal("cannot open part data"));
      }
      content = std::make_shared<FileContent>(fd, blob->size);
    }
    for (uint64_t off = 0; off < blob->size;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), blob->size - off));
      if (!content->ReadAt(off, buf.data(), n) || !(*writer)->Append(buf.data(), n)) {
        reset();
        return std::unexpected(Internal("cannot assemble the object"));
      }
      off += n;
    }
  }
  auto assembled = Finish(bucket, std::move(*writer));
  if (!assembled) {
    reset();
    return std::unexpected(assembled.error());
  }

  ObjectMeta meta;
  meta.key = key;
  meta.size = (*assembled)->size;
  meta.etag = "\"" + Hex(Md5(etag_source)) + "-" + std::to_string(parts.size()) + "\"";
  meta.crc64 = (*assembled)->crc64;
  meta.modified = Now();
  meta.headers = std::move(headers);

  std::unique_lock lock(mu_);
  auto bit = buckets_.find(bucket);
  if (bit == buckets_.end() || !bit->second->uploads.count(upload_id)) {
    DropBlob(bucket, **assembled);  // aborted or its bucket removed while assembling
    return Refuse(404, "NoSuchUpload", "The specified upload does not exist.");
  }
  auto uit = bit->second->uploads.find(upload_id);
  if (auto st = WriteMeta(bucket, meta, **assembled); !st) {
    DropBlob(bucket, **assembled);
    uit->second.completing = false;
    return std::unexpected(st.error());
  }
  for (auto& [n, part] : uit->second.parts) DropBlob(bucket, *part.blob);
  bit->second->uploads.erase(uit);
  auto& slot = bit->second->objects[key];
  if (slot.blob) DropBlob(bucket, *slot.blob);
  slot = Object{meta, *assembled};
  return meta;
}

ServiceResult<void> Store::AbortUpload(const std::string& bucket, const std::string& key, const std::string& upload_id) {
  std::unique_lock lock(mu_);
  auto bit = buckets_.find(bucket);
  if (bit != buckets_.end()) {
    auto uit = bit->second->uploads.find(upload_id);
    if (uit != bit->second->uploads.end() && uit->second.key == key) {
      if (uit->second.completing) return Refuse(409, "OperationAborted", "The upload is being completed.");
      for (auto& [n, part] : uit->second.parts) DropBlob(bucket, *part.blob);
      bit->second->uploads.erase(uit);
      return {};
    }
  }
  return Refuse(404, "NoSuchUpload", "The specified upload does not exist.");
}

size_t Store::UploadCount(const std::string& bucket) const {
  std::shared_lock lock(mu_);
  auto bit = buckets_.find(bucket);
  return bit == buckets_.end() ? 0 : bit->second->uploads.size();
}

}  // namespace testing_vabo
