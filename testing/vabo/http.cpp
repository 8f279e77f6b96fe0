/*
 * Runs a small HTTP/1.0 and 1.1 server over TCP sockets. Server::Start binds and starts an
 * acceptor thread, which gives each connection a detached thread running Connection::Run. Run
 * parses a request, calls the handler with a Body that reads from the socket on demand, drains
 * what the handler left unread, and sends the answer. It repeats this until either side wants the
 * connection closed. The threads share the stop flag, the wake pipe, and the set and count of open
 * connections under `mu_`, and Stop returns from its shutdown only once that count is 0.
 */
#include "testing/vabo/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testing_vabo::http {
namespace {

constexpr size_t kReadChunk = 256 << 10;
constexpr size_t kMaxChunkLine = 4096;

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts are needed because tolower() is undefined for negative char values, which bytes
    // above 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

bool TokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  // strchr() also finds the terminating NUL, so a zero byte has to be ruled out separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

const char* Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Statuses whose answers carry no body and no length.
bool Bodiless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// Gives the address without the port, or an empty text for any other address family.
std::string PeerText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, buf, sizeof buf);
  }
  return buf;
}

}  // namespace

// Returns the first match, ignoring case. The pointer refers into `fields` and is lost when that
// list changes.
const std::string* FindField(const Fields& fields, std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (IEquals(k, name)) return &v;
  }
  return nullptr;
}

void Response::Set(std::string name, std::string value) {
  // Must come before the move below, which empties `name`. All fields of that name go, whatever
  // their case, so one remains.
  Erase(name);
  headers.emplace_back(std::move(name), std::move(value));
}

void Response::Erase(std::string_view name) {
  std::erase_if(headers, [&](const auto& kv) { return IEquals(kv.first, name); });
}

std::string Response::Get(std::string_view name) const {
  const std::string* v = FindField(headers, name);
  return v ? *v : std::string();
}

void Response::SetBody(std::string text, const std::string& content_type) {
  body = std::move(text);
  // SendAnswer prefers a provider to `body`, so one left set would hide the new text.
  provider = nullptr;
  if (!content_type.empty()) Set("Content-Type", content_type);
}

// One accepted connection: a read buffer over the socket and the answer writer.
class Connection {
 public:
  // The descriptor is borrowed: Serve closes it after Run returns.
  Connection(Server* server, int fd) : server_(server), fd_(fd) {}

  enum class Fill { Data, Closed, TimedOut };

