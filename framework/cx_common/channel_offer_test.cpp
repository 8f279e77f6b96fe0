/*
 * Checks that TrySend answers at once, with the value either queued or left out.
 */
#include "framework/cx_common/channel_offer.h"

#include <gtest/gtest.h>

namespace cx_common {
namespace {

TEST(TrySend, QueuesOnlyWhileThereIsRoom) {
  Channel<int> ch(2);
  EXPECT_TRUE(TrySend(ch, 1));
  EXPECT_TRUE(TrySend(ch, 2));
  EXPECT_FALSE(TrySend(ch, 3)) << "a full channel refuses at once";
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(ch.Receive(nullptr), 1);
  EXPECT_TRUE(TrySend(ch, 4)) << "a freed slot takes the next value";
  EXPECT_EQ(ch.Receive(nullptr), 2);
  EXPECT_EQ(ch.Receive(nullptr), 4);
  ch.Close();
  EXPECT_FALSE(TrySend(ch, 5)) << "a closed channel refuses";
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(TrySend, UnbufferedChannelWithoutAReceiverRefuses) {
  Channel<int> ch;
  // Send queues the value before it waits for a receiver; the ended context then fails that wait
  // and the value is taken out again.
  EXPECT_FALSE(TrySend(ch, 1));
  EXPECT_EQ(ch.Len(), 0u) << "the offered value is withdrawn";
}

}  // namespace
}  // namespace cx_common
