#include "worker/pkg/ruvo/innerip.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include "framework/fennic/safe.h"

namespace worker::ruvo {
namespace {

std::optional<uint32_t> Number(std::string_view text, uint32_t max) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v > max) return std::nullopt;
  return v;
}

// Strictly four parts: a text read leniently ("10.x.1.2" as 10.0.1.2) would be placed in a block
// it does not name.
std::optional<uint32_t> Dotted(std::string_view text) {
  uint32_t out = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t dot = text.find('.');
    if ((i < 3) == (dot == std::string_view::npos)) return std::nullopt;
    auto part = Number(text.substr(0, dot), 255);
    if (!part) return std::nullopt;
    out = (out << 8) | *part;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return out;
}

}  // namespace

bool IsBelong(std::string_view ip, std::string_view cidr) {
  const size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  const auto addr = Dotted(ip);
  const auto net = Dotted(cidr.substr(0, slash));
  const auto prefix = Number(cidr.substr(slash + 1), 32);
  if (!addr || !net || !prefix) return false;
  // A shift by 32 is undefined; a prefix of 0 keeps no bit and matches every address.
  const uint32_t mask = *prefix == 0 ? 0 : ~uint32_t{0} << (32 - *prefix);
  return (*addr & mask) == (*net & mask);
}

bool IsInnerAddress(std::string_view ip) {
  for (std::string_view block : InnerIp) {
    if (IsBelong(ip, block)) return true;
  }
  const std::vector<uint8_t> bytes = fennic::ParseIP(ip);
  return bytes.empty() || !fennic::IsPublicIPAddress(bytes);
}

}  // namespace worker::ruvo
