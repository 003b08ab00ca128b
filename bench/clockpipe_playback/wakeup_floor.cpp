// The floor under clockpipe's real-time CPU cost: the same wake-ups, doing no work. A watchdog
// writing a line every 5000 us, a device thread waking once per 512-frame block at 48 kHz,
// and a reader woken four times a second (when a quarter of a one-second ring is free), for
// the given number of seconds.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::thread reader([&] {
    while (std::chrono::steady_clock::now() < end) ::usleep(250000);
  });
  std::thread device([&] {
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (long k = 1; std::chrono::steady_clock::now() < end; ++k) {
      const long long ns = static_cast<long long>(k) * 512 * 1000000000LL / 48000;
      timespec due = t0;
      due.tv_sec += static_cast<time_t>(ns / 1000000000LL);
      due.tv_nsec += static_cast<long>(ns % 1000000000LL);
      if (due.tv_nsec >= 1000000000L) {
        due.tv_sec += 1;
        due.tv_nsec -= 1000000000L;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
    }
  });
  while (std::chrono::steady_clock::now() < end) {
    (void)!::write(STDOUT_FILENO, "pos 0 0\n", 8);
    ::usleep(5000);
  }
  reader.join();
  device.join();
  return 0;
}
