#include "plugin/publish_loop.h"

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

// The host text while nothing has sent the loop to the multicast-DNS name.
const std::string loopback_host = "127.0.0.1";

// The application may name a track only while it is loaded on a deck in this very pass.
bool loaded_now(const std::array<std::string, 4>& paths, const std::string& wanted) {
  for (const auto& path : paths) {
    if (path == wanted) return true;
  }
  return false;
}

}  // namespace

const std::string& PublishLoop::host_text() const {
  return use_mdns ? bridge_.settings.mdns_host : loopback_host;
}

void PublishLoop::run() {
  try {
    if (!bridge_.running.load()) return;
    // A lookup still under way when the thread ends is given up with it, not waited for.
    Resolver resolver;
    Pause pause;
    for (;;) {
      const auto start = Clock::now();
      try {
        run_pass(resolver);
      } catch (...) {
        // The pass is abandoned; the state keeps what it reached and the next pass goes on.
      }
      // A pass cut short by Release ends the thread at once, without the pause.
      if (!bridge_.running.load()) return;
      // One wake-up per pass: the host's process pays for every one, 20 times a second. A
      // Release during the pause therefore waits out at most the rest of this period.
      pause.until(start + period);
      if (!bridge_.running.load()) return;
    }
  } catch (...) {
    // Nothing may escape a thread of the host's process.
  }
}

// `running` is looked at before every step that can wait (a resolution, each exchange), so that
// a Release that lands in the middle of a pass is not kept waiting by the rest of it.
void PublishLoop::run_pass(Resolver& resolver) {
  if (!bridge_.running.load()) return;
  if (!resolved) {
    if (!resolver.resolve(host_text(), bridge_.settings.port, addr, bridge_.running,
                          connect_limit)) {
      // Given up for Release: the pass ends as it is, and so does the thread.
      if (!bridge_.running.load()) return;
      switch_host();
      return;
    }
    resolved = true;
  }
  if (!bridge_.running.load()) return;
  if (confirmed) {
    post();
  } else {
    probe();
  }
}

void PublishLoop::probe() {
  const std::int32_t status =
      http({.addr = addr, .host = host_text(), .method = "GET", .path = "/traktor"}, bridge_.sock,
           bridge_.running);
  // Any HTTP answer at all means a server is there.
  if (status > 0) {
    confirmed = true;
    failures = 0;
  } else {
    count_failure();
  }
}

void PublishLoop::post() {
  std::array<std::string, 4> paths;
  const std::string document = build_document(bridge_.cb, seq, paths);
  std::string reply;
  if (!bridge_.running.load()) return;
  const std::int32_t status = http({.addr = addr,
                                    .host = host_text(),
                                    .method = "POST",
                                    .path = "/traktor",
                                    .content_type = "application/json",
                                    .body = document,
                                    .response = &reply},
                                   bridge_.sock, bridge_.running);
  if (status == 200 || status == 204 || status == 409) {
    failures = 0;
    if (status != 200) return;
    const std::string wanted = want_request(reply);
    if (!wanted.empty() && loaded_now(paths, wanted)) bridge_.send_file(wanted);
  } else {
    confirmed = false;
    count_failure();
  }
}

void PublishLoop::count_failure() {
  ++failures;
  if (failures >= (use_mdns ? mdns_failure_limit : loopback_failure_limit)) switch_host();
}

void PublishLoop::switch_host() {
  use_mdns = !use_mdns;
  failures = 0;
  resolved = false;
  confirmed = false;
}

}  // namespace deckrelay
