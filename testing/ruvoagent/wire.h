// The route agent's datagrams as the agent sees them: the command table, the 20-byte header
// every datagram starts with, encoders of every answer the agent sends and decoders of every
// request and one-way report it receives. Written from the layouts of the agent protocol alone;
// nothing here is shared with the route client it judges.
//
// Every word is a 32-bit little-endian integer unless a layout says otherwise; several fields
// are unaligned (the 10-byte server records of the batch answer, the fields from offset 32 of
// the single-route and specific-route answers, the 64-bit time of the call-result report), so
// all access goes through byte copies. An address word holds an IPv4 address in network byte
// order, its four bytes as in "a.b.c.d"; a text that is no dotted IPv4 address is sent as
// 255.255.255.255, as the client does.
//
// Bytes is a std::string used as a byte buffer. Pure functions; safe for concurrent use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/error.h"

namespace testing_ruvoagent {

using Bytes = std::string;

inline constexpr int32_t kAddNode = 0x0c;
inline constexpr int32_t kDeleteNode = 0x0d;
inline constexpr int32_t kOutRouteTable = 0x0e;
inline constexpr int32_t kRouteUse = 0x11;
inline constexpr int32_t kRouteUseStat = 0x12;
inline constexpr int32_t kCycleTimes = 0x14;
inline constexpr int32_t kSingleRoute = 0x15;
inline constexpr int32_t kSpecificRoute = 0x16;
inline constexpr int32_t kBatchGet = 0x18;
inline constexpr int32_t kAddWeightedNode = 0x19;
inline constexpr int32_t kSnameQuery = 0x1c;
inline constexpr int32_t kCallerResult = 0x1d;

inline constexpr size_t kHeaderSize = 20;

// One row of the command table: the request's size, the client's reply buffer (0: a one-way
// report, never answered) and how the client draws the request key.
struct CommandInfo {
  int32_t code;
  std::string_view name;
  size_t request_size;
  size_t reply_buffer;
  std::string_view key_rule;  // "random", "counter" or "one"
};
std::span<const CommandInfo> Commands();
const CommandInfo* FindCommand(int32_t code);

// Little-endian field access at a byte offset; a read past the end gives nullopt, a write past
// the end grows the buffer with zero bytes.
std::optional<int32_t> GetI32(std::string_view b, size_t off);
std::optional<uint16_t> GetU16(std::string_view b, size_t off);
std::optional<int64_t> GetI64(std::string_view b, size_t off);
void PutI32(Bytes& b, size_t off, int32_t v);
void PutU16(Bytes& b, size_t off, uint16_t v);
void PutI64(Bytes& b, size_t off, int64_t v);

// The address word of a dotted IPv4 text (network byte order as it lies in memory), all ones
// when the text is not one; and the dotted text of a word.
uint32_t AddressWord(std::string_view ip);
std::string AddressText(uint32_t word);
void PutAddress(Bytes& b, size_t off, std::string_view ip);
std::optional<std::string> GetAddress(std::string_view b, size_t off);

struct Header {
  int32_t command = 0;
  int32_t length = 0;
  int32_t key = 0;
  int32_t status = 0;  // offset 12: 0 in requests, the status in answers
  int32_t word16 = 0;  // offset 16: command-specific
};
// The header of a datagram of at least 20 bytes.
std::optional<Header> ReadHeader(std::string_view b);
void WriteHeader(Bytes& b, const Header& h);

// ---- answers the agent sends ----

struct BatchServer {
  std::string ip;
  uint16_t port = 0;
  int32_t weight = 0;
};
// Answer to 0x18: 36 bytes, then 10 bytes per server; the length word is the total.
struct BatchAnswer {
  int32_t command = kBatchGet;
  int32_t key = 0;
  int32_t result = 1;
  int32_t modid = 0;
  int32_t cmd = 0;
  int32_t route_expire = 0;  // a second since the epoch
  int32_t valid_ms = 0;
  std::vector<BatchServer> servers;
};
Bytes Encode(const BatchAnswer& a);

// Answer to 0x15: 46 bytes; status 1 means a route follows.
struct SingleRouteAnswer {
  int32_t key = 0;
  int32_t status = 1;
  int32_t modid = 0;
  int32_t cmd = 0;
  std::string ip;
  uint16_t port = 0;
  int32_t count = 0;   // lookups the route may serve
  int32_t expire = 0;  // second until which the route stays valid
  int32_t tm_ext = 0;
};
Bytes Encode(const SingleRouteAnswer& a);

// Answer to 0x16: 42 bytes; status 1 means granted. The service id is written at 20 and 24 as
// in the single-route answer; the client does not read it.
struct SpecificRouteAnswer {
  int32_t key = 0;
  int32_t status = 1;
  int32_t modid = 0;
  int32_t cmd = 0;
  std::string ip;
  uint16_t port = 0;
  int32_t uses = 0;
  int32_t expire = 0;
};
Bytes Encode(const SpecificRouteAnswer& a);

// The 21-byte answer to the node commands (0x0c, 0x0d, 0x19) and the route-table output (0x0e).
struct ShortAnswer {
  int32_t command = kAddNode;
  int32_t key = 0;
  int32_t status = 0;
  int32_t flow = 0;  // offset 16, copied by the client into the request's flow
};
Bytes Encode(const ShortAnswer& a);

// Answer to 0x14: the request's layout (48 bytes) with the status word; key 1.
struct CycleTimesAnswer {
  int32_t key = 1;
  int32_t status = 0;
  std::array<int32_t, 7> cyc_tm{};
};
Bytes Encode(const CycleTimesAnswer& a);

// Answer to 0x1c: 292 bytes; status 0 means answered. `name_len` is the word at 32 (the name's
// length + 1 when absent); the name field holds at most 256 bytes.
struct SnameAnswer {
  int32_t key = 0;
  int32_t status = 0;
  int32_t modid = 0;
  int32_t cmd = 0;
  std::string name;
  std::optional<int32_t> name_len;
};
Bytes Encode(const SnameAnswer& a);

// ---- requests and reports the agent receives ----
// Each decoder checks the command code, that the datagram has the table's size and that its
// length word says so; the error text names what is wrong.

// 0x18, 36 bytes.
struct BatchRequest {
  int32_t key = 0;
  int32_t modid = 0;
  int32_t cmd = 0;
  int32_t tid = 0;
  int32_t marker = 0;  // the client's version number
};
cx_common::Result<BatchRequest> DecodeBatchRequest(std::string_view b);

// The 44-byte route datagrams: the single-route (0x15) and specific-route (0x16) requests and
// the route-use notice (0x11) and statistics (0x12). `word16` is the flow of a 0x11 notice and
// 1 in a 0x12; `word36` the use count of 0x11/0x12 and 1 in the requests.
struct RouteDatagram {
  int32_t command = 0;
  int32_t key = 0;
  int32_t word16 = 0;
  int32_t modid = 0;
  int32_t cmd = 0;
  uint32_t address = 0;
  std::string ip;  // the address word as text
  int32_t port = 0;
  int32_t word36 = 0;
  int32_t tid = 0;
};
cx_common::Result<RouteDatagram> DecodeRouteDatagram(std::string_view b);

// 0x0c (60 bytes), 0x0d and 0x0e (52), 0x19 (64).
struct NodeRequest {
  int32_t command = 0;
  int32_t key = 0;
  int32_t modid = 0;
  int32_t cmd = 0;
  std::string ip;
  int32_t port = 0;
  int32_t weight = 0;  // 0x19 only
  std::string text;    // the 16-byte text field up to its first zero byte
};
cx_common::Result<NodeRequest> DecodeNodeRequest(std::string_view b);

// 0x14, 48 bytes.
struct CycleTimesRequest {
  int32_t key = 0;
  int32_t word16 = 0;
  std::array<int32_t, 7> cyc_tm{};
};
cx_common::Result<CycleTimesRequest> DecodeCycleTimesRequest(std::string_view b);

// 0x1c, 292 bytes.
struct SnameRequest {
  int32_t key = 0;
  int32_t modid = 0;
  int32_t cmd = 0;
  int32_t tid = 0;
  int32_t name_len = 0;  // the word at 32: the name's length + 1
  std::string name;      // the name field up to its first zero byte
};
cx_common::Result<SnameRequest> DecodeSnameRequest(std::string_view b);

// 0x1d, 64 bytes, one way.
struct CallerResult {
  int32_t flow = 0;  // offset 16: 1 in a statistics flush, the flow in a direct report
  int32_t caller_modid = 0;
  int32_t caller_cmd = 0;
  int32_t modid = 0;
  int32_t cmd = 0;
  std::string ip;
  int32_t port = 0;
  int32_t ret = 0;
  int32_t count = 0;
  int64_t usetime = 0;
  int32_t tid = 0;
};
cx_common::Result<CallerResult> DecodeCallerResult(std::string_view b);

// Whether a datagram is a well-formed request or report of the command table: its command is
// one of the table's and its decoder takes it. The error says what is wrong.
cx_common::Status CheckDatagram(std::string_view b);

// Lower-case hex of the bytes, and back (nullopt for odd lengths or other characters).
std::string Hex(std::string_view b);
std::optional<Bytes> FromHex(std::string_view hex);

}  // namespace testing_ruvoagent
