/*
 * Turns listed files and frags into JSON text and back, and keeps the frag records of a job in its
 * store. One table of text fields drives the writing, the reading and the UTF-8 check of a file,
 * so the three cover the same fields. Writing checks every text first and only then builds and
 * dumps the JSON; reading parses without exceptions and hands failures back as error results. Each
 * frag id yields three keys, for the record, the queued mark and the retry count, and deleting a
 * frag drops them together. After a restart, loading scans the record prefix and sorts the values
 * into readable frags and bad keys.
 */
#include "lister/internal/service/models/frag.h"

#include <array>

#include "api/migrate_rpc_lister.pb.h"
#include "framework/cx_common/json.h"
#include "framework/cx_common/utf8.h"
#include "lister/internal/service/models/json_int.h"
#include "lister/pkg/jobstore/keys.h"

namespace lister::service::models {
namespace {

using cx_common::Fail;
using nlohmann::ordered_json;

using TextGetter = const std::string& (api::File::*)() const;
using TextSetter = void (api::File::*)(const std::string&);

// Pairs a JSON key with the member functions that read and write its field, so a loop can handle
// any text field without naming it.
struct TextField {
  const char* name;
  TextGetter get;
  TextSetter set;
};

// Declared order of the message, which is the order the JSON form keeps.
const std::array<TextField, 9>& TextFields() {
  // FullPath must stay at index 0, because FileValue writes that entry by hand and starts its loop
  // at 1. Size is missing here since it is a number; FileValue and FileFromValue treat it
  // separately.
  static const std::array<TextField, 9> fields = {{
      {"FullPath", &api::File::fullpath, &api::File::set_fullpath},
      {"CurTime", &api::File::curtime, &api::File::set_curtime},
      {"FailedReason", &api::File::failedreason, &api::File::set_failedreason},
      {"UploadId", &api::File::uploadid, &api::File::set_uploadid},
      {"SrcEtag", &api::File::srcetag, &api::File::set_srcetag},
      {"SrcCrc64", &api::File::srccrc64, &api::File::set_srccrc64},
      {"DstPath", &api::File::dstpath, &api::File::set_dstpath},
      {"DstEtag", &api::File::dstetag, &api::File::set_dstetag},
      {"DstCrc64", &api::File::dstcrc64, &api::File::set_dstcrc64},
  }};
  return fields;
}

// Builds the object without checking the texts, so callers run CheckStorableFile before the result
// is dumped.
ordered_json FileValue(const api::File& f) {
  ordered_json out = ordered_json::object();
  const auto& text = TextFields();
  if (!f.fullpath().empty()) out["FullPath"] = f.fullpath();
  if (f.size() != 0) out["Size"] = f.size();
  // Starts at 1 because FullPath is already written; Size had to go in between the two to keep the
  // declared order.
  for (size_t i = 1; i < text.size(); ++i) {
    const std::string& v = (f.*text[i].get)();
    if (!v.empty()) out[text[i].name] = v;
  }
  return out;
}

cx_common::Result<FilePtr> FileFromValue(const ordered_json& v) {
  if (!v.is_object()) return Fail("file is not a JSON object");
  auto file = std::make_shared<api::File>();
  for (const TextField& field : TextFields()) {
    auto it = v.find(field.name);
    // A missing key and an explicit null both leave the field at its default, which is how fields
    // left out by FileValue come back.
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(std::string("file field ") + field.name + " is not a text");
    (file.get()->*field.set)(it->get<std::string>());
  }
  if (auto it = v.find("Size"); it != v.end() && !it->is_null()) {
    auto size = ReadJsonInt64(*it, "file field Size");
    if (!size) return Fail(size.error());
    file->set_size(*size);
  }
  return file;
}

// Bytes shown safely in an error text: printable ASCII as it is, every other byte as \xNN.
std::string EscapedBytes(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up positive, so the comparisons and the table index
  // work. Byte 0xe9 gives kHex[14] and kHex[9], shown as \xe9. A backslash is escaped too, as
  // \x5c, so a shown \x always starts an escape.
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

cx_common::Result<ordered_json> Parse(std::string_view json) {
  // The last argument turns exceptions off: bad input, empty input or text after the value gives a
  // discarded value, which the next line turns into an error.
  ordered_json v = ordered_json::parse(json.begin(), json.end(), nullptr, false);
  if (v.is_discarded()) return Fail("not valid JSON");
  return v;
}

}  // namespace

std::optional<cx_common::WallTime> AtomicTime::Load() const {
  // Reads the atomic once, so the test for empty and the returned time come from the same value
  // even if another task stores in between.
  const int64_t ns = ns_.load();
  if (ns == kEmpty) return std::nullopt;
  return cx_common::WallTime(cx_common::WallTime::duration(ns));
}

void Frag::UpdateFirstHeart(const cx_common::ClockPtr& clock) {
  RuntimeInfo.FirstHeart.Store(cx_common::OrSystemClock(clock)->WallNow());
}
void Frag::UpdateLastHeart(const cx_common::ClockPtr& clock) {
  RuntimeInfo.LastHeart.Store(cx_common::OrSystemClock(clock)->WallNow());
}
void Frag::InitFirstHeart() { RuntimeInfo.FirstHeart.Store(jobstore::FUTURE_DATE()); }
void Frag::InitLastHeart() { RuntimeInfo.LastHeart.Store(jobstore::FUTURE_DATE()); }

// The id is not padded, so keys sort as text: 17 comes before 2.
std::string BuildFragBaseInfoKey(int64_t fragId) {
  return std::string(kFragBaseInfoKeyPrefix) + std::to_string(fragId);
}

std::string BuildFragQueuedKey(int64_t fragId) { return std::string(kFragQueuedKeyPrefix) + std::to_string(fragId); }
std::string BuildFragRetryKey(int64_t fragId) { return std::string(kFragRetryKeyPrefix) + std::to_string(fragId); }

// Stops at the first field that is not UTF-8. The error names that field but shows the full path,
// which tells the reader which file is meant even when, say, UploadId is the bad one.
cx_common::Status CheckStorableFile(const api::File& file) {
  for (const TextField& field : TextFields()) {
    const std::string& v = (file.*field.get)();
    if (cx_common::IsUtf8(v)) continue;
    // The name itself cannot be shown as it is: its bytes are written as escapes.
    return Fail(std::string(field.name) + " is not UTF-8 text and cannot be stored in a frag: " +
                EscapedBytes(file.fullpath()));
  }
  return cx_common::Ok();
}

cx_common::Result<std::string> FileToJson(const api::File& file) {
  // The check must come first: dump() throws on text that is not UTF-8.
  if (auto st = CheckStorableFile(file); !st) return Fail(st.error());
  return FileValue(file).dump();
}

cx_common::Result<FilePtr> FileFromJson(std::string_view json) {
  auto v = Parse(json);
  if (!v) return Fail(v.error());
  return FileFromValue(*v);
}

cx_common::Result<std::string> FragBaseInfoToJson(const FragBaseInfo& base) {
  if (!cx_common::IsUtf8(base.TaskId)) return Fail("frag TaskId is not UTF-8 text: " + EscapedBytes(base.TaskId));
  for (const FilePtr& f : base.Files) {
    if (!f) continue;
    if (auto st = CheckStorableFile(*f); !st) return Fail(st.error());
  }
  ordered_json out = ordered_json::object();
  out["TaskId"] = base.TaskId;
  out["FragId"] = base.FragId;
  ordered_json files = ordered_json::array();
  // A null entry is written as {} and so keeps its place in the list; it is read back as an empty
  // file, not as null.
  for (const FilePtr& f : base.Files) files.push_back(f ? FileValue(*f) : ordered_json::object());
  out["Files"] = std::move(files);
  // The stored form escapes "<", ">" and "&" as older stores hold them. Outside texts JSON has no
  // such character, so every one met here is inside a text and its escape keeps the meaning.
  const std::string plain = out.dump();  // every text checked above: cannot throw
  // Each of the three characters grows from one byte to six, so the reserved size is only a lower
  // bound. Working byte by byte is fine for UTF-8, as the bytes of longer characters are all 0x80
  // or above and match no case.
  std::string escaped;
  escaped.reserve(plain.size());
  for (char c : plain) {
    switch (c) {
      case '<': escaped += "\\u003c"; break;
      case '>': escaped += "\\u003e"; break;
      case '&': escaped += "\\u0026"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

cx_common::Result<FragBaseInfo> FragBaseInfoFromJson(std::string_view json) {
  auto v = Parse(json);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail("frag is not a JSON object");
  FragBaseInfo base;
  if (auto it = v->find("TaskId"); it != v->end() && !it->is_null()) {
    if (!it->is_string()) return Fail("frag field TaskId is not a text");
    base.TaskId = it->get<std::string>();
  }
  if (auto it = v->find("FragId"); it != v->end() && !it->is_null()) {
    auto id = ReadJsonInt64(*it, "frag field FragId");
    if (!id) return Fail(id.error());
    base.FragId = *id;
  }
  if (auto it = v->find("Files"); it != v->end() && !it->is_null()) {
    if (!it->is_array()) return Fail("frag field Files is not a list");
    for (const ordered_json& f : *it) {
      auto file = FileFromValue(f);
      // One unreadable file refuses the whole frag, so no frag comes back with part of its files.
      if (!file) return Fail(file.error());
      base.Files.push_back(std::move(*file));
    }
  }
  return base;
}

// A frag that cannot be written as JSON returns its error before the store is touched.
cx_common::Status StoreFragBaseInfo(jobstore::Store& store, const FragBaseInfo& base) {
  auto json = FragBaseInfoToJson(base);
  if (!json) return Fail(json.error());
  return store.Put(BuildFragBaseInfoKey(base.FragId), *json);
}

// Only collects the deletions; nothing is removed until the caller writes the batch. The mark and
// the retry count go with the record, so neither outlives it.
void DeleteFragBaseInfo(jobstore::WriteBatch& batch, int64_t fragId) {
  batch.Delete(BuildFragBaseInfoKey(fragId));
  batch.Delete(BuildFragQueuedKey(fragId));
  batch.Delete(BuildFragRetryKey(fragId));
}

cx_common::Status DeleteFragBaseInfo(jobstore::Store& store, int64_t fragId) {
  jobstore::WriteBatch batch;
  DeleteFragBaseInfo(batch, fragId);
  return store.Write(batch);
}

cx_common::Status MarkFragQueued(jobstore::Store& store, int64_t fragId, bool queued) {
  return queued ? store.Put(BuildFragQueuedKey(fragId), "1") : store.Delete(BuildFragQueuedKey(fragId));
}

cx_common::Status StoreFragRetry(jobstore::Store& store, int64_t fragId, int64_t retry) {
  return store.Put(BuildFragRetryKey(fragId), std::to_string(retry));
}

cx_common::Result<StoredFrags> LoadFragBaseInfos(jobstore::Store& store) {
  StoredFrags out;
  // Returns true even after a bad value so that the scan goes on to the remaining records. The key
  // is copied into a string of its own, as the callback only gets a view.
  auto st = store.Scan(kFragBaseInfoKeyPrefix, [&](std::string_view key, std::string_view value) {
    auto base = FragBaseInfoFromJson(value);
    if (base) {
      out.frags.push_back(std::move(*base));
    } else {
      out.badKeys.emplace_back(key);
    }
    return true;
  });
  // A failed scan drops what was gathered so far and returns the error, so a caller cannot take a
  // partial list for the full one.
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace lister::service::models
