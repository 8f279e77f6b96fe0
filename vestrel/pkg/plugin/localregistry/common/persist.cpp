/*
 * Carries service answers between protobuf messages in memory and JSON files on disk. A save drops
 * tokens from a copy, encodes once and hands the text to a retried write that replaces the target
 * by rename. A checked load goes from file name to key, then modification time, text, decoded
 * record and validation against that key; the single and the bulk load share this path and sort
 * the answer only after it has passed. Names are built and parsed by a matching pair of functions,
 * so a change to one form has to be made in both. Calls affect one another only through the files.
 */
#include "vestrel/pkg/plugin/localregistry/common/persist.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include "framework/cx_common/codec.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/retry.h"
#include "v1/model/response.pb.h"
#include "v2/model/request.pb.h"
#include "vestrel-server-api/codec/json.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/pb/answers.h"
#include "vestrel/pkg/model/pb/instances.h"

namespace vestrel::plugin::localregistry::common {

namespace v1 = ::api::v1::model;
namespace v2 = ::api::v2::model;
using model::ErrCodeDiskError;

namespace {

using log::BaseLog;

// The format parameter sits in a non-deduced context, so Args comes from the arguments alone and
// the format is checked against them. With no base logger set, the message is dropped; the same
// holds for Warn and Error below.
template <typename... Args>
void Info(log::LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
  if (auto* l = BaseLog()) l->Infof(f, std::forward<Args>(args)...);
}
template <typename... Args>
void Warn(log::LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
  if (auto* l = BaseLog()) l->Warnf(f, std::forward<Args>(args)...);
}
template <typename... Args>
void Error(log::LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
  if (auto* l = BaseLog()) l->Errorf(f, std::forward<Args>(args)...);
}

// Takes the errno value as an argument so that a caller can save it before a cleanup call such as
// close() overwrites it.
cx_common::Error Errno(int err) { return cx_common::Error(cx_common::ErrorKind::kInternal, std::strerror(err)); }

template <typename... Args>
cx_common::Error DiskError(std::optional<cx_common::Error> cause, fmt::format_string<Args...> format, Args&&... args) {
  return model::NewSDKError(ErrCodeDiskError, std::move(cause), format, std::forward<Args>(args)...);
}

// "prefix cause": how a prefixed error reads.
cx_common::Error Prefixed(std::string prefix, const cx_common::Error& cause) {
  // The cause's kind is kept, so a caller that branches on the kind sees the same one however many
  // prefixes were added.
  return cx_common::Error(cause.Kind(), prefix + " " + cause.Text());
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
         c == '~';
}

// Tokens stay out of the files: a cache file is plain text in a directory others may read.
bool IsTokenField(const std::string& name) { return name == "token" || name == "service_token" || name == "mesh_token"; }

// Clears the token fields in place, at any depth reached through singular and repeated messages.
// It changes its argument, so SaveMessageToFile runs it on a copy.
void DropTokens(google::protobuf::Message& msg) {
  const google::protobuf::Reflection* refl = msg.GetReflection();
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  // ListFields reports only fields that are set, so the MutableMessage call below does not create
  // empty submessages. The list is a separate vector, which makes clearing a field during the loop
  // harmless to the iteration.
  refl->ListFields(msg, &fields);
  for (const auto* field : fields) {
    // Scalars have nothing to descend into; both the name test and the recursion below work on
    // message-typed fields.
    if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (IsTokenField(field->name()) && !field->is_repeated()) {
      refl->ClearField(&msg, field);
      continue;
    }
    if (field->is_map()) continue;  // maps of this schema hold texts and matchers, never tokens
    if (field->is_repeated()) {
      for (int i = 0; i < refl->FieldSize(msg, field); ++i) DropTokens(*refl->MutableRepeatedMessage(&msg, field, i));
    } else {
      DropTokens(*refl->MutableMessage(&msg, field));
    }
  }
}

// The read-only twin of DropTokens: it has to visit the same fields by the same tests. If a token
// rule is added only there, this returns false for such a message and SaveMessageToFile writes it
// without the scrub.
bool HasTokens(const google::protobuf::Message& msg) {
  const google::protobuf::Reflection* refl = msg.GetReflection();
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  refl->ListFields(msg, &fields);
  for (const auto* field : fields) {
    if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE || field->is_map()) continue;
    if (IsTokenField(field->name()) && !field->is_repeated()) return true;
    if (field->is_repeated()) {
      for (int i = 0; i < refl->FieldSize(msg, field); ++i)
        if (HasTokens(refl->GetRepeatedMessage(msg, field, i))) return true;
    } else if (HasTokens(refl->GetMessage(msg, field))) {
      return true;
    }
  }
  return false;
}

// The first JSON value of a text: a file may carry an older, longer tail behind it. Text that
// does not start an object or array goes to the decoder whole, which names the fault.
std::string_view FirstJsonValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  // Text of nothing but blanks gives an empty view here, since substr at the full length is valid.
  if (i == text.size() || (text[i] != '{' && text[i] != '[')) return text.substr(i);
  // One counter serves both bracket kinds, and a mismatch such as "{]" is left for the decoder to
  // reject. For {"a":"}"}{"b":1} the brace inside the string is skipped, depth returns to 0 at
  // index 8, and the first 9 characters are returned.
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (size_t j = i; j < text.size(); ++j) {
    const char c = text[j];
    if (inString) {
      // The flag covers exactly one character after a backslash. In "a\\" the second backslash
      // uses it up, so the quote that follows still closes the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return text.substr(i, j - i + 1);
    }
  }
  // The value was not closed, as in a file cut short; the rest is passed on whole so that the
  // decoder reports the error.
  return text.substr(i);
}

