/*
 * Runs short shell scripts as child processes and checks what the parent sees of them: streams,
 * exit status, start errors, waits, signals and clean-up. A helper turns a script into a started
 * child or a null pointer, so tests that use it check the pointer before going on. Tests that need
 * a working directory, an input file or a log file start the child directly and look at the error
 * of a failed start. Where timing matters, the scripts sleep or print a marker first, so that the
 * parent acts at a known point.
 */
#include "testing/support/child_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "testing/support/temp_dir.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;

// A failed start is recorded here as a non-fatal failure and gives null, so each caller must stop
// with its own ASSERT_TRUE before it uses the child.
std::unique_ptr<ChildProcess> Shell(const std::string& script, std::vector<std::string> env = {},
                                    std::vector<std::string> unset = {}) {
  auto c = ChildProcess::Start({"/bin/sh", {"-c", script}, std::move(env), std::move(unset)});
  EXPECT_TRUE(c) << c.error();
  return c ? std::move(*c) : nullptr;
}

// A process that has ended but was not reaped yet counts as gone.
bool Gone(pid_t pid) {
  // When there is no such process the file does not open, the read below fails and the pid counts
  // as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The name in parentheses may itself hold spaces or a ')', so the search runs from the end of
  // the line. In "12 (sh) Z 1" the last ')' is at index 6 and the state letter at 8.
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(ChildProcessTest, CollectsEachStreamAndTheExitStatus) {
  struct Case {
    const char* script;
    const char* out;
    const char* err;
    // A child ended by a signal reports 128 plus its number, as a shell does: SIGTERM is 15, so
    // 143.
    int status;
  } cases[] = {
      {"echo out; echo err >&2; exit 3", "out\n", "err\n", 3},
      {"printf 'a'; printf 'b' >&2; printf 'c'", "ac", "b", 0},
      {"echo before; kill -TERM $$; echo after", "before\n", "", 128 + SIGTERM},
      // Standard input is empty, not the test's own.
      {"cat; echo read-all", "read-all\n", "", 0},
  };
  for (const auto& c : cases) {
    auto child = Shell(c.script);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->Wait(), c.status) << c.script;
    EXPECT_EQ(child->Out(), c.out) << c.script;
    EXPECT_EQ(child->Err(), c.err) << c.script;
    // Output is standard output followed by standard error, not the order of writing: the second
    // case writes a, b, c and gives "acb".
    EXPECT_EQ(child->Output(), std::string(c.out) + c.err);
  }
}

TEST(ChildProcessTest, EnvironmentIsTheTestsWithEntriesAddedReplacedAndDropped) {
  ASSERT_EQ(setenv("CX_CHILD_KEPT", "parent", 1), 0);
  ASSERT_EQ(setenv("CX_CHILD_REPLACED", "old", 1), 0);
  ASSERT_EQ(setenv("CX_CHILD_DROPPED", "gone", 1), 0);
  // The grep keeps the rest of the test's environment out of the comparison, and the sort makes
  // the order of the entries fixed.
  auto child = Shell("env | grep '^CX_CHILD_' | sort", {"CX_CHILD_REPLACED=new", "CX_CHILD_ADDED=yes"},
                     {"CX_CHILD_DROPPED"});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(child->Out(), "CX_CHILD_ADDED=yes\nCX_CHILD_KEPT=parent\nCX_CHILD_REPLACED=new\n");
  unsetenv("CX_CHILD_KEPT");
  unsetenv("CX_CHILD_REPLACED");
  unsetenv("CX_CHILD_DROPPED");
}

TEST(ChildProcessTest, RunsInTheWorkingDirectoryGiven) {
  TempDir dir;
  auto child = ChildProcess::Start({"/bin/sh", {"-c", "pwd"}, {}, {}, dir.path()});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ((*child)->Wait(), 0);
  // The temporary directory may be reached through a symbolic link, while pwd is expected to print
  // the resolved path.
  EXPECT_EQ((*child)->Out(), std::filesystem::canonical(dir.path()).string() + "\n");
  auto nowhere = ChildProcess::Start({"/bin/sh", {"-c", "pwd"}, {}, {}, dir.Path("missing")});
  ASSERT_FALSE(nowhere);
  // The message names the program even though it is the directory that is missing.
  EXPECT_EQ(nowhere.error(), "cannot start /bin/sh: No such file or directory");
}

TEST(ChildProcessTest, ReadsTheStandardInputFileGiven) {
  TempDir dir;
  std::ofstream(dir.Path("in")) << "line one\nline two\n";
  Command command("/bin/sh", {"-c", "wc -l; echo end"});
  command.stdinPath = dir.Path("in");
  auto child = ChildProcess::Start(command);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ((*child)->Wait(), 0);
  EXPECT_EQ((*child)->Out(), "2\nend\n");
  // Only the input path changes, so the error comes from the missing input file although it names
  // the program.
  command.stdinPath = dir.Path("missing");
  auto none = ChildProcess::Start(command);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "cannot start /bin/sh: No such file or directory");
}

