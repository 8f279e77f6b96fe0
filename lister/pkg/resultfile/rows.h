// Rows of a job's two result files, from one frag result: the failed-file list (one row per file
// that could not be migrated, read back by a retry job) and the report form (one row per migrated
// or failed file with the digests of both sides). Headers, parts and uploads are the job engine's.
//
// Failed-file row: key,size,YYYY/MM/DD HH:MM,reason,upload id + "\n", local time to the minute.
// Report-form row: key,src etag,src crc64,dst path,dst etag,dst crc64 + "\n".
//
// Line breaks are escaped in every field (backslash and "r" or "n"), so that one file is always
// one line. A field that then holds a comma or a double quote is quoted as RFC 4180 does it;
// other fields are written as they stand, so rows written before read the same. The retry job's
// reader splits a row into such fields and takes the first as the key, the second as the size
// and the last as the upload id.
//
// Pure functions of their input apart from the info record they write through AppLogger(); safe
// for concurrent use.
#pragma once

#include <chrono>
#include <string>

namespace api {
class FragResult;
}

namespace lister::resultfile {

// One failed-file row per entry of `result.FailedFiles`, all stamped with `now` (local time); ""
// when there is none. Logs "DumpFailedFile" with "len", "fragId" and "taskId".
std::string DumpFailedFile(const api::FragResult& result, std::chrono::system_clock::time_point now);
// As above, stamped with the system clock read once.
std::string DumpFailedFile(const api::FragResult& result);

// One report-form row per entry of `result.SuccessFiles`, then one per entry of
// `result.FailedFiles`; "" when both are empty. Logs "DumpReportFormFile" with
// "len(SuccessFiles)", "len(FailedFiles)", "fragId" and "taskId".
std::string DumpReportFormFile(const api::FragResult& result);

// The failure-time field: "YYYY/MM/DD HH:MM" in the process's local time zone.
std::string FailureTime(std::chrono::system_clock::time_point t);

}  // namespace lister::resultfile
