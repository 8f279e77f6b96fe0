// The caller table and its lock, across real processes (ruvo_caller_probe, kevrane) on one
// temporary directory, and in this process over tables the tests write.
#include "ruvoapi/caller_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ruvoapi/client_state.h"
#include "ruvoapi/ruvoapi_testing.h"
#include "testing/support/build_paths_testing.h"
#include "testing/support/child_process.h"
#include "testing/support/temp_dir.h"

namespace ruvoapi {
namespace {

using std::chrono::milliseconds;
using testing_support::ChildProcess;
using testing_support::TempDir;

// Bytes in the table file once a registration has succeeded here, even where the file was first
// written shorter or longer.
constexpr size_t kTableSize = 3162116;

std::string Probe() { return cx_test_paths::Get("RUVO_CALLER_PROBE_BIN"); }
std::string Kevrane() { return cx_test_paths::Get("KEVRANE_BIN"); }
std::string Canonical(const std::string& p) { return std::filesystem::canonical(p).string(); }
std::string Slash(const TempDir& d) { return d.path() + "/"; }
int32_t NextId(const TempDir& d) { return FileInt32(d.Path("caller_table.bin"), 0); }

std::unique_ptr<ChildProcess> Start(const std::string& program, std::vector<std::string> args,
                                    std::vector<std::string> env = {}, std::string stdinPath = {}) {
  testing_support::Command cmd(program, std::move(args), std::move(env));
  cmd.stdinPath = std::move(stdinPath);
  auto child = ChildProcess::Start(std::move(cmd));
  return child ? std::move(*child) : nullptr;
}

// The probe's registration in `dir`: what it printed, or "failed: ..." when it did not end well.
std::string Register(const TempDir& dir, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"id", dir.path()};
  args.insert(args.end(), extra.begin(), extra.end());
  const auto child = Start(Probe(), std::move(args));
  if (!child) return "failed: no start";
  const auto rc = child->Wait();
  // Wait gives an optional, and an empty one differs from 0 too, so a child that has not ended in
  // time is reported as failed, like one with a bad exit code.
  if (rc != 0) return "failed: " + child->Output();
  return child->Out();
}

// A FIFO that a child reads as its standard input; the test holds it open for writing, so the
// child's open does not wait, and a line written (or the end of the object) lets it go on.
class Gate {
 public:
  explicit Gate(const TempDir& dir) : path_(dir.Path("gate")) {
    // O_RDWR lets the open of a FIFO return on Linux without a reader at the other end. O_CLOEXEC
    // keeps the descriptor out of children: a copy there would hold the write end open, and
    // closing fd_ would not give the reader its end of file.
    if (::mkfifo(path_.c_str(), 0600) == 0) fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~Gate() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  bool Open() const { return ::write(fd_, "\n", 1) == 1; }

 private:
  std::string path_;
  int fd_ = -1;
};

// The slot of `id` as another process reads it through the table.
struct SlotView {
  int32_t rc;
  std::string path, cmdline;
};
SlotView ReadSlot(const TempDir& dir, int32_t id) {
  CNameIdMap m(Slash(dir));
  // init runs first and its code is kept; getPath is tried only after a 0, so rc tells of the
  // first step that failed, and the texts stay empty if init fails.
  SlotView v{m.init(), {}, {}};
  if (v.rc == 0) v.rc = m.getPath(id, v.path, v.cmdline);
  return v;
}

TEST(CallerTableProcessTest, IdsFollowExecutableAndCommandLine) {
  TempDir dir("callers");
  const std::string longArg(600, 'x');
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int32_t next;
  };
  const Case cases[] = {
      {{"a"}, "1\n", 2},      // the first process creates the table
      {{"a"}, "1\n", 2},      // the same command line again: its id back
      {{"b"}, "2\n", 3},      // another argument: a new slot
      {{longArg}, "3\n", 4},  // stored cut to 511 bytes...
      {{longArg}, "3\n", 4},  // ...and still recognised
  };
  // Children inherit this mask, which would cut a file created with 0666 to 0644. Expecting 0666
  // below therefore shows that the mask does not reach the modes of the shared files.
  const mode_t saved = ::umask(022);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(Register(dir, c.args), c.out) << "case " << i;
    EXPECT_EQ(NextId(dir), c.next) << "case " << i;
    if (i == 0) {
      struct stat lock{}, table{};
      ASSERT_EQ(::stat(dir.Path("caller_table.lock").c_str(), &lock), 0);
      ASSERT_EQ(::stat(dir.Path("caller_table.bin").c_str(), &table), 0);
      EXPECT_EQ(lock.st_size, 8);
      EXPECT_EQ(table.st_size, static_cast<off_t>(kTableSize));
      EXPECT_EQ(lock.st_mode & 07777, 0666u);
      EXPECT_EQ(table.st_mode & 07777, 0666u);
    }
  }
  ::umask(saved);

