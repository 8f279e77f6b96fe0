#include "ruvoapi/client_state.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "framework/cx_common/clock.h"
#include "ruvoapi/ruvoapi_testing.h"
#include "testing/support/temp_dir.h"

namespace ruvoapi {
namespace {

// A client state over a fresh directory of agent files, with a clock whose pauses return at once
// (a start-up that finds the caller table's lock file pauses on it).
class StateOverTempDir : public ::testing::Test {
 protected:
  Options Opts(int32_t port = 8888) {
    Options o;
    o.baseDir = dir_.path();
    o.secondRuleDir = dir_.Path("rules");
    o.clock = std::make_shared<cx_common::StepClock>();
    o.agentPort = port;
    return o;
  }
  void Put(const std::string& name, const std::string& bytes) { PutFile(dir_.Path(name), bytes); }
  // Overwrites the start of an existing file without replacing the file.
  void Overwrite(const std::string& name, const std::string& bytes) {
    std::fstream f(dir_.Path(name), std::ios::binary | std::ios::in | std::ios::out);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  testing_support::TempDir dir_{"ruvoapi"};
};

TEST_F(StateOverTempDir, RouteUpdateStamp) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path);  // puts what the agent left at the stamp's path
    std::optional<int64_t> stamp;
  };
  const Case cases[] = {
      {"no file", [](const std::string&) {}, std::nullopt},
      {"empty", [](const std::string& p) { PutFile(p, ""); }, std::nullopt},
      {"4 bytes", [](const std::string& p) { PutFile(p, std::string("\x2a\0\0\0", 4)); }, std::nullopt},
      {"8 bytes", [](const std::string& p) { PutFile(p, StampBytes(42)); }, 42},
      {"more than 8", [](const std::string& p) { PutFile(p, StampBytes(-5) + "tail"); }, -5},
      {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); }, std::nullopt},
      {"writable by others",
       [](const std::string& p) {
         PutFile(p, StampBytes(42));
         std::filesystem::permissions(p, std::filesystem::perms::others_write, std::filesystem::perm_options::add);
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string path = dir_.Path("route_hb_map.bin");
    std::filesystem::remove_all(path);
    c.make(path);
    ClientState s(Opts());
    EXPECT_FALSE(s.RouteUpdateStamp().has_value()) << c.name << ": read before start-up";
    s.StartUp();
    EXPECT_EQ(s.RouteUpdateStamp(), c.stamp) << c.name;
  }
}

TEST_F(StateOverTempDir, StampFollowsTheFileTheAgentRewritesInPlace) {
  Put("route_hb_map.bin", StampBytes(42));
  ClientState s(Opts());
  ASSERT_TRUE(s.StartUp());
  EXPECT_EQ(s.RouteUpdateStamp(), 42);
  Overwrite("route_hb_map.bin", StampBytes(43));
  EXPECT_EQ(s.RouteUpdateStamp(), 43);
  // Cut short after start-up: absent, and no fault in this process.
  std::filesystem::resize_file(dir_.Path("route_hb_map.bin"), 3);
  EXPECT_FALSE(s.RouteUpdateStamp().has_value());
  std::filesystem::resize_file(dir_.Path("route_hb_map.bin"), 0);
  EXPECT_FALSE(s.RouteUpdateStamp().has_value());
  Overwrite("route_hb_map.bin", StampBytes(44));
  EXPECT_EQ(s.RouteUpdateStamp(), 44);
}

// The descriptor this process holds on `path`, or -1.
int HeldDescriptor(const std::string& path) {
  const auto want = std::filesystem::canonical(path);
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target == want) return std::stoi(e.path().filename().string());
  }
  return -1;
}

