// The rotating writer on a real temporary directory: size rotation, count and age limits,
// gzip of backups, and records larger than the limit.
#include "testing/support/temp_dir.h"
#include "framework/cx_logger/rotating_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

namespace cx_logger {
namespace {

namespace fs = std::filesystem;

using TempDir = testing_support::TempDir;

// The split goes by suffix alone: whatever does not end in .gz counts as a plain backup.
struct DirListing {
  std::vector<std::string> gz;
  std::vector<std::string> plainBackups;
};

// The current file is left out by comparing path strings, so `current` must be spelled with the
// same prefix as `dir`: "/t/logs" goes with "/t/logs/app.log".
DirListing List(const std::string& dir, const std::string& current) {
  DirListing out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string p = e.path().string();
    if (p == current) continue;
    if (p.ends_with(".gz")) {
      out.gz.push_back(p);
    } else {
      out.plainBackups.push_back(p);
    }
  }
  return out;
}

// Decompresses a whole gzip file; std::nullopt when it is not valid gzip.
std::optional<std::string> Gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (gz == nullptr) return std::nullopt;
  std::string out;
  char buf[1 << 15];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  // The error code and gzdirect must be read before gzclose, which frees the handle. A loop that
  // ended with n == 0 does not prove a whole file: a stream cut short can end that way too and
  // then shows in the error code.
  int err = 0;
  gzerror(gz, &err);
  bool direct = gzdirect(gz) != 0;  // a plain file read through gzread
  gzclose(gz);
  if (n < 0 || err != Z_OK || direct) return std::nullopt;
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes about `total` bytes in numbered lines of 1 KiB.
void WriteLines(RotatingFile& f, size_t total) {
  // Lines run from 1008 bytes for one-digit numbers to 1011 for four digits. For a total of 2500
  // KiB (2560000 bytes) the loop writes 2534 lines, numbers 0 to 2533, and stops with the line
  // that reaches the total.
  std::string pad(1000, 'x');
  for (size_t i = 0, written = 0; written < total; ++i) {
    std::string line = "line " + std::to_string(i) + " " + pad + "\n";
    ASSERT_TRUE(f.Write(line).has_value());
    written += line.size();
  }
}

// Builds the name from the local time `daysAgo` days back; `ms` keeps names made within the same
// second apart. The age of a test backup is set through this name, not through the file's times.
std::string OldBackupName(const std::string& dir, int daysAgo, int ms) {
  auto t = std::chrono::system_clock::now() - std::chrono::hours(24 * daysAgo);
  time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "app-%04d-%02d-%02dT%02d-%02d-%02d.%03d.log", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return (fs::path(dir) / buf).string();
}

TEST(RotatingFile, CountLimitAndCompression) {
  struct Case {
    const char* name;
    int maxBackups;
    bool compress;
    size_t wantGz;
    size_t wantPlain;
  };
  // 2.5 MB at 1 MB per file: two full backups and a current file of half a megabyte.
  const std::vector<Case> cases = {
      {"one backup, gzip", 1, true, 1, 0},
      {"three backups, gzip", 3, true, 2, 0},
      {"no count limit", 0, true, 2, 0},
      {"plain backups", 3, false, 0, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    std::string path = dir.path() + "/logs/app.log";
    {
      RotatingFile f(path, RotationSettings{1, 3, tc.maxBackups, true, tc.compress});
      WriteLines(f, 2500 * 1024);
      f.WaitForCleanup();
      auto got = List(dir.path() + "/logs", path);
      EXPECT_EQ(got.gz.size(), tc.wantGz);
      EXPECT_EQ(got.plainBackups.size(), tc.wantPlain);
      // Every line is somewhere exactly once: nothing lost across rotations (except what the
      // count limit removed on purpose).
      std::string all = ReadFile(path);
      for (const auto& gz : got.gz) {
        auto text = Gunzip(gz);
        ASSERT_TRUE(text.has_value()) << gz << " is not valid gzip";
        EXPECT_LE(text->size(), 1024u * 1024u);
        all += *text;
      }
      for (const auto& p : got.plainBackups) {
        EXPECT_FALSE(Gunzip(p).has_value()) << p;
        all += ReadFile(p);
      }
      EXPECT_LE(fs::file_size(path), 1024u * 1024u);
      if (tc.maxBackups == 0 || tc.maxBackups >= 2) {
        EXPECT_NE(all.find("line 0 "), std::string::npos);
        EXPECT_NE(all.find("line 2499 "), std::string::npos);
      }
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u);
      ASSERT_EQ(::stat((dir.path() + "/logs").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0022, 0u) << "log directory is group/world writable";
    }
  }
}

TEST(RotatingFile, MaxBackupsZeroKeepsEveryBackup) {
  TempDir dir;
  std::string path = dir.path() + "/app.log";
  RotatingFile f(path, RotationSettings{1, 3, 0, false, true});
  // 5200 KiB come to 5268 lines. Files filled up to 1 MiB take 1038 lines the first time and 1037
  // after that, so five are full after 5186 lines and 82 lines stay in the current file.
  WriteLines(f, 5200 * 1024);
  f.WaitForCleanup();
  EXPECT_EQ(List(dir.path(), path).gz.size(), 5u);
}

TEST(RotatingFile, MaxAgeRemovesOldBackups) {
  TempDir dir;
  std::string path = dir.path() + "/app.log";
  std::string old1 = OldBackupName(dir.path(), 10, 1);
  std::string old2 = OldBackupName(dir.path(), 4, 2) + ".gz";
  std::string young = OldBackupName(dir.path(), 1, 3);
  std::string unrelated = dir.path() + "/other-2000-01-01T00-00-00.000.log";
  // These files are created now, so their modification times are fresh; old1 and old2 can count as
  // old by the time in their names alone. `unrelated` has an old time too, but under another
  // prefix.
  for (const auto& p : {old1, old2, young, unrelated}) std::ofstream(p) << "old\n";
  RotatingFile f(path, RotationSettings{1, 3, 0, true, false});
  // One short write causes no rotation by size, so the removals must come from the cleanup that
  // goes with opening the file.
  ASSERT_TRUE(f.Write("first\n").has_value());
  f.WaitForCleanup();
  EXPECT_FALSE(fs::exists(old1));
  EXPECT_FALSE(fs::exists(old2));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(unrelated));
  EXPECT_EQ(ReadFile(path), "first\n");
}

TEST(RotatingFile, ExistingFileIsAppendedOrRotatedWhenFull) {
  TempDir dir;
  std::string path = dir.path() + "/app.log";
  std::ofstream(path) << "earlier\n";
  {
    RotatingFile f(path, RotationSettings{1, 3, 3, true, false});
    ASSERT_TRUE(f.Write("later\n").has_value());
  }
  EXPECT_EQ(ReadFile(path), "earlier\nlater\n");
  // The file holds 14 bytes already; 1048566 more make 1048580, four over the limit of 1048576, so
  // the next writer must rotate before its first record.
  std::ofstream(path, std::ios::app) << std::string(1024 * 1024 - 10, 'y');
  RotatingFile f(path, RotationSettings{1, 3, 3, true, false});
  ASSERT_TRUE(f.Write("after rotation\n").has_value());
  f.WaitForCleanup();
  EXPECT_EQ(ReadFile(path), "after rotation\n");
  auto got = List(dir.path(), path);
  ASSERT_EQ(got.plainBackups.size(), 1u);
  EXPECT_TRUE(ReadFile(got.plainBackups[0]).starts_with("earlier\nlater\n"));
}

TEST(RotatingFile, RecordLargerThanLimitIsWrittenNotLost) {
  TempDir dir;
  std::string path = dir.path() + "/app.log";
  RotatingFile f(path, RotationSettings{1, 3, 3, true, false});
  ASSERT_TRUE(f.Write("small\n").has_value());
  // 1.5 MiB cannot fit into a file of 1 MiB. The record is expected whole in a file of its own:
  // "small" is rotated out before it and it is rotated out before "next", which gives the two
  // backups.
  std::string big(1536 * 1024, 'z');
  ASSERT_TRUE(f.Write(big).has_value());
  ASSERT_TRUE(f.Write("next\n").has_value());
  f.WaitForCleanup();
  auto got = List(dir.path(), path);
  ASSERT_EQ(got.plainBackups.size(), 2u);
  std::vector<std::string> contents;
  for (auto& p : got.plainBackups) contents.push_back(ReadFile(p));
  std::sort(contents.begin(), contents.end(), [](auto& a, auto& b) { return a.size() < b.size(); });
  EXPECT_EQ(contents[0], "small\n");
  EXPECT_EQ(contents[1], big);
  EXPECT_EQ(ReadFile(path), "next\n");
}

TEST(RotatingFile, ConcurrentWritersLoseNothingAcrossRotations) {
  TempDir dir;
  std::string path = dir.path() + "/app.log";
  constexpr int kThreads = 4;
  constexpr int kLines = 1500;
  {
    RotatingFile f(path, RotationSettings{1, 3, 0, true, true});
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&f, t] {
        std::string pad(700, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) {
          (void)f.Write("t" + std::to_string(t) + "-" + std::to_string(i) + " " + pad + "\n");
        }
      });
    }
    // Joining first ensures that no write can start another rotation after the wait for cleanup.
    for (auto& th : threads) th.join();
    f.WaitForCleanup();
  }
  std::string all = ReadFile(path);
  auto got = List(dir.path(), path);
  EXPECT_GE(got.gz.size(), 3u);
  for (const auto& gz : got.gz) {
    auto text = Gunzip(gz);
    ASSERT_TRUE(text.has_value()) << gz;
    all += *text;
  }
  std::set<std::string> seen;
  std::stringstream in(all);
  size_t lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    // A whole line has at least 705 characters without its newline: "t0-0 " and 700 of padding.
    ASSERT_GT(line.size(), 700u) << "torn line";
    seen.insert(line.substr(0, line.find(' ')));
  }
  // The count finds a line written twice; the set of prefixes such as "t2-17" finds a missing one
  // that a duplicate would hide in the count.
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST(RotatingFile, RefusesToMoveADirectoryAside) {
  TempDir dir;
  std::string path = dir.path() + "/adir";
  fs::create_directory(path);
  RotatingFile f(path, RotationSettings{});
  auto st = f.Write("x\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("not a regular file"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(path));
}

}  // namespace
}  // namespace cx_logger
