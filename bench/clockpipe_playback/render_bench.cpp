// Cost of one render block, 512 frames to 8 channels: alone, and timed block by block while a
// reader fills the ring from a pipe at full speed on another thread; each beside a memcpy of
// the same 16 KiB of output, its reference.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "playback/render.h"
#include "playback/ring.h"
#include "playback/wake_event.h"

namespace {

using namespace clockpipe;

constexpr std::uint32_t kFrames = 512;
constexpr std::uint32_t kChannels = 8;
constexpr std::size_t kOutputBytes = std::size_t(kFrames) * kChannels * sizeof(float);

struct Block {
  std::vector<float> samples = std::vector<float>(kFrames * kChannels);
  platform::AudioBufferList list{};
  Block() {
    list.mNumberBuffers = 1;
    list.mBuffers[0] = {kChannels, kFrames * kChannels * 4, samples.data()};
  }
};

struct Rig {
  std::unique_ptr<SampleRing> ring = SampleRing::create(kChannels, 48000, 1000);
  RenderSource source{*ring, makeRouting({1, 2, 3, 4, 5, 6, 7, 8})};
  std::vector<unsigned char> noise;

  Rig() {
    std::mt19937 rng(1);
    noise.resize(static_cast<std::size_t>(ring->capacity()) * kChannels * 2);
    for (unsigned char& b : noise) b = static_cast<unsigned char>(rng());
  }
  // Fills the ring to the brim.
  void fill() {
    const std::int64_t room = ring->capacity() - ring->counts().buffered;
    ring->store(noise.data(), room);
  }
};

void renderBlock(benchmark::State& state) {
  Rig rig;
  Block b;
  std::int64_t left = 0;
  for (auto _ : state) {
    if (left < kFrames) {
      // Never short: every call copies a whole block.
      state.PauseTiming();
      rig.fill();
      left = rig.ring->capacity();
      state.ResumeTiming();
    }
    render(&rig.source, nullptr, nullptr, 0, kFrames, &b.list);
    left -= kFrames;
    benchmark::DoNotOptimize(b.samples.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(renderBlock);

void memcpyBlock(benchmark::State& state) {
  std::vector<float> from(kFrames * kChannels, 0.25f);
  Block b;
  for (auto _ : state) {
    std::memcpy(b.samples.data(), from.data(), kOutputBytes);
    benchmark::DoNotOptimize(b.samples.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(memcpyBlock);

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

// Blocks timed one by one while a reader thread fills the ring from a pipe that a writer
// keeps full; percentiles reported as counters, in microseconds. state.range(0): 0 times
// render, 1 times a memcpy of the same output bytes under the same conditions (the ring then
// drained untimed, so that the reader keeps working).
void blockWithReader(benchmark::State& state) {
  const bool reference = state.range(0) != 0;
  Rig rig;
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
  std::thread reader([&] { rig.ring->readInput(fds[0]); });

  // A device's render thread runs at real-time priority; ask for it, and measure anyway when
  // the system refuses.
  const bool realtime = realtimePriority(10);
  constexpr int kBlocks = 50000;
  std::vector<double> micros;
  micros.reserve(kBlocks);
  Block b;
  const std::vector<float> from(kFrames * kChannels, 0.25f);
  for (auto _ : state) {
    for (int i = 0; i < kBlocks; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      if (reference) {
        std::memcpy(b.samples.data(), from.data(), kOutputBytes);
        benchmark::ClobberMemory();
      } else {
        render(&rig.source, nullptr, nullptr, 0, kFrames, &b.list);
      }
      const auto t1 = std::chrono::steady_clock::now();
      if (reference) render(&rig.source, nullptr, nullptr, 0, kFrames, &b.list);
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
  // Drain so that the writer sees its pipe emptied and ends; the reader ends on end of input.
  while (!rig.ring->ended()) render(&rig.source, nullptr, nullptr, 0, kFrames, &b.list);
  writer.join();
  reader.join();
  ::close(fds[0]);

  std::sort(micros.begin(), micros.end());
  auto pct = [&](double p) {
    return micros[static_cast<std::size_t>(p * double(micros.size() - 1))];
  };
  state.counters["p50_us"] = pct(0.5);
  state.counters["p99_us"] = pct(0.99);
  state.counters["p999_us"] = pct(0.999);
  state.counters["max_us"] = micros.back();
  state.counters["blocks"] = static_cast<double>(micros.size());
  state.counters["realtime"] = realtime ? 1 : 0;
}
BENCHMARK(blockWithReader)->Arg(0)->UseManualTime()->Iterations(1);
BENCHMARK(blockWithReader)->Arg(1)->UseManualTime()->Iterations(1);

// What one wake-up of the sleeping reader costs the render thread here: a post to a thread
// asleep on the event, timed one by one (the render call that frees room for a read pays this
// once, about every 23rd call of 512 frames on a one-second ring at 48 kHz).
void postToSleepingThread(benchmark::State& state) {
  WakeEvent event;
  std::atomic<int> woken{0};
  std::atomic<bool> stop{false};
  std::thread sleeper([&] {
    for (;;) {
      event.wait();
      if (stop.load()) return;
      woken.fetch_add(1);
    }
  });
  const bool realtime = realtimePriority(10);
  std::vector<double> micros;
  for (auto _ : state) {
    for (int i = 0; i < 5000; ++i) {
      // Let it fall asleep again, as the reader does between two wake-ups.
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      const auto t0 = std::chrono::steady_clock::now();
      event.post();
      const auto t1 = std::chrono::steady_clock::now();
      micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      while (woken.load() <= i) std::this_thread::yield();
    }
    double total = 0;
    for (const double m : micros) total += m;
    state.SetIterationTime(total / 1e6);
  }
  if (realtime) ordinaryPriority();
  stop.store(true);
  event.post();
  sleeper.join();
  std::sort(micros.begin(), micros.end());
  auto pct = [&](double p) {
    return micros[static_cast<std::size_t>(p * double(micros.size() - 1))];
  };
  state.counters["p50_us"] = pct(0.5);
  state.counters["p99_us"] = pct(0.99);
  state.counters["p999_us"] = pct(0.999);
  state.counters["max_us"] = micros.back();
}
BENCHMARK(postToSleepingThread)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