  const std::string full = Probe() + " id " + dir.path() + " " + longArg;
  const SlotView cut = ReadSlot(dir, 3);
  ASSERT_EQ(cut.rc, 0);
  EXPECT_EQ(cut.cmdline, full.substr(0, 511));
  EXPECT_EQ(cut.path, Canonical(Probe()));
}

TEST(CallerTableProcessTest, EightStartedTogetherGetDistinctIds) {
  TempDir dir("callers");
  std::vector<std::unique_ptr<ChildProcess>> children;
  // The children are all started before one is waited for, so their registrations can overlap; the
  // differing last arguments make eight keys.
  for (int i = 0; i < 8; ++i) {
    children.push_back(Start(Probe(), {"id", dir.path(), "p" + std::to_string(i)}));
    ASSERT_NE(children.back(), nullptr);
  }
  std::vector<std::string> ids;
  for (auto& c : children) {
    ASSERT_EQ(c->Wait(), 0) << c->Output();
    ids.push_back(c->Out());
  }
  // Which child gets which id is up to scheduling, so the outputs are sorted. Sorting as text
  // works for one-digit ids; "10\n" would come before "2\n".
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"1\n", "2\n", "3\n", "4\n", "5\n", "6\n", "7\n", "8\n"}));
  EXPECT_EQ(NextId(dir), 9);
}

// The running process's own key, as the table stores it.
std::string OwnExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }
std::string OwnCmdline() {
  // The kernel ends each argument with a NUL. Those between arguments become spaces, while the
  // last byte is left alone: "a\0b\0" turns into "a b" with its closing NUL, where c_str() stops.
  // Writing i + 1 < size() keeps an empty read from wrapping size() - 1 around.
  std::string raw = FileBytes("/proc/self/cmdline").substr(0, 511);
  for (size_t i = 0; i + 1 < raw.size(); ++i) {
    if (raw[i] == '\0') raw[i] = ' ';
  }
  return std::string(raw.c_str());
}

// Copies the bytes without adding a NUL, so the slot must be zeroed beforehand for a short text to
// end. A text of 512 bytes fills its field and leaves no terminator, which the case of
// unterminated texts relies on.
void FillSlot(CallerSlot& s, int32_t id, const std::string& path, const std::string& cmdline) {
  s.inUse = 1;
  s.id = id;
  std::memcpy(s.path, path.data(), std::min(path.size(), sizeof s.path));
  std::memcpy(s.cmdline, cmdline.data(), std::min(cmdline.size(), sizeof s.cmdline));
}

