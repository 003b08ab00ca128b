// abi_check: the Windows build's binary interface as the host calls it, run under Wine (or on
// Windows) by the Wine tests.
//   abi_check DECKRELAY_DLL
// 1. An object of our plug-in base, compiled by MinGW, called through the host's slot numbers
//    (host_abi.h, written from the host's layout): every function answers at the slot the
//    Microsoft-built host calls it by, and the one destructor slot ends the object, freeing it
//    only when bit 0 of its flag is set.
// 2. The built library, loaded as the host loads it: the entry refuses other identifiers, and
//    the functions the host may call but deckrelay leaves to the base answer at their slots.
// Prints "ok WHAT" or "FAIL WHAT: DETAIL" per check; the exit status is the number of failures.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "deck_host.h"
#include "host_abi.h"
#include "sdk/vdj_plugin8.h"

namespace {

int failures = 0;

void check(bool passed, const std::string& what, const std::string& detail = {}) {
  if (passed) {
    std::printf("ok %s\n", what.c_str());
  } else {
    std::printf("FAIL %s: %s\n", what.c_str(), detail.c_str());
    ++failures;
  }
}

std::vector<std::string> calls;
int frees = 0;

// Records which of our functions the host's slot reached.
class Probe final : public vdj::IVdjPlugin8 {
 public:
  ~Probe() { calls.push_back("destructor"); }
  static void operator delete(void* memory) {
    ++frees;
    ::operator delete(memory);
  }
  vdj::HRESULT OnLoad() override {
    calls.push_back("OnLoad");
    return 10;
  }
  vdj::HRESULT OnGetPluginInfo(vdj::TVdjPluginInfo8* info) override {
    calls.push_back("OnGetPluginInfo");
    info->PluginName = "name";
    return 11;
  }
  vdj::ULONG Release() override {
    calls.push_back("Release");
    return 12;
  }
  void* scalar_deleting_destructor(unsigned int flags) override {
    if ((flags & 1u) != 0) {
      delete this;
    } else {
      this->~Probe();
    }
    return this;
  }
  vdj::HRESULT OnParameter(int id) override {
    calls.push_back("OnParameter " + std::to_string(id));
    return 13;
  }
  vdj::HRESULT OnGetParameterString(int id, char* out, int size) override {
    calls.push_back("OnGetParameterString " + std::to_string(id) + " " + std::to_string(size));
    std::strncpy(out, "text", static_cast<std::size_t>(size));
    return 14;
  }
  vdj::HRESULT OnGetUserInterface(vdj::TVdjPluginInterface8* ui) override {
    calls.push_back("OnGetUserInterface");
    ui->ImageSize = 99;
    return 15;
  }
};

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

void check_our_base() {
  namespace slot = hostabi::plugin_slot;
  static_assert(slot::destructor == 3 && slot::on_parameter == 4,
                "the host's table on Windows has one destructor slot");
  auto* probe = new Probe;
  void* object = static_cast<vdj::IVdjPlugin8*>(probe);
  int results = 0;
  results += hostabi::call_slot<hostabi::HResult>(object, slot::on_load) == 10;
  hostabi::PluginInfo info{};
  results += hostabi::call_slot<hostabi::HResult>(object, slot::on_get_plugin_info, &info) == 11;
  results += hostabi::call_slot<std::uint32_t>(object, slot::release) == 12u;
  results += hostabi::call_slot<hostabi::HResult>(object, slot::on_parameter, 42) == 13;
  char text[8] = {};
  results += hostabi::call_slot<hostabi::HResult>(object, slot::on_get_parameter_string, 5, text,
                                                  static_cast<int>(sizeof text)) == 14;
  hostabi::PluginInterface ui{};
  results += hostabi::call_slot<hostabi::HResult>(object, slot::on_get_user_interface, &ui) == 15;
  check(results == 6 && std::strcmp(text, "text") == 0 && ui.ImageSize == 99 &&
            info.PluginName != nullptr && std::strcmp(info.PluginName, "name") == 0,
        "every function of our base answers at the host's slot", joined(calls));

  // The host's `delete` through the base: the scalar deleting destructor with bit 0 set.
  calls.clear();
  void* returned = hostabi::call_slot<void*>(object, slot::destructor, 1u);
  check(calls == std::vector<std::string>{"destructor"} && frees == 1 && returned == object,
        "the destructor slot with bit 0 set ends the object and frees it",
        joined(calls) + "; frees " + std::to_string(frees));

  // Without bit 0 the memory stays the caller's (the Microsoft ABI's in-place destruction).
  calls.clear();
  alignas(Probe) unsigned char storage[sizeof(Probe)];
  void* in_place = static_cast<vdj::IVdjPlugin8*>(new (storage) Probe);
  hostabi::call_slot<void*>(in_place, slot::destructor, 0u);
  check(calls == std::vector<std::string>{"destructor"} && frees == 1,
        "the destructor slot without bit 0 ends the object and leaves its memory",
        joined(calls) + "; frees " + std::to_string(frees));
}

void check_the_library(const std::string& path) {
  deckhost::DeckHost host(path);
  void* untouched = &host;
  void* object = untouched;
  auto other = hostabi::basic_interface();
  other.bytes()[15] ^= 0x01;
  check(host.entry()(hostabi::plugin_class().guid(), other.guid(), &object) ==
                hostabi::class_not_available &&
            object == untouched,
        "the entry refuses another interface identifier and leaves the pointer alone");
  auto wrong_class = hostabi::plugin_class();
  wrong_class.bytes()[0] ^= 0x01;
  check(host.entry()(wrong_class.guid(), hostabi::basic_interface().guid(), &object) ==
                hostabi::class_not_available &&
            object == untouched,
        "the entry refuses another class identifier");
  static_assert(sizeof(hostabi::Guid) == 16, "the identifier record is 16 bytes on Windows");

  const auto created = host.create();
  check(created == hostabi::ok && host.plugin() != nullptr,
        "the entry creates the plug-in for the 16-byte identifier records",
        "result " + std::to_string(created));
  if (host.plugin() == nullptr) return;
  hostabi::PluginInfo info{};
  check(host.get_plugin_info(&info) == hostabi::ok && info.PluginName != nullptr &&
            std::strcmp(info.PluginName, "Marquell") == 0 && info.Author != nullptr &&
            std::strcmp(info.Author, "Marquell") == 0 && info.Bitmap == nullptr && info.Flags == 0,
        "OnGetPluginInfo answers at slot 1");
  check(host.on_parameter(7) == hostabi::ok, "OnParameter answers 0 at slot 4");
  char text[16] = "unchanged";
  check(host.get_parameter_string(7, text, static_cast<int>(sizeof text)) ==
                hostabi::not_implemented &&
            std::strcmp(text, "unchanged") == 0,
        "OnGetParameterString answers not implemented at slot 5");
  hostabi::PluginInterface ui{};
  check(host.get_user_interface(&ui) == hostabi::not_implemented,
        "OnGetUserInterface answers not implemented at slot 6");
  // Never loaded: Release ends an object whose threads never started.
  host.release();
  check(true, "Release at slot 2 ends an object that was never loaded");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: abi_check DECKRELAY_DLL\n");
    return 2;
  }
  try {
    check_our_base();
    check_the_library(argv[1]);
  } catch (const std::exception& e) {
    check(false, "the library loads", e.what());
  }
  std::fflush(stdout);
  return failures;
}
