// The plug-in's probe exchange (GET /traktor over a fresh connection, as the publishing loop
// sends it) repeated against a server already running on loopback; prints the median and the
// 90th percentile in microseconds.
//   bench_probe PORT [COUNT]
#include <arpa/inet.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "plugin/http.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_probe PORT [COUNT]\n");
    return 2;
  }
  const int count = argc > 2 ? std::atoi(argv[2]) : 1000;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::atomic<std::int32_t> slot{-1};
  std::atomic<bool> running{true};
  const std::string host = "127.0.0.1";

  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(count));
  int failures = 0;
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  for (int i = 0; i < count; ++i) {
    auto start = std::chrono::steady_clock::now();
    std::int32_t status = deckrelay::http(
        {.addr = addr, .host = host, .method = "GET", .path = "/traktor"}, slot, running);
    auto took = std::chrono::steady_clock::now() - start;
    if (status <= 0) ++failures;
    us.push_back(std::chrono::duration<double, std::micro>(took).count());
  }
  getrusage(RUSAGE_SELF, &after);
  auto cpu_us = [](const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
  };
  std::sort(us.begin(), us.end());
  std::printf("cpu_us_per_exchange %.1f\n", (cpu_us(after) - cpu_us(before)) / count);
  std::printf("p50_us %.1f\np90_us %.1f\nfailures %d\n", us[us.size() / 2], us[us.size() * 9 / 10],
              failures);
  return failures == 0 ? 0 : 1;
}
