// Our declarations of the host interface against the host's own layout (deckhost's host_abi.h,
// written from the host's published layout, not from our header): a plug-in object of our
// base class called through the host's slots, and the host's five-slot callback object called
// through our declarations. A function out of the host's order answers for another here.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "host_abi.h"
#include "sdk/vdj_plugin8.h"

namespace {

// Records which of our functions the host's slot reached.
class Probe final : public vdj::IVdjPlugin8 {
 public:
  explicit Probe(std::vector<std::string>& log) : log_(log) {}
  ~Probe() override { log_.push_back("destructor"); }
  vdj::HRESULT OnLoad() override {
    log_.push_back("OnLoad");
    return 10;
  }
  vdj::HRESULT OnGetPluginInfo(vdj::TVdjPluginInfo8* info) override {
    log_.push_back("OnGetPluginInfo");
    info->PluginName = "name";
    info->Author = "author";
    info->Description = "description";
    info->Version = "version";
    info->Bitmap = &log_;
    info->Flags = 0x1234;
    return 11;
  }
  vdj::ULONG Release() override {
    log_.push_back("Release");
    return 12;
  }
  vdj::HRESULT OnParameter(int id) override {
    log_.push_back("OnParameter " + std::to_string(id));
    return 13;
  }
  vdj::HRESULT OnGetParameterString(int id, char* out, int size) override {
    log_.push_back("OnGetParameterString " + std::to_string(id) + " " + std::to_string(size));
    std::strncpy(out, "text", static_cast<std::size_t>(size));
    return 14;
  }
  vdj::HRESULT OnGetUserInterface(vdj::TVdjPluginInterface8* ui) override {
    log_.push_back("OnGetUserInterface");
    ui->Type = 7;
    ui->Xml = "xml";
    ui->ImageBuffer = &log_;
    ui->ImageSize = 99;
    ui->hWnd = ui;
    return 15;
  }
  // What the host wrote into the object, read through our declarations.
  void* instance() const { return hInstance; }
  vdj::IVdjCallbacks8* callbacks() const { return cb; }

