// ruvo_caller_probe: a test helper that takes part in the caller table of a directory as any
// process of the host would.
//   ruvo_caller_probe id DIR [ARG...]     registers, prints the id (or code) and ends
//   ruvo_caller_probe stay DIR [ARG...]   registers, prints the id, ends after a line on stdin
//   ruvo_caller_probe hold DIR            takes the table's lock, prints "held", releases it
//                                         after a line on stdin and prints "released"
// The ARGs only make command lines differ. Exit status 0, or 2 for a misuse or a lock not taken.
#include <cstdio>
#include <iostream>
#include <string>

#include "ruvoapi/caller_table.h"

namespace {

void WaitForLine() {
  std::string line;
  std::getline(std::cin, line);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ruvo_caller_probe id|stay|hold DIR [ARG...]\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::string dir = std::string(argv[2]) + "/";
  if (mode == "id" || mode == "stay") {
    std::printf("%d\n", ruvoapi::initCallerModid(dir));
    std::fflush(stdout);
    if (mode == "stay") WaitForLine();
    return 0;
  }
  if (mode == "hold" && argc == 3) {
    ruvoapi::PROCESS_LOCK::CProcessLock lock;
    if (const int32_t rc = lock.Init(dir + "caller_table.lock"); rc != 0) {
      std::printf("init %d\n", rc);
      return 2;
    }
    if (const int32_t rc = lock.Lock(); rc != 0) {
      std::printf("lock %d\n", rc);
      return 2;
    }
    std::printf("held\n");
    std::fflush(stdout);
    WaitForLine();
    lock.UnLock();
    std::printf("released\n");
    return 0;
  }
  std::fprintf(stderr, "ruvo_caller_probe: unknown mode %s\n", mode.c_str());
  return 2;
}
