/*
 * Exercises the helpers, the file-mapping utilities and the agent port setting against the real
 * operating system, with files in a temporary directory per test. Conversions run from tables of
 * cases that include the exact buffer size at which a text stops fitting. The mapping tests check
 * sharing by writing through one view and reading through another or through the file. The port
 * test changes process-wide state and puts it back at its end.
 */
#include "ruvoapi/helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "ruvoapi/client_state.h"
#include "ruvoapi/map_file.h"
#include "ruvoapi/ruvoapi_testing.h"
#include "testing/support/temp_dir.h"

namespace ruvoapi {
namespace {

TEST(GettidTest, KernelThreadIdOfTheCaller) {
  // The test runs on the process's first thread, whose kernel id is the process id.
  EXPECT_EQ(gettid(), static_cast<int32_t>(::getpid()));
  int32_t other = 0;
  // The join comes before `other` is read, so the two threads never touch it at the same time.
  std::thread([&other] { other = gettid(); }).join();
  EXPECT_GT(other, 0);
  EXPECT_NE(other, gettid());
}

TEST(PtonTest, DottedTextToNetworkOrder) {
  struct Case {
    const char* text;
    int32_t ret;
    unsigned char bytes[4];
  };
  const Case cases[] = {
      {"1.2.3.4", 0, {1, 2, 3, 4}},
      {"127.0.0.1", 0, {127, 0, 0, 1}},
      {"1.2.3", -1, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"", -1, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"256.1.1.1", -1, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"1.2.3.4 ", -1, {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    // Starts as neither the parsed address nor all bits set, so a case passes only if pton wrote
    // the value, on failure too.
    uint32_t addr = 0x12345678;
    EXPECT_EQ(pton(c.text, addr), c.ret) << c.text;
    EXPECT_EQ(std::memcmp(&addr, c.bytes, 4), 0) << c.text;
  }
}

// Builds an address from its bytes in memory order, which is network order, so the expected texts
// hold on a host of either byte order.
uint32_t AddrOf(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  const unsigned char bytes[4] = {a, b, c, d};
  uint32_t v = 0;
  std::memcpy(&v, bytes, 4);
  return v;
}

TEST(NtopTest, BufferForm) {
  struct Case {
    uint32_t addr;
    size_t len;
    int32_t ret;
    const char* text;
  };
  const Case cases[] = {
      {AddrOf(1, 2, 3, 4), 16, 0, "1.2.3.4"},
      {AddrOf(1, 2, 3, 4), 8, 0, "1.2.3.4"},
      {AddrOf(1, 2, 3, 4), 7, -1, nullptr},  // no room for the terminator
      {AddrOf(255, 255, 255, 255), 16, 0, "255.255.255.255"},
      {AddrOf(255, 255, 255, 255), 15, -1, nullptr},
  };
  for (const auto& c : cases) {
    char buf[32] = {};
    EXPECT_EQ(ntop(c.addr, buf, c.len), c.ret) << c.len;
    if (c.text) {
      EXPECT_STREQ(buf, c.text);
    }
  }
}

TEST(NtopTest, OwnedFormEmptiesItsTextOnFailure) {
  std::string text = "stale";
  EXPECT_EQ(NtopThrough(AddrOf(10, 20, 30, 40), text, 8), -1);
  EXPECT_EQ(text, "");

  text = "stale";
  EXPECT_EQ(ntop(AddrOf(255, 255, 255, 255), text), 0);
  EXPECT_EQ(text, "255.255.255.255");
}

TEST(CheckTimeValTest, OnlyPositiveSeconds) {
  struct Case {
    const char* name;
    const timeval* tv;
    bool ok;
  };
  // `zero` carries half a second, which shows that microseconds alone do not make a time value
  // count.
  const timeval zero{0, 500000}, one{1, 0}, negative{-1, 0};
  const Case cases[] = {
      {"none", nullptr, false},
      {"0 s", &zero, false},
      {"1 s", &one, true},
      {"-1 s", &negative, false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckTimeVal(c.tv), c.ok) << c.name;
}

TEST(RouteMapFileChangeTest, ReportsAChangedModificationTime) {
  testing_support::TempDir dir("ruvoapi");
  const std::string path = dir.Path("apiRouteMap.weight.bin");
  PutFile(path, "1 2 10.0.0.1 80 5\n");

  // No file written now has modification time 0, so the first call must report a change and fill
  // `mtime`.
  time_t mtime = 0;
  EXPECT_EQ(routeMapFileChange(path, mtime), 0);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(mtime, st.st_mtime);
  EXPECT_EQ(routeMapFileChange(path, mtime), 1);

  // A new file from the agent carries another modification time.
  const timespec times[2] = {{st.st_mtime + 5, 0}, {st.st_mtime + 5, 0}};
  // The time moves by whole seconds because the check compares whole seconds; a rewrite within the
  // same second could look unchanged.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(routeMapFileChange(path, mtime), 0);
  EXPECT_EQ(mtime, st.st_mtime + 5);
  EXPECT_EQ(routeMapFileChange(path, mtime), 1);

  // A file that cannot be read must leave the remembered time alone, or the next successful call
  // would compare against a wrong value.
  time_t untouched = 77;
  EXPECT_EQ(routeMapFileChange(dir.Path("missing"), untouched), -1);
  EXPECT_EQ(untouched, 77);
}

TEST(MapFileTest, MapsExistingNonEmptyFilesShared) {
  testing_support::TempDir dir("ruvoapi");
  EXPECT_EQ(IPC_WRAPPER::MapFile(dir.Path("missing")), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir.Path("missing")));  // never created
  PutFile(dir.Path("empty"), "");
  EXPECT_EQ(IPC_WRAPPER::MapFile(dir.Path("empty")), nullptr);

  const std::string path = dir.Path("hb_map.bin");
  PutFile(path, StampBytes(42));
  // Two separate mappings of one file, so the write below can reach the first only through shared
  // pages.
  auto* a = static_cast<int64_t*>(IPC_WRAPPER::MapFile(path));
  auto* b = static_cast<int64_t*>(IPC_WRAPPER::MapFile(path));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(*a, 42);
  *b = 43;  // a write through the second mapping reaches the first one
  EXPECT_EQ(*a, 43);
  ::munmap(a, sizeof(int64_t));
  ::munmap(b, sizeof(int64_t));
}

TEST(MapFileTest, MapFileSizes) {
  testing_support::TempDir dir("ruvoapi");
  // A file that cannot be opened: zeroed memory of the size asked for, or nothing for no size.
  const std::string unopenable = dir.Path("no-such-dir/file");
  // The missing parent directory makes open fail even with O_CREAT, which leads to the anonymous
  // mapping.
  auto* anon = static_cast<unsigned char*>(map_file(unopenable, 16));
  ASSERT_NE(anon, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(anon[i], 0) << i;
  anon[15] = 1;  // writable
  ::munmap(anon, 16);
  EXPECT_EQ(map_file(unopenable, 0), nullptr);

  // A size given: the file is made that long.
  const std::string made = dir.Path("made");
  auto* p = static_cast<char*>(map_file(made, 16));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::filesystem::file_size(made), 16u);
  std::memcpy(p, "abc", 3);
  ::munmap(p, 16);
  // Reads through the file system after the unmapping, to show that the bytes reached the file and
  // not just private memory.
  std::ifstream in(made, std::ios::binary);
  std::string head(3, '\0');
  in.read(head.data(), 3);
  EXPECT_EQ(head, "abc");

  // No size: the file's own, and nothing for an empty one.
  EXPECT_EQ(map_file(dir.Path("created-empty"), 0), nullptr);
  // The file exists although nullptr came back: it is created on opening, before its length is
  // looked at.
  EXPECT_TRUE(std::filesystem::exists(dir.Path("created-empty")));
  // The length now comes from the file, which the earlier call made 16 bytes long; hence the 16 in
  // the unmapping.
  auto* whole = static_cast<char*>(map_file(made, -1));
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(std::string(whole, 3), "abc");
  ::munmap(whole, 16);
}

TEST(RuvoPortTest, SetThenGet) {
  // The port is shared by the whole process, so the value found here is restored at the end for
  // tests that run later.
  int32_t saved = 0;
  ApiGetRuvoPort(saved);
  ApiSetRuvoPort(9000);
  int32_t port = 0;
  ApiGetRuvoPort(port);
  EXPECT_EQ(port, 9000);
  EXPECT_EQ(ClientState::Global().RuvoPort(), 9000);
  ApiSetRuvoPort(saved);
}

TEST(GetVersionTest, FixedTextThenHomePage) {
  const std::string prefix = "ruvoapi version:3.2.1 date:Mar 27 2014 10:39:28 ";
  const std::string v = GetVersion();
  ASSERT_TRUE(v.starts_with(prefix)) << v;
  EXPECT_GT(v.size(), prefix.size());
  // No further space after the prefix means that exactly one word, the home page, follows it.
  EXPECT_EQ(v.find(' ', prefix.size()), std::string::npos) << v;
}

}  // namespace
}  // namespace ruvoapi
