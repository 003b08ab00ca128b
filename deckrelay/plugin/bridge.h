// The plug-in object: every piece of state that the host's calls, the publishing thread and
// the upload thread share. The threads meet through the atomics; the only lock is the HTTP
// client's, held around a socket slot's hand-back and cancellation and nowhere else.
//
// Threads: the host's (DllGetClassObject, OnLoad, OnGetPluginInfo, Release, in that order of
// life), the publishing thread (started by OnLoad, joined by Release) and at most one upload
// thread at a time (started by the publishing thread, joined by it before the next one, and
// by Release).
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "plugin/net.h"
#include "plugin/publish_loop.h"
#include "plugin/settings.h"
#include "sdk/vdj_plugin8.h"

namespace deckrelay {

class Bridge final : public vdj::IVdjPlugin8 {
 public:
  Bridge();
  // Reads the settings and starts the publishing thread, once per object.
  vdj::HRESULT OnLoad() override;
  vdj::HRESULT OnGetPluginInfo(vdj::TVdjPluginInfo8* info) override;
  // Cancels the exchanges in progress, joins both threads, deletes the object.
  vdj::ULONG Release() override;
#if defined(VDJ_ONE_SLOT_DESTRUCTOR)
  // The host's `delete` through the base: what ~Bridge and the freeing would be elsewhere.
  void* scalar_deleting_destructor(unsigned int flags) override;
  ~Bridge();
#else
  ~Bridge() override;
#endif

  // Publishing thread, through the host's callback table `cb`: the JSON object of deck `deck`
  // (1 to 4); a loaded deck's file path replaces `path`, an unloaded deck leaves it untouched.
  std::string deck(int deck, std::string& path);
  // Publishing thread: the host's text answer to "deck <deck> <verb>", empty on failure.
  std::string str(int deck, const char* verb);

  // Publishing thread: starts the upload of `path` on its own thread, to the loop's current
  // `addr` and host text, unless one is under way or the file is not a regular file of 1 to
  // 419,430,400 bytes. Throws only when the thread cannot be started or memory runs out.
  void send_file(const std::string& path);

  // Written by OnLoad (host's thread) before the publishing thread starts; only read after.
  // The server port is `settings.port`.
  Settings settings;
  // Set by OnLoad, cleared by Release (host's thread); read by both threads and every exchange.
  std::atomic<bool> running{false};
  // Set by the publishing thread (send_file) just before it starts an upload thread; cleared
  // by that upload thread when it ends.
  std::atomic<bool> uploading{false};
  // The publishing thread's exchange in progress (or -1), written only by that exchange
  // (http.h); the host's thread reads it and cancels the exchange in Release (which on
  // Windows closes the socket and empties the slot, net.h says why).
  net::socket_slot sock{net::no_socket};
  // The same for the upload thread's exchange.
  net::socket_slot upload_sock{net::no_socket};
  // Host's thread: started by OnLoad, joined by Release.
  std::thread poller;
  // Publishing thread while it runs (send_file starts, joins and replaces it); the host's
  // thread joins it in Release, only once the publishing thread has ended.
  std::thread uploader;
  // The publishing thread's body and its own state: use_mdns, confirmed, addr, resolved,
  // failures and seq.
  PublishLoop loop{*this};

 private:
  // Host's thread: clears `running`, cancels both exchanges in progress, and joins the
  // publishing thread and then the upload thread (which the publishing thread may start until
  // it ends).
  void stop() noexcept;

  // Winsock for the object's life (nothing elsewhere); destroyed after the threads are joined.
  [[no_unique_address]] net::Session network_;
};

}  // namespace deckrelay