TEST_F(StateOverTempDir, AgentFileIsHeldReadOnlyAndClosedOnExec) {
  Put("route_hb_map.bin", StampBytes(1));
  ClientState s(Opts());
  s.StartUp();
  const int fd = HeldDescriptor(dir_.Path("route_hb_map.bin"));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(StateOverTempDir, StartUpSendsNothingAndStartsNoThread) {
  // The agent's base port, held by the test: a datagram from the start-up would land here.
  const int agent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(agent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(agent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(agent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  Put("route_hb_map.bin", StampBytes(7));
  Put("hb_map.bin", StampBytes(7));
  const size_t threads = ThreadCount();
  ClientState s(Opts(port));
  EXPECT_TRUE(s.StartUp());
  EXPECT_FALSE(s.StartUp());  // once only
  EXPECT_TRUE(s.started());
  EXPECT_EQ(ThreadCount(), threads);

  // Loopback delivery is synchronous: anything sent would be queued by now.
  char buf[64];
  EXPECT_EQ(::recv(agent, buf, sizeof buf, MSG_DONTWAIT), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
  EXPECT_EQ(s.RuvoPort(), port);
  EXPECT_EQ(s.g_caller_modid.load(), 1);  // the first slot of the directory's new caller table
  ::close(agent);
}

TEST_F(StateOverTempDir, DirectoriesEndInASlash) {
  Options o = Opts();
  o.baseDir = dir_.path();  // as TempDir gives it, without the slash
  ClientState s(std::move(o));
  EXPECT_EQ(s.baseDir(), dir_.path() + "/");
  EXPECT_EQ(s.secondRuleDir(), dir_.Path("rules") + "/");
  EXPECT_EQ(s.FilePath("route_hb_map.bin"), dir_.Path("route_hb_map.bin"));
}

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST_F(StateOverTempDir, ExitStepClosesOnlyRealSocketsAndEmptiesTheTables) {
  // Descriptor 0 must not be closed: make sure something is there to see it stay.
  int devnull = -1;
  if (!IsOpen(0)) devnull = ::open("/dev/null", O_RDONLY);
  ASSERT_TRUE(IsOpen(0));
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GT(sock, 0);

  ClientState s(Opts());
  s.StartUp();
  s.g_thd_sockmap = {{101, -1}, {102, 0}, {103, sock}};
  s.g_task_send_ctl[101] = TaskO{};
  s.routeMap[SidKey(1, 2)].push_back(routeNodeTidTag{});
  s.g_succ_sname_sid_map["svc"] = sid_data{1, 2, 0, 0};
  s.ExitStep();

  EXPECT_FALSE(IsOpen(sock));
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(IsOpen(0));
  EXPECT_TRUE(s.g_thd_sockmap.empty());
  EXPECT_TRUE(s.g_task_send_ctl.empty());
  EXPECT_TRUE(s.routeMap.empty());
  EXPECT_TRUE(s.g_succ_sname_sid_map.empty());
  if (devnull >= 0) ::close(devnull);
}

TEST(OptionsFromEnvironmentTest, BaseDirectoryFromRuvoBackupDir) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* baseDir;
  };
  const Case cases[] = {
      {nullptr, "/data/RuvoBackup/"},
      {"/srv/agent", "/srv/agent"},
      {"/srv/agent/", "/srv/agent/"},
      {"", "/data/RuvoBackup/"},  // empty counts as unset, never the file system's root
  };
  const char* saved = std::getenv("RUVO_BACKUP_DIR");
  const std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("RUVO_BACKUP_DIR", c.value, 1);
    } else {
      ::unsetenv("RUVO_BACKUP_DIR");
    }
    const Options o = OptionsFromEnvironment();
    EXPECT_EQ(o.baseDir, c.baseDir) << (c.value ? c.value : "unset");
    EXPECT_EQ(o.agentPort, 8888);
    EXPECT_EQ(o.secondRuleDir, "/tmp/");
  }
  if (keep) {
    ::setenv("RUVO_BACKUP_DIR", keep->c_str(), 1);
  } else {
    ::unsetenv("RUVO_BACKUP_DIR");
  }
}

}  // namespace
}  // namespace ruvoapi
