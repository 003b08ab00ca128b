// The publishing thread: every 50 ms it makes sure it knows where the application's server
// is, posts the deck state document there, and hands a requested track to the upload.
// It never reports anything; it retries silently until Release clears `running`.
#include <array>
#include <chrono>
#include <string>

#include "document/deck_document.h"
#include "plugin/bridge.h"
#include "plugin/http.h"
#include "plugin/pause.h"
#include "plugin/resolve.h"
#include "plugin/want_request.h"

namespace deckrelay {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto period = std::chrono::milliseconds(50);

constexpr std::int32_t loopback_failure_limit = 10;
constexpr std::int32_t mdns_failure_limit = 3;

void switch_host(Bridge& b) {
  b.use_mdns = !b.use_mdns;
  b.failures = 0;
  b.resolved = false;
  b.confirmed = false;
}

void count_failure(Bridge& b) {
  ++b.failures;
  if (b.failures >= (b.use_mdns ? mdns_failure_limit : loopback_failure_limit)) switch_host(b);
}

// The application may name a track only while it is loaded on a deck in this very pass.
bool loaded_now(const std::array<std::string, 4>& paths, const std::string& wanted) {
  for (const auto& path : paths) {
    if (path == wanted) return true;
  }
  return false;
}

// `running` is looked at before every step that can wait (a resolution, each exchange), so that
// a Release that lands in the middle of a pass is not kept waiting by the rest of it.
void run_pass(Bridge& b, Resolver& resolver) {
  if (!b.running.load()) return;
  if (!b.resolved) {
    if (!resolver.resolve(b.host_text(), b.port, b.addr, b.running, connect_limit)) {
      // Given up for Release: the pass ends as it is, and so does the thread.
      if (!b.running.load()) return;
      switch_host(b);
      return;
    }
    b.resolved = true;
  }
  const std::string host = b.host_text();

  if (!b.running.load()) return;
  if (!b.confirmed) {
    // Any HTTP answer at all means a server is there.
    std::int32_t status = http({.addr = b.addr, .host = host, .method = "GET", .path = "/traktor"},
                               b.sock, b.running);
    if (status > 0) {
      b.confirmed = true;
      b.failures = 0;
    } else {
      count_failure(b);
    }
    return;
  }

  std::array<std::string, 4> paths;
  const std::string document = build_document(b.cb, b.seq, paths);
  std::string reply;
  if (!b.running.load()) return;
  std::int32_t status = http({.addr = b.addr,
                              .host = host,
                              .method = "POST",
                              .path = "/traktor",
                              .content_type = "application/json",
                              .body = document,
                              .response = &reply},
                             b.sock, b.running);
  if (status == 200 || status == 204 || status == 409) {
    b.failures = 0;
    if (status != 200) return;
    std::string wanted = want_request(reply);
    if (!wanted.empty() && loaded_now(paths, wanted)) b.send_file(wanted);
  } else {
    b.confirmed = false;
    count_failure(b);
  }
}

}  // namespace

void Bridge::publish_loop() {
  try {
    if (!running.load()) return;
    // A lookup still under way when the thread ends is given up with it, not waited for.
    Resolver resolver;
    Pause pause;
    for (;;) {
      const auto start = Clock::now();
      try {
        run_pass(*this, resolver);
      } catch (...) {
        // The pass is abandoned; the fields keep what they reached and the next pass goes on.
      }
      // A pass cut short by Release ends the thread at once, without the pause.
      if (!running.load()) return;
      // One wake-up per pass: the host's process pays for every one, 20 times a second. A
      // Release during the pause therefore waits out at most the rest of this period.
      pause.until(start + period);
      if (!running.load()) return;
    }
  } catch (...) {
    // Nothing may escape a thread of the host's process.
  }
}

}  // namespace deckrelay
