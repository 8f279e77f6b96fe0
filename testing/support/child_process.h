// A program run as a child process by a test: started with its own arguments and environment,
// its standard output and error collected in memory as it writes them, waited on with a limit,
// and stopped. A test that starts a server program waits for the line or the port file that
// says it is ready, talks to it, stops it and reads what it printed.
//
// Every wait has a limit (testing_support::kPatience unless given) so that a child that hangs
// fails the test instead of stalling the run. The child has its own process group; destroying
// the object kills what is still running in that group (the child and what it started) and
// reaps the child.
//
// Not copyable. The reading functions and the waits may be called from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testing/support/poll.h"

namespace testing_support {

struct Command {
  Command(std::string program, std::vector<std::string> args = {}, std::vector<std::string> env = {},
          std::vector<std::string> unsetEnv = {}, std::string cwd = {})
      : program(std::move(program)),
        args(std::move(args)),
        env(std::move(env)),
        unsetEnv(std::move(unsetEnv)),
        cwd(std::move(cwd)) {}

  // A path, or a name looked up in PATH.
  std::string program;
  // The arguments after the program's own name.
  std::vector<std::string> args;
  // "NAME=value" entries added to the test's own environment; each replaces a variable of its name.
  std::vector<std::string> env;
  // Names of variables of the test's environment that the child does not get.
  std::vector<std::string> unsetEnv;
  // The child's working directory (empty: the test's own); a `program` given as a relative path
  // is found from there.
  std::string cwd;
  // The file the child reads as its standard input; empty: /dev/null.
  std::string stdinPath;
  // A file that also gets everything the child writes to its standard output and error, as it is
  // read, appended to what the file holds (created when missing); empty: none. The output stays
  // readable through Out() and Err() too.
  std::string logPath;
};

class ChildProcess {
 public:
  // Starts the command; the error says what failed (the program or a file it needs not found,
  // not executable, no pipes).
  static std::expected<std::unique_ptr<ChildProcess>, std::string> Start(Command command);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // What the child wrote so far to its standard output, to its standard error, and both (the
  // output first).
  std::string Out() const;
  std::string Err() const;
  std::string Output() const { return Out() + Err(); }

  // Waits until `text` shows in the standard output or error. False when the limit passes or
  // the child has ended without writing it.
  bool WaitForText(std::string_view text, std::chrono::milliseconds limit = kPatience) const;
  // The first whole line (without its newline) on the standard output or error that contains
  // `text`; a last line without a newline counts once the child has closed that stream.
  std::optional<std::string> WaitForLine(std::string_view text, std::chrono::milliseconds limit = kPatience) const;
  // The port written right after `marker` on the first line that holds it (marker
  // "listening on 127.0.0.1:" in "... listening on 127.0.0.1:4567"); 0 when no such line comes
  // or what follows the marker is no port number.
  int WaitForPort(std::string_view marker, std::chrono::milliseconds limit = kPatience) const;
  // The port number in the file at `path` once the child has written it there (a program's port
  // file, written whole by a rename); 0 when the child ends first or the limit passes.
  int WaitForPortFile(const std::string& path, std::chrono::milliseconds limit = kPatience);

  // Waits until the child catches `sig` (has installed a handler for it), so that the signal
  // sent next is handled instead of taking its default action. False when the child ends first
  // or the limit passes.
  bool WaitUntilCatching(int sig, std::chrono::milliseconds limit = kPatience) const;
  // Sends `sig` to the child (after it has ended, to no one).
  void Signal(int sig) const;
  // Whether the child is still running.
  bool Running() const;
  // Waits for the child to end: its exit code, or 128 + the signal that ended it; nothing when
  // it still runs when the limit passes. Once it has ended, Out() and Err() hold all it wrote
  // (unless a process it started keeps its streams open).
  std::optional<int> Wait(std::chrono::milliseconds limit = kPatience);
  // Sends `sig`, waits up to `grace` for the child to end and kills it when it has not; the exit
  // status as Wait gives it (128 + SIGKILL after a kill).
  int Stop(int sig = SIGTERM, std::chrono::milliseconds grace = kPatience);

 private:
  ChildProcess(pid_t pid, int outFd, int errFd, int logFd);
  void ReadOutputs(int outFd, int errFd, int logFd);
  // The exit status once the child has ended. The child is left unreaped (a zombie) until the
  // object goes, so that its pid, which is also its group's id, cannot pass to another process
  // while a signal may still be sent to it.
  std::optional<int> Ended() const;
  // Waits until `found(out, err, outClosed, errClosed)` holds; false at the limit, when both
  // streams are closed, or a while after the child ended with a stream still held open (by a
  // process it started).
  template <typename Found>
  bool WaitOutput(Found&& found, std::chrono::milliseconds limit) const;

  const pid_t pid_;
  mutable std::mutex endMu_;
  mutable std::optional<int> status_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::string out_, err_;
  bool outClosed_ = false, errClosed_ = false;
  std::atomic<bool> stopReading_{false};
  std::thread reader_;
};

}  // namespace testing_support
