/*
 * Runs the upload-body readers, their length rules and the whole-reader digests against small
 * fixed inputs with known answers. A recording listener keeps the progress events in arrival
 * order, so a test can read first and compare afterwards. Two stub readers cover what real bodies
 * make awkward: a huge declared length without the bytes, and a read that fails. Each test builds
 * its own readers, so the tests share no state.
 */
#include "trelkit/reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace trelkit {
namespace {

class Recorder final : public ProgressListener {
 public:
  void ProgressChangedCallback(const ProgressEvent& e) override { events.push_back(e); }
  std::vector<ProgressEvent> events;
};

// Declares a length it never backs with bytes, so a body of 5 GiB can be checked without
// allocating one.
class Fixed final : public fennic::BodyReader, public FixedLengthReader {
 public:
  explicit Fixed(int64_t n) : n_(n) {}
  cx_common::Result<size_t> Read(std::span<char>) override { return size_t{0}; }
  std::optional<uint64_t> Length() const override { return static_cast<uint64_t>(n_); }
  int64_t Size() const override { return n_; }

 private:
  int64_t n_;
};

// Offers neither a length nor one of the known reader kinds, so the length lookup ends in its
// error; its failing read also shows how errors travel.
class Opaque final : public fennic::BodyReader {
 public:
  cx_common::Result<size_t> Read(std::span<char>) override { return cx_common::Fail("disk gone"); }
  std::optional<uint64_t> Length() const override { return std::nullopt; }
};

TEST(TeeReaderTest, ChecksumsCountsAndReportsEveryRead) {
  auto listener = std::make_shared<Recorder>();
  teeReader tee(std::make_shared<StringReader>("123456789"), std::make_shared<Crc64Sink>(), 9, listener);
  // Four bytes at a time splits the nine-byte body into reads of 4, 4 and 1, which the expected
  // Data events mirror; a read of 0 ends the loop.
  char buf[4];
  std::string got;
  while (true) {
    auto n = tee.Read(buf);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "123456789");
  EXPECT_EQ(tee.Crc64(), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(tee.ConsumedBytes(), 9);
  EXPECT_EQ(tee.Size(), 9);
  using T = ProgressEventType;
  const std::vector<std::pair<T, int64_t>> want = {
      {T::Started, 0}, {T::Data, 4}, {T::Data, 4}, {T::Data, 1}, {T::Completed, 0}};
  // Fatal on mismatch, because the loop below indexes both lists by the same position.
  ASSERT_EQ(listener->events.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(listener->events[i].EventType, want[i].first) << i;
    EXPECT_EQ(listener->events[i].RWBytes, want[i].second) << i;
    EXPECT_EQ(listener->events[i].TotalBytes, 9);
  }
  EXPECT_EQ(listener->events.back().ConsumedBytes, 9);
  // A replay checksums its own bytes again, from zero.
  ASSERT_TRUE(tee.Rewind().has_value());
  EXPECT_EQ(tee.ConsumedBytes(), 0);
  EXPECT_EQ(tee.Crc64(), 0u);
  char all[16];
  // One read now takes all nine bytes, and the equal checksum shows that it does not depend on how
  // the body was split.
  EXPECT_EQ(*tee.Read(all), 9u);
  EXPECT_EQ(tee.Crc64(), 0x995DC9BBDF1939FAULL);
}

TEST(TeeReaderTest, ReadErrorReportsFailedAndNoSinkMeansNoChecksum) {
  auto listener = std::make_shared<Recorder>();
  teeReader tee(std::make_shared<Opaque>(), nullptr, 0, listener);
  char buf[4];
  auto n = tee.Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Text(), "disk gone");
  // Started is reported even though no byte was ever read, so the failure is the second event.
  ASSERT_EQ(listener->events.size(), 2u);
  EXPECT_EQ(listener->events[1].EventType, ProgressEventType::Failed);
  ASSERT_TRUE(listener->events[1].Err.has_value());
  EXPECT_EQ(listener->events[1].Err->Text(), "disk gone");
  EXPECT_EQ(tee.Crc64(), 0u);
  EXPECT_EQ(tee.Sum(), "");
  EXPECT_FALSE(tee.HasSink());
}

TEST(ReaderLengthTest, Rules) {
  auto s = std::make_shared<StringReader>("hello");
  char two[2];
  ASSERT_TRUE(s->Read(two).has_value());
  EXPECT_EQ(*GetReaderLen(*s), 3);  // unread bytes only
  EXPECT_EQ(*GetReaderLen(LimitedReader(std::make_shared<StringReader>("abcdef"), 4)), 4);
  EXPECT_EQ(*GetReaderLen(Fixed(77)), 77);
  EXPECT_EQ(*GetReaderLen(teeReader(std::make_shared<StringReader>("abc"), nullptr, 3, nullptr)), 3);
  auto unknown = GetReaderLen(Opaque());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "can't get reader content length, unkown reader type");

  // A file counts its whole size, wherever it is read from.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("trelkit_len_" + std::to_string(::getpid()))).string();
  { std::ofstream(path) << "0123456789"; }
  auto file = FileReader::Open(path);
  ASSERT_TRUE(file.has_value());
  char buf[4];
  ASSERT_TRUE((*file)->Read(buf).has_value());
  EXPECT_EQ(*GetReaderLen(**file), 10);
  // Length() counts from the current position, 10 - 4 = 6, while GetReaderLen still gives 10.
  EXPECT_EQ((*file)->Length(), 6u);
  // The reader still holds the file open here; POSIX lets the name go first, and the descriptor is
  // closed with the reader.
  std::filesystem::remove(path);
}

TEST(ReaderLengthTest, FiveGiBIsTheLargestSingleUpload) {
  const int64_t five = 5LL * 1024 * 1024 * 1024;
  EXPECT_TRUE(CheckReaderLen(Fixed(five)).has_value());
  // The limit is inclusive: 5368709120 bytes pass and 5368709121 fail.
  auto over = CheckReaderLen(Fixed(five + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Text(), "The single object size you upload can not be larger than 5GB");
  EXPECT_TRUE(CheckReaderLen(Opaque()).has_value());  // unknown length passes
}

TEST(DigestsTest, Md5AndCrcOfReader) {
  EXPECT_EQ(calMD5Digest("abc").size(), 16u);
  // Without the cast, 0x90 in a signed char would compare as -112.
  EXPECT_EQ(static_cast<unsigned char>(calMD5Digest("abc")[0]), 0x90);  // 900150983cd24fb0...
  StringReader r("123456789");
  EXPECT_EQ(*calCRC64(r), 0x995DC9BBDF1939FAULL);
  Opaque bad;
  EXPECT_EQ(calCRC64(bad).error().Text(), "disk gone");
}

}  // namespace
}  // namespace trelkit