TEST(CallerTableTest, RegistrationOverWrittenTables) {
  struct Case {
    const char* name;
    std::function<void(CallerTable&)> fill;
    size_t fileSize;  // of the file written
    int32_t id;
    int32_t next;
    bool unchanged;  // the file byte for byte as written
  };
  const Case cases[] = {
      {"every slot taken by others",
       [](CallerTable& t) {
         t.nextId = 2049;
         // The numbered texts match no key of this process and leave no free slot, so registration
         // gives -6 and takes no id.
         for (int32_t i = 0; i < kCallerSlots; ++i) FillSlot(t.slots[i], i + 1, "/opt/other", "other " + std::to_string(i));
       },
       kTableSize, -6, 2049, true},
      {"unterminated texts in every slot",
       [](CallerTable& t) {
         t.nextId = 5;
         for (auto& s : t.slots) FillSlot(s, 3, std::string(512, 'p'), std::string(512, 'c'));
       },
       kTableSize, -6, 5, true},
      {"own slot after a free one",
       [](CallerTable& t) {
         t.nextId = 100;
         // Slots 0 to 6 are free, yet the process must find itself in slot 7: taking the first
         // free slot before searching the rest would hand out 100 and give one caller two ids.
         FillSlot(t.slots[7], 77, OwnExe(), OwnCmdline());
       },
       kTableSize, 77, 100, true},
      {"next id below 1", [](CallerTable& t) { t.nextId = -7; }, kTableSize, 1, 2, false},
      {"next id at the largest", [](CallerTable& t) { t.nextId = INT32_MAX; }, kTableSize, INT32_MAX, 1, false},
      {"a shorter table", [](CallerTable& t) { t.nextId = 4; }, 100, 4, 5, false},
      {"a longer table", [](CallerTable& t) { t.nextId = 4; }, kTableSize + 5000, 4, 5, false},
  };
  // The last two cases exercise the fit to kTableSize: a 100-byte file still carries nextId 4 in
  // its first bytes, and the 5000 extra bytes of the longer one must be gone. For the counter, -7
  // is treated as 1, and INT32_MAX is still handed out, after which the counter goes to 1 instead
  // of overflowing.
  for (const auto& c : cases) {
    TempDir dir("callers");
    auto table = std::make_unique<CallerTable>();
    std::memset(table.get(), 0, sizeof *table);
    c.fill(*table);
    std::string bytes(reinterpret_cast<const char*>(table.get()), sizeof *table);
    bytes.resize(c.fileSize, '\0');
    PutFile(dir.Path("caller_table.bin"), bytes);

    CNameIdMap m(Slash(dir), std::make_shared<cx_common::StepClock>());
    ASSERT_EQ(m.init(), 0) << c.name;
    EXPECT_EQ(m.getModId(), c.id) << c.name;
    const std::string after = FileBytes(dir.Path("caller_table.bin"));
    EXPECT_EQ(after.size(), kTableSize) << c.name;
    EXPECT_EQ(NextId(dir), c.next) << c.name;
    if (c.unchanged) {
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings of about 3 MB on a
      // mismatch.
      EXPECT_TRUE(after == bytes) << c.name << ": the table was written";
    }
    if (c.id > 0) {
      std::string path, cmdline;
      EXPECT_EQ(m.getPath(c.id, path, cmdline), 0) << c.name;
      EXPECT_EQ(path, OwnExe()) << c.name;
      EXPECT_EQ(cmdline, OwnCmdline()) << c.name;
    }
  }
}

// A damaged table whose slots hold texts without their NUL: they are read within their 512 bytes,
// and a slot marked free but not zeroed gets texts that end where this process's do.
TEST(CallerTableTest, DamagedSlotTextsStayWithinTheirFields) {
  TempDir dir("callers");
  auto table = std::make_unique<CallerTable>();
  std::memset(table.get(), 0, sizeof *table);
  table->nextId = 9;
  // Slot 0: free, full of what an earlier holder left.
  std::memset(&table->slots[0], 'z', sizeof table->slots[0]);
  table->slots[0].inUse = 0;
  table->slots[0].id = 0;
  // Slot 1: in use, every byte of its texts and of what follows them set.
  std::memset(&table->slots[1], 'q', sizeof table->slots[1]);
  table->slots[1].inUse = 1;
  table->slots[1].id = 5;
  PutFile(dir.Path("caller_table.bin"), std::string(reinterpret_cast<const char*>(table.get()), sizeof *table));

  CNameIdMap m(Slash(dir), std::make_shared<cx_common::StepClock>());
  ASSERT_EQ(m.init(), 0);
  std::string path, cmdline;
  ASSERT_EQ(m.getPath(5, path, cmdline), 0);
  EXPECT_EQ(path, std::string(512, 'q'));
  EXPECT_EQ(cmdline, std::string(512, 'q'));

  EXPECT_EQ(m.getModId(), 9) << "the free slot is taken";
  ASSERT_EQ(m.getPath(9, path, cmdline), 0);
  EXPECT_EQ(path, OwnExe());
  EXPECT_EQ(cmdline, OwnCmdline());
  // The second call finds the key stored by the first, so the counter moves from 9 to 10 once and
  // not on to 11.
  EXPECT_EQ(m.getModId(), 9) << "and recognised at the next start";
  EXPECT_EQ(NextId(dir), 10);
}

