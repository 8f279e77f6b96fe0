// The host-wide caller table: every process of the host that uses the route client registers at
// start in one shared table, keyed by its executable path and command line, and keeps the id it
// gets for its result reports; a restarted program with the same command line gets its id back.
// Changes to the table are serialised across processes by a spin lock on a word of a shared file.
//
// Other processes of the host read and write both files and take the lock by the same protocol,
// so the layouts below, the 0666 creation mode and the lock's steps are fixed:
//   "caller_table.lock", 8 bytes: int32 owner (the holder's process id, 0 when free), int32 0.
//   "caller_table.bin", 3,162,116 bytes: int32 next id, then 2048 slots of 1544 bytes
//   (int32 in use, int32 id, 512-byte path, 512-byte command line, 512 reserved bytes).
// Both are opened without following a symbolic link and must be regular files; anything else
// at their paths is refused and left as it is.
//
// Waiting for the lock is bounded (kLockWait unless given), measured on the given clock: a lock
// word that names a live process which never releases it (a reused process id, a planted word)
// makes Lock fail instead of holding the process for ever.
//
// A CProcessLock or CNameIdMap is used by one thread at a time; processes and the threads of one
// process are serialised by the lock itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/cx_common/clock.h"

namespace ruvoapi {

inline constexpr std::chrono::milliseconds kLockWait{2000};

namespace PROCESS_LOCK {

// Atomic compare-and-swap of the 32-bit word with full ordering: true when `*lock` held `old`
// and now holds `set`.
bool cmp_set(int32_t* lock, int32_t old, int32_t set);
// Releases the lock: a release store of 0.
void shm_ulock(int32_t* lock);
// Takes the lock for `value` (the owner mark): tries while the word is 0, spinning with
// exponential back-off up to `spin` hints between tries, yields the processor after each pass
// and takes the word back from a holder that no longer exists (signal 0 answers "no such
// process"). True once taken; false when `clock` passes `deadline` first.
bool shm_lock(int32_t* lock, int32_t value, int32_t spin, cx_common::Clock& clock, cx_common::TimePoint deadline);

class CProcessLock {
 public:
  // The first lock constructed in the process fixes the owner mark, the process id.
  explicit CProcessLock(cx_common::ClockPtr clock = nullptr, std::chrono::milliseconds wait = kLockWait);
  // The mapping stays for the life of the process.
  ~CProcessLock() = default;
  CProcessLock(const CProcessLock&) = delete;
  CProcessLock& operator=(const CProcessLock&) = delete;

  // Opens the lock file at `path`, creating it (8 zero bytes, mode 0666) when it is missing, and
  // maps its 8 bytes. A file that existed is opened after a 100 ms pause, so that its creator
  // can size it; one still shorter than 8 bytes then is made a free lock of 8 zero bytes.
  // 0; -1 the new file could not be mapped; -2 the existing one could not be mapped; -3 it
  // could not be opened, or is no regular file.
  int32_t Init(const std::string& path);
  // 0 once held; -1 not mapped; -5 the wait passed its bound.
  int32_t Lock();
  // Stores 0 in the word, whoever holds it: 0, or -1 not mapped.
  int32_t UnLock();

  // The mapped word, for tests; null before Init succeeds.
  int32_t* word() const { return m_plock; }

 private:
  int32_t* m_plock = nullptr;
  cx_common::ClockPtr clock_;
  std::chrono::milliseconds wait_;
};

}  // namespace PROCESS_LOCK

inline constexpr int32_t kCallerSlots = 2048;
inline constexpr size_t kCallerTextSize = 512;

struct CallerSlot {
  int32_t inUse;
  int32_t id;
  char path[kCallerTextSize];
  char cmdline[kCallerTextSize];
  char reserved[kCallerTextSize];
};

struct CallerTable {
  int32_t nextId;
  CallerSlot slots[kCallerSlots];
};

static_assert(sizeof(CallerSlot) == 1544);
static_assert(offsetof(CallerSlot, id) == 4 && offsetof(CallerSlot, path) == 8 &&
              offsetof(CallerSlot, cmdline) == 520 && offsetof(CallerSlot, reserved) == 1032);
static_assert(sizeof(CallerTable) == 3162116 && offsetof(CallerTable, slots) == 4);

// A slot in use, as the table holds it.
struct CallerEntry {
  int32_t slot;
  int32_t id;
  std::string path;
  std::string cmdline;
};

class CNameIdMap {
 public:
  // Over "caller_table.lock" and "caller_table.bin" in `baseDir` (which ends in "/").
  explicit CNameIdMap(std::string baseDir, cx_common::ClockPtr clock = nullptr,
                      std::chrono::milliseconds lockWait = kLockWait);
  // Unmaps the table.
  ~CNameIdMap();
  CNameIdMap(const CNameIdMap&) = delete;
  CNameIdMap& operator=(const CNameIdMap&) = delete;

  // Initialises the lock (its negative codes returned as they are), takes it (-5 when its wait
  // passes the bound, -1 otherwise), then opens the table, creating it (next id 1, every slot
  // free) when it is missing, brings an existing one to the exact size and maps it. 0; -2 the
  // new table could not be mapped; -3 the existing one could not be opened, is no regular file
  // or could not be sized; -1 it could not be mapped. The lock is released in every case.
  int32_t init();
  // Registers the running process and gives its id: the id of the slot holding its executable
  // path and command line, or a new slot's. -1 not initialised; -2 the executable path cannot be
  // read or is 512 bytes or longer; -4 the command line cannot be opened; -3 it cannot be read;
  // -5 the lock cannot be taken; -6 every slot is taken by others.
  int32_t getModId();
  // The texts of the first slot in use with `id`: 0; -1 not initialised; -2 no such slot; -3 the
  // lock cannot be taken.
  int32_t getPath(int32_t id, std::string& path, std::string& cmdline);
  // Frees every slot whose executable path and command line no running process has (a process
  // whose link cannot be read counts as not running): 0; -1 not initialised; -2 the process
  // list cannot be read; -3 the lock cannot be taken.
  int32_t nameIdMapCheck();
  // The next id and every slot in use, in slot order: 0; -1 not initialised; -3 the lock cannot
  // be taken.
  int32_t listSlots(int32_t& nextId, std::vector<CallerEntry>& entries);

 private:
  CallerTable* m_table = nullptr;
  PROCESS_LOCK::CProcessLock m_lock;
  const std::string baseDir_;
};

// The process id in unsigned decimal.
std::string pid2string(pid_t pid);

// Registers the running process in the caller table of `baseDir`: its id, the code of getModId,
// -5 when the lock could not be taken, or -1 when the table could not be opened.
int32_t initCallerModid(const std::string& baseDir, const cx_common::ClockPtr& clock = nullptr);

}  // namespace ruvoapi
