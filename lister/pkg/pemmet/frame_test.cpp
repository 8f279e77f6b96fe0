/*
 * Checks the frame codec in both directions: frames known byte for byte are encoded and decoded,
 * damaged copies must be refused, and a batch payload is split into its entries. DecodeFrame is
 * handed a frame without its leading four-byte total size, which the encoders do write, hence the
 * repeated substr(4). The damage cases rely on fixed offsets into the known message frame, so
 * changing that frame's command length shifts them.
 */
#include "lister/pkg/pemmet/frame.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "testing/pemmet/known_frames.h"

namespace lister::pemmet {
namespace {

using testing_pemmet::Unhex;

TEST(Crc32cTest, CheckValueAndRunningSum) {
  EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);
  // The second argument is the sum so far, so a checksum taken in pieces equals that of the joined
  // text.
  EXPECT_EQ(Crc32c("6789", Crc32c("12345")), 0xE3069283u);
  EXPECT_EQ(Crc32c(""), 0u);
}

TEST(FrameTest, CommandsOfTheProtocolNotes) {
  for (const auto& c : testing_pemmet::KnownCommandFrames()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeCommand(c.command), c.bytes);
    auto back = DecodeFrame(std::string_view(c.bytes).substr(4));
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_TRUE(back->known);
    EXPECT_FALSE(back->metadata.has_value());
    // Protobuf messages have no equality operator, so their serialized bytes are compared.
    EXPECT_EQ(back->command.SerializeAsString(), c.command.SerializeAsString());
  }
}

TEST(FrameTest, MessageFrameOfTheProtocolNotes) {
  const std::string frame = testing_pemmet::KnownMessageFrame();
  auto f = DecodeFrame(std::string_view(frame).substr(4));
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->command.type(), proto::BaseCommand::MESSAGE);
  EXPECT_EQ(f->command.message().message_id().ledgerid(), 10u);
  EXPECT_EQ(f->command.message().message_id().entryid(), 20u);
  EXPECT_EQ(f->command.message().message_id().partition(), -1);
  ASSERT_TRUE(f->metadata.has_value());
  EXPECT_EQ(f->metadata->producer_name(), "p");
  EXPECT_EQ(f->metadata->publish_time(), 1u);
  EXPECT_FALSE(f->metadata->has_num_messages_in_batch());
  EXPECT_EQ(f->payload, "hello");

  proto::MessageMetadata md;
  md.set_producer_name("p");
  // Set although zero: a field with presence is written once set, and the bytes below must match
  // exactly.
  md.set_sequence_id(0);
  md.set_publish_time(1);
  EXPECT_EQ(EncodePayloadCommand(f->command, md, "hello"), frame);
}

TEST(FrameTest, DamagedFramesAreRefused) {
  const std::string good = testing_pemmet::KnownMessageFrame().substr(4);
  struct Case {
    const char* name;
    std::string body;
  };
  // Offsets in the body: command size at 0, command at 4 (12 bytes), checksum mark at 16, checksum
  // at 18, metadata size at 22.
  std::string flipped = good;
  flipped.back() ^= 1;  // payload changed under its checksum
  std::string badCrc = good;
  badCrc[4 + 12 + 2] ^= 0x40;
  std::string noMark = good;
  // Without its mark the payload is refused, not read unverified.
  noMark[4 + 12] = 0x0d;
  std::string bigMeta = good;
  bigMeta[4 + 12 + 6 + 3] = 0x7f;  // metadata size beyond the frame (checksum recomputed below)
  {
    // The checksum covers everything from the metadata size on. It is recomputed and stored high
    // byte first, so that the size check, not the checksum, must refuse this frame.
    std::string checked = bigMeta.substr(4 + 12 + 6);
    uint32_t crc = Crc32c(checked);
    for (int i = 0; i < 4; ++i) bigMeta[4 + 12 + 2 + static_cast<size_t>(i)] = static_cast<char>(crc >> (24 - 8 * i));
  }
  const Case cases[] = {
      {"payload changed", flipped},
      {"checksum changed", badCrc},
      {"no checksum mark", noMark},
      {"metadata size beyond the frame", bigMeta},
      {"command size beyond the frame", Unhex("000000ff0812")},
      {"shorter than a size", Unhex("0000")},
      {"cut inside the checksum", good.substr(0, 4 + 12 + 4)},
      {"command without its required fields", Unhex("00000004" "08094a00")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = DecodeFrame(c.body);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Kind(), cx_common::ErrorKind::kInvalidArgument);
  }
}

TEST(FrameTest, UnknownCommandsAndBrokerEntryMetadataArePassedOver) {
  // Type 99 is not in the schema: the frame is read but marked unknown.
  auto unknown = DecodeFrame(Unhex("00000002" "0863"));
  ASSERT_TRUE(unknown) << unknown.error().Text();
  EXPECT_FALSE(unknown->known);

  // 0x0e02 + size + broker entry metadata before the checksum mark.
  const std::string good = testing_pemmet::KnownMessageFrame().substr(4);
  // Inserted at 16, between command and mark. The checksum stays valid because it covers only
  // bytes after itself.
  std::string withEntry = good.substr(0, 16) + Unhex("0e02" "00000003" "080110") + good.substr(16);
  auto f = DecodeFrame(withEntry);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->payload, "hello");
}

TEST(FrameTest, BatchEntriesSplitAndCutsRefused) {
  // [size 2][payload_size 1]x [size 4][payload_size 2, compacted_out]yz
  const std::string batch = Unhex("000000021801" "78" "0000000418022001" "797a");
  // The 17 bytes hold 4 + 2 + 1 for the first entry and 4 + 4 + 2 for the second.
  auto entries = SplitBatch(batch, 2);
  ASSERT_TRUE(entries) << entries.error().Text();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].payload, "x");
  EXPECT_FALSE((*entries)[0].metadata.compacted_out());
  EXPECT_EQ((*entries)[1].payload, "yz");
  EXPECT_TRUE((*entries)[1].metadata.compacted_out());

  EXPECT_FALSE(SplitBatch(batch, 3));                           // fewer entries than announced
  EXPECT_FALSE(SplitBatch(batch.substr(0, batch.size() - 1), 2));  // last payload cut
  // A count of zero is an error, not an empty result.
  EXPECT_FALSE(SplitBatch(batch, 0));
  EXPECT_FALSE(SplitBatch(Unhex("000000ff18"), 1));             // metadata size beyond

  // A count far beyond what the payload holds is refused as any short batch is.
  auto huge = SplitBatch(batch, std::numeric_limits<int>::max());
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Kind(), cx_common::ErrorKind::kInvalidArgument);
}

}  // namespace
}  // namespace lister::pemmet