// Gives 0 when the child did not start or failed, a value no child has as its pid. The pid is read
// before reset(), which lets go of the object holding it.
pid_t ReapedChild() {
  auto child = Start("/bin/true", {});
  if (!child || child->Wait() != 0) return 0;
  const pid_t pid = child->pid();
  child.reset();  // reaped: its pid names no process now
  return pid;
}

void PutLockWord(const TempDir& dir, int32_t pid) {
  PutFile(dir.Path("caller_table.lock"), std::string(reinterpret_cast<const char*>(&pid), 4) + std::string(4, '\0'));
}

TEST(CallerTableProcessTest, LockOfADeadHolderIsTakenOver) {
  const pid_t dead = ReapedChild();
  ASSERT_GT(dead, 0);
  // Signal 0 delivers nothing and merely asks about the pid; -1 here means the number has no
  // process that this test could signal.
  ASSERT_EQ(::kill(dead, 0), -1);
  struct Case {
    const char* name;
    int32_t word;
  };
  // kill(-1, 0) addresses every process the caller may signal and would normally succeed, so a
  // word of -1 cannot be judged by that call alone.
  const Case cases[] = {
      {"an exited, reaped child", dead},
      {"a word that is no process id", -1},
  };
  for (const auto& c : cases) {
    TempDir dir("callers");
    PutLockWord(dir, c.word);
    EXPECT_EQ(Register(dir, {"x"}), "1\n") << c.name;
    EXPECT_EQ(FileInt32(dir.Path("caller_table.lock"), 0), 0) << c.name << ": not released after the take-over";
  }
}

TEST(CallerTableProcessTest, HeldLockDelaysRegistrationUntilReleased) {
  TempDir dir("callers");
  Gate gate(dir);
  ASSERT_TRUE(gate.ok());
  const auto holder = Start(Probe(), {"hold", dir.path()}, {}, gate.path());
  ASSERT_NE(holder, nullptr);
  // Waiting for the text makes sure the holder has the lock before the waiter starts; otherwise
  // the waiter could register first and exit at once.
  ASSERT_TRUE(holder->WaitForText("held\n")) << holder->Output();
  const auto waiter = Start(Probe(), {"id", dir.path(), "w"});
  ASSERT_NE(waiter, nullptr);
  // Held for 200 ms from here: the registration must still be waiting then.
  EXPECT_FALSE(waiter->Wait(milliseconds(200)).has_value()) << waiter->Output();
  ASSERT_TRUE(gate.Open());
  EXPECT_EQ(waiter->Wait(), 0);
  EXPECT_EQ(waiter->Out(), "1\n");
  EXPECT_EQ(holder->Wait(), 0);
  EXPECT_EQ(holder->Out(), "held\nreleased\n");
}

TEST(CallerTableProcessTest, LockNeverReleasedEndsTheWaitAfterItsBound) {
  TempDir dir("callers");
  // This test process lives and never releases the word it is named in.
  PutLockWord(dir, ::getpid());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Register(dir, {"x"}), "-5\n");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, kLockWait);
  // The word still names this process: giving up must not clear a lock that another holds.
  EXPECT_EQ(FileInt32(dir.Path("caller_table.lock"), 0), ::getpid());

  const auto lister = Start(Kevrane(), {"-h"}, {"RUVO_BACKUP_DIR=" + dir.path()});
  ASSERT_NE(lister, nullptr);
  // The exit code is left open; what counts is that the program gets past the start-up wait and
  // prints its usage although it could not register.
  ASSERT_TRUE(lister->Wait().has_value());
  EXPECT_NE(lister->Output().find("Usage of"), std::string::npos) << lister->Output();
}