// A path without a slash is its own base name; one that ends in a slash gives an empty string,
// which FileNameToServiceEventKey then rejects as too short.
std::string BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

cx_common::Status EnsureAndVerifyDir(const std::string& dir) {
  struct stat st {};
  // stat follows links, so a link to a directory is accepted. A directory that already exists
  // keeps its mode. Any stat failure, not just a missing path, falls through to the creation
  // attempt, whose error is the one reported.
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return cx_common::Fail(DiskError(std::nullopt, "path {} is a file path", dir));
    return cx_common::Ok();
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec) {
    // Creation is subject to the process umask, so the mode is set explicitly afterwards. This
    // touches the last directory of the path, not the parents created with it.
    std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
    return cx_common::Ok();
  }
  return cx_common::Fail(DiskError(cx_common::Error(cx_common::ErrorKind::kInternal, ec.message()), "unable to create dir {}", dir));
}

}  // namespace

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: with a signed char, bytes from 0x80 up would turn negative and
  // index kHex out of range. "#" (0x23) becomes "%23" and "/" (0x2F) becomes "%2F".
  for (unsigned char c : text) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

cx_common::Result<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // An escape cut off by the end of the text gives -1 here, just as a character that is no hex
      // digit does, so "%", "%2" and "%zz" all fail in the same check.
      const int hi = i + 1 < text.size() ? cx_common::HexDigitValue(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? cx_common::HexDigitValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                               fmt::format("invalid URL escape \"{}\"", text.substr(i, std::min<size_t>(3, text.size() - i))));
      }
      // For "%2F" this is 2 * 16 + 15 = 47, the slash. The index then moves by two, and the loop's
      // own step passes the third character.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Escaping both parts keeps "#" free to act as the separator: namespace "a/b" and service "x y"
// give "svc#a%2Fb#x+y#<event>.json". The result is relative to the cache directory, and the
// handler's methods add the directory themselves.
std::string ServiceEventKeyToFileName(const std::string& ns, const std::string& service, model::EventType type,
                                      std::string_view version) {
  return fmt::format("{}#{}#{}#{}.json", version == "v2" ? "svcV2" : "svc", QueryEscape(ns), QueryEscape(service),
                     model::EventTypeString(type));
}

