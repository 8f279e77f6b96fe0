// The stop (and restart) signals of a stand-in program, taken on its main thread: a handler,
// run on whichever thread the kernel delivers a signal to, writes the signal's number into a
// pipe that Next reads. Blocking the signals for sigwait is not enough where a library starts a
// thread before main (the registry client's clock does): a signal delivered there would take its
// default action and end the process. Header-only; one per process.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace testing_support {

namespace signal_pipe_detail {
inline int writeEnd = -1;
extern "C" inline void OnSignal(int sig) {
  const unsigned char b = static_cast<unsigned char>(sig);
  const int saved = errno;
  (void)!write(writeEnd, &b, 1);
  errno = saved;
}
}  // namespace signal_pipe_detail

class SignalPipe {
 public:
  // Installs the handler for `signals`; false when the pipe cannot be made.
  bool Install(std::initializer_list<int> signals) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    readEnd_ = ends[0];
    signal_pipe_detail::writeEnd = ends[1];
    struct sigaction sa {};
    sa.sa_handler = signal_pipe_detail::OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : signals) sigaction(s, &sa, nullptr);
    return true;
  }

  // Waits for the next signal and returns its number (SIGTERM when the pipe is gone).
  int Next() const {
    for (;;) {
      unsigned char b = 0;
      const ssize_t n = read(readEnd_, &b, 1);
      if (n == 1) return b;
      if (n < 0 && errno == EINTR) continue;
      return SIGTERM;
    }
  }

 private:
  int readEnd_ = -1;
};

}  // namespace testing_support
