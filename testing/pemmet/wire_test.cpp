#include "testing/pemmet/wire.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/pemmet/known_frames.h"

namespace testing_pemmet {
namespace {

namespace pp = pemmet::proto;

pp::BaseCommand Cmd(pp::BaseCommand::Type t) {
  pp::BaseCommand c;
  c.set_type(t);
  return c;
}

TEST(StandinWireTest, CheckValueOfCrc32c) {
  EXPECT_EQ(Crc32cBitwise("123456789"), 0xE3069283u);
  EXPECT_EQ(Crc32cBitwise(""), 0u);
}

TEST(StandinWireTest, FramesOfTheProtocolNotes) {
  for (const auto& c : KnownCommandFrames()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Frame(c.command), c.bytes);
    // ReadCommand takes the body without the total size, so the first 4 bytes are dropped.
    auto back = ReadCommand(std::string_view(c.bytes).substr(4));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->SerializeAsString(), c.command.SerializeAsString());
  }
}

TEST(StandinWireTest, MessageFrameOfTheProtocolNotes) {
  auto m = Cmd(pp::BaseCommand::MESSAGE);
  m.mutable_message()->set_consumer_id(1);
  m.mutable_message()->mutable_message_id()->set_ledgerid(10);
  m.mutable_message()->mutable_message_id()->set_entryid(20);
  pp::MessageMetadata md;
  md.set_producer_name("p");
  // Set although it is 0: a field that was set is written, and the expected bytes hold it as 10
  // 00.
  md.set_sequence_id(0);
  md.set_publish_time(1);
  EXPECT_EQ(MessageFrame(m, md, "hello"), KnownMessageFrame());
}

TEST(StandinWireTest, RefusesBodiesThatDoNotFit) {
  const std::string ok = Frame(Cmd(pp::BaseCommand::PING)).substr(4);
  EXPECT_TRUE(ReadCommand(ok).has_value());
  EXPECT_FALSE(ReadCommand(ok.substr(0, 3)).has_value());          // shorter than its size
  // The size still says 5 while only 4 bytes of the command are left.
  EXPECT_FALSE(ReadCommand(ok.substr(0, ok.size() - 1)).has_value());  // command cut
  // A command without its required type.
  EXPECT_FALSE(ReadCommand(Unhex("00000003" "920100")).has_value());
}

TEST(StandinWireTest, BatchPayloadLaysOutEachEntry) {
  // [size 2][payload_size 1][x] [size 2][payload_size 2][yz]
  EXPECT_EQ(BatchPayload({"x", "yz"}), Unhex("000000021801" "78" "000000021802" "797a"));
}

}  // namespace
}  // namespace testing_pemmet
