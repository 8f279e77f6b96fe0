// The reference side of the copy benchmarks: HTTP/1.1 over plain loopback sockets with nothing
// on top, so that a copy through it costs what the bytes cost to move and no more. A Conn is one
// kept-alive connection; Copy streams the body of a GET on one connection into a PUT on another
// through one fixed buffer (read, write; no digest, no signature, no second copy of the bytes).
//
// Bench support only: keys and hosts are the benchmark's own (no escaping beyond what they
// need), answers are trusted to be well-formed HTTP from the stand-in. Not safe for concurrent
// use: one Conn per thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace raw_http {

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // read only when asked for

  std::string Get(const std::string& lower) const {
    auto it = headers.find(lower);
    return it == headers.end() ? std::string() : it->second;
  }
  int64_t Length() const {
    const std::string v = Get("content-length");
    return v.empty() ? 0 : std::strtoll(v.c_str(), nullptr, 10);
  }
};

class Conn {
 public:
  Conn(std::string ip, int port) : ip_(std::move(ip)), port_(port) {}
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }

  // Sends a request head (and `body`, when given, with its Content-Length) and reads the answer
  // head; the answer's body stays to be read (ReadBody, or Copy).
  // A kept-alive connection the server closed while it sat idle is opened anew once, as HTTP
  // clients do: the request was never seen.
  std::optional<Answer> Send(const std::string& method, const std::string& target, const std::string& host,
                             const std::vector<std::string>& extra = {}, const std::string* body = nullptr) {
    const bool reused = fd_ >= 0;
    auto a = SendOnce(method, target, host, extra, body);
    if (!a && reused) a = SendOnce(method, target, host, extra, body);
    return a;
  }

 private:
  std::optional<Answer> SendOnce(const std::string& method, const std::string& target, const std::string& host,
                                 const std::vector<std::string>& extra, const std::string* body) {
    if (!Open()) return std::nullopt;
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto& h : extra) head += h + "\r\n";
    if (body != nullptr) head += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    head += "\r\n";
    if (!WriteAll(head.data(), head.size())) return std::nullopt;
    if (body != nullptr && !WriteAll(body->data(), body->size())) return std::nullopt;
    return ReadHead();
  }

 public:
  // The body of the answer just read, whole.
  bool ReadBody(Answer& a) {
    const int64_t n = a.Length();
    a.body.clear();
    a.body.reserve(static_cast<size_t>(n));
    return Drain(n, [&](const char* p, size_t k) {
      a.body.append(p, k);
      return true;
    });
  }
  // A request whose answer body is read too.
  std::optional<Answer> Call(const std::string& method, const std::string& target, const std::string& host,
                             const std::vector<std::string>& extra = {}, const std::string* body = nullptr) {
    auto a = Send(method, target, host, extra, body);
    if (!a) return std::nullopt;
    // A HEAD answer announces the object's length and carries no body.
    if (method == "HEAD" || a->status == 204 || a->status == 304) return a;
    if (!ReadBody(*a)) return std::nullopt;
    return a;
  }

  // Streams the body of the GET answer `got` (just read on `from`) as the body of a PUT to
  // `target` on this connection; the PUT's answer, its body read.
  std::optional<Answer> PutFrom(Conn& from, const Answer& got, const std::string& target, const std::string& host) {
    if (!Open()) return std::nullopt;
    const int64_t n = got.Length();
    const std::string head =
        "PUT " + target + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
    if (!WriteAll(head.data(), head.size())) return std::nullopt;
    if (!from.Drain(n, [&](const char* p, size_t k) { return WriteAll(p, k); })) return std::nullopt;
    auto a = ReadHead();
    if (!a || !ReadBody(*a)) return std::nullopt;
    return a;
  }

 private:
  bool Open() {
    if (fd_ >= 0) return true;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int one = 1;
    (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    if (::inet_pton(AF_INET, ip_.c_str(), &a.sin_addr) != 1 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Close();
      return false;
    }
    return true;
  }

  bool WriteAll(const char* p, size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w <= 0) {
        Close();
        return false;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  // Hands `n` body bytes to `sink` as they arrive: first what was read with the head, then
  // straight from the socket into the one buffer.
  template <class Sink>
  bool Drain(int64_t n, Sink&& sink) {
    const size_t early = std::min<size_t>(buf_.size(), static_cast<size_t>(n));
    if (early > 0 && !sink(buf_.data(), early)) return false;
    buf_.erase(0, early);
    n -= static_cast<int64_t>(early);
    if (chunk_.empty()) chunk_.resize(1 << 20);
    while (n > 0) {
      const ssize_t r = ::recv(fd_, chunk_.data(), std::min<size_t>(chunk_.size(), static_cast<size_t>(n)), 0);
      if (r <= 0) {
        Close();
        return false;
      }
      if (!sink(chunk_.data(), static_cast<size_t>(r))) return false;
      n -= r;
    }
    return true;
  }

  std::optional<Answer> ReadHead() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      char tmp[16384];
      const ssize_t r = ::recv(fd_, tmp, sizeof tmp, 0);
      if (r <= 0) {
        Close();
        return std::nullopt;
      }
      buf_.append(tmp, static_cast<size_t>(r));
    }
    Answer a;
    std::string_view head(buf_.data(), end);
    const size_t sp = head.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    a.status = std::atoi(std::string(head.substr(sp + 1, 3)).c_str());
    size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at < head.size()) {
      const size_t next = head.find("\r\n", at + 2);
      std::string_view line = head.substr(at + 2, (next == std::string_view::npos ? head.size() : next) - at - 2);
      const size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        a.headers[name] = std::string(v);
      }
      at = next;
    }
    buf_.erase(0, end + 4);
    return a;
  }

  std::string ip_;
  int port_;
  int fd_ = -1;
  std::string buf_;          // bytes read past the last head
  std::vector<char> chunk_;  // the copy buffer
};

// The text between <tag> and </tag> in `xml` (first occurrence), empty when absent.
inline std::string Element(const std::string& xml, const std::string& tag) {
  const size_t a = xml.find("<" + tag + ">");
  if (a == std::string::npos) return {};
  const size_t from = a + tag.size() + 2;
  const size_t b = xml.find("</" + tag + ">", from);
  return b == std::string::npos ? std::string() : xml.substr(from, b - from);
}

}  // namespace raw_http
