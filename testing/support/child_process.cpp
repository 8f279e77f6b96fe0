#include "testing/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

extern char** environ;

namespace testing_support {
namespace {

// How long output is still awaited after the child ended while a stream stays open: a process
// the child started may hold it, and nothing more will come from the child itself.
constexpr auto kAfterEnd = std::chrono::seconds(1);

std::string VariableName(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

std::vector<std::string> ChildEnvironment(const Command& command) {
  std::vector<std::string> dropped = command.unsetEnv;
  for (const auto& e : command.env) dropped.push_back(VariableName(e));
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string name = VariableName(*e);
    bool drop = false;
    for (const auto& d : dropped) drop = drop || d == name;
    if (!drop) env.emplace_back(*e);
  }
  env.insert(env.end(), command.env.begin(), command.env.end());
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// The line in `buf` that holds `text`; the unterminated tail counts only when `closed`.
std::optional<std::string> LineWith(const std::string& buf, std::string_view text, bool closed) {
  for (size_t at = buf.find(text); at != std::string::npos; at = buf.find(text, at + 1)) {
    size_t begin = buf.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    size_t end = buf.find('\n', at);
    if (end == std::string::npos && !closed) return std::nullopt;
    std::string line = buf.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    // A match that runs over a newline is no match on one line.
    if (line.find(text) != std::string::npos) return line;
  }
  return std::nullopt;
}

int PortAfter(std::string_view line, std::string_view marker) {
  size_t at = line.find(marker);
  if (at == std::string_view::npos) return 0;
  long port = 0;
  size_t digits = 0;
  for (size_t i = at + marker.size(); i < line.size() && line[i] >= '0' && line[i] <= '9' && digits < 6; ++i, ++digits) {
    port = port * 10 + (line[i] - '0');
  }
  return digits > 0 && port > 0 && port <= 65535 ? static_cast<int>(port) : 0;
}

}  // namespace

std::expected<std::unique_ptr<ChildProcess>, std::string> ChildProcess::Start(Command command) {
  int out[2], err[2];
  // Close-on-exec: a child that another test starts at the same time must not inherit the
  // write ends, or these streams would never close.
  if (pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  if (pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    close(out[0]);
    close(out[1]);
    return std::unexpected(std::string("pipe: ") + std::strerror(e));
  }
  int logFd = -1;
  if (!command.logPath.empty()) {
    logFd = open(command.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logFd < 0) {
      int e = errno;
      for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
      return std::unexpected("cannot open " + command.logPath + ": " + std::strerror(e));
    }
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, command.stdinPath.empty() ? "/dev/null" : command.stdinPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!command.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, command.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group (so that stopping it reaches what it started), default signal
  // handling and no blocked signal, whatever the test process has set for its own threads.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv = {command.program};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env = ChildEnvironment(command);
  auto argvp = Pointers(argv), envp = Pointers(env);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, command.program.c_str(), &fa, &attr, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    if (logFd >= 0) close(logFd);
    return std::unexpected("cannot start " + command.program + ": " + std::strerror(rc));
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, out[0], err[0], logFd));
}

ChildProcess::ChildProcess(pid_t pid, int outFd, int errFd, int logFd)
    : pid_(pid), reader_([this, outFd, errFd, logFd] { ReadOutputs(outFd, errFd, logFd); }) {}

ChildProcess::~ChildProcess() {
  // The child is not reaped yet, so its group's id is still its own and reaches no one else.
  kill(-pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, kAfterEnd, [&] { return outClosed_ && errClosed_; });
  }
  stopReading_ = true;
  reader_.join();
}

void ChildProcess::ReadOutputs(int outFd, int errFd, int logFd) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  char buf[8192];
  while ((fds[0].fd >= 0 || fds[1].fd >= 0) && !stopReading_) {
    int n = poll(fds, 2, 50);
    if (n <= 0) continue;  // a time-out (to see stopReading_) or EINTR
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (got > 0) {
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(got));
        // The log is a copy for people; a full disk loses lines there, never in Out()/Err().
        for (ssize_t done = 0; logFd >= 0 && done < got;) {
          ssize_t w = write(logFd, buf + done, static_cast<size_t>(got - done));
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) break;
          done += w;
        }
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        (i == 0 ? outClosed_ : errClosed_) = true;
      }
      changed_.notify_all();
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  if (logFd >= 0) close(logFd);
}

