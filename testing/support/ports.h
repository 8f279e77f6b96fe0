// Loopback ports for tests that must name a port before the server that uses it exists (a child
// process told its port in a configuration file, a peer started after its client).
//
// Asking the system for a free port and closing it again leaves a window in which another test
// running at the same time can be handed the same port. A ReservedPort closes that window: it
// keeps a socket bound to the port (with SO_REUSEADDR, never listening) for as long as it lives.
// The system hands a port held that way to no other bind to port 0 and to no outgoing
// connection, while a server that binds the port by number with SO_REUSEADDR (as gRPC and our
// HTTP servers do) still can, and then listens on it. A listening socket on the port, or a bind
// without SO_REUSEADDR, is refused as "address already in use", as it would be for any
// taken port.
//
// Not copyable; safe to read from any thread.
#pragma once

#include <string>

namespace testing_support {

class ReservedPort {
 public:
  // Reserves a port on 127.0.0.1; port() is 0 and error() says why when the system refused.
  ReservedPort();
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  int port() const { return port_; }
  const std::string& error() const { return error_; }
  // "127.0.0.1:<port>".
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string error_;
};

// A TCP connection to 127.0.0.1:`port`: the connected descriptor, or -1 when the connection
// was refused.
int DialLoopback(int port);

}  // namespace testing_support
