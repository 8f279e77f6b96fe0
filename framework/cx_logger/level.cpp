/*
 * Converts levels to names and back through one table. The row index is the level number plus one,
 * since debug is -1, and both directions use that shift, so the rows must stay in the order of
 * Level's values.
 */
#include "framework/cx_logger/level.h"

#include <array>
#include <utility>

namespace cx_logger {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kNames = {{
    {"debug", "DEBUG"},
    {"info", "INFO"},
    {"warn", "WARN"},
    {"error", "ERROR"},
    {"dpanic", "DPANIC"},
    {"panic", "PANIC"},
    {"fatal", "FATAL"},
}};

}  // namespace

cx_common::Result<Level> ParseLevel(std::string_view name) {
  if (name.empty()) return Level::Info;
  // "error" is row 3, which gives 3 - 1 = 2, Level::Error.
  for (size_t i = 0; i < kNames.size(); ++i) {
    // Only the all-lower and all-upper spellings are names; "Info" is not.
    if (name == kNames[i].first || name == kNames[i].second) return static_cast<Level>(static_cast<int>(i) - 1);
  }
  return cx_common::Fail("unrecognized level: \"" + std::string(name) + "\"");
}

std::string LevelName(Level level) {
  int i = static_cast<int>(level) + 1;
  // A Level can hold any int8_t value: 9 gives row 10, beyond the table, and yields "Level(9)".
  if (i < 0 || i >= static_cast<int>(kNames.size())) return "Level(" + std::to_string(static_cast<int>(level)) + ")";
  return std::string(kNames[static_cast<size_t>(i)].first);
}

std::string CapitalLevelName(Level level) {
  int i = static_cast<int>(level) + 1;
  if (i < 0 || i >= static_cast<int>(kNames.size())) return "LEVEL(" + std::to_string(static_cast<int>(level)) + ")";
  return std::string(kNames[static_cast<size_t>(i)].second);
}

}  // namespace cx_logger
