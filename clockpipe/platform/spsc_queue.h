// A fixed ring of slots between exactly one producer thread and one consumer thread, with no
// lock and no allocation after construction: the producer fills the slot at back() and
// publishes it with push(); the consumer reads front() and releases it with pop().
#pragma once

#include <array>
#include <atomic>
#include <cstddef>

namespace clockpipe::platform {

template <typename T, std::size_t N>
class SpscQueue {
  static_assert(N >= 2 && (N & (N - 1)) == 0, "the capacity is a power of two");

 public:
  static constexpr std::size_t capacity = N;

  // Producer: slots free for back()/push() now (the consumer may free more meanwhile).
  std::size_t space() const {
    return N - (tail_.load(std::memory_order_relaxed) - head_.load(std::memory_order_acquire));
  }
  // Producer: the next free slot, or null when the queue is full.
  T* back() {
    const std::size_t t = tail_.load(std::memory_order_relaxed);
    if (t - head_.load(std::memory_order_acquire) == N) return nullptr;
    return &slots_[t & (N - 1)];
  }
  // Producer: hands the slot from back() to the consumer.
  void push() { tail_.store(tail_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

  // Consumer: the oldest published slot, or null when there is none.
  const T* front() const {
    const std::size_t h = head_.load(std::memory_order_relaxed);
    if (tail_.load(std::memory_order_acquire) == h) return nullptr;
    return &slots_[h & (N - 1)];
  }
  // Consumer: gives the slot from front() back to the producer.
  void pop() { head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

  // Any thread: nothing is waiting for the consumer.
  bool empty() const {
    return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire);
  }

 private:
  std::array<T, N> slots_{};
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

}  // namespace clockpipe::platform