  // Waits up to `timeout` for more bytes and appends them to the buffer.
  Fill More(std::chrono::milliseconds timeout) {
    // The buffer is reset only when everything in it has been consumed. Both this and the resize
    // below can invalidate pointers into `buf_`, so a piece handed to a sink is valid only during
    // that call.
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    // The wake pipe is polled next to the socket so that Stop can end a wait before its timeout.
    // Its byte is not read here, so it stays readable for the other connections too.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {server_->wake_fd_[0], POLLIN, 0}};
    for (;;) {
      if (server_->stopping_) return Fill::Closed;
      int r = ::poll(fds, 2, static_cast<int>(timeout.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fill::Closed;
      if (r == 0) return Fill::TimedOut;
      if (fds[1].revents) return Fill::Closed;
      break;
    }
    size_t old = buf_.size();
    buf_.resize(old + kReadChunk);
    ssize_t n;
    do {
      n = ::recv(fd_, buf_.data() + old, kReadChunk, 0);
    } while (n < 0 && errno == EINTR);
    // Trims the buffer back to what arrived. A count of 0 means that the peer has finished
    // sending; it is reported as Closed, like an error.
    buf_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    return n > 0 ? Fill::Data : Fill::Closed;
  }

  size_t Available() const { return buf_.size() - pos_; }

  // A line ending in LF (a CR before it is dropped), at most `limit` bytes.
  std::optional<std::string> Line(size_t limit, std::chrono::milliseconds timeout, Fill* why) {
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Too long without a line end. The bytes stay in the buffer, and Run looks at Available() to
      // tell this case from a lost connection.
      if (Available() > limit) {
        *why = Fill::Closed;
        return std::nullopt;
      }
      Fill f = More(timeout);
      if (f != Fill::Data) {
        *why = f;
        return std::nullopt;
      }
    }
  }

  bool Write(const char* data, size_t n) {
    while (n > 0) {
      pollfd fd{fd_, POLLOUT, 0};
      // The timeout covers each wait for room in the socket, not the whole write, so a slow but
      // steadily reading client is not cut off.
      int r = ::poll(&fd, 1, static_cast<int>(server_->options_.write_timeout.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // could end the process.
      ssize_t put = ::send(fd_, data, n, MSG_NOSIGNAL);
      if (put < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (put <= 0) return false;
      data += put;
      n -= static_cast<size_t>(put);
    }
    return true;
  }
  bool Write(const std::string& s) { return Write(s.data(), s.size()); }

  BodyEnd ReadBody(Body& body, const std::function<bool(const char*, size_t)>& sink);

  void Run(const std::string& peer);

 private:
  BodyEnd ReadLength(Body& body, const std::function<bool(const char*, size_t)>& sink);
  BodyEnd ReadChunked(const std::function<bool(const char*, size_t)>& sink);
  // True when the bytes at hand after a body cannot begin another request.
  bool GarbageFollows();
  bool SendAnswer(const Request& req, Response& res, bool close);

  Server* server_;
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
};

BodyEnd Connection::ReadBody(Body& body, const std::function<bool(const char*, size_t)>& sink) {
  // The interim answer is sent only when the body is first read, so a handler can refuse a request
  // before the client uploads anything. Run checks `continue_sent_` to know whether the client was
  // told to go on.
  if (body.expect_continue_ && !body.continue_sent_) {
    body.continue_sent_ = true;
    if (!Write("HTTP/1.1 100 Continue\r\n\r\n")) return BodyEnd::Incomplete;
  }
  switch (body.kind_) {
    case Body::Kind::None: return BodyEnd::Complete;
    case Body::Kind::Length: return ReadLength(body, sink);
    case Body::Kind::Chunked: return ReadChunked(sink);
  }
  return BodyEnd::Incomplete;
}

BodyEnd Connection::ReadLength(Body& body, const std::function<bool(const char*, size_t)>& sink) {
  uint64_t left = body.declared_;
  while (left > 0) {
    if (Available() == 0) {
      Fill f = More(server_->options_.read_timeout);
      if (f == Fill::TimedOut) return BodyEnd::TimedOut;
      if (f == Fill::Closed) return BodyEnd::Incomplete;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, Available()));
    // Points into `buf_`, so the sink must copy what it wants to keep. The piece counts as
    // consumed even if the sink then refuses it.
    const char* p = buf_.data() + pos_;
    pos_ += n;
    left -= n;
    if (!sink(p, n)) return BodyEnd::Stopped;
  }
  // Only after the declared length has been read is it checked whether the client sent more than
  // it announced.
  return GarbageFollows() ? BodyEnd::Oversized : BodyEnd::Complete;
}

bool Connection::GarbageFollows() {
  // A poll with a zero timeout looks only at what has already arrived, so a client that sent
  // exactly its body is not kept waiting.
  if (Available() == 0) {
    pollfd fd{fd_, POLLIN, 0};
    if (::poll(&fd, 1, 0) <= 0 || !(fd.revents & POLLIN)) return false;
    if (More(std::chrono::milliseconds(0)) != Fill::Data) return false;
  }
  // A pipelined request begins with a method (upper-case letters) and a blank; one or two empty
  // lines before it are allowed (some clients end a body with CRLF).
  size_t i = pos_;
  for (int k = 0; k < 2; ++k) {
    if (i < buf_.size() && buf_[i] == '\r') ++i;
    if (i < buf_.size() && buf_[i] == '\n') ++i;
  }
  for (; i < buf_.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(buf_[i]);
    // "GET /" reaches its blank after three letters and passes as a request, while a blank at the
    // very start has no method before it. "xyz" is refused at its first letter by the next test.
    if (c == ' ') return i == pos_;
    if (c < 'A' || c > 'Z') return true;
  }
  // Only capitals so far, or nothing: this may be a method still arriving, so it is not called
  // garbage.
  return false;
}

BodyEnd Connection::ReadChunked(const std::function<bool(const char*, size_t)>& sink) {
  const auto timeout = server_->options_.read_timeout;
  Fill why = Fill::Closed;
  // Reads `why` when called, so it must be set before each use; Line does this itself when it
  // fails.
  auto fail = [&] { return why == Fill::TimedOut ? BodyEnd::TimedOut : BodyEnd::Incomplete; };
  for (;;) {
    auto line = Line(kMaxChunkLine, timeout, &why);
    if (!line) return fail();
    std::string_view size_text(*line);
    // A chunk extension after ";" is ignored.
    if (size_t semi = size_text.find(';'); semi != std::string_view::npos) size_text = size_text.substr(0, semi);
    std::string trimmed = Trim(size_text);
    // At most 15 hex digits make 60 bits, so the sum below cannot overflow. "1a" gives 1 * 16 + 10
    // = 26.
    if (trimmed.empty() || trimmed.size() > 15) return BodyEnd::Incomplete;
    uint64_t size = 0;
    for (char c : trimmed) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return BodyEnd::Incomplete;
      size = size * 16 + static_cast<uint64_t>(d);
    }
    // A chunk of size 0 ends the body, but the trailer must still be read up to its empty line, or
    // it would be taken for the next request.
    if (size == 0) {
      // Trailer fields up to the empty line; they are read and ignored.
      for (;;) {
        auto t = Line(kMaxChunkLine, timeout, &why);
        if (!t) return fail();
        if (t->empty()) return BodyEnd::Complete;
      }
    }
    while (size > 0) {
      if (Available() == 0) {
        Fill f = More(timeout);
        if (f != Fill::Data) {
          why = f;
          return fail();
        }
      }
      size_t n = static_cast<size_t>(std::min<uint64_t>(size, Available()));
      const char* p = buf_.data() + pos_;
      pos_ += n;
      size -= n;
      if (!sink(p, n)) return BodyEnd::Stopped;
    }
    // The chunk's data must be followed directly by a line end. Anything before it means that the
    // size did not fit the data.
    auto end = Line(2, timeout, &why);
    if (!end) return fail();
    if (!end->empty()) return BodyEnd::Incomplete;
  }
}

// Returns false when the connection cannot carry another request: the answer was aborted, a write
// failed, or the provider gave the wrong amount.
bool Connection::SendAnswer(const Request& req, Response& res, bool close) {
  if (res.abort) return false;
  bool head = req.method == "HEAD";
  // These three fields are worked out below. A handler's own values are dropped so that they
  // cannot contradict the bytes really sent.
  res.Erase("Content-Length");
  res.Erase("Transfer-Encoding");
  res.Erase("Connection");
  uint64_t length = res.provider ? res.length : res.body.size();
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + Reason(res.status) + "\r\n";
  for (const auto& [k, v] : res.headers) {
    // A field value with a line break would split the answer; such values are never ours.
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
    out += k + ": " + v + "\r\n";
  }
  // Without a length, only the end of the connection tells the client where the body stops.
  if (res.no_length) close = true;
  if (!Bodiless(res.status) && !res.no_length) out += "Content-Length: " + std::to_string(length) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  // A HEAD or `length_only` answer still announces the full length above but sends no body bytes.
  bool send_body = !head && !res.length_only && !Bodiless(res.status) && length > 0;
  if (send_body && !res.provider && res.body.size() <= (64 << 10)) {
    out += res.body;  // one write for small answers
    return Write(out);
  }
  if (!Write(out)) return false;
  if (!send_body) return true;
  if (!res.provider) return Write(res.body);
  uint64_t sent = 0;
  WriteFn write = [&](const char* p, size_t n) {
    // Refuses a piece that would go past the announced length, since the client would read the
    // excess as the start of the next answer.
    if (sent + n > length) return false;
    if (!Write(p, n)) return false;
    sent += n;
    return true;
  };
  if (!res.provider(0, length, write)) return false;
  // A provider that stops early leaves the client waiting for the rest, so the false result makes
  // Run close the connection.
  return sent == length;
}

// Serves requests one after another. Each return ends the connection, and Serve then closes the
// socket.
void Connection::Run(const std::string& peer) {
  const auto& opt = server_->options_;
  bool first = true;
  while (!server_->stopping_) {
    Fill why = Fill::Closed;
    // Empty lines before a request line are ignored.
    std::optional<std::string> line;
    for (;;) {
      if (Available() == 0) {
        // The first request must begin within the read timeout; between later ones the idle
        // timeout applies.
        Fill f = More(first ? opt.read_timeout : opt.idle_timeout);
        if (f != Fill::Data) return;
      }
      line = Line(opt.max_header_bytes, opt.read_timeout, &why);
      if (!line || !line->empty()) break;
    }
    first = false;
    Request req;
    req.remote_addr = peer;
    Response res;
    // Answers with an error and `Connection: close`, for requests after which the next one's start
    // is not known. It returns void, so `return bad(...)` both answers and ends Run.
    auto bad = [&](int status, const std::string& what) {
      res = Response{};
      res.status = status;
      res.SetBody(what + "\n", "text/plain");
      (void)SendAnswer(req, res, true);
    };
    if (!line) {
      if (why == Fill::Closed && Available() > opt.max_header_bytes) bad(431, "request line too long");
      return;
    }
    {
      // In "GET /a HTTP/1.1" the blanks are at 3 and 6, so the target is the 2 bytes from 4 and
      // the version starts at 7. An extra blank ends up in the version and is refused there.
      size_t a = line->find(' ');
      size_t b = a == std::string::npos ? a : line->find(' ', a + 1);
      if (a == std::string::npos || b == std::string::npos || a == 0) return bad(400, "malformed request line");
      req.method = line->substr(0, a);
      req.target = line->substr(a + 1, b - a - 1);
      req.version = line->substr(b + 1);
      for (char c : req.method) {
        if (!TokenChar(static_cast<unsigned char>(c))) return bad(400, "malformed method");
      }
      if (req.version != "HTTP/1.1" && req.version != "HTTP/1.0") return bad(400, "unsupported HTTP version");
      if (req.target.empty()) return bad(400, "empty request target");
      // An absolute-form target ("http://host/path") is reduced to its path.
      if (req.target[0] != '/' && req.target != "*") {
        size_t scheme = req.target.find("://");
        if (scheme == std::string::npos) return bad(400, "malformed request target");
        size_t slash = req.target.find('/', scheme + 3);
        req.target = slash == std::string::npos ? "/" : req.target.substr(slash);
      }
    }
    size_t header_bytes = line->size();
    for (;;) {
      auto h = Line(opt.max_header_bytes, opt.read_timeout, &why);
      if (!h) return why == Fill::Closed && Available() > 0 ? bad(431, "header fields too large") : void();
      if (h->empty()) break;
      // The total starts with the request line, so the limit covers the whole head and not just
      // each line.
      header_bytes += h->size();
      if (header_bytes > opt.max_header_bytes) return bad(431, "header fields too large");
      size_t colon = h->find(':');
      if (colon == std::string::npos || colon == 0) return bad(400, "malformed header field");
      std::string name = h->substr(0, colon);
      // The name is not trimmed, so a blank before the colon is refused here as well.
      for (char c : name) {
        if (!TokenChar(static_cast<unsigned char>(c))) return bad(400, "malformed header field name");
      }
      req.headers.emplace_back(std::move(name), Trim(std::string_view(*h).substr(colon + 1)));
    }

    Body body;
    // Body reads through this Connection, so it is usable only while the handler runs.
    body.conn_ = this;
    const std::string* te = req.Find("Transfer-Encoding");
    const std::string* cl = nullptr;
    for (const auto& [k, v] : req.headers) {
      if (!IEquals(k, "Content-Length")) continue;
      // Repeated fields are accepted if their texts are identical. "5" and "05" count as a
      // conflict because texts are compared, not numbers.
      if (cl && *cl != v) return bad(400, "conflicting Content-Length fields");
      cl = &v;
    }
    if (te) {
      std::string codings = Trim(*te);
      size_t comma = codings.rfind(',');
      // Only the last coding decides how the body is framed. For "gzip, chunked" the chunks are
      // taken apart and the gzip bytes reach the handler as they are.
      std::string last = Trim(comma == std::string::npos ? codings : codings.substr(comma + 1));
      if (!IEquals(last, "chunked")) return bad(501, "unsupported transfer coding");
      // The two fields could give different ends for the same body, so neither is preferred.
      if (cl) return bad(400, "both Transfer-Encoding and Content-Length");
      body.kind_ = Body::Kind::Chunked;
    } else if (cl) {
      // The largest number of 19 digits is below 2^64, so the sum cannot overflow.
      if (cl->empty() || cl->size() > 19) return bad(400, "malformed Content-Length");
      uint64_t v = 0;
      for (char c : *cl) {
        if (c < '0' || c > '9') return bad(400, "malformed Content-Length");
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      body.declared_ = v;
      // A length of 0 is treated as no body, which also keeps the `100-continue` step from
      // applying.
      body.kind_ = v > 0 ? Body::Kind::Length : Body::Kind::None;
    }
    // A request with neither field has no body (RFC 9112 6.3): a bare POST is answered at once.
    if (const std::string* expect = req.Find("Expect");
        expect && IEquals(Trim(*expect), "100-continue") && req.version == "HTTP/1.1" && body.kind_ != Body::Kind::None) {
      body.expect_continue_ = true;
    }

    bool close = false;
    if (const std::string* conn = req.Find("Connection")) {
      std::string c = Trim(*conn);
      if (IEquals(c, "close")) close = true;
      // HTTP/1.0 closes unless the client asks for keep-alive, while HTTP/1.1 stays open unless
      // told to close.
      if (req.version == "HTTP/1.0" && !IEquals(c, "keep-alive")) close = true;
    } else if (req.version == "HTTP/1.0") {
      close = true;
    }

    try {
      server_->handler_(req, body, res);
    } catch (...) {
      res = Response{};
      res.status = 500;
      res.SetBody("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>InternalError</Code><Message>The stand-in failed on this request.</Message></Error>",
                  "application/xml");
    }
    // The rest of the body must leave the stream before the next request can be parsed. It is not
    // read when the connection will close anyway or the client still waits for "100 Continue".
    if (!body.finished()) {
      if ((body.expect_continue_ && !body.continue_sent_) || res.close) {
        // The client may still send the body or not: the connection cannot be reused.
        close = true;
        body.end_ = BodyEnd::Stopped;
      } else {
        (void)body.Read([](const char*, size_t) { return true; });
      }
    }
    // By now the end is always set. Anything but Complete means the position in the stream is not
    // at the start of a request, so the connection is not reused.
    if (*body.end() != BodyEnd::Complete) close = true;
    if (res.close || res.no_length) close = true;
    if (!SendAnswer(req, res, close) || close) return;
  }
}

// The body can be read once. Later calls return the stored result without calling the sink.
BodyEnd Body::Read(const std::function<bool(const char*, size_t)>& sink) {
  if (end_) return *end_;
  if (tap) {
    // `tap` sees each piece before the sink does, including one the sink refuses and those Run
    // drains.
    end_ = conn_ ? conn_->ReadBody(*this, [&](const char* p, size_t n) {
      tap(p, n);
      return sink(p, n);
    })
                 : BodyEnd::Complete;
    return *end_;
  }
  end_ = conn_ ? conn_->ReadBody(*this, sink) : BodyEnd::Complete;
  return *end_;
}

// Keeps reading past the limit but stores nothing more, so the connection stays in step. With
// limit 10 and two pieces of 6 bytes, the first is kept, the second is dropped and Stopped is
// returned. The stored end remains Complete, so Run can still reuse the connection. The limit
// includes what `out` held before.
BodyEnd Body::ReadAll(std::string* out, size_t limit) {
  bool fits = true;
  BodyEnd e = Read([&](const char* p, size_t n) {
    if (fits && out->size() + n <= limit) {
      out->append(p, n);
    } else {
      fits = false;
    }
    return true;
  });
  if (e == BodyEnd::Complete && !fits) return BodyEnd::Stopped;
  return e;
}

cx_common::Result<std::unique_ptr<Server>> Server::Start(ServerOptions options, Handler handler) {
  std::unique_ptr<Server> s(new Server(std::move(options), std::move(handler)));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Only numeric addresses are accepted, so starting does not wait for a name lookup.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* res = nullptr;
  std::string port = std::to_string(s->options_.port);
  if (int rc = ::getaddrinfo(s->options_.host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return cx_common::Fail("listen tcp " + s->options_.host + ":" + port + ": " + gai_strerror(rc));
  }
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, 0);
  int err = errno;
  if (fd >= 0) {
    // SO_REUSEADDR only: a port that is taken must fail to bind, not be shared.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 512) != 0) {
      // Saved before close() and freeaddrinfo(), which may change errno.
      err = errno;
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(res);
  if (fd < 0) {
    return cx_common::Fail("listen tcp " + s->options_.host + ":" + port + ": bind: " + std::strerror(err));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // Read back from the socket because port 0 lets the system choose a free one.
  s->port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(ss).sin6_port
                                             : reinterpret_cast<sockaddr_in&>(ss).sin_port);
  s->listen_fd_ = fd;
  if (::pipe2(s->wake_fd_, O_CLOEXEC) != 0) {
    ::close(fd);
    return cx_common::Fail(std::string("pipe: ") + std::strerror(errno));
  }
  // The thread keeps the raw address, which stays the same when the unique_ptr is moved to the
  // caller. Stop joins the thread before the Server goes away.
  Server* p = s.get();
  s->acceptor_ = std::thread([p] { p->AcceptLoop(); });
  return s;
}

void Server::AcceptLoop() {
  while (!stopping_) {
    {
      std::unique_lock lock(mu_);
      // At the connection limit nothing is accepted, and new clients wait in the listen queue
      // until Serve gives back a place.
      cv_.wait(lock, [&] { return stopping_ || active_ < options_.max_connections; });
      if (stopping_) return;
    }
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || fds[1].revents || stopping_) return;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // TCP_NODELAY sends small writes at once instead of holding them back to be joined with later
    // ones.
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    {
      std::lock_guard lock(mu_);
      // Stop sets the flag under the same lock, so a new connection is either registered before
      // that and waited for, or closed here.
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_.insert(fd);
      ++active_;
    }
    // Detached threads cannot be joined; Stop waits for `active_` to reach 0 instead.
    std::thread([this, fd, peer = PeerText(ss)] { Serve(fd, peer); }).detach();
  }
}

void Server::Serve(int fd, std::string peer) {
  {
    Connection conn(this, fd);
    conn.Run(peer);
  }
  // Held through the close, because a closed descriptor number can be reused at once and Stop must
  // not shut down a stranger's socket found in `open_`.
  std::lock_guard lock(mu_);
  open_.erase(fd);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  --active_;
  // Wakes both AcceptLoop, waiting for a place, and Stop, waiting for 0. Notifying under the lock
  // means Stop cannot go on and destroy `cv_` during this call.
  cv_.notify_all();
}

// Waits for every connection thread, so a handler must not call it: its own connection would never
// finish.
void Server::Stop() {
  if (listen_fd_ < 0) return;
  {
    std::lock_guard lock(mu_);
    // Only the first call does the work, so the destructor adds nothing after an explicit Stop.
    if (stopping_.exchange(true)) return;
    char b = 1;
    (void)!::write(wake_fd_[1], &b, 1);
  }
  cv_.notify_all();
  // With the acceptor gone, no connection can be added to `open_` while the rest are waited for.
  if (acceptor_.joinable()) acceptor_.join();
  {
    // Connections waiting for a request wake up and end at once; one in the middle of an answer
    // gets a moment to finish it before its socket is cut.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(2), [&] { return active_ == 0; })) {
      // shutdown() makes pending socket calls return but leaves the descriptor open, since its
      // Serve thread still uses it and closes it. The listening socket and the pipe are closed
      // only when no thread can be polling them.
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      cv_.wait(lock, [&] { return active_ == 0; });
    }
  }
  ::close(listen_fd_);
  ::close(wake_fd_[0]);
  ::close(wake_fd_[1]);
}

Server::~Server() { Stop(); }

}  // namespace testing_vabo::http