TEST(ChildProcessTest, ALogFileGetsBothStreamsAppendedAndOutputStaysReadable) {
  TempDir dir;
  const std::string log = dir.Path("child.log");
  std::ofstream(log) << "earlier run\n";
  // The pause keeps the two lines apart: they come over separate streams, and without it their
  // order in the log would not be settled.
  Command command("/bin/sh", {"-c", "echo to-out; sleep 0.1; echo to-err >&2"});
  command.logPath = log;
  auto child = ChildProcess::Start(command);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ((*child)->Wait(), 0);
  EXPECT_EQ((*child)->Out(), "to-out\n");
  EXPECT_EQ((*child)->Err(), "to-err\n");
  // This resets the pointer held inside the result, which destroys the child object.
  child->reset();  // the reader has closed the file
  std::ifstream in(log);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "earlier run\nto-out\nto-err\n");
  command.logPath = dir.Path("missing/child.log");
  auto none = ChildProcess::Start(command);
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error(), ::testing::StartsWith("cannot open " + command.logPath));
}

TEST(ChildProcessTest, AProgramThatCannotRunIsAnError) {
  TempDir dir;
  // A file made by a plain output stream has no execute permission, which is what turns the third
  // case into "Permission denied".
  std::string notExecutable = dir.Path("plain");
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  struct Case {
    std::string program, says;
  } cases[] = {
      {"/nonexistent/program", "cannot start /nonexistent/program: No such file or directory"},
      {"cx-no-such-program-on-path", "cannot start cx-no-such-program-on-path: No such file or directory"},
      {notExecutable, "cannot start " + notExecutable + ": Permission denied"},
  };
  for (const auto& c : cases) {
    auto child = ChildProcess::Start({c.program});
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error(), c.says);
  }
}

TEST(ChildProcessTest, ALineCountsOnceItIsWhole) {
  // The first pause splits one line over two writes. The final exec lets sleep take over the
  // shell's process, so the signal from Stop reaches it directly.
  auto child = Shell(
      "printf 'partial'; sleep 0.3; printf ' line\\n'; echo 'on error' >&2;"
      "echo 'a:99999'; echo 'b:x'; echo 'listening on 127.0.0.1:4567 now'; printf 'tail'; exec sleep 30");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->WaitForLine("partial"), "partial line");
  EXPECT_EQ(child->WaitForLine("error"), "on error");
  // The number ends at the first non-digit, here the space before "now".
  EXPECT_EQ(child->WaitForPort("listening on 127.0.0.1:"), 4567);
  // Not a port: too large, or no digits after the marker.
  EXPECT_EQ(child->WaitForPort("a:"), 0);
  EXPECT_EQ(child->WaitForPort("b:"), 0);
  // A tail without a newline is no line while the stream is open.
  EXPECT_EQ(child->WaitForLine("tail", 200ms), std::nullopt);
  // Text is matched in whatever has arrived, so the tail that was no line above is found here.
  EXPECT_TRUE(child->WaitForText("tail"));
  EXPECT_EQ(child->Stop(), 128 + SIGTERM);
}

TEST(ChildProcessTest, TheLastLineWithoutNewlineCountsOnceTheStreamCloses) {
  auto child = Shell("echo first; printf 'port=8080'");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->WaitForPort("port="), 8080);
  // Waiting does not use up output: an earlier line is still found after a later one matched.
  EXPECT_EQ(child->WaitForLine("first"), "first");
}

TEST(ChildProcessTest, WaitsEndWhenTheChildEndsWithoutWhatTheyWaitFor) {
  struct Case {
    const char* what;
    const char* script;
  } cases[] = {
      {"streams closed", "echo bye"},
      // A process the child started holds the streams open after the child ended.
      {"streams held", "sleep 20 & echo bye"},
  };
  for (const auto& c : cases) {
    auto child = Shell(c.script);
    ASSERT_TRUE(child);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(child->WaitForText("never", 60s)) << c.what;
    EXPECT_EQ(child->WaitForLine("never", 60s), std::nullopt) << c.what;
    EXPECT_EQ(child->WaitForPort("never", 60s), 0) << c.what;
    // The background sleep holds the streams for 20 s, so a wait that needed them closed would
    // break this bound, as would one that ran to its 60 s limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << c.what;
    EXPECT_EQ(child->Out(), "bye\n");
  }
}

