#include "lister/pkg/resultfile/rows.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "api/migrate_rpc_lister.pb.h"
#include "framework/cx_common/clock.h"
#include "framework/cx_common/convert.h"
#include "framework/cx_common/date.h"
#include "framework/cx_logger/applog.h"

namespace lister::resultfile {
namespace {

// Every field goes through Escape, not only the failure reason: keys normally arrive URL-encoded,
// but a key with a raw line break (the queue-fed lister passes event keys through unchanged)
// would otherwise split its row in two, and the retry job would read the second half as a file
// of its own and copy over an unrelated object. Well-formed fields are unchanged by Escape.
//
// A field holding a comma or a double quote is then quoted as RFC 4180 does it (doubled quotes
// inside), so that a key with a comma keeps its columns; every other field stays unquoted, so
// rows written before read the same.
void AppendQuoted(std::string& row, const std::string& field) {
  std::string e = cx_common::Escape(field);
  if (e.find_first_of(",\"\r\n") == std::string::npos) {
    row += e;
    return;
  }
  row += '"';
  for (char c : e) {
    if (c == '"') row += '"';
    row += c;
  }
  row += '"';
}

void AppendField(std::string& row, const std::string& field) {
  AppendQuoted(row, field);
  row += ',';
}

void AppendLast(std::string& row, const std::string& field) {
  AppendQuoted(row, field);
  row += '\n';
}

// The files of a result map in file-id order: the rows' order carries no meaning, but the same
// result always gives the same text.
std::vector<const api::File*> InIdOrder(const google::protobuf::Map<int64_t, api::File>& files) {
  std::vector<std::pair<int64_t, const api::File*>> byId;
  byId.reserve(files.size());
  for (const auto& [id, f] : files) byId.emplace_back(id, &f);
  std::sort(byId.begin(), byId.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const api::File*> out;
  out.reserve(byId.size());
  for (const auto& [id, f] : byId) out.push_back(f);
  return out;
}

void AppendReportRow(std::string& out, const api::File& f) {
  AppendField(out, f.fullpath());
  AppendField(out, f.srcetag());
  AppendField(out, f.srccrc64());
  AppendField(out, f.dstpath());
  AppendField(out, f.dstetag());
  AppendLast(out, f.dstcrc64());
}

}  // namespace

std::string FailureTime(std::chrono::system_clock::time_point t) {
  return cx_common::FormatLayout(t, "%Y/%m/%d %H:%M", cx_common::Zone::kLocal);
}

std::string DumpFailedFile(const api::FragResult& result, std::chrono::system_clock::time_point now) {
  cx_logger::AppLogger().Info("DumpFailedFile", {cx_logger::Int("len", result.failedfiles_size()),
                                      cx_logger::Int("fragId", result.fragid()),
                                      cx_logger::String("taskId", result.taskid())});
  std::string out;
  if (result.failedfiles().empty()) return out;
  const std::string when = FailureTime(now);
  for (const api::File* f : InIdOrder(result.failedfiles())) {
    AppendField(out, f->fullpath());
    AppendField(out, std::to_string(f->size()));
    AppendField(out, when);
    AppendField(out, f->failedreason());
    AppendLast(out, f->uploadid());
  }
  return out;
}

std::string DumpFailedFile(const api::FragResult& result) {
  return DumpFailedFile(result, cx_common::SystemClock()->WallNow());
}

std::string DumpReportFormFile(const api::FragResult& result) {
  cx_logger::AppLogger().Info("DumpReportFormFile", {cx_logger::Int("len(SuccessFiles)", result.successfiles_size()),
                                          cx_logger::Int("len(FailedFiles)", result.failedfiles_size()),
                                          cx_logger::Int("fragId", result.fragid()),
                                          cx_logger::String("taskId", result.taskid())});
  std::string out;
  for (const api::File* f : InIdOrder(result.successfiles())) AppendReportRow(out, *f);
  for (const api::File* f : InIdOrder(result.failedfiles())) AppendReportRow(out, *f);
  return out;
}

}  // namespace lister::resultfile
