// The datagram exchange with the local route agent: per-thread UDP sockets, the agent's three
// ports taken in turn, the receive time-out arithmetic, request keys, the common datagram header
// and the table of every command the client sends.
//
// Each calling thread owns one socket (ClientState::g_thd_sockmap, keyed by kernel thread id),
// bound to 127.0.0.1 port 0, made on its first exchange and replaced after a failed send or two
// failed receives in a row. A received datagram counts only when it comes from 127.0.0.1 and one
// of the agent's three ports; any other is dropped and the receive goes on within the same
// time-out. Callers still match command and key (ReplyBelongs, Send2RecvMatched).
//
// Results: 0, −9998 (no socket, or a one-way send not sent whole), −9997 (a request not sent
// whole), −9996 (no reply twice in a row). Messages go into the caller's error text: the
// socket-creation and the reply-mismatch messages replace it, the others are appended.
//
// Thread safety: safe for concurrent use. The two port rotations are atomics; the socket map is
// touched only under `thd_sockmap_mutex_`, the key map only under `s_route_mutex_` (taken in
// that order when both are); no lock is held across a send or a receive.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ruvoapi/client_state.h"

namespace ruvoapi {

inline constexpr int32_t kNoSocket = -9998;
inline constexpr int32_t kNotSentWhole = -9997;
inline constexpr int32_t kNoReply = -9996;

// A receive time-out: whole seconds and microseconds, as set on the socket.
struct RecvTimeout {
  int32_t sec = 0;
  int32_t usec = 0;
  friend bool operator==(const RecvTimeout&, const RecvTimeout&) = default;
};

// The time-out of a receive for `t` seconds, in single precision with each conversion
// truncating: the whole seconds count only when they are 1 or 2 (3 s or more give none), the
// microseconds of the fraction only when in 1..999999, else 200000. A NaN, an infinity or a
// value out of the int32 range has neither part and gives 200000 µs.
RecvTimeout RecvTimeoutOf(float t);
// Send2Recv's second receive: the same rule for t × 0.5.
RecvTimeout Send2RecvSecondTimeout(float t);
// Recv's second receive: the whole seconds of `t` halved (integer division), then the 1-or-2
// rule; the first computation's microseconds before their range rule, × 0.5, then the range rule.
RecvTimeout RecvSecondTimeout(float t);

// The common header: five int32 words in host byte order at offsets 0, 4, 8, 12 and 16.
inline constexpr size_t kHeaderBytes = 20;
struct DatagramHeader {
  int32_t command = 0;
  int32_t length = 0;  // the datagram's total length in bytes
  int32_t key = 0;
  int32_t status = 0;   // 0 in requests; the answer's status
  int32_t special = 0;  // command-specific
  friend bool operator==(const DatagramHeader&, const DatagramHeader&) = default;
};

// Writes the header into the first kHeaderBytes of `buf`; false (nothing written) when `len` is
// shorter.
bool WriteHeader(const DatagramHeader& h, char* buf, size_t len);
// The header of a datagram of `len` bytes, or nothing when it is shorter than kHeaderBytes.
std::optional<DatagramHeader> ReadHeader(const char* buf, size_t len);
// True when a reply of `len` bytes carries the request's command code and key.
bool ReplyBelongs(const DatagramHeader& request, const char* reply, size_t len);

// The "invalid rsp" message for a reply of `rspLen` bytes to a request with `requestKey` (−1 for
// the command and key of a reply too short to hold them), naming `line`: cut to 511 characters,
// or `padded` to 512 bytes with NULs.
std::string InvalidReplyText(int32_t line, int32_t requestKey, const char* rsp, int32_t rspLen, bool padded);

// Writes the words at 20 to 35 that name a service's node: `modid`, `cmd`, the address word of
// `ip` (network byte order; all bits set when it is no dotted IPv4 address) and `port`
// zero-extended. `buf` holds at least 36 bytes.
void WriteNodeWords(std::string& buf, int32_t modid, int32_t cmd, const std::string& ip, uint16_t port);

// How a command's request key is chosen.
enum class KeyKind { kRandom, kCounter, kOne };

struct CommandInfo {
  int32_t code;
  const char* sender;
  const char* operation;
  int32_t requestBytes;
  int32_t replyBytes;  // the reply buffer; 0 for a one-way report (no reply)
  KeyKind key;
};

// The twelve commands of the client, in code order.
const CommandInfo* CommandTable(size_t& count);
// The entry of `code`, or null.
const CommandInfo* FindCommand(int32_t code);

// A request key for the "random" commands: from a per-thread generator seeded from the kernel's
// random source, in 0..2147483647. The process-wide generator (rand) is neither read nor
// reseeded.
int32_t RandomPackKey();

// A request of `info`'s size: the header (command, length, `key`, 0, 0) and a zero body.
std::string BuildRequest(const CommandInfo& info, int32_t key);

// The agent's transport over one client state: the agent's base port and the socket and key
// maps are the state's, the two port rotations this object's. A program uses Global(), over
// ClientState::Global(); tests make their own over their own state.
class Transport {
 public:
  explicit Transport(ClientState& state) : state_(state) {}
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The transport of the global state, made on first use and never destroyed.
  static Transport& Global();