std::string ChildProcess::Out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ChildProcess::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::optional<int> ChildProcess::Ended() const {
  std::lock_guard lock(endMu_);
  if (status_) return status_;
  siginfo_t info{};
  // WNOWAIT: seen, not reaped (see the header).
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid_) {
    return std::nullopt;
  }
  status_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  return status_;
}

template <typename Found>
bool ChildProcess::WaitOutput(Found&& found, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::optional<std::chrono::steady_clock::time_point> endedAt;
  std::unique_lock lock(mu_);
  for (;;) {
    if (found(out_, err_, outClosed_, errClosed_)) return true;
    if (outClosed_ && errClosed_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    if (!endedAt && Ended()) endedAt = now;
    if (endedAt && now - *endedAt >= kAfterEnd) return false;
    // Woken by new output; the slice bounds how late the child's end is noticed.
    changed_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
  }
}

bool ChildProcess::WaitForText(std::string_view text, std::chrono::milliseconds limit) const {
  return WaitOutput([&](const std::string& out, const std::string& err, bool,
                        bool) { return out.find(text) != std::string::npos || err.find(text) != std::string::npos; },
                    limit);
}

std::optional<std::string> ChildProcess::WaitForLine(std::string_view text, std::chrono::milliseconds limit) const {
  std::optional<std::string> line;
  (void)WaitOutput(
      [&](const std::string& out, const std::string& err, bool outClosed, bool errClosed) {
        line = LineWith(out, text, outClosed);
        if (!line) line = LineWith(err, text, errClosed);
        return line.has_value();
      },
      limit);  // `line` says whether it came
  return line;
}

int ChildProcess::WaitForPort(std::string_view marker, std::chrono::milliseconds limit) const {
  auto line = WaitForLine(marker, limit);
  return line ? PortAfter(*line, marker) : 0;
}

int ChildProcess::WaitForPortFile(const std::string& path, std::chrono::milliseconds limit) {
  int port = 0;
  (void)PollUntil(
      [&] {
        std::ifstream in(path);
        if (in >> port && port > 0 && port <= 65535) return true;
        port = 0;
        return Ended().has_value();
      },
      limit);  // `port` says whether it came
  return port;
}

bool ChildProcess::WaitUntilCatching(int sig, std::chrono::milliseconds limit) const {
  const std::string status = "/proc/" + std::to_string(pid_) + "/status";
  bool catching = false;
  (void)PollUntil(
      [&] {
        std::ifstream in(status);
        for (std::string line; std::getline(in, line);) {
          // "SigCgt:\t<hex mask>": bit n-1 for signal n.
          if (!line.starts_with("SigCgt:")) continue;
          catching = (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
        }
        return catching || Ended().has_value();
      },
      limit);  // `catching` says whether it came
  return catching && !Ended();
}

void ChildProcess::Signal(int sig) const {
  // An ended child is an unreaped zombie, which no signal disturbs.
  kill(pid_, sig);
}

bool ChildProcess::Running() const { return !Ended(); }

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
  std::optional<int> status;
  (void)PollUntil([&] { return (status = Ended()).has_value(); }, limit);  // `status` says whether it ended
  if (status) {
    // What the child wrote before it ended can still be in the pipes.
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, kAfterEnd, [&] { return outClosed_ && errClosed_; });
  }
  return status;
}

int ChildProcess::Stop(int sig, std::chrono::milliseconds grace) {
  Signal(sig);
  if (auto status = Wait(grace)) return *status;
  Signal(SIGKILL);
  // SIGKILL cannot be caught: this ends as soon as it takes effect.
  return Wait(std::chrono::hours(1)).value_or(-1);
}

}  // namespace testing_support