TEST(ChildProcessTest, WaitsOnARunningChildEndAtTheirLimit) {
  auto child = Shell("exec sleep 30");
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->Running());
  EXPECT_EQ(child->Wait(100ms), std::nullopt);
  EXPECT_FALSE(child->WaitForText("x", 100ms));
  TempDir dir;
  EXPECT_EQ(child->WaitForPortFile(dir.Path("port"), 100ms), 0);
  // A wait that runs out must leave the child alone.
  EXPECT_TRUE(child->Running());
}

TEST(ChildProcessTest, PortFile) {
  TempDir dir;
  const std::string file = dir.Path("port");
  // Written only after a while, and by a rename, as a server writes it once it listens.
  auto child = Shell("sleep 0.2; echo 4321 > '" + file + ".tmp'; mv '" + file + ".tmp' '" + file + "'; exec sleep 30");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->WaitForPortFile(file), 4321);
  EXPECT_EQ(child->Stop(), 128 + SIGTERM);

  // A child that ends without writing it: no port, and no wait for the whole limit.
  auto quitter = Shell("exit 1");
  ASSERT_TRUE(quitter);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(quitter->WaitForPortFile(dir.Path("never"), 60s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(ChildProcessTest, StopSignalsThenKillsAChildThatDoesNotEnd) {
  // A shell runs a trap only once its foreground command has ended, so the loop sleeps in short
  // steps. "ready" is printed after the trap is set, so a signal sent after seeing it cannot come
  // too early.
  auto polite = Shell("trap 'echo caught; exit 7' TERM; echo ready; while :; do sleep 0.05; done");
  ASSERT_TRUE(polite);
  ASSERT_TRUE(polite->WaitForText("ready"));
  EXPECT_EQ(polite->Stop(), 7);
  EXPECT_TRUE(polite->WaitForText("caught"));

  auto stubborn = Shell("trap '' TERM; echo ready; while :; do sleep 0.05; done");
  ASSERT_TRUE(stubborn);
  ASSERT_TRUE(stubborn->WaitForText("ready"));
  // The child ignores SIGTERM, so after 200 ms SIGKILL ends it: 128 + 9 = 137.
  EXPECT_EQ(stubborn->Stop(SIGTERM, 200ms), 128 + SIGKILL);
  EXPECT_FALSE(stubborn->Running());
  // After the end a signal reaches no one and the status stays.
  stubborn->Signal(SIGTERM);
  EXPECT_EQ(stubborn->Wait(), 128 + SIGKILL);
}

TEST(ChildProcessTest, WaitsUntilTheChildCatchesASignal) {
  auto child = Shell("sleep 0.3; trap 'echo handled; exit 5' USR1; echo armed; while :; do sleep 0.05; done");
  ASSERT_TRUE(child);
  // The 50 ms limit falls well inside the script's 0.3 s sleep, before the trap is set.
  EXPECT_FALSE(child->WaitUntilCatching(SIGUSR1, 50ms)) << "no handler yet";
  // The default action of SIGUSR1 ends a process, so signalling before the handler is in place
  // would kill the child instead of giving status 5.
  ASSERT_TRUE(child->WaitUntilCatching(SIGUSR1));
  child->Signal(SIGUSR1);
  EXPECT_EQ(child->Wait(), 5);
  EXPECT_EQ(child->Out(), "armed\nhandled\n");
  // An ended child catches nothing.
  EXPECT_FALSE(child->WaitUntilCatching(SIGUSR1));
}

TEST(ChildProcessTest, GoingAwayEndsTheChildAndWhatItStarted) {
  // Kept outside the block because both pids are checked after the child object is gone.
  pid_t child = 0, grandchild = 0;
  {
    auto c = Shell("sleep 60 & echo $!; exec sleep 60");
    ASSERT_TRUE(c);
    auto line = c->WaitForLine("");
    ASSERT_TRUE(line);
    grandchild = std::stoi(*line);
    child = c->pid();
    // Shows that the background process was alive, so that its absence later means something.
    ASSERT_FALSE(Gone(grandchild));
  }
  // Polled, since a killed process may take a moment to disappear.
  EXPECT_TRUE(PollUntil([&] { return Gone(child) && Gone(grandchild); }));
}

TEST(ChildProcessTest, ALotOfOutputDoesNotStallTheChild) {
  // Three million bytes are far more than a pipe holds, so the child would block in its write
  // unless the parent kept reading while it runs. The newline from echo makes the total 3000001.
  auto child = Shell("head -c 3000000 /dev/zero | tr '\\0' x; echo; echo done >&2");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(child->Err(), "done\n");
  EXPECT_EQ(child->Out().size(), 3000001u);
}

}  // namespace
}  // namespace testing_support
