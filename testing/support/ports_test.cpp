#include "testing/support/ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "testing/support/httplib_server.h"

namespace testing_support {
namespace {

// A socket bound to 127.0.0.1:`port` (0: any), with SO_REUSEADDR when `reuse`; -errno when
// the bind is refused.
int Bind(int port, bool reuse) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    close(fd);
    return -e;
  }
  return fd;
}

int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

TEST(ReservedPortTest, NoOtherBindIsHandedTheReservedPort) {
  ReservedPort r;
  ASSERT_GT(r.port(), 0) << r.error();
  EXPECT_EQ(r.hostPort(), "127.0.0.1:" + std::to_string(r.port()));
  // Whatever the order the system hands ports out in, a few hundred binds to port 0 would meet
  // a port given up again; they must never meet the held one.
  std::vector<int> fds;
  for (int i = 0; i < 300; ++i) {
    int fd = Bind(0, i % 2 == 0);
    ASSERT_GE(fd, 0);
    EXPECT_NE(PortOf(fd), r.port());
    if (i % 3 == 0) {
      close(fd);
    } else {
      fds.push_back(fd);
    }
  }
  for (int fd : fds) close(fd);
  ReservedPort other;
  EXPECT_NE(other.port(), r.port());
}

TEST(ReservedPortTest, AServerBindingItByNumberServesOnIt) {
  ReservedPort r;
  ASSERT_GT(r.port(), 0) << r.error();
  // Without SO_REUSEADDR the port is taken.
  EXPECT_EQ(Bind(r.port(), false), -EADDRINUSE);
  LoopbackHttpServer server;
  server.Make();
  server.http->Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("here", "text/plain"); });
  server.Start(r.port());
  ASSERT_EQ(server.port, r.port());
  httplib::Client client("127.0.0.1", r.port());
  auto got = client.Get("/");
  server.Stop();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "here");
}

TEST(ReservedPortTest, TheReservationEndsWithTheObject) {
  int port = 0;
  {
    ReservedPort r;
    port = r.port();
    ASSERT_GT(port, 0);
    EXPECT_EQ(Bind(port, false), -EADDRINUSE);
  }
  int fd = Bind(port, false);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

}  // namespace
}  // namespace testing_support