TEST(CallerTableProcessTest, KevraneRegistersOnceBeforeMain) {
  TempDir dir("callers");
  for (int run = 0; run < 2; ++run) {
    const auto lister = Start(Kevrane(), {"-h"}, {"RUVO_BACKUP_DIR=" + dir.path()});
    ASSERT_NE(lister, nullptr);
    ASSERT_TRUE(lister->Wait().has_value()) << "run " << run;
  }
  CNameIdMap m(Slash(dir));
  ASSERT_EQ(m.init(), 0);
  int32_t next = 0;
  std::vector<CallerEntry> slots;
  ASSERT_EQ(m.listSlots(next, slots), 0);
  EXPECT_EQ(next, 2);
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].id, 1);
  EXPECT_EQ(slots[0].path, Canonical(Kevrane()));
  // The command line keeps the program path as it was passed, while the path field holds the
  // resolved one.
  EXPECT_EQ(slots[0].cmdline, Kevrane() + " -h");
}

TEST(CallerTableTest, NoDirectoryFailsAfterOnePause) {
  TempDir dir("callers");
  const std::string missing = dir.Path("missing") + "/";
  const auto clock = std::make_shared<cx_common::StepClock>();
  CNameIdMap m(missing, clock);
  EXPECT_EQ(m.init(), -3);
  EXPECT_EQ(clock->Sleeps(), (std::vector<cx_common::Duration>{milliseconds(100)}));
  // On the system clock the pause is a real one.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(CNameIdMap(missing).init(), -3);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(100));

  clock->ClearSleeps();
  Options o;
  o.baseDir = missing;
  o.clock = clock;
  ClientState s(std::move(o));
  s.StartUp();
  // The state holds -1 although init on the same directory gives -3: initCallerModid does not pass
  // that code on.
  EXPECT_EQ(s.g_caller_modid.load(), -1);
  EXPECT_EQ(clock->Sleeps(), (std::vector<cx_common::Duration>{milliseconds(100)}));
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(CallerTableTest, StartUpKeepsOnlyTheLockMapped) {
  TempDir dir("callers");
  Options o;
  o.baseDir = dir.path();
  o.clock = std::make_shared<cx_common::StepClock>();
  ClientState s(std::move(o));
  s.StartUp();
  EXPECT_EQ(s.g_caller_modid.load(), 1);
  const std::string maps = FileBytes("/proc/self/maps");
  EXPECT_NE(maps.find(dir.Path("caller_table.lock")), std::string::npos) << maps;
  EXPECT_EQ(maps.find(dir.Path("caller_table.bin")), std::string::npos) << "the table stays mapped";
}

TEST(CallerTableProcessTest, GetPathAndCheckAgainstRunningProcesses) {
  TempDir dir("callers");
  ASSERT_EQ(Register(dir, {"gone"}), "1\n");
  Gate gate(dir);
  ASSERT_TRUE(gate.ok());
  const auto alive = Start(Probe(), {"stay", dir.path(), "alive"}, {}, gate.path());
  ASSERT_NE(alive, nullptr);
  ASSERT_TRUE(alive->WaitForText("2\n")) << alive->Output();

  CNameIdMap m(Slash(dir));
  ASSERT_EQ(m.init(), 0);
  struct Case {
    int32_t id;
    int32_t rc;
    std::string cmdline;
  };
  const std::string gone = Probe() + " id " + dir.path() + " gone";
  const std::string stay = Probe() + " stay " + dir.path() + " alive";
  const auto check = [&](const std::string& when, std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
      std::string path = "unset", cmdline = "unset";
      EXPECT_EQ(m.getPath(c.id, path, cmdline), c.rc) << when << " id " << c.id;
      if (c.rc != 0) continue;
      EXPECT_EQ(path, Canonical(Probe())) << when << " id " << c.id;
      EXPECT_EQ(cmdline, c.cmdline) << when << " id " << c.id;
    }
  };
  check("before the check", {{1, 0, gone}, {2, 0, stay}, {3, -2, ""}});
  // The check frees the slot whose process is gone and keeps the one still running: id 1 turns
  // from 0 to -2, while id 2 still reads the same.
  EXPECT_EQ(m.nameIdMapCheck(), 0);
  check("after the check", {{1, -2, ""}, {2, 0, stay}});
  ASSERT_TRUE(gate.Open());
  EXPECT_EQ(alive->Wait(), 0);
}

