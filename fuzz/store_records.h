// What the job-store targets share: the input as store records, a job store in memory that holds
// them, and the comparison of what the recovery read back twice.
//
// Input form: one record a line, "key<TAB>value"; in keys and values "\n" stands for a line
// break and "\\" for a backslash, any other byte stands for itself. A line without a tab is a key
// with an empty value. Later records of one key replace earlier ones, as later writes do.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lister/internal/service/backup/recover.h"
#include "lister/internal/service/models/task/cipher.h"
#include "lister/internal/service/models/task/task.h"
#include "lister/pkg/jobstore/memory_backend_testing.h"

namespace cx_fuzz {

using StoreRecords = std::vector<std::pair<std::string, std::string>>;

inline std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'n' || s[i + 1] == '\\')) {
      out += s[i + 1] == 'n' ? '\n' : '\\';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

inline StoreRecords ParseRecords(std::string_view text) {
  StoreRecords out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty()) continue;
    size_t tab = line.find('\t');
    std::string_view key = line.substr(0, tab);
    std::string_view value = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
    out.emplace_back(Unescape(key), Unescape(value));
  }
  return out;
}

// A store in memory holding `records` in order.
inline lister::jobstore::StorePtr StoreOf(const StoreRecords& records) {
  auto store = lister::jobstore::NewMemoryStore();
  for (const auto& [k, v] : records) (void)store->Put(k, v);
  return store;
}

// The credential key the targets' stores are enciphered under (a job store never holds a job
// description in clear but for the older form that starts with "{").
inline void UseFuzzCredentialKey() {
  static const bool set = [] {
    lister::service::models::task::SetCredentialKey("fz7bytes");
    return true;
  }();
  (void)set;
}

// One named value of a comparison text, length-prefixed so that no two different values read
// the same.
inline void AddField(std::string& out, std::string_view name, std::string_view value) {
  out += std::to_string(name.size()) + ":" + std::string(name) + std::to_string(value.size()) + ":" +
         std::string(value) + "\n";
}

// The upload state of one file kind, as text for comparing: every field the recovery hands the
// upload table.
inline std::string UploadText(const lister::service::taskupload::UploadBackup& u) {
  std::string out;
  for (const auto& [job, name] : u.FilePathMap) AddField(out, "path " + job, name);
  for (const auto& [job, b] : u.UploadInfoMap) {
    AddField(out, "meta " + job, lister::service::taskupload::MetaJson(b));
    AddField(out, "buffer " + std::to_string(b.AccumulateStored), b.AccumulatePart);
    for (uint64_t seq : b.RowsStored) AddField(out, "rows", std::to_string(seq));
    for (int64_t id : b.FragIds) AddField(out, "frag", std::to_string(id));
  }
  return out;
}

// Everything a recovery hands the job engine but the job record (compared through its stored
// form), as text.
inline std::string BundleStateText(const lister::service::backup::BackupBundle& b) {
  std::string out;
  for (const auto& [job, frags] : b.FragSet) {
    for (const auto& [id, base] : frags) {
      auto json = lister::service::models::FragBaseInfoToJson(base);
      AddField(out, "frag " + job + " " + std::to_string(id), json ? *json : "!" + json.error().Text());
    }
  }
  for (int64_t id : b.QueuedFrags) AddField(out, "queued", std::to_string(id));
  for (const auto& [id, n] : b.FragRetries) AddField(out, "retry " + std::to_string(id), std::to_string(n));
  AddField(out, "fail", UploadText(b.UploadFailBreakPoint));
  AddField(out, "report", UploadText(b.UploadReportBreakPoint));
  return out;
}

// The job record of the bundle in its stored form (every key the record writes), or nullopt with
// the error's text in `error` when a value cannot be enciphered.
inline std::optional<StoreRecords> TaskStoredForm(const lister::service::backup::BackupBundle& b, std::string& error) {
  auto task = lister::service::models::task::ConvertBackupToTask(b.Task);
  auto form = task->StoredForm();
  if (!form) {
    error = form.error().Text();
    return std::nullopt;
  }
  return std::move(*form);
}

inline std::string RecordsText(const StoreRecords& records) {
  std::string out;
  for (const auto& [k, v] : records) AddField(out, k, v);
  return out;
}

// The job every frag and upload target's store holds, so that their records are read at all.
inline constexpr std::string_view kFuzzJobId = "job-1";
inline StoreRecords BaseJobRecords() {
  return {{"Task.Id", std::string(kFuzzJobId)},
          {"Task.JobInfo", R"({"SrcService":"Local","JobId":"job-1","SrcPrefix":"src/"})"}};
}

}  // namespace cx_fuzz
