// What the upload tests share: a fresh temporary directory, files of chosen sizes, and a look
// at the process's own open descriptors and threads.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "temp_dir.h"

namespace marquell::test {

inline int count_entries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// Open descriptors of this process (the listing's own descriptor not counted).
inline int open_fds() {
  return count_entries("/proc/self/fd") - 1;
}
inline int thread_count() {
  return count_entries("/proc/self/task");
}

// Runtimes may start a helper thread of their own with the first thread of the process (the
// thread sanitizer does); one thread started and joined before a baseline is taken keeps it
// out of the comparison.
inline void settle_thread_baseline() {
  std::thread([] {}).join();
}

// A joined thread can still be listed for a moment while the kernel finishes its exit.
inline bool settles_to(int threads) {
  for (int i = 0; i < 1000; ++i) {
    if (thread_count() == threads) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return thread_count() == threads;
}

// Whether any open descriptor of this process refers to `path`.
inline bool is_open(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    if (fs::read_symlink(e.path(), ec) == fs::path(path)) return true;
  }
  return false;
}

// Polls `done` every millisecond until it holds or `limit` passes.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace marquell::test