 private:
  std::vector<std::string>& log_;
};

namespace slot = hostabi::plugin_slot;

TEST(HostLayout, EveryPluginFunctionSitsInTheHostsSlot) {
  std::vector<std::string> log;
  auto* probe = new Probe(log);
  void* object = static_cast<vdj::IVdjPlugin8*>(probe);

  int instance = 0;
  hostabi::CallbackObject callbacks{hostabi::callback_table(), nullptr};
  hostabi::set_member(object, hostabi::instance_offset, &instance);
  hostabi::set_member(object, hostabi::callbacks_offset, &callbacks);
  EXPECT_EQ(probe->instance(), &instance);
  EXPECT_EQ(static_cast<void*>(probe->callbacks()), &callbacks);

  EXPECT_EQ(hostabi::call_slot<hostabi::HResult>(object, slot::on_load), 10);

  hostabi::PluginInfo info{};
  EXPECT_EQ(hostabi::call_slot<hostabi::HResult>(object, slot::on_get_plugin_info, &info), 11);
  EXPECT_STREQ(info.PluginName, "name");
  EXPECT_STREQ(info.Author, "author");
  EXPECT_STREQ(info.Description, "description");
  EXPECT_STREQ(info.Version, "version");
  EXPECT_EQ(info.Bitmap, &log);
  EXPECT_EQ(info.Flags, 0x1234u);

  EXPECT_EQ(hostabi::call_slot<std::uint32_t>(object, slot::release), 12u);
  EXPECT_EQ(hostabi::call_slot<hostabi::HResult>(object, slot::on_parameter, 42), 13);

  char text[8] = {};
  EXPECT_EQ(hostabi::call_slot<hostabi::HResult>(object, slot::on_get_parameter_string, 5, text,
                                                 static_cast<int>(sizeof text)),
            14);
  EXPECT_STREQ(text, "text");

  hostabi::PluginInterface ui{};
  EXPECT_EQ(hostabi::call_slot<hostabi::HResult>(object, slot::on_get_user_interface, &ui), 15);
  EXPECT_EQ(ui.Type, 7u);
  EXPECT_STREQ(ui.Xml, "xml");
  EXPECT_EQ(ui.ImageBuffer, &log);
  EXPECT_EQ(ui.ImageSize, 99);
  EXPECT_EQ(ui.hWnd, &ui);

  // The deleting destructor ends the object and frees its memory (the sanitizer builds see a
  // wrong slot as a leak or a bad free).
  hostabi::call_slot<void>(object, slot::deleting_destructor);

  const std::vector<std::string> expected = {
      "OnLoad",         "OnGetPluginInfo",          "Release",
      "OnParameter 42", "OnGetParameterString 5 8", "OnGetUserInterface",
      "destructor"};
  EXPECT_EQ(log, expected);
}

TEST(HostLayout, TheCompleteDestructorSlotEndsTheObjectWithoutFreeingIt) {
  std::vector<std::string> log;
  alignas(Probe) unsigned char storage[sizeof(Probe)];
  void* object = static_cast<vdj::IVdjPlugin8*>(new (storage) Probe(log));
  hostabi::call_slot<void>(object, slot::destructor);
  EXPECT_EQ(log, std::vector<std::string>{"destructor"});
}

// The host's callback object, reached through our declarations: each call must arrive at the
// host's slot of the same name.
class Recorder final : public hostabi::CallbackHandler {
 public:
  hostabi::HResult get_info(const char* command, double* result) override {
    calls.push_back(std::string("GetInfo ") + command);
    *result = 2.5;
    return 0;
  }
  hostabi::HResult get_string_info(const char* command, void* result, int size) override {
    calls.push_back(std::string("GetStringInfo ") + command + " " + std::to_string(size));
    std::strncpy(static_cast<char*>(result), "answer", static_cast<std::size_t>(size));
    return 0;
  }
  void unexpected(int slot) override { calls.push_back(hostabi::callback_name(slot)); }
  std::vector<std::string> calls;
};

// Each of the five calls once through our declarations, in this order. Marked like the
// plug-in's own calls into the host: the object's table is the host's, not one of ours.
struct CallbackResults {
  vdj::HRESULT get_info, get_string_info, send_command, declare_parameter, get_song_buffer;
  double number = 0;
  char text[16] = {};
};

VDJ_CALLS_HOST CallbackResults call_each(vdj::IVdjCallbacks8* cb) {
  CallbackResults r{};
  r.get_info = cb->GetInfo("deck 1 get_bpm", &r.number);
  r.get_string_info =
      cb->GetStringInfo("deck 1 get_title", r.text, static_cast<int>(sizeof r.text));
  r.send_command = cb->SendCommand("play");
  r.declare_parameter = cb->DeclareParameter(nullptr, 0, 1, "name", "n", 0.5f);
  short* buffer = nullptr;
  r.get_song_buffer = cb->GetSongBuffer(0, 16, &buffer);
  return r;
}

TEST(HostLayout, EveryCallbackReachesTheHostsSlotOfTheSameName) {
  Recorder recorder;
  hostabi::CallbackObject host{hostabi::callback_table(), &recorder};
  const auto r = call_each(reinterpret_cast<vdj::IVdjCallbacks8*>(&host));

  EXPECT_EQ(r.get_info, 0);
  EXPECT_EQ(r.number, 2.5);
  EXPECT_EQ(r.get_string_info, 0);
  EXPECT_STREQ(r.text, "answer");
  // The three the plug-in never uses still sit where the host has them, and fail there.
  EXPECT_EQ(r.send_command, hostabi::failed);
  EXPECT_EQ(r.declare_parameter, hostabi::failed);
  EXPECT_EQ(r.get_song_buffer, hostabi::failed);

  const std::vector<std::string> expected = {"GetInfo deck 1 get_bpm",
                                             "GetStringInfo deck 1 get_title 16", "SendCommand",
                                             "DeclareParameter", "GetSongBuffer"};
  EXPECT_EQ(recorder.calls, expected);
}

TEST(HostLayout, OurIdentifiersAreTheHostsRecordsByteForByte) {
  // Compared over the fields only: the padding of our constants is the compiler's to fill,
  // which is why the entry compares against a record it builds on zeroed memory.
  const auto same_fields = [](const vdj::GUID& ours, const hostabi::Guid& host) {
    return ours.Data1 == host.Data1 && ours.Data2 == host.Data2 && ours.Data3 == host.Data3 &&
           std::memcmp(ours.Data4, host.Data4, sizeof ours.Data4) == 0;
  };
  static_assert(sizeof(vdj::GUID) == sizeof(hostabi::Guid));
  static_assert(offsetof(vdj::GUID, Data4) == offsetof(hostabi::Guid, Data4));
  EXPECT_TRUE(same_fields(vdj::CLSID_VdjPlugin8, hostabi::plugin_class().guid()));
  EXPECT_TRUE(same_fields(vdj::IID_IVdjPluginBasic8, hostabi::basic_interface().guid()));
}

}  // namespace
