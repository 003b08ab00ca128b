// The queue that carries MIDI lines from the main thread to a backend's process thread.
#include "platform/spsc_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

using clockpipe::platform::SpscQueue;

TEST(SpscQueue, KeepsOrderAcrossTheWrapAndRefusesWhenFull) {
  SpscQueue<int, 4> q;
  int next = 0;
  int expected = 0;
  // Fill, half drain, refill: the slots wrap several times.
  for (int round = 0; round < 5; ++round) {
    while (int* slot = q.back()) {
      *slot = next++;
      q.push();
    }
    EXPECT_EQ(q.space(), 0u);
    EXPECT_EQ(q.back(), nullptr) << "a full queue hands out no slot";
    for (int i = 0; i < 2; ++i) {
      const int* front = q.front();
      ASSERT_NE(front, nullptr);
      EXPECT_EQ(*front, expected++);
      q.pop();
    }
    EXPECT_EQ(q.space(), 2u);
  }
  while (const int* front = q.front()) {
    EXPECT_EQ(*front, expected++);
    q.pop();
  }
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(expected, next);
}

// A producer and a consumer at full speed: every item arrives once, in order, whole (the
// sanitizer builds check the hand-over itself).
TEST(SpscQueue, TwoThreadsLoseNothing) {
  struct Item {
    std::uint64_t n;
    std::uint64_t check;
  };
  static SpscQueue<Item, 64> q;
  constexpr std::uint64_t kItems = 200000;
  std::thread producer([] {
    for (std::uint64_t n = 0; n < kItems;) {
      if (Item* slot = q.back()) {
        *slot = Item{n, ~n};
        q.push();
        ++n;
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::uint64_t expected = 0;
  bool whole = true;
  while (expected < kItems) {
    if (const Item* item = q.front()) {
      whole = whole && item->n == expected && item->check == ~expected;
      q.pop();
      ++expected;
    } else {
      std::this_thread::yield();
    }
  }
  producer.join();
  EXPECT_TRUE(whole);
  EXPECT_TRUE(q.empty());
}

}  // namespace
