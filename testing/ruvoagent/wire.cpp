/*
 * Converts between the agent's C++ structs and the raw bytes of its datagrams. Encoders size a
 * zero-filled buffer first, write the header and then put fields at fixed offsets, so whatever
 * they skip goes out as zero. Decoders run the other way: each passes the bytes through one shared
 * check of command, size and length word, and only then reads at fixed offsets without further
 * tests. The command table drives that check, and a final dispatcher picks the decoder by command
 * and keeps just its verdict. Nothing here changes shared state.
 */
#include "testing/ruvoagent/wire.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace testing_ruvoagent {
namespace {

// CheckRequest compares a datagram with the third column, so a wrong size here makes the decoder
// refuse every real request of that command. A new command needs a row here, a place in the code
// list of its decoder and a case in CheckDatagram.
constexpr CommandInfo kCommands[] = {
    {kAddNode, "add node", 60, 21, "random"},
    {kDeleteNode, "delete node", 52, 21, "random"},
    {kOutRouteTable, "route table output", 52, 21, "random"},
    {kRouteUse, "route use", 44, 0, "one"},
    {kRouteUseStat, "route use statistics", 44, 0, "one"},
    {kCycleTimes, "cycle times", 48, 128, "one"},
    {kSingleRoute, "single route", 44, 120, "random"},
    {kSpecificRoute, "specific route", 44, 120, "random"},
    {kBatchGet, "batch get", 36, 64000, "counter"},
    {kAddWeightedNode, "add weighted node", 64, 21, "random"},
    {kSnameQuery, "service name", 292, 292, "random"},
    {kCallerResult, "call result", 64, 0, "one"},
};

template <typename T>
std::optional<T> Get(std::string_view b, size_t off) {
  // The offset is compared first because the subtraction is unsigned: with 6 bytes and offset 7, 6
  // - 7 would wrap to a huge number and pass. With offset 3, 3 bytes are left, too few for a
  // 4-byte word.
  if (off > b.size() || b.size() - off < sizeof(T)) return std::nullopt;
  T v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

// The type of `v` sets how many bytes are written, so callers go through the typed wrappers. The
// bytes are copied in host order, which gives the little-endian layout on a little-endian host.
template <typename T>
void Put(Bytes& b, size_t off, T v) {
  if (b.size() < off + sizeof v) b.resize(off + sizeof v, '\0');
  std::memcpy(b.data() + off, &v, sizeof v);
}

// Checks command, size and length word of a request of the table; the reading of its fields
// after this cannot fail.
cx_common::Status CheckRequest(std::string_view b, std::initializer_list<int32_t> codes) {
  auto h = ReadHeader(b);
  if (!h) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "datagram of " + std::to_string(b.size()) + " bytes has no header");
  if (std::find(codes.begin(), codes.end(), h->command) == codes.end()) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "unexpected command " + std::to_string(h->command));
  }
  // Every code the decoders pass in `codes` has a table row, so the pointer is not null here; a
  // code listed without a row would break the next line.
  const CommandInfo* info = FindCommand(h->command);
  if (b.size() != info->request_size) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, std::string(info->name) + " datagram of " + std::to_string(b.size()) +
                                                                       " bytes, not " + std::to_string(info->request_size));
  }
  // The size already equals the small table size here, so the cast loses nothing, and a negative
  // length word simply fails to match.
  if (h->length != static_cast<int32_t>(b.size())) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, std::string(info->name) + " length word " + std::to_string(h->length) +
                                                                       " for " + std::to_string(b.size()) + " bytes");
  }
  return cx_common::Ok();
}

// A fixed text field up to its first zero byte.
std::string TextField(std::string_view b, size_t off, size_t width) {
  // `substr` throws when `off` lies past the end, so the size must be checked before. Without a
  // zero byte `find` gives npos and the whole field is kept, so a 16-byte text may fill its field
  // with no terminator.
  std::string_view f = b.substr(off, width);
  return std::string(f.substr(0, f.find('\0')));
}

// The fallback 0 would hide a short read, so this is used only once the size is known to cover the
// offset.
int32_t I32(std::string_view b, size_t off) { return GetI32(b, off).value_or(0); }

}  // namespace

std::span<const CommandInfo> Commands() { return kCommands; }

// The result points into the static table, so it stays valid for the life of the program.
const CommandInfo* FindCommand(int32_t code) {
  for (const auto& c : kCommands) {
    if (c.code == code) return &c;
  }
  return nullptr;
}

std::optional<int32_t> GetI32(std::string_view b, size_t off) { return Get<int32_t>(b, off); }
std::optional<uint16_t> GetU16(std::string_view b, size_t off) { return Get<uint16_t>(b, off); }
std::optional<int64_t> GetI64(std::string_view b, size_t off) { return Get<int64_t>(b, off); }
void PutI32(Bytes& b, size_t off, int32_t v) { Put(b, off, v); }
void PutU16(Bytes& b, size_t off, uint16_t v) { Put(b, off, v); }
void PutI64(Bytes& b, size_t off, int64_t v) { Put(b, off, v); }