cx_common::Result<model::ServiceEventKey> FileNameToServiceEventKey(std::string_view path) {
  // An owned copy that has to live until the end of the function, because the stem and the parts
  // are views into it.
  const std::string base = BaseName(path);
  constexpr std::string_view kSuffix = ".json";
  if (base.size() <= kSuffix.size() || !base.ends_with(kSuffix))
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, fmt::format("invalid cache file name {}", base));
  const std::string_view stem = std::string_view(base).substr(0, base.size() - kSuffix.size());
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The next search starts from the value of start set in the body, so neighbouring separators
  // give an empty part instead of being merged. "svc#a#b#c" splits into three parts here, and the
  // push after the loop adds the last one.
  for (size_t hash = stem.find('#'); hash != std::string_view::npos; hash = stem.find('#', start)) {
    parts.push_back(stem.substr(start, hash - start));
    start = hash + 1;
  }
  parts.push_back(stem.substr(start));
  if (parts.size() < 4)
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, fmt::format("invalid cache file name {}", base));
  // Unescaping comes after the split; done before it, an escaped "#" in a namespace would count as
  // a separator. The kind in parts[0] is not examined here: the callers decide which record type
  // to read.
  auto ns = QueryUnescape(parts[1]);
  if (!ns) return cx_common::Fail(ns.error());
  auto svc = QueryUnescape(parts[2]);
  if (!svc) return cx_common::Fail(svc.error());
  auto type = model::Tables::Of(model::Version::kCurrent).EventTypeFromString(parts[3]);
  if (!type) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, fmt::format("unknow event type {}", parts[3]));
  return model::ServiceEventKey{{std::move(*ns), std::move(*svc)}, *type};
}

cx_common::Status DecodeCacheText(std::string_view text, google::protobuf::Message* message) {
  return vestrel_server_api::codec::FromJson(FirstJsonValue(text), message);
}

cx_common::Result<std::shared_ptr<v1::DiscoverResponse>> CheckServiceRecord(
    const model::ServiceEventKey& key, const std::shared_ptr<google::protobuf::Message>& message, bool version2) {
  std::shared_ptr<v1::DiscoverResponse> answer;
  if (version2) {
    // The cast is unchecked: with version2 set, the caller must pass a WatchRsp, as
    // LoadPersistedService does. The conversion yields a separate answer, so the message keeps the
    // form in which it was read.
    auto converted = model::pb::V2WatchRspToV1DiscoverResponse(static_cast<const v2::WatchRsp&>(*message));
    if (!converted) return cx_common::Fail(Prefixed("Fail to validate file cache:", converted.error()));
    answer = std::move(*converted);
  } else {
    // No copy is made. The answer and the message are one object, and later changes to either show
    // in both.
    answer = std::static_pointer_cast<v1::DiscoverResponse>(message);
  }
  // A version-2 file is checked like a version-1 one: a misplaced file must not fill another key.
  if (auto st = model::pb::ValidateDiscoverResponse(key, *answer); !st)
    return cx_common::Fail(Prefixed("Fail to validate file cache:", st.error()));
  return answer;
}

CachePersistHandler::CachePersistHandler(std::string dir, int maxWriteRetry, int maxReadRetry,
                                         cx_common::Duration retryInterval, cx_common::ClockPtr clock)
    : persistDir_(std::move(dir)),
      maxWriteRetry_(maxWriteRetry),
      maxReadRetry_(maxReadRetry),
      retryInterval_(retryInterval),
      clock_(cx_common::OrSystemClock(std::move(clock))) {}

cx_common::Result<std::unique_ptr<CachePersistHandler>> CachePersistHandler::New(std::string dir, int maxWriteRetry,
                                                                                 int maxReadRetry,
                                                                                 cx_common::Duration retryInterval,
                                                                                 cx_common::ClockPtr clock) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();  // file paths are joined with one "/"
  if (auto st = EnsureAndVerifyDir(dir); !st)
    return cx_common::Fail(model::NewSDKError(model::ErrCodeAPIInvalidConfig, st.error(), "fail to init cachePersistHandler"));
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<CachePersistHandler>(
      new CachePersistHandler(std::move(dir), maxWriteRetry, maxReadRetry, retryInterval, std::move(clock)));
}

// The policy counts tries while the settings count retries, hence the added one: a setting of 2
// gives 3 tries and 0 gives a single one.
cx_common::RetryPolicy CachePersistHandler::Policy(int retries) const {
  // The pause follows every failed try, the last included; never cancelled.
  return cx_common::RetryPolicy::Fixed(retries + 1, retryInterval_).WaitingAfterLast();
}

