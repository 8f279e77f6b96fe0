/*
 * Strict readers over the strto* functions: errno is cleared beforehand because success leaves it
 * untouched, and `*end` must be the terminator, so "12x" is refused. The empty string is turned
 * away first, since it would otherwise pass as 0.
 */
#include "tools/ruvo-cli/command/args.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace tools::ruvo_cli::command {

std::optional<int32_t> ParseNumber(const std::string& s, long low, long high) {
  if (s.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < low || v > high) return std::nullopt;
  return static_cast<int32_t>(v);
}

std::optional<float> ParseSeconds(const std::string& s) {
  if (s.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const float v = std::strtof(s.c_str(), &end);
  // strtof reads "inf" and "nan" without an error, hence the finiteness test.
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

std::optional<int64_t> ParseKey(const std::string& s) {
  if (s.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return static_cast<int64_t>(v);
}

std::string Shown(std::string text) {
  while (!text.empty() && (text.back() == '\0' || text.back() == '\n')) text.pop_back();
  return text;
}

}  // namespace tools::ruvo_cli::command
