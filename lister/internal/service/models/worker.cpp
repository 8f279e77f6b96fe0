/*
 * Builds a worker's address strings, copies its per-job figures out of the concurrent map, and
 * turns the task and speed records into JSON text and back. Both decoders first run ParseObject,
 * then let ReadInt and ReadFloat fill a default-constructed record field by field. Bad input comes
 * back as a failed Result carrying a message, and a partly filled record is never returned.
 */
#include "lister/internal/service/models/worker.h"

#include <limits>

#include "framework/cx_common/json.h"

namespace lister::service::models {
namespace {

using cx_common::Fail;
using nlohmann::ordered_json;

cx_common::Result<ordered_json> ParseObject(std::string_view json, std::string_view what) {
  // The false argument turns off parse exceptions, so malformed text yields a discarded value that
  // the next check turns into an error.
  ordered_json v = ordered_json::parse(json.begin(), json.end(), nullptr, false);
  if (v.is_discarded()) return Fail(std::string(what) + " is not valid JSON");
  if (!v.is_object()) return Fail(std::string(what) + " is not a JSON object");
  return v;
}

// A missing or null key succeeds without touching out, so the caller's initial value stands.
cx_common::Status ReadInt(const ordered_json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return cx_common::Ok();
  // Unsigned values also count as integers here, so the upper bound needs its own test:
  // 9223372036854775808 would otherwise turn negative in the int64_t conversion. A float such as
  // 1.0 is rejected even though it is whole.
  if (!it->is_number_integer() ||
      (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
    return Fail(std::string(key) + " is not a 64-bit integer");
  }
  out = it->get<int64_t>();
  return cx_common::Ok();
}

cx_common::Status ReadFloat(const ordered_json& obj, const char* key, double& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return cx_common::Ok();
  // Integers pass too, so a rate written as 1 reads as 1.0.
  if (!it->is_number()) return Fail(std::string(key) + " is not a number");
  out = it->get<double>();
  return cx_common::Ok();
}

}  // namespace

std::string WorkerInfo::Url() const { return "http://" + Addr(); }

std::string WorkerInfo::Addr() const { return Ip + ":" + std::to_string(Port); }

std::optional<WorkerTaskInfo> WorkerInfo::GetWorkerTaskInfoByTaskId(const std::string& taskId) const {
  return TaskInfo.Load(taskId);
}

std::map<std::string, WorkerTaskInfo> WorkerInfo::GetTaskInfo() const {
  std::map<std::string, WorkerTaskInfo> out;
  TaskInfo.Range([&](const std::string& id, const WorkerTaskInfo& info) {
    out.emplace(id, info);
    return true;
  });
  return out;
}

std::string WorkerTaskInfoToJson(const WorkerTaskInfo& info) {
  ordered_json out = ordered_json::object();
  out["SpeedInUse"] = info.SpeedInUse;
  out["SpeedAllocated"] = info.SpeedAllocated;
  // A NaN or infinite rate is dumped as null, which ReadFloat later skips, so it reads back as 0.
  out["FailRate"] = info.FailRate;
  out["TimeoutRate"] = info.TimeoutRate;
  out["ConcurrentFileNum"] = info.ConcurrentFileNum;
  out["ConcurrentFileSize"] = info.ConcurrentFileSize;
  out["FragSet"] = info.FragSet;
  out["LastHeart"] = info.LastHeart;
  return out.dump();
}

cx_common::Result<WorkerTaskInfo> WorkerTaskInfoFromJson(std::string_view json) {
  auto v = ParseObject(json, "worker task info");
  if (!v) return Fail(v.error());
  WorkerTaskInfo info;
  // The braced list runs all seven reads, left to right, before the loop body starts; with several
  // bad fields the error names the first in list order.
  for (auto st : {ReadInt(*v, "SpeedInUse", info.SpeedInUse), ReadInt(*v, "SpeedAllocated", info.SpeedAllocated),
                  ReadFloat(*v, "FailRate", info.FailRate), ReadFloat(*v, "TimeoutRate", info.TimeoutRate),
                  ReadInt(*v, "ConcurrentFileNum", info.ConcurrentFileNum),
                  ReadInt(*v, "ConcurrentFileSize", info.ConcurrentFileSize), ReadInt(*v, "LastHeart", info.LastHeart)}) {
    if (!st) return Fail(st.error());
  }
  // A missing or null list leaves FragSet empty, while one bad element fails the whole record.
  // Order and duplicates are kept.
  if (auto it = v->find("FragSet"); it != v->end() && !it->is_null()) {
    if (!it->is_array()) return Fail("FragSet is not a list");
    for (const ordered_json& id : *it) {
      if (!id.is_number_integer() ||
          (id.is_number_unsigned() && id.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
        return Fail("FragSet holds a value that is not a 64-bit integer");
      }
      info.FragSet.push_back(id.get<int64_t>());
    }
  }
  return info;
}

std::string WorkerSpeedInfoToJson(const WorkerSpeedInfo& info) {
  ordered_json out = ordered_json::object();
  out["SpeedInUse"] = info.SpeedInUse;
  out["SpeedLimit"] = info.SpeedLimit;
  return out.dump();
}

cx_common::Result<WorkerSpeedInfo> WorkerSpeedInfoFromJson(std::string_view json) {
  auto v = ParseObject(json, "worker speed info");
  if (!v) return Fail(v.error());
  WorkerSpeedInfo info;
  if (auto st = ReadInt(*v, "SpeedInUse", info.SpeedInUse); !st) return Fail(st.error());
  if (auto st = ReadInt(*v, "SpeedLimit", info.SpeedLimit); !st) return Fail(st.error());
  return info;
}

}  // namespace lister::service::models
