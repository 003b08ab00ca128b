// Cost of one render block: 512 frames to 8 channels, alone and with the reader filling the
// ring from a pipe at the same time; and that again while a thread of middling real-time
// priority keeps preempting the reader, which is what the ring lock's priority inheritance is
// for: a render call that waits for the lock lends the reader its priority, so it waits for
// one short hold and not for the middle thread's burst.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "playback/render.h"
#include "playback/ring.h"

namespace {

using namespace clockpipe;

constexpr std::uint32_t kFrames = 512;
constexpr std::uint32_t kChannels = 8;

struct Block {
  std::vector<float> samples = std::vector<float>(kFrames * kChannels);
  platform::AudioBufferList list{};
  Block() {
    list.mNumberBuffers = 1;
    list.mBuffers[0] = {kChannels, kFrames * kChannels * 4, samples.data()};
  }
};

void makeRing() {
  createRing(kChannels, 48000, 1000);
  createRouting({1, 2, 3, 4, 5, 6, 7, 8});
  std::mt19937 rng(1);
  for (std::int64_t k = 0; k < ringCap * nSel; ++k) ringBuf[k] = static_cast<std::int16_t>(rng());
}

void renderBlock(benchmark::State& state) {
  makeRing();
  Block b;
  for (auto _ : state) {
    counters[buffered] = ringCap;  // never short: every call copies the whole block
    render(nullptr, nullptr, nullptr, 0, kFrames, &b.list);
    benchmark::DoNotOptimize(b.samples.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(renderBlock);

// Pins the calling thread to one processor; false when the system refuses.
bool pinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

bool realtimePriority(int priority) {
  sched_param prio{};
  prio.sched_priority = priority;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &prio) == 0;
}

void ordinaryPriority() {
  sched_param prio{};
  prio.sched_priority = 0;
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &prio);
}

// Blocks are timed one by one while a reader thread fills the ring from a pipe that a writer
// keeps full; the percentiles are reported as counters (microseconds). With state.range(0)
// set, the render thread runs on processor 0 and the reader on processor 1, where a thread of
// middling real-time priority runs 1 ms bursts every 2 ms.
void renderBlockWithReader(benchmark::State& state) {
  const bool middle = state.range(0) != 0;
  makeRing();
  int fds[2];
  if (::pipe(fds) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::vector<unsigned char> chunk(65536, 0x11);
    while (!stop.load()) {
      if (::write(fds[1], chunk.data(), chunk.size()) < 0) break;
    }
    ::close(fds[1]);
  });
  std::thread reader([&] {
    if (middle) pinTo(1);
    readInput(fds[0]);
  });
  std::atomic<bool> middleRuns{false};
  std::thread hog;
  if (middle) {
    hog = std::thread([&] {
      if (!pinTo(1) || !realtimePriority(5)) return;
      middleRuns.store(true);
      while (!stop.load()) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
        while (std::chrono::steady_clock::now() < until) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ordinaryPriority();
    });
  }

  // A device's render thread runs at real-time priority; ask for it, and measure anyway when
  // the system refuses.
  if (middle) pinTo(0);
  const bool realtime = realtimePriority(10);

  constexpr int kBlocks = 50000;
  std::vector<double> micros;
  micros.reserve(kBlocks);
  Block b;
  for (auto _ : state) {
    for (int i = 0; i < kBlocks; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      render(nullptr, nullptr, nullptr, 0, kFrames, &b.list);
      const auto t1 = std::chrono::steady_clock::now();
      micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      // A device asks for a block every few milliseconds and sleeps in between; a shorter
      // sleep here meets the reader more often than a real device would.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    double total = 0;
    for (const double m : micros) total += m;
    state.SetIterationTime(total / 1e6);
  }
  if (realtime) ordinaryPriority();
  stop.store(true);
  if (hog.joinable()) hog.join();
  // Drain so that the writer sees its pipe emptied and ends; the reader ends on end of input.
  std::thread drain([&] {
    while (!done.load()) {
      std::lock_guard<RingLock> hold(lock);
      counters[buffered] = 0;
    }
  });
  writer.join();
  reader.join();
  drain.join();
  ::close(fds[0]);

  std::sort(micros.begin(), micros.end());
  auto pct = [&](double p) {
    return micros[static_cast<std::size_t>(p * double(micros.size() - 1))];
  };
  state.counters["p50_us"] = pct(0.5);
  state.counters["p999_us"] = pct(0.999);
  state.counters["max_us"] = micros.back();
  state.counters["blocks"] = static_cast<double>(micros.size());
  state.counters["realtime"] = realtime ? 1 : 0;
  state.counters["middle"] = middleRuns.load() ? 1 : 0;
}
BENCHMARK(renderBlockWithReader)->Arg(0)->UseManualTime()->Iterations(1);
BENCHMARK(renderBlockWithReader)->Arg(1)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
