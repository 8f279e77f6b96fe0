// Small helpers every part of the route client uses: the kernel thread id that keys all
// per-thread state, IPv4 text conversion, the check of a caller's time value, the change check
// of an agent file's modification time, and the library's version text.
//
// Pure functions over their arguments and the operating system; safe for concurrent use.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "framework/cx_common/clock.h"

namespace ruvoapi {

// The calling thread's kernel thread id, or -1 when the system call fails.
int32_t gettid();
// A caller's thread id: `tid` itself, or the calling thread's when it is -1.
inline int32_t Tid(int32_t tid) { return tid == -1 ? gettid() : tid; }

// Dotted IPv4 text -> address in network byte order: 0, or -1 with `addr` set to all bits.
int32_t pton(const std::string& text, uint32_t& addr);

// Address in network byte order -> dotted text in `buf` (`len` bytes, the terminator included):
// 0, or -1 when it does not fit.
int32_t ntop(uint32_t addr, char* buf, size_t len);
// The same into an owned text: the dotted address and 0, or an emptied text and -1.
int32_t ntop(uint32_t addr, std::string& text);
// The owned form through a buffer of `bufLen` bytes (the owned form uses 16, which every address
// fits); shown separately so that the failure path can be exercised.
int32_t NtopThrough(uint32_t addr, std::string& text, size_t bufLen);

// A value of a datagram at byte `off` (unaligned, host byte order); the caller checks the length.
template <typename T>
T LoadAt(const char* buf, size_t off) {
  T v{};
  std::memcpy(&v, buf + off, sizeof v);
  return v;
}
template <typename T>
void StoreAt(std::string& buf, size_t off, T v) {
  std::memcpy(buf.data() + off, &v, sizeof v);
}

// True when the caller gave a time value and its seconds are greater than 0.
bool CheckTimeVal(const timeval* tv);

// -1 when the file's status cannot be read; 0 when its modification time (whole seconds)
// differs from `mtime`, which is then set to it; 1 when unchanged.
int32_t routeMapFileChange(const std::string& path, time_t& mtime);

// printf-style text cut to at most `maxChars` characters, and never more than 511 (the
// messages' limits are 511, 127 and 99).
std::string FormatCut(size_t maxChars, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// printf-style text cut to 511 characters and padded with NULs to 512 bytes, as the messages of
// the "[source][line]" form are handed out.
std::string FormatPadded(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The clock's calendar time: whole seconds since the epoch, and the microseconds within the
// second.
int64_t WallSeconds(const cx_common::Clock& clock);
int32_t WallMicros(const cx_common::Clock& clock);

// "ruvoapi version:3.2.1 date:Mar 27 2014 10:39:28 " and the client's home page.
std::string GetVersion();

}  // namespace ruvoapi
