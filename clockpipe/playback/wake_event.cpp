/*
 * Keeps a count of posts that waits take from, using one of three implementations chosen at
 * compile time. On Linux the count is an atomic word and the kernel is asked to sleep only after
 * it was seen at 0; elsewhere a kernel or POSIX semaphore holds it. The count starts at zero, and
 * a post made before the wait is kept for it.
 */
#include "playback/wake_event.h"

#include <cerrno>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#elif defined(__APPLE__)
#include <mach/mach_init.h>
#include <mach/task.h>
#endif

#include "common/console.h"

namespace clockpipe {

#if defined(__linux__)

namespace {

long futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, nullptr, nullptr,
                   0);
}

}  // namespace

WakeEvent::WakeEvent() noexcept = default;
WakeEvent::~WakeEvent() = default;

void WakeEvent::post() noexcept {
  // The count must rise before the wake: a waiter just about to sleep then finds the word changed
  // and doesn't sleep.
  posts_.fetch_add(1, std::memory_order_release);
  futex(&posts_, FUTEX_WAKE_PRIVATE, 1);
}

void WakeEvent::wait() noexcept {
  for (;;) {
    std::uint32_t n = posts_.load(std::memory_order_acquire);
    while (n > 0) {
      // A failed exchange reloads `n`, so the loop tries again until it takes a post or sees 0.
      if (posts_.compare_exchange_weak(n, n - 1, std::memory_order_acquire)) return;
    }
    // Sleeps only while the count is still 0; a post in between makes this return at once.
    futex(&posts_, FUTEX_WAIT_PRIVATE, 0);
  }
}

#elif defined(__APPLE__)

WakeEvent::WakeEvent() noexcept {
  if (semaphore_create(mach_task_self(), &sem_, SYNC_POLICY_FIFO, 0) != KERN_SUCCESS) {
    fail("can't create the reader's wake-up semaphore");
  }
}

WakeEvent::~WakeEvent() {
  semaphore_destroy(mach_task_self(), sem_);
}

void WakeEvent::post() noexcept {
  semaphore_signal(sem_);
}

void WakeEvent::wait() noexcept {
  // KERN_ABORTED: interrupted, the post is still to come.
  while (semaphore_wait(sem_) == KERN_ABORTED) {
  }
}

#else

WakeEvent::WakeEvent() noexcept {
  if (sem_init(&sem_, 0, 0) != 0) fail("can't create the reader's wake-up semaphore");
}

WakeEvent::~WakeEvent() {
  sem_destroy(&sem_);
}

void WakeEvent::post() noexcept {
  sem_post(&sem_);
}

void WakeEvent::wait() noexcept {
  // A signal handler can interrupt the wait with EINTR before any post was taken, so it starts
  // again.
  while (sem_wait(&sem_) != 0 && errno == EINTR) {
  }
}

#endif

}  // namespace clockpipe