  ClientState& state() { return state_; }

  // A new socket for thread `tid` (−1: the calling thread), bound to 127.0.0.1 port 0 and
  // stored as that thread's (an older entry is replaced, not closed); −9998 with the error text
  // replaced when none can be made.
  int32_t CreateThdSock(std::string& err, int32_t tid = -1);
  // The thread's socket, or CreateThdSock's result when it has none.
  int32_t GetThdSock(std::string& err, int32_t tid = -1);
  // Removes the thread's entry; the descriptor is not closed.
  void DelThdSock(int32_t tid = -1);

  // One datagram to the agent's next port of the `Send` rotation, no reply awaited: 0, a
  // negative GetThdSock result, or −9998 when it was not sent whole (then the thread holds a
  // fresh socket).
  int32_t Send(const char* buf, size_t len, std::string& err, int32_t tid = -1);
  // One request to the next port of the `Send2Recv` rotation and one reply into `rsp` (a longer
  // datagram is cut to `rspSize`); `rspLen` is the byte count of the last receive (−1 when it
  // failed). 0, a negative GetThdSock result, −9997 or −9996; after the last two the thread
  // holds a fresh socket.
  int32_t Send2Recv(const char* req, size_t reqLen, char* rsp, size_t rspSize, int32_t& rspLen, float timeout,
                    std::string& err);
  // One more datagram on the calling thread's socket, without sending: 0, a negative GetThdSock
  // result or −9996.
  int32_t Recv(char* rsp, size_t rspSize, int32_t& rspLen, float timeout, std::string& err);
  // Send2Recv, then Recv again while the reply does not belong to the request (each time the
  // error text is replaced by the "invalid rsp" message), until one belongs or a receive fails.
  // A request shorter than a header is not matched: Send2Recv's result is returned as it is.
  int32_t Send2RecvMatched(const char* req, size_t reqLen, char* rsp, size_t rspSize, int32_t& rspLen,
                           float timeout, std::string& err);
  // The same with the "invalid rsp" message naming `messageLine` as a 512-byte NUL-padded text.
  int32_t Send2RecvMatched(const char* req, size_t reqLen, char* rsp, size_t rspSize, int32_t& rspLen,
                           float timeout, std::string& err, int32_t messageLine);

  // The thread's next request key: 0 for its first, then one more each time (wrapping).
  int32_t AllocPackKey(int32_t tid = -1);
  // The key of a request of command `info` from the calling thread: RandomPackKey, AllocPackKey
  // or 1, as the command table says.
  int32_t KeyFor(const CommandInfo& info);

 private:
  // Advances a rotation (1 -> 2 -> 3 -> 1) and gives the offset of the state it left.
  static int32_t NextOffset(std::atomic<int32_t>& rotation);
  int32_t MatchLoop(const char* req, size_t reqLen, char* rsp, size_t rspSize, int32_t& rspLen, float timeout,
                    std::string& err, int32_t line, bool padded);
  // Closes the thread's socket and gives it a new one.
  void ReplaceSocket(int32_t fd, int32_t tid);
  // Sends to 127.0.0.1 at `port`: the byte count sent, or −1 with errno set (EINVAL for a port
  // outside 1..65535, which is not sent to).
  static long SendTo(int32_t fd, int32_t port, const char* buf, size_t len);
  // Receives within `tv`, dropping datagrams not from the agent's ports of `base`: the byte
  // count, or −1 with errno set.
  long RecvFromAgent(int32_t fd, int32_t base, char* rsp, size_t rspSize, RecvTimeout tv);

  ClientState& state_;
  std::atomic<int32_t> sendRotation_{1};
  std::atomic<int32_t> send2RecvRotation_{1};
};

}  // namespace ruvoapi