// One attempt at replacing the file. The order carries the guarantee: write everything, flush,
// close, and only then rename, so the target name does not point at partial content. Each failure
// after the file is opened closes the descriptor, and once writing has begun it also removes the
// temporary file.
cx_common::Status CachePersistHandler::WriteOnce(const std::string& path, const std::string& data) {
  // The temporary file lies in the target's own directory, so the rename stays within one file
  // system and is atomic. Its name ends in ".json.tmp", which the pattern of the bulk load does
  // not match. The name is fixed for each target, so two writers of one path at the same time
  // would share it.
  const std::string tmp = path + ".tmp";
  // Truncated, so a longer file left by an interrupted process leaves no tail; never through a
  // link planted at the temporary name.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return cx_common::Fail(DiskError(Errno(errno), "fail to open file {} to write", tmp));
  // A temporary file left behind keeps its mode on open: the new content is 0600 all the same.
  if (::fchmod(fd, 0600) != 0) {
    // Saved first, since close() may change errno.
    const int err = errno;
    ::close(fd);
    return cx_common::Fail(DiskError(Errno(err), "fail to open file {} to write", tmp));
  }
  size_t done = 0;
  // write() may accept fewer bytes than asked, so the loop goes on from where it stopped. An
  // interrupted call is repeated; any other failure leaves done short of the size, which the check
  // below turns into an error.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done < data.size()) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return cx_common::Fail(DiskError(std::nullopt, "unable to write all bytes to file {}", tmp));
  }
  std::optional<cx_common::Error> failed;
  // Flushed before the rename, so that after a crash the new name is not left on content that had
  // not reached the disk. The error is built before close() so that errno is still that of
  // fsync().
  if (::fsync(fd) != 0) {
    failed = DiskError(Errno(errno), "fail to sync file {}", tmp);
    ::close(fd);
  } else if (::close(fd) != 0) {
    failed = DiskError(Errno(errno), "fail to close file {}", tmp);
  } else {
    struct stat st {};
    // lstat does not follow links, so chmod is applied only when the path itself is a regular
    // file; a link there is replaced by the rename. With no old file, lstat fails and the rename
    // goes ahead. A failed chmod counts as a failed attempt, and the rename is skipped.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::chmod(path.c_str(), 0600) != 0) {
      failed = DiskError(Errno(errno), "fail to chmod file {}", path);
    } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
      failed = DiskError(Errno(errno), "fail to rename file {} to {}", tmp, path);
    }
  }
  if (failed) {
    ::unlink(tmp.c_str());
    return cx_common::Fail(std::move(*failed));
  }
  return cx_common::Ok();
}

void CachePersistHandler::SaveMessageToFile(const std::string& file, const google::protobuf::Message& message) {
  const std::string path = persistDir_ + "/" + file;
  Info("Start to save cache to file {}", path);
  // Most answers carry no token: only those are copied to be written without it.
  std::unique_ptr<google::protobuf::Message> scrubbed;
  // The caller's message is const and may still be in use, so tokens are dropped from a copy.
  if (HasTokens(message)) {
    scrubbed.reset(message.New());
    scrubbed->CopyFrom(message);
    DropTokens(*scrubbed);
  }
  // Encoding stands outside the retry: the same message would fail in the same way again, while a
  // disk error may pass.
  cx_common::Result<std::string> data = vestrel_server_api::codec::ToJson(scrubbed ? *scrubbed : message);
  if (!data) {
    Warn("Fail to marshal the service response for {}", path);
    return;
  }
  // A negative setting turns writing off. Without this check Policy would be asked for zero tries
  // or fewer.
  if (maxWriteRetry_ < 0) return;
  cx_common::Status st = cx_common::Retry(cx_common::Background(), *clock_, Policy(maxWriteRetry_), [&](int n) {
    cx_common::Status st = WriteOnce(path, *data);
    if (!st && n > 1) Warn("Fail to write cache file {}, error: {}, retry times: {}", path, st.error().Text(), n - 1);
    return st;
  });
  if (st) Info("Success to write cache file {}", path);
}

