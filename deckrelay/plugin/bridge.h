// The plug-in object: every piece of state that the host's calls, the publishing thread and
// the upload thread share. There are no locks; the threads meet only through the atomics.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "sdk/vdj_plugin8.h"

namespace deckrelay {

constexpr std::int32_t default_port = 17080;
constexpr const char* loopback_host = "127.0.0.1";

// The application's multicast-DNS host name: MARQUELL_MDNS_HOST when set and not empty,
// otherwise "marquell.local".
std::string mdns_host();

class Bridge final : public vdj::IVdjPlugin8 {
 public:
  Bridge();
  vdj::HRESULT OnLoad() override;
  vdj::HRESULT OnGetPluginInfo(vdj::TVdjPluginInfo8* info) override;
  vdj::ULONG Release() override;
  ~Bridge() override;

  // Publishing thread: the loop of passes until `running` is found false.
  void publish_loop();

  // Publishing thread: the JSON object of deck `deck` (1 to 4); a loaded deck's file path
  // replaces `path`, an unloaded deck leaves it untouched.
  std::string deck(int deck, std::string& path);
  // Publishing thread: the host's text answer to "deck <deck> <verb>", empty on failure.
  std::string str(int deck, const char* verb);

  // Publishing thread: starts the upload of `path` on its own thread, unless one is under way
  // or the file is not a regular file of 1 to 419,430,400 bytes.
  void send_file(const std::string& path);

  // Host text of the current host choice: "127.0.0.1" or the multicast-DNS name.
  std::string host_text() const;

  std::int32_t port = default_port;
  std::atomic<bool> running{false};
  std::atomic<bool> uploading{false};
  std::atomic<std::int32_t> sock{-1};
  std::atomic<std::int32_t> upload_sock{-1};
  std::thread poller;
  std::thread uploader;
  bool use_mdns = false;
  bool confirmed = false;
  sockaddr_in addr{};
  bool resolved = false;
  std::int32_t failures = 0;
  std::int64_t seq = 0;
};

}  // namespace deckrelay
