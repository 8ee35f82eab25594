#include "base/channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace tal::base {
namespace {

TEST(Channel, BoundedRefusesBeyondCapacityAndKeepsOrder) {
  auto [tx, rx] = bounded_channel<int>(4);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(tx.try_send(i).has_value());
  auto fifth = tx.try_send(4);
  ASSERT_FALSE(fifth.has_value());
  EXPECT_EQ(fifth.error(), TrySendError::Full);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rx.try_recv(), i);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
  // Room again once taken.
  EXPECT_TRUE(tx.try_send(5).has_value());
}

TEST(Channel, UnboundedTakesEverything) {
  auto [tx, rx] = channel<std::unique_ptr<int>>();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.try_send(std::make_unique<int>(i)).has_value());
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(*rx.try_recv().value(), i);
}

TEST(Channel, ZeroCapacityRefusesEverything) {
  auto [tx, rx] = bounded_channel<int>(0);
  EXPECT_EQ(tx.try_send(1).error(), TrySendError::Full);
}

TEST(Channel, ReceiverSeesDisconnectionOnlyAfterLastSenderAndDrain) {
  auto [tx, rx] = channel<int>();
  std::optional<Sender<int>> second(tx);
  ASSERT_TRUE(tx.try_send(1).has_value());
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);  // a copy still lives
  ASSERT_TRUE(second->try_send(2).has_value());
  second.reset();
  EXPECT_EQ(rx.try_recv(), 2);  // sent before the last sender went
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
  EXPECT_EQ(rx.recv().error(), TryRecvError::Disconnected);
}

TEST(Channel, SenderSeesDisconnectionWhenReceiverGoes) {
  auto made = bounded_channel<std::shared_ptr<int>>(2);
  auto tx = std::move(made.first);
  auto item = std::make_shared<int>(7);
  ASSERT_TRUE(tx.try_send(item).has_value());
  EXPECT_FALSE(tx.is_disconnected());
  { auto rx = std::move(made.second); }
  EXPECT_TRUE(tx.is_disconnected());
  EXPECT_EQ(tx.try_send(item).error(), TrySendError::Disconnected);
  // What waited in the channel was released with the receiver.
  EXPECT_EQ(item.use_count(), 1);
}

TEST(Channel, RecvWaitsForAnotherThread) {
  auto [tx, rx] = channel<int>();
  std::thread producer([t = std::move(tx)]() mutable {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(t.try_send(i).has_value());
  });
  std::vector<int> got;
  while (true) {
    auto v = rx.recv();
    if (!v) break;
    got.push_back(*v);
  }
  producer.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], i);
}

}  // namespace
}  // namespace tal::base