TEST(CallerTableProcessTest, FilesPlantedAtThePaths) {
  struct Case {
    const char* name;
    std::function<void(const TempDir& dir, const std::string& target)> plant;
    std::string out;
  };
  const Case cases[] = {
      {"lock file of 3 bytes", [](const TempDir& d, const std::string&) { PutFile(d.Path("caller_table.lock"), "abc"); },
       "1\n"},
      {"table is a symbolic link",
       [](const TempDir& d, const std::string& t) { std::filesystem::create_symlink(t, d.Path("caller_table.bin")); },
       "-1\n"},
      {"lock file is a symbolic link",
       [](const TempDir& d, const std::string& t) { std::filesystem::create_symlink(t, d.Path("caller_table.lock")); },
       "-1\n"},
      {"table is a FIFO", [](const TempDir& d, const std::string&) { ::mkfifo(d.Path("caller_table.bin").c_str(), 0600); },
       "-1\n"},
      {"lock file is a directory",
       [](const TempDir& d, const std::string&) { std::filesystem::create_directory(d.Path("caller_table.lock")); },
       "-1\n"},
  };
  for (const auto& c : cases) {
    // The link's target lies in a second directory, so its unchanged content below shows that the
    // link was not followed for writing.
    TempDir dir("callers"), elsewhere("callers");
    const std::string target = elsewhere.Path("someone-elses");
    const std::string kept = "a file of someone else\n";
    PutFile(target, kept);
    c.plant(dir, target);
    EXPECT_EQ(Register(dir), c.out) << c.name;
    EXPECT_EQ(FileBytes(target), kept) << c.name;
    if (c.out == "1\n") {
      // The three letters must be gone: left in place, they would read as a nonzero holder word.
      EXPECT_EQ(FileBytes(dir.Path("caller_table.lock")), std::string(8, '\0')) << c.name;
    }
  }
}

TEST(ProcessLockTest, ThreadsOfOneProcessExcludeEachOther) {
  TempDir dir("callers");
  PROCESS_LOCK::CProcessLock first;
  ASSERT_EQ(first.Init(dir.Path("caller_table.lock")), 0);
  EXPECT_EQ(first.UnLock(), 0);
  PROCESS_LOCK::CProcessLock unmapped;
  EXPECT_EQ(unmapped.Lock(), -1);
  EXPECT_EQ(unmapped.UnLock(), -1);

  constexpr int kThreads = 4, kRounds = 2000;
  int64_t counter = 0;  // guarded by the lock alone
  // One mapping of the lock word for all the threads: the thread checker pairs a release with an
  // acquire by their address, and cannot see that two mappings of one file are one word (other
  // processes, with mappings of their own, are the process tests').
  PROCESS_LOCK::CProcessLock lock(nullptr, std::chrono::seconds(60));
  ASSERT_EQ(lock.Init(dir.Path("caller_table.lock")), 0);
  {
    // std::jthread joins in its destructor, so leaving this block waits for the four threads
    // before counter is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          if (lock.Lock() != 0) return;
          // Reading, yielding and writing back as separate steps opens a wide gap: if two threads
          // were inside together, one could overwrite the other's step, and the total would end
          // below 4 * 2000 = 8000.
          const int64_t seen = counter;
          std::this_thread::yield();
          counter = seen + 1;
          lock.UnLock();
        }
      });
    }
  }
  EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
  // This object has its own mapping of the same file and sees the release made through the other
  // one.
  EXPECT_EQ(*first.word(), 0);
}

TEST(CallerTableTest, Pid2String) {
  EXPECT_EQ(pid2string(0), "0");
  EXPECT_EQ(pid2string(4194304), "4194304");
  // A negative pid is printed as an unsigned 32-bit number: -1 becomes 2^32 - 1 = 4294967295.
  EXPECT_EQ(pid2string(-1), "4294967295");
}

}  // namespace
}  // namespace ruvoapi
