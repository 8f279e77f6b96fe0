// The route agent's shared files, written into a directory of the test's choosing (the agent's
// own is /data/RuvoBackup/, which no test touches): the heartbeat and route-update stamp words,
// the key-range stamp pair, the static route tables (both formats), the service-name files,
// the weight route map and the key-range rule files.
//
// The three stamp files are mapped shared by their readers, so they are rewritten in place (one
// write at offset 0 of the same file); the text files are written whole to a temporary name and
// renamed, so a reader sees the old or the new text, never a part. New files get mode 0644, as
// the agent's, whatever the umask (readers refuse a file that others can write). WriteText writes any text,
// for files a test wants malformed; SetModified sets a file's modification second, since the
// readers reload on a change of that second.
//
// Heartbeat refreshes "hb_map.bin" with the clock's current second from a thread it owns while
// it is alive; when it is switched off it stamps an hour-old second once and leaves it, so that
// readers judge the agent dead. AgentFiles is not synchronised: one writer at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/error.h"

namespace testing_ruvoagent {

inline constexpr std::string_view kHeartbeatFile = "hb_map.bin";
inline constexpr std::string_view kRouteStampFile = "route_hb_map.bin";
inline constexpr std::string_view kStaticRoutesV2File = "current_route_v2.backup";
inline constexpr std::string_view kStaticRoutesV1File = "current_route.backup";
inline constexpr std::string_view kNameCacheFile = "name2sid.cache.bin";
inline constexpr std::string_view kNameBackupFile = "name2sid.backup";
inline constexpr std::string_view kWeightMapFile = "apiRouteMap.weight.bin";
inline constexpr std::string_view kRuleStampFile = "dolv_rule_timestamp";
inline constexpr std::string_view kPolicyFile = "dolv_rule_poly.list";
inline constexpr std::string_view kSubRuleFile = "dolv_rule_sect.list";

// One server line of a static route table or of the weight route map.
struct RouteLine {
  int32_t modid = 0;
  int32_t cmd = 0;
  std::string ip;
  int32_t port = 0;
  int32_t weight = 100;
};

// One line of a service-name file.
struct NameLine {
  std::string name;
  int32_t modid = 0;
  int32_t cmd = 0;
};

class AgentFiles {
 public:
  explicit AgentFiles(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }
  std::string Path(std::string_view name) const;

  // hb_map.bin and route_hb_map.bin: one signed 64-bit word, host byte order.
  cx_common::Status WriteHeartbeat(int64_t second) const;
  cx_common::Status WriteRouteStamp(int64_t stamp) const;
  // dolv_rule_timestamp: two signed 32-bit words; equal words mean consistent rule files.
  cx_common::Status WriteRuleStamps(int32_t word0, int32_t word1) const;

  // "modid cmd ip port weight" lines (format 2, current_route_v2.backup) or "modid cmd ip port"
  // lines (format 1, current_route.backup).
  cx_common::Status WriteStaticRoutes(int version, const std::vector<RouteLine>& lines) const;
  // "modid cmd ip port weight" lines of apiRouteMap.weight.bin.
  cx_common::Status WriteWeightMap(const std::vector<RouteLine>& lines) const;
  // "name modid cmd" lines of name2sid.cache.bin (`cache`) or name2sid.backup.
  cx_common::Status WriteNames(bool cache, const std::vector<NameLine>& lines) const;
  // Eight fields per policy line, four per sub-rule line (begin, end, value after the module id).
  cx_common::Status WritePolicies(const std::vector<std::array<uint32_t, 8>>& lines) const;
  cx_common::Status WriteSubRules(const std::vector<std::array<uint32_t, 4>>& lines) const;

  cx_common::Status WriteText(std::string_view name, std::string_view text) const;
  cx_common::Status SetModified(std::string_view name, int64_t second) const;
  cx_common::Status Remove(std::string_view name) const;

 private:
  cx_common::Status WriteInPlace(std::string_view name, const void* data, size_t size) const;
  std::string dir_;
};

// Writes the files that the "files" object of a script names (see README.md); a script without
// one writes nothing.
cx_common::Status WriteScriptFiles(std::string_view script_json, const AgentFiles& files);

class Heartbeat {
 public:
  // Starts alive or dead; `period` between refreshes (well below a second keeps the stamp at
  // most a second old).
  Heartbeat(AgentFiles files, bool alive, cx_common::ClockPtr clock = nullptr,
            cx_common::Duration period = std::chrono::milliseconds(200));
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  void SetAlive(bool alive);
  bool Alive() const;
  // The error of the last write, if it failed.
  cx_common::Status LastWrite() const;

 private:
  void Stamp();
  AgentFiles files_;
  cx_common::ClockPtr clock_;
  cx_common::Duration period_;
  mutable std::mutex mu_;
  bool alive_;
  cx_common::Status last_ = cx_common::Ok();
  cx_common::ContextPtr ctx_;
  cx_common::CancelFunc cancel_;
  std::jthread thread_;
};

}  // namespace testing_ruvoagent