void CachePersistHandler::DeleteCacheFromFile(const std::string& file) {
  const std::string path = persistDir_ + "/" + file;
  Info("Start to delete cache for {}", path);
  if (maxWriteRetry_ < 0) return;
  // Set by the attempt and read by the verdict function below, because the returned error carries
  // only text and not the errno value.
  bool gone = false;
  (void)cx_common::Retry(
      cx_common::Background(), *clock_, Policy(maxWriteRetry_),
      [&](int n) -> cx_common::Status {
        if (::unlink(path.c_str()) == 0) {
          Info("Success to delete cache file {}", path);
          return cx_common::Ok();
        }
        // Copied before any logging call can change errno.
        const int err = errno;
        // A file that is already missing cannot be removed by trying again, so this ends the
        // retries; other errors may be temporary.
        gone = err == ENOENT;
        if (gone) {
          Warn("Fail to delete cache file {}, error {} is not retryable, stop retrying", path, std::strerror(err));
        } else {
          Warn("Fail to delete cache file {}, because {}, next retrytimes {}", path, std::strerror(err), n - 1);
        }
        return cx_common::Fail(std::string(std::strerror(err)));
      },
      [&](const cx_common::Error&, int) { return gone ? cx_common::RetryVerdict::Stop() : cx_common::RetryVerdict::Again(); });
}

