// The plug-in object's life: what the host's calls do, and how the threads start and stop.
#include "plugin/bridge.h"

#include <exception>

#include "document/deck_document.h"
#include "plugin/http.h"

namespace deckrelay {

Bridge::Bridge() = default;

// The deck document asks the host through its callback table alone; these forward to it with
// the table the host filled in.
std::string Bridge::deck(int deck, std::string& path) {
  return deck_object(cb, deck, path);
}

std::string Bridge::str(int deck, const char* verb) {
  return deck_text(cb, deck, verb);
}

void Bridge::stop() noexcept {
  running.store(false);
  cancel_exchange(sock);
  cancel_exchange(upload_sock);
  try {
    if (poller.joinable()) poller.join();
    // The publishing thread may start an upload until it ends, so only now is `uploader`
    // final.
    if (uploader.joinable()) uploader.join();
  } catch (...) {
  }
}

Bridge::~Bridge() {
  // Release stops both threads before it deletes; a thread still joinable here would
  // terminate the host, so a deletion that bypassed Release stops them the same way.
  if (poller.joinable() || uploader.joinable()) stop();
}

vdj::HRESULT Bridge::OnLoad() {
  // Loaded once per object; a second call must not replace a running thread, which would
  // terminate the host.
  if (poller.joinable()) return vdj::S_OK;
  try {
    settings = settings_from_environment();
    running.store(true);
    poller = std::thread([this] { loop.run(); });
    return vdj::S_OK;
  } catch (...) {
    // No thread, nothing to publish: the host is told, and Release still works.
    running.store(false);
    return vdj::E_FAIL;
  }
}

vdj::HRESULT Bridge::OnGetPluginInfo(vdj::TVdjPluginInfo8* info) {
  if (info == nullptr) return vdj::E_FAIL;
  info->PluginName = "Marquell";
  info->Author = "Marquell";
  info->Description =
      "Sends the decks to Marquell (position, tempo, track, cues) for its stage and timecode";
  info->Version = "1.0";
  info->Bitmap = nullptr;
  info->Flags = 0;
  return vdj::S_OK;
}

vdj::ULONG Bridge::Release() {
  stop();
  delete this;
  return 0;
}

#if defined(VDJ_ONE_SLOT_DESTRUCTOR)
void* Bridge::scalar_deleting_destructor(unsigned int flags) {
  if ((flags & 1u) != 0) {
    delete this;
  } else {
    this->~Bridge();
  }
  return this;
}
#endif

}  // namespace deckrelay