uint32_t AddressWord(std::string_view ip) {
  in_addr a{};
  if (inet_pton(AF_INET, std::string(ip).c_str(), &a) != 1) return 0xffffffffu;
  return a.s_addr;
}

std::string AddressText(uint32_t word) {
  in_addr a{};
  a.s_addr = word;
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

void PutAddress(Bytes& b, size_t off, std::string_view ip) { Put(b, off, AddressWord(ip)); }

std::optional<std::string> GetAddress(std::string_view b, size_t off) {
  auto w = Get<uint32_t>(b, off);
  if (!w) return std::nullopt;
  return AddressText(*w);
}

std::optional<Header> ReadHeader(std::string_view b) {
  if (b.size() < kHeaderSize) return std::nullopt;
  return Header{I32(b, 0), I32(b, 4), I32(b, 8), I32(b, 12), I32(b, 16)};
}

// The length word is written as given, not taken from the buffer, so the caller must keep the two
// equal.
void WriteHeader(Bytes& b, const Header& h) {
  PutI32(b, 0, h.command);
  PutI32(b, 4, h.length);
  PutI32(b, 8, h.key);
  PutI32(b, 12, h.status);
  PutI32(b, 16, h.word16);
}

Bytes Encode(const BatchAnswer& a) {
  // Two servers give 36 + 20 = 56 bytes. A record holds the address at +0, the port at +4 and the
  // weight at +6, so the last weight ends exactly at the end of the buffer.
  const size_t size = 36 + 10 * a.servers.size();
  Bytes b(size, '\0');
  WriteHeader(b, {a.command, static_cast<int32_t>(size), a.key, a.result, 0});
  PutI32(b, 20, a.modid);
  PutI32(b, 24, a.cmd);
  PutI32(b, 28, a.route_expire);
  PutI32(b, 32, a.valid_ms);
  for (size_t i = 0; i < a.servers.size(); ++i) {
    PutAddress(b, 36 + 10 * i, a.servers[i].ip);
    PutU16(b, 40 + 10 * i, a.servers[i].port);
    PutI32(b, 42 + 10 * i, a.servers[i].weight);
  }
  return b;
}

// The single-route and specific-route answers share their fields up to offset 42.
static Bytes RouteAnswer(size_t size, int32_t command, int32_t key, int32_t status, int32_t modid, int32_t cmd,
                         std::string_view ip, uint16_t port, int32_t count, int32_t expire) {
  Bytes b(size, '\0');
  WriteHeader(b, {command, static_cast<int32_t>(size), key, status, 0});
  PutI32(b, 20, modid);
  PutI32(b, 24, cmd);
  PutAddress(b, 28, ip);
  // The port takes only two bytes here, which puts the count at 34. The route requests carry a
  // 32-bit port at the same offset, so the two layouts cannot share code past 32.
  PutU16(b, 32, port);
  PutI32(b, 34, count);
  PutI32(b, 38, expire);
  return b;
}

Bytes Encode(const SingleRouteAnswer& a) {
  Bytes b = RouteAnswer(46, kSingleRoute, a.key, a.status, a.modid, a.cmd, a.ip, a.port, a.count, a.expire);
  PutI32(b, 42, a.tm_ext);
  return b;
}

Bytes Encode(const SpecificRouteAnswer& a) {
  return RouteAnswer(42, kSpecificRoute, a.key, a.status, a.modid, a.cmd, a.ip, a.port, a.uses, a.expire);
}

Bytes Encode(const ShortAnswer& a) {
  // The header fills 20 bytes; the last byte stays zero.
  Bytes b(21, '\0');
  WriteHeader(b, {a.command, 21, a.key, a.status, a.flow});
  return b;
}

Bytes Encode(const CycleTimesAnswer& a) {
  Bytes b(48, '\0');
  WriteHeader(b, {kCycleTimes, 48, a.key, a.status, 1});
  // Seven words from offset 20 end at 48, the full size.
  for (size_t i = 0; i < a.cyc_tm.size(); ++i) PutI32(b, 20 + 4 * i, a.cyc_tm[i]);
  return b;
}

Bytes Encode(const SnameAnswer& a) {
  Bytes b(292, '\0');
  WriteHeader(b, {kSnameQuery, 292, a.key, a.status, 0});
  PutI32(b, 20, a.modid);
  PutI32(b, 24, a.cmd);
  // The default counts the terminator, so "ab" gives 3. It follows the full name even when the
  // copy below cuts it.
  PutI32(b, 32, a.name_len.value_or(static_cast<int32_t>(a.name.size()) + 1));
  // The cap is the room left after offset 36: 292 - 36 = 256. Without it a longer name would be
  // written past the buffer.
  std::memcpy(b.data() + 36, a.name.data(), std::min<size_t>(a.name.size(), 256));
  return b;
}

cx_common::Result<BatchRequest> DecodeBatchRequest(std::string_view b) {
  // The words at 12 and 16 are not looked at, so a request with other values there is still
  // accepted.
  if (auto ok = CheckRequest(b, {kBatchGet}); !ok) return std::unexpected(ok.error());
  return BatchRequest{I32(b, 8), I32(b, 20), I32(b, 24), I32(b, 28), I32(b, 32)};
}

cx_common::Result<RouteDatagram> DecodeRouteDatagram(std::string_view b) {
  if (auto ok = CheckRequest(b, {kSingleRoute, kSpecificRoute, kRouteUse, kRouteUseStat}); !ok) {
    return std::unexpected(ok.error());
  }
  // The size of 44 is settled by now, so the optional read at 28 holds a value. The text form is
  // filled in afterwards from the same word.
  RouteDatagram d{I32(b, 0), I32(b, 8), I32(b, 16), I32(b, 20), I32(b, 24), *Get<uint32_t>(b, 28), "",
                  I32(b, 32), I32(b, 36), I32(b, 40)};
  d.ip = AddressText(d.address);
  return d;
}

cx_common::Result<NodeRequest> DecodeNodeRequest(std::string_view b) {
  if (auto ok = CheckRequest(b, {kAddNode, kDeleteNode, kOutRouteTable, kAddWeightedNode}); !ok) {
    return std::unexpected(ok.error());
  }
  NodeRequest r{I32(b, 0), I32(b, 8), I32(b, 20), I32(b, 24), *GetAddress(b, 28), I32(b, 32), 0, ""};
  // The text field is the last 16 bytes of every node datagram.
  r.text = TextField(b, b.size() - 16, 16);
  // In the 52-byte datagrams offset 36 is already the start of the text, so a weight read there
  // would be text bytes.
  if (r.command == kAddWeightedNode) r.weight = I32(b, 36);
  return r;
}

cx_common::Result<CycleTimesRequest> DecodeCycleTimesRequest(std::string_view b) {
  if (auto ok = CheckRequest(b, {kCycleTimes}); !ok) return std::unexpected(ok.error());
  CycleTimesRequest r{I32(b, 8), I32(b, 16), {}};
  for (size_t i = 0; i < r.cyc_tm.size(); ++i) r.cyc_tm[i] = I32(b, 20 + 4 * i);
  return r;
}

cx_common::Result<SnameRequest> DecodeSnameRequest(std::string_view b) {
  if (auto ok = CheckRequest(b, {kSnameQuery}); !ok) return std::unexpected(ok.error());
  // The stated name length is passed on unchecked against the text, so a caller can compare the
  // two.
  return SnameRequest{I32(b, 8), I32(b, 20), I32(b, 24), I32(b, 28), I32(b, 32), TextField(b, 36, 256)};
}

cx_common::Result<CallerResult> DecodeCallerResult(std::string_view b) {
  if (auto ok = CheckRequest(b, {kCallerResult}); !ok) return std::unexpected(ok.error());
  // The 64-bit time spans 52 to 59, which puts the last word at 60.
  return CallerResult{I32(b, 16), I32(b, 20), I32(b, 24), I32(b, 28), I32(b, 32), *GetAddress(b, 36),
                      I32(b, 40), I32(b, 44), I32(b, 48), *GetI64(b, 52), I32(b, 60)};
}

cx_common::Status CheckDatagram(std::string_view b) {
  auto h = ReadHeader(b);
  if (!h) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "datagram of " + std::to_string(b.size()) + " bytes has no header");
  // Drops the decoded value and keeps only success or the decoder's own error.
  auto verdict = [](const auto& decoded) -> cx_common::Status {
    if (!decoded) return std::unexpected(decoded.error());
    return cx_common::Ok();
  };
  // These groups must match the code lists inside the decoders; a command sent to the wrong one
  // comes back as unexpected.
  switch (h->command) {
    case kBatchGet:
      return verdict(DecodeBatchRequest(b));
    case kSingleRoute:
    case kSpecificRoute:
    case kRouteUse:
    case kRouteUseStat:
      return verdict(DecodeRouteDatagram(b));
    case kAddNode:
    case kDeleteNode:
    case kOutRouteTable:
    case kAddWeightedNode:
      return verdict(DecodeNodeRequest(b));
    case kCycleTimes:
      return verdict(DecodeCycleTimesRequest(b));
    case kSnameQuery:
      return verdict(DecodeSnameRequest(b));
    case kCallerResult:
      return verdict(DecodeCallerResult(b));
    default:
      return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "unknown command " + std::to_string(h->command));
  }
}

std::string Hex(std::string_view b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  // Unsigned, because a plain char may be negative from 0x80 up and would index before the digits.
  for (unsigned char c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::optional<Bytes> FromHex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    // The even length checked above keeps `i + 1` in range. One bad digit discards the whole
    // result, while empty input gives an empty buffer.
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace testing_ruvoagent