// Two kinds of failure are kept apart. A file that cannot be opened stops the retries at once,
// while text that does not decode is read again up to the limit. A negative limit is raised to 0
// and still gives one read, unlike the write side, where a negative setting means no attempt.
cx_common::Status CachePersistHandler::ReadWithRetry(const std::string& path, google::protobuf::Message* message,
                                                     int retryLimit) {
  Info("Start to load cache from {}", path);
  int decodeFailures = 0;
  bool unreadable = false;
  cx_common::Status got = cx_common::Retry(
      cx_common::Background(), *clock_, Policy(std::max(retryLimit, 0)),
      [&](int) -> cx_common::Status {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
          const int err = errno;
          unreadable = true;
          // The count can be above zero here: if the first read fails to decode and the file is
          // gone by the second try, the text says "after retry 1 times".
          return cx_common::Fail(Prefixed(fmt::format("load message from {} failed after retry {} times", path, decodeFailures),
                                          DiskError(Errno(err), "fail to read file cache")));
        }
        // Local to the attempt, so a new try starts with empty text and does not append to what
        // the last one read.
        std::string text;
        char buf[64 * 1024];
        for (;;) {
          const ssize_t n = ::read(fd, buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          text.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
        cx_common::Status st = DecodeCacheText(text, message);
        if (st) return cx_common::Ok();
        ++decodeFailures;
        return cx_common::Fail(Prefixed("Fail to unmarshal file cache:", st.error()));
      },
      [&](const cx_common::Error&, int) { return unreadable ? cx_common::RetryVerdict::Stop() : cx_common::RetryVerdict::Again(); });
  // An open failure already carries the "load message from" prefix, so it is returned as it is;
  // adding the prefix below would repeat it.
  if (got || unreadable) return got;
  // The number counts failed decodes, the first try included: with a limit of 2 and three bad
  // reads the text says 3.
  return cx_common::Fail(Prefixed(fmt::format("load message from {} failed after retry {} times", path, decodeFailures), got.error()));
}

cx_common::Status CachePersistHandler::LoadMessageFromFile(const std::string& file, google::protobuf::Message* message) {
  return ReadWithRetry(persistDir_ + "/" + file, message, maxReadRetry_);
}

// Shared by the single and the bulk load. The name is decoded first, so a file with a bad name is
// rejected without touching its content. On success info holds the time and the checked answer;
// RealMsg is left for the caller to fill.
cx_common::Result<model::ServiceEventKey> CachePersistHandler::LoadChecked(
    const std::string& path, const std::shared_ptr<google::protobuf::Message>& message, bool version2, CacheFileInfo& info) {
  auto key = FileNameToServiceEventKey(path);
  if (!key) return cx_common::Fail(Prefixed(fmt::format("Fail to decode the cache file name {}:", path), key.error()));
  std::error_code ec;
  // Taken before the read: if a save replaces the file in between, the answer looks older than it
  // is rather than newer.
  info.ModTime = std::filesystem::last_write_time(path, ec);
  if (ec)
    return cx_common::Fail(Prefixed(fmt::format("Fail to Stat the cache file name {}:", path),
                                    cx_common::Error(cx_common::ErrorKind::kInternal, ec.message())));
  // A limit of 0 means one read, whatever maxReadRetry_ says; that setting applies to
  // LoadMessageFromFile.
  if (auto st = ReadWithRetry(path, message.get(), 0); !st) return cx_common::Fail(st.error());
  auto checked = CheckServiceRecord(*key, message, version2);
  if (!checked) return cx_common::Fail(checked.error());
  info.HandleMsg = std::move(*checked);
  return key;
}

std::optional<CacheFileInfo> CachePersistHandler::LoadPersistedService(const std::string& file, std::string_view version) {
  const bool version2 = version == "v2";
  std::shared_ptr<google::protobuf::Message> message;
  if (version2) {
    message = std::make_shared<v2::WatchRsp>();
  } else {
    message = std::make_shared<v1::DiscoverResponse>();
  }
  const std::string path = persistDir_ + "/" + file;
  CacheFileInfo info;
  auto key = LoadChecked(path, message, version2, info);
  if (!key) {
    // The failed result holds no key, so the name is decoded again just for the log; "nil" appears
    // when the name itself was at fault.
    auto named = FileNameToServiceEventKey(path);
    Error("fail to load cache from file {}, svcKey: {}, error is {}", file, named ? named->String() : std::string("nil"),
          key.error().Text());
    return std::nullopt;
  }
  // For a version-1 file this also reorders RealMsg, which is the same object. For version 2 only
  // the converted answer is sorted, and RealMsg keeps the order of the file.
  model::pb::SortInstances(*info.HandleMsg);
  // The presence test comes first because mutable_routing() would otherwise create an empty
  // routing in an answer that had none.
  if (info.HandleMsg->has_routing()) model::pb::SortNearbyDestinations(*info.HandleMsg->mutable_routing());
  info.RealMsg = std::move(message);
  return info;
}

// Both lookups go through LoadPersistedService, which logs its failures, so a key that has only a
// version-1 file leaves an error line for the version-2 name before the fallback succeeds.
std::optional<CacheFileInfo> CachePersistHandler::LoadPersistedServiceOfKey(const model::ServiceEventKey& key) {
  // A version-2 file is the newer form of a key: a process that watched over version 2 left an
  // older version-1 file of the key in place.
  if (auto v2file = LoadPersistedService(ServiceEventKeyToFileName(key.Key.Namespace, key.Key.Service, key.Type, "v2"), "v2"))
    return v2file;
  return LoadPersistedService(ServiceEventKeyToFileName(key.Key.Namespace, key.Key.Service, key.Type, "v1"), "v1");
}

std::optional<std::map<model::ServiceEventKey, CacheFileInfo>> CachePersistHandler::LoadPersistedServices() {
  // The literal "svc#" keeps "svcV2#" files out. Each "?*" needs at least one character, so a name
  // with an empty namespace, such as "svc##s#<event>.json", is not matched.
  const std::string pattern = persistDir_ + "/svc#?*#?*#?*.json";
  glob_t matches{};
  const int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &matches);
  // A failed glob and an empty match both give none. When files match but all of them fail the
  // checks, the result is an empty map instead, so callers can tell the two cases apart.
  if (rc != 0 || matches.gl_pathc == 0) {
    ::globfree(&matches);
    return std::nullopt;
  }
  std::map<model::ServiceEventKey, CacheFileInfo> out;
  for (size_t i = 0; i < matches.gl_pathc; ++i) {
    const std::string path = matches.gl_pathv[i];
    CacheFileInfo info;
    // Each file gets a fresh message, which becomes HandleMsg itself; sharing one across the loop
    // would make all entries point at the last record read.
    auto key = LoadChecked(path, std::make_shared<v1::DiscoverResponse>(), false, info);
    if (!key) {
      Error("fail to load cache from file {}, error is {}", path, key.error().Text());
      continue;
    }
    model::pb::SortInstances(*info.HandleMsg);
    if (info.HandleMsg->has_routing()) model::pb::SortNearbyDestinations(*info.HandleMsg->mutable_routing());
    // If two names decode to the same key, the later match replaces the earlier one, and
    // GLOB_NOSORT leaves their order open.
    out[*key] = std::move(info);
  }
  ::globfree(&matches);
  return out;
}

}  // namespace vestrel::plugin::localregistry::common
