// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Channels: order, capacity, closing from either end waking every waiter, and the joined
// named threads that use them.
#include "common/channel.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/threads.hpp"
#include "common/thread.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderThenClosedOnceEverySenderIsGone) {
  auto [tx, rx] = common::unbounded_channel<int>();
  auto tx2 = tx;
  tx.close();
  EXPECT_FALSE(rx.try_recv().closed);  // a copy of the sender is still there
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx2.send(i));
  tx2 = common::Sender<int>();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rx.recv(), i);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_TRUE(rx.try_recv().closed);
}

TEST(Channel, TryRecvTellsNothingYetFromClosed) {
  auto [tx, rx] = common::channel<int>(2);
  auto empty = rx.try_recv();
  EXPECT_FALSE(empty.value);
  EXPECT_FALSE(empty.closed);
  ASSERT_TRUE(tx.send(7));
  tx.close();
  auto last = rx.try_recv();  // a value sent before the close still arrives
  EXPECT_EQ(last.value, 7);
  EXPECT_FALSE(last.closed);
  EXPECT_TRUE(rx.try_recv().closed);
}

// A bounded send waits for room. (The sleep can only hide a fault, never invent one.)
TEST(Channel, BoundedSendWaitsWhileFull) {
  auto [tx, rx] = common::channel<int>(2);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  std::atomic<bool> third_sent{false};
  std::thread sender([&, tx = std::move(tx)]() mutable {
    EXPECT_TRUE(tx.send(3));
    third_sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(third_sent);
  EXPECT_EQ(rx.recv(), 1);
  sender.join();
  EXPECT_TRUE(third_sent);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, DroppingTheReceiverWakesEveryBlockedSender) {
  auto [tx, rx] = common::channel<std::shared_ptr<int>>(1);
  auto queued = std::make_shared<int>(0);
  ASSERT_TRUE(tx.send(queued));
  std::vector<std::thread> senders;
  std::atomic<int> failed{0};
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&failed, tx]() mutable {
      if (!tx.send(std::make_shared<int>(1))) ++failed;
    });
  }
  rx.close();
  for (auto& t : senders) t.join();
  EXPECT_EQ(failed, 4);
  EXPECT_EQ(queued.use_count(), 1);  // what was queued is destroyed with the receiver
  EXPECT_FALSE(tx.send(std::make_shared<int>(2)));
}

TEST(Channel, DroppingTheLastSenderWakesABlockedReceiver) {
  auto [tx, rx] = common::channel<int>(1);
  std::thread receiver([rx = std::move(rx)]() mutable { EXPECT_EQ(rx.recv(), std::nullopt); });
  std::this_thread::sleep_for(10ms);
  tx.close();
  receiver.join();
}

// Many producers through a small bound: nothing lost, nothing duplicated.
TEST(Channel, ManySendersOneReceiver) {
  constexpr int kSenders = 4;
  constexpr int kEach = 2000;
  auto [tx, rx] = common::channel<int>(3);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([tx, s]() mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send(s * kEach + i));
    });
  }
  tx.close();
  std::vector<int> got;
  while (auto v = rx.recv()) got.push_back(*v);
  for (auto& t : senders) t.join();
  std::sort(got.begin(), got.end());
  std::vector<int> want(kSenders * kEach);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(got, want);
}

TEST(Thread, TrySpawnNamesJoinsAndCatches) {
  // Sanitizers start a helper thread of their own with the first thread a program makes.
  std::thread([] {}).join();
  const auto before = common::testing::threads().size();
  std::string name;
  {
    auto t = common::try_spawn_named("decode-convert-too-long", [&] {
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      name = buf;
      throw std::runtime_error("boom");
    });
    ASSERT_TRUE(t) << t.error();
  }  // joined here
  EXPECT_EQ(name, "decode-convert-");
  EXPECT_EQ(common::testing::threads().size(), before);
}

}  // namespace
