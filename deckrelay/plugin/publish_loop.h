// The publishing thread: every 50 ms it makes sure it knows where the application's server is,
// posts the deck state document there, and hands a requested track to the upload. It never
// reports anything; it retries silently until Release clears the Bridge's `running`.
//
// The server is looked for at 127.0.0.1 first and at the application's multicast-DNS name
// after 10 failed exchanges there; back at 127.0.0.1 after 3 failed exchanges at the name, or
// at once when the name does not resolve; and so on, for as long as nothing answers.
#pragma once

#include <cstdint>
#include <string>

#include "plugin/net.h"

namespace deckrelay {

class Bridge;
class Resolver;

class PublishLoop {
 public:
  // Works on `bridge`'s settings, `running` flag, `sock` slot, host callbacks and uploads; the
  // Bridge owns the loop and outlives its thread.
  explicit PublishLoop(Bridge& bridge) : bridge_(bridge) {}
  PublishLoop(const PublishLoop&) = delete;
  PublishLoop& operator=(const PublishLoop&) = delete;

  // Publishing thread: its whole body. Runs passes 50 ms apart (start to start) until
  // `running` is found false; at once if it is false already. Nothing escapes it.
  void run();

  // The host text of the current host choice, resolved and sent as the Host header:
  // "127.0.0.1", or the multicast-DNS name of the settings while `use_mdns` is set.
  const std::string& host_text() const;

  // The loop's state between passes. Only the publishing thread reads or writes it, so it
  // needs no synchronisation; an upload is given copies of `addr` and the host text, so the
  // upload thread never reads them.
  //
  // The host choice: false for the loopback address, true for the multicast-DNS name.
  bool use_mdns = false;
  // The server at `addr` has answered a probe; documents are posted only while it holds.
  bool confirmed = false;
  // The server's IPv4 address and port, once resolved for the current host choice.
  sockaddr_in addr{};
  bool resolved = false;
  // Failed exchanges (probes and posts) in a row at the current host choice.
  std::int32_t failures = 0;
  // The number of the last document built: never reset, not even by a change of host choice.
  std::int64_t seq = 0;

 private:
  // One pass: resolves, probes or posts, whichever the state calls for.
  void run_pass(Resolver& resolver);
  void probe();
  void post();
  void count_failure();
  void switch_host();

  Bridge& bridge_;
};

}  // namespace deckrelay
