// The strict number parsers, the line reader's pieces and fields, and the checks every agent
// file passes before it is read.
#include "ruvoapi/agent_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ruvoapi/ruvoapi_testing.h"
#include "testing/support/temp_dir.h"

namespace ruvoapi {
namespace {

// Each row gives one text to both parsers, with the expected verdict and value for each. The two
// differ over the minus sign: "-0" and "-12" are good signed numbers, yet the unsigned parser
// refuses them. A leading zero, white space on either side, a second sign and a hexadecimal prefix
// are refused by both, which a plain strtol would let through.
TEST(StrictNumberTest, Table) {
  struct Case {
    const char* text;
    bool unsignedOk;
    uint32_t unsignedValue;
    bool signedOk;
    int32_t signedValue;
  };
  // The signed results follow from cutting a 64-bit value to 32 bits. 2147483648 is 0x80000000,
  // the lowest int32, written as -2147483647 - 1 because 2147483648 does not fit an int literal.
  // -2147483649 ends in 0x7fffffff and so comes out as 2147483647. 9223372036854775808 stops at
  // 2^63 - 1 when signed, whose low half is all ones, hence -1.
  const Case cases[] = {
      {"0", true, 0, true, 0},
      {"+0", true, 0, true, 0},
      {"+7", true, 7, true, 7},
      {"65535", true, 65535, true, 65535},
      {"-0", false, 0, true, 0},
      {"-12", false, 0, true, -12},
      {"-1", false, 0, true, -1},
      {"", false, 0, false, 0},
      {"+", false, 0, false, 0},
      {"-", false, 0, false, 0},
      {"00", false, 0, false, 0},
      {"012", false, 0, false, 0},
      {"-012", false, 0, false, 0},
      {" 1", false, 0, false, 0},
      {"1 ", false, 0, false, 0},
      {"1\t", false, 0, false, 0},
      {"1\n", false, 0, false, 0},
      {"0x10", false, 0, false, 0},
      {"+-1", false, 0, false, 0},
      {"--1", false, 0, false, 0},
      {"1e3", false, 0, false, 0},
      // No range check: the low 32 bits are kept.
      {"4294967295", true, 4294967295u, true, -1},
      {"4294967296", true, 0, true, 0},
      {"4294967297", true, 1, true, 1},
      {"2147483648", true, 2147483648u, true, -2147483647 - 1},
      {"-2147483649", false, 0, true, 2147483647},
      // 2^64 - 1 is the last value; beyond it the unsigned value stays at 2^64 - 1.
      {"18446744073709551615", true, 4294967295u, true, -1},
      {"18446744073709551616", true, 4294967295u, true, -1},
      {"99999999999999999999999999", true, 4294967295u, true, -1},
      // Signed: 2^63 - 1 and -2^63 are the ends; beyond them the value stays there.
      {"9223372036854775807", true, 4294967295u, true, -1},
      {"9223372036854775808", true, 0, true, -1},
      {"-9223372036854775808", false, 0, true, 0},
      {"-9223372036854775809", false, 0, true, 0},
      {"-99999999999999999999999999", false, 0, true, 0},
  };
  for (const auto& c : cases) {
    // The odd start values show that a refused text leaves the output as it was; a parser that
    // stored 0 on failure would fail the second check of each pair.
    uint32_t u = 0xdeadbeef;
    EXPECT_EQ(IO_BASE::safe_strtoul(c.text, u), c.unsignedOk ? 0 : -1) << "\"" << c.text << "\"";
    EXPECT_EQ(u, c.unsignedOk ? c.unsignedValue : 0xdeadbeef) << "\"" << c.text << "\"";
    int32_t s = -77;
    EXPECT_EQ(IO_BASE::safe_atoi(c.text, s), c.signedOk ? 0 : -1) << "\"" << c.text << "\"";
    EXPECT_EQ(s, c.signedOk ? c.signedValue : -77) << "\"" << c.text << "\"";
  }
  uint32_t u = 5;
  int32_t s = 5;
  // The cast picks the pointer overload, as a bare nullptr does not say which form is meant.
  EXPECT_EQ(IO_BASE::safe_strtoul(static_cast<const char*>(nullptr), u), -1);
  EXPECT_EQ(IO_BASE::safe_atoi(static_cast<const char*>(nullptr), s), -1);
  // A field of a line: a NUL inside is no digit, where the C form would stop at it.
  EXPECT_EQ(IO_BASE::safe_atoi(std::string_view("12\0"
                                                "3",
                                                4),
                               s),
            -1);
  EXPECT_EQ(IO_BASE::safe_strtoul(std::string_view("7\0", 2), u), -1);
  // The view ends after "-34" although a 5 follows in memory, so the parser has to go by the
  // view's length and not look for a terminator.
  EXPECT_EQ(IO_BASE::safe_atoi(std::string_view("-345", 3), s), 0);
  EXPECT_EQ(s, -34);
}

// The pieces a reader with a buffer of `bufBytes` gives for `text`.
std::vector<std::string> Pieces(const testing_support::TempDir& dir, const std::string& text, size_t bufBytes) {
  const std::string path = dir.Path("lines");
  PutFile(path, text);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Pieces are copied into strings of their own, so the result does not depend on how long a view
  // from the reader stays valid.
  std::vector<std::string> out;
  LineReader reader(fd, bufBytes);
  std::string_view piece;
  while (reader.Next(piece)) out.emplace_back(piece);
  // Next returns false both at the end and on a read error; this check keeps a broken read from
  // passing as a short file.
  EXPECT_FALSE(reader.failed());
  ::close(fd);
  return out;
}

TEST(LineReaderTest, PiecesAsACLineRead) {
  testing_support::TempDir dir("ruvoapi");
  using V = std::vector<std::string>;
  EXPECT_EQ(Pieces(dir, "", 10), V{});
  EXPECT_EQ(Pieces(dir, "ab\ncd\n", 10), (V{"ab\n", "cd\n"}));
  EXPECT_EQ(Pieces(dir, "ab\n\ncd", 10), (V{"ab\n", "\n", "cd"}));
  // Nine bytes with the line end fit a buffer of 10; one more makes two pieces.
  EXPECT_EQ(Pieces(dir, "12345678\n", 10), (V{"12345678\n"}));
  EXPECT_EQ(Pieces(dir, "123456789\n", 10), (V{"123456789", "\n"}));
  // The 25 letters split as 9 + 9 + 7, and the last part still has room for its line end; the
  // final "y" comes out without one.
  EXPECT_EQ(Pieces(dir, std::string(25, 'x') + "\ny", 10),
            (V{std::string(9, 'x'), std::string(9, 'x'), std::string(7, 'x') + "\n", "y"}));
  // A NUL is ordinary data to the reader: the piece runs on to the line end and keeps all four
  // bytes.
  EXPECT_EQ(Pieces(dir, std::string("a\0b\nc", 5), 10), (V{std::string("a\0b\n", 4), "c"}));
  // Lines across the reader's own blocks of 16 KiB.
  std::string big;
  // The numbers 0 to 19999 with their line ends make 108,890 bytes, more than six blocks, so
  // several lines straddle a block boundary.
  for (int i = 0; i < 20000; ++i) big += std::to_string(i) + "\n";
  const V lines = Pieces(dir, big, 100);
  // This has to be an ASSERT, since the next check indexes the list and would run past the end of
  // a shorter one.
  ASSERT_EQ(lines.size(), 20000u);
  EXPECT_EQ(lines[12345], "12345\n");
}

TEST(LineReaderTest, Fields) {
  // NextField takes the field off the front of `rest`, so repeated calls walk along the line. A
  // tab separates only when it is in the given set, which is why "34\t5" stays whole here, and an
  // exhausted line goes on giving empty fields.
  std::string_view rest = "  12 34\t5\n";
  EXPECT_EQ(NextField(rest, " \n"), "12");
  EXPECT_EQ(NextField(rest, " \n"), "34\t5");
  EXPECT_EQ(NextField(rest, " \n"), "");
  EXPECT_EQ(NextField(rest, " \n"), "");
  rest = "a\tb";
  EXPECT_EQ(NextField(rest, " \t\n"), "a");
  EXPECT_EQ(NextField(rest, " \t\n"), "b");
}

// The rows run in order on one path, each changing what the row before left there. The directory
// row uses a plain remove and so needs a file in place, while the later rows use remove_all to
// clear the directory or the FIFO. Take care when moving or adding rows.
TEST(AgentFileCheckTest, RefusedFilesCountAsMissing) {
  testing_support::TempDir dir("ruvoapi");
  const std::string path = dir.Path("f");
  PutFile(path, "x");
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
    const char* refusal;  // null: read
    int err;
  };
  const Case cases[] = {
      {"mode 0644", [](const std::string& p) { ::chmod(p.c_str(), 0644); }, nullptr, 0},
      {"group-writable", [](const std::string& p) { ::chmod(p.c_str(), 0664); }, nullptr, 0},
      {"writable by others", [](const std::string& p) { ::chmod(p.c_str(), 0646); }, "writable by others", 0},
      {"a directory",
       [](const std::string& p) {
         std::filesystem::remove(p);
         std::filesystem::create_directory(p);
       },
       "not a regular file", 0},
      {"a FIFO",
       [](const std::string& p) {
         // A blocking read-only open of a FIFO without a writer would hang, so this row also shows
         // that OpenAgentFile returns at once.
         std::filesystem::remove_all(p);
         ::mkfifo(p.c_str(), 0600);
       },
       "not a regular file", 0},
      {"missing", [](const std::string& p) { std::filesystem::remove_all(p); }, nullptr, ENOENT},
  };
  for (const auto& c : cases) {
    c.make(path);
    struct stat st{};
    FileProblem why;
    const bool statOk = StatAgentFile(path, st, why);
    EXPECT_EQ(statOk, c.refusal == nullptr && c.err == 0) << c.name;
    EXPECT_STREQ(why.refusal, c.refusal) << c.name;
    EXPECT_EQ(why.err, c.err) << c.name;
    // The open has to reach the same verdict as the stat before it, with the same refusal text and
    // error number.
    const int fd = OpenAgentFile(path, st, why);
    EXPECT_EQ(fd >= 0, statOk) << c.name;
    EXPECT_STREQ(why.refusal, c.refusal) << c.name;
    EXPECT_EQ(why.err, c.err) << c.name;
    if (fd >= 0) {
      EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY) << c.name;
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << c.name;
      ::close(fd);
    }
    StampFile stamp;
    // StampFile applies the same checks, and with no size asked the single byte in the file is
    // enough.
    EXPECT_EQ(stamp.Open(path), statOk) << c.name;
  }
}

TEST(AgentFileCheckTest, WordFileShortAtOpenOrLater) {
  testing_support::TempDir dir("ruvoapi");
  const std::string path = dir.Path("word");
  PutFile(path, std::string("\x2a\0\0\0", 4));
  StampFile word;
  FileProblem why;
  // The size is asked at open, and a file below it is reported as ENODATA with nothing held, so
  // the object can be opened again afterwards.
  EXPECT_FALSE(word.Open(path, &why, 8)) << "4 bytes where 8 are needed";
  EXPECT_EQ(why.err, ENODATA);
  EXPECT_FALSE(word.held());
  EXPECT_TRUE(word.Open(path)) << "no size asked";
  EXPECT_FALSE(word.Read().has_value());
  PutFile(path, StampBytes(-3));
  // There is no second Open between PutFile and this Read: a word written after the open must show
  // through the object already held.
  EXPECT_EQ(word.Read(), -3);
  std::filesystem::resize_file(path, 7);
  EXPECT_FALSE(word.Read().has_value()) << "cut short after it was opened: absent, no fault";
}

}  // namespace
}  // namespace ruvoapi
