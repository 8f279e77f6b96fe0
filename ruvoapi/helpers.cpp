/*
 * Wraps system calls and printf-style formatting so that failure comes back as a return code, an
 * emptied text or a cut text. Address-to-text conversion has one path: the owned form of ntop
 * calls NtopThrough, which converts through the buffer form. Nothing is kept between calls; the
 * modification time that routeMapFileChange compares belongs to its caller.
 */
#include "ruvoapi/helpers.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <algorithm>

namespace ruvoapi {

int32_t gettid() {
  const long tid = ::syscall(SYS_gettid);
  return tid < 0 ? -1 : static_cast<int32_t>(tid);
}

int32_t pton(const std::string& text, uint32_t& addr) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) {
    addr = 0xFFFFFFFFu;
    return -1;
  }
  addr = a.s_addr;
  return 0;
}

int32_t ntop(uint32_t addr, char* buf, size_t len) {
  in_addr a{};
  a.s_addr = addr;
  if (buf == nullptr || ::inet_ntop(AF_INET, &a, buf, static_cast<socklen_t>(len)) == nullptr) return -1;
  return 0;
}

int32_t NtopThrough(uint32_t addr, std::string& text, size_t bufLen) {
  char buf[INET_ADDRSTRLEN] = {};
  // A larger `bufLen` must not reach inet_ntop, which would take it for the room in `buf`.
  if (bufLen > sizeof buf) bufLen = sizeof buf;
  if (ntop(addr, buf, bufLen) != 0) {
    text.clear();
    return -1;
  }
  text = buf;
  return 0;
}

int32_t ntop(uint32_t addr, std::string& text) { return NtopThrough(addr, text, INET_ADDRSTRLEN); }

bool CheckTimeVal(const timeval* tv) { return tv != nullptr && tv->tv_sec > 0; }

int32_t routeMapFileChange(const std::string& path, time_t& mtime) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  if (st.st_mtime != mtime) {
    mtime = st.st_mtime;
    return 0;
  }
  return 1;
}

std::string FormatCut(size_t maxChars, const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return std::string();
  // `n` is the length of the uncut text: 600 characters with `maxChars` 127 give 127, and with
  // 1000 give 511.
  return std::string(buf, std::min({static_cast<size_t>(n), maxChars, sizeof buf - 1}));
}

std::string FormatPadded(const char* fmt, ...) {
  char buf[512] = {};
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return std::string(buf, sizeof buf);
}

int64_t WallSeconds(const cx_common::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow().time_since_epoch()).count();
}

int32_t WallMicros(const cx_common::Clock& clock) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock.WallNow().time_since_epoch()).count();
  // Before the epoch the first remainder is negative: -1 becomes 999999, while 1500000 gives
  // 500000.
  return static_cast<int32_t>(((us % 1000000) + 1000000) % 1000000);
}

std::string GetVersion() { return "ruvoapi version:3.2.1 date:Mar 27 2014 10:39:28 https://ruvo.example/ruvoapi"; }

}  // namespace ruvoapi
