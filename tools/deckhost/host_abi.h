// The DJ host's side of its plug-in interface (version 8), as the host lays it out in memory
// and calls it: identifier records built field by field, the plug-in called through its table
// slot by slot, and a callback object whose first word is the host's table of five functions.
//
// Written from the host's published binary layout and deliberately not from the plug-in's own
// declarations: a stand-in host that shared the plug-in's header would share its mistakes, and
// could never catch a slot or a width that drifts from the real host's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace hostabi {

using HResult = std::int32_t;
using Dword = std::uint32_t;

constexpr HResult ok = 0;
constexpr HResult not_implemented = static_cast<HResult>(0x80004001u);
constexpr HResult failed = static_cast<HResult>(0x80004005u);
constexpr HResult class_not_available = -1;

// The identifier record's first member is the SDK's `unsigned long`: 32 bits on Windows,
// 64 bits on macOS and Linux.
#if defined(_WIN32)
using GuidData1 = std::uint32_t;
#else
using GuidData1 = std::uint64_t;
#endif

struct Guid {
  GuidData1 Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
#if defined(_WIN32)
static_assert(sizeof(Guid) == 16 && alignof(Guid) == 4);
static_assert(offsetof(Guid, Data2) == 4 && offsetof(Guid, Data3) == 6 &&
              offsetof(Guid, Data4) == 8);
#else
static_assert(sizeof(Guid) == 24 && alignof(Guid) == 8);
static_assert(offsetof(Guid, Data2) == 8 && offsetof(Guid, Data3) == 10 &&
              offsetof(Guid, Data4) == 12);
#endif

// An identifier as a host keeps one: the record built field by field on zeroed storage, so
// that every padding byte is zero, and copied as bytes so that it stays so.
class Identifier {
 public:
  Identifier(std::uint32_t data1, std::uint16_t data2, std::uint16_t data3,
             std::array<std::uint8_t, 8> data4) {
    std::memset(&guid_, 0, sizeof guid_);
    guid_.Data1 = data1;
    guid_.Data2 = data2;
    guid_.Data3 = data3;
    std::memcpy(guid_.Data4, data4.data(), sizeof guid_.Data4);
  }
  Identifier(const Identifier& other) { std::memcpy(&guid_, &other.guid_, sizeof guid_); }
  Identifier& operator=(const Identifier& other) {
    std::memcpy(&guid_, &other.guid_, sizeof guid_);
    return *this;
  }
  const Guid& guid() const { return guid_; }
  // The record's bytes, for a test that changes one of them.
  unsigned char* bytes() { return reinterpret_cast<unsigned char*>(&guid_); }

 private:
  Guid guid_;
};

// {ED8A8D87-F4F9-4DCD-BD24-291412E93B60}, the class a host asks every plug-in for.
inline Identifier plugin_class() {
  return {0xED8A8D87, 0xF4F9, 0x4DCD, {0xBD, 0x24, 0x29, 0x14, 0x12, 0xE9, 0x3B, 0x60}};
}
// {A1D90EA1-4D0D-42DD-A4D0-B8F337B321F1}, the basic plug-in interface.
inline Identifier basic_interface() {
  return {0xA1D90EA1, 0x4D0D, 0x42DD, {0xA4, 0xD0, 0xB8, 0xF3, 0x37, 0xB3, 0x21, 0xF1}};
}

struct PluginInfo {
  const char* PluginName;
  const char* Author;
  const char* Description;
  const char* Version;
  void* Bitmap;
  Dword Flags;
};
static_assert(sizeof(PluginInfo) == 48 && offsetof(PluginInfo, Bitmap) == 32 &&
              offsetof(PluginInfo, Flags) == 40);

struct PluginInterface {
  Dword Type;
  const char* Xml;
  void* ImageBuffer;
  int ImageSize;
  void* hWnd;
};
static_assert(sizeof(PluginInterface) == 40 && offsetof(PluginInterface, Xml) == 8 &&
              offsetof(PluginInterface, ImageBuffer) == 16 &&
              offsetof(PluginInterface, ImageSize) == 24 && offsetof(PluginInterface, hWnd) == 32);

// The export, by its plain name. The identifiers arrive by reference, which is a pointer to the
// record.
using EntryFunction = HResult (*)(const Guid& rclsid, const Guid& riid, void** ppObject);

// Slots of the plug-in's table, in the order the host calls by.
namespace plugin_slot {
constexpr int on_load = 0;
constexpr int on_get_plugin_info = 1;
constexpr int release = 2;
constexpr int destructor = 3;
#if defined(_WIN32)
// The host's compiler gives a virtual destructor one slot (a scalar deleting destructor).
constexpr int on_parameter = 4;
#else
// The complete object destructor, then the deleting destructor.
constexpr int deleting_destructor = 4;
constexpr int on_parameter = 5;
#endif
constexpr int on_get_parameter_string = on_parameter + 1;
constexpr int on_get_user_interface = on_parameter + 2;
}  // namespace plugin_slot

// Where the host writes its two members into the plug-in object, after the table pointer.
constexpr std::size_t instance_offset = 8;
constexpr std::size_t callbacks_offset = 16;

// Calls slot `slot` of the plug-in object's table as the host does: a virtual call arrives as
// a plain call with the object first.
template <typename Result, typename... Args>
Result call_slot(void* object, int slot, Args... args) {
  void* const* table = nullptr;
  std::memcpy(&table, object, sizeof table);
  using Function = Result (*)(void*, Args...);
  return reinterpret_cast<Function>(table[slot])(object, args...);
}

inline void set_member(void* object, std::size_t offset, void* value) {
  std::memcpy(static_cast<unsigned char*>(object) + offset, &value, sizeof value);
}

// The host's callback object. Its first word is the host's table of five functions, which the
// plug-in reaches through the `cb` member; each function takes the object first, which is how
// the plug-in's virtual calls arrive.
struct CallbackObject;

struct CallbackTable {
  HResult (*SendCommand)(CallbackObject* self, const char* command);
  HResult (*GetInfo)(CallbackObject* self, const char* command, double* result);
  HResult (*GetStringInfo)(CallbackObject* self, const char* command, void* result, int size);
  HResult (*DeclareParameter)(CallbackObject* self, void* parameter, int type, int id,
                              const char* name, const char* shortName, float defaultValue);
  HResult (*GetSongBuffer)(CallbackObject* self, int pos, int nb, short** buffer);
};
static_assert(sizeof(CallbackTable) == 5 * sizeof(void*));
static_assert(offsetof(CallbackTable, SendCommand) == 0 && offsetof(CallbackTable, GetInfo) == 8 &&
              offsetof(CallbackTable, GetStringInfo) == 16 &&
              offsetof(CallbackTable, DeclareParameter) == 24 &&
              offsetof(CallbackTable, GetSongBuffer) == 32);

// What a host does with the plug-in's calls on it. The slots deckrelay has no business calling
// arrive at `unexpected` with their slot number.
class CallbackHandler {
 public:
  virtual HResult get_info(const char* command, double* result) = 0;
  virtual HResult get_string_info(const char* command, void* result, int size) = 0;
  virtual void unexpected(int slot) = 0;

 protected:
  ~CallbackHandler() = default;
};

namespace callback_slot {
constexpr int send_command = 0;
constexpr int get_info = 1;
constexpr int get_string_info = 2;
constexpr int declare_parameter = 3;
constexpr int get_song_buffer = 4;
}  // namespace callback_slot

struct CallbackObject {
  const CallbackTable* table;  // first, as the plug-in's calls expect
  CallbackHandler* handler;
};
static_assert(offsetof(CallbackObject, table) == 0);

// The host's table; every unused slot records the call and fails.
inline const CallbackTable* callback_table() {
  static const CallbackTable table = {
      [](CallbackObject* self, const char*) {
        self->handler->unexpected(callback_slot::send_command);
        return failed;
      },
      [](CallbackObject* self, const char* command, double* result) {
        return self->handler->get_info(command, result);
      },
      [](CallbackObject* self, const char* command, void* result, int size) {
        return self->handler->get_string_info(command, result, size);
      },
      [](CallbackObject* self, void*, int, int, const char*, const char*, float) {
        self->handler->unexpected(callback_slot::declare_parameter);
        return failed;
      },
      [](CallbackObject* self, int, int, short**) {
        self->handler->unexpected(callback_slot::get_song_buffer);
        return failed;
      },
  };
  return &table;
}

inline const char* callback_name(int slot) {
  static const char* const names[] = {"SendCommand", "GetInfo", "GetStringInfo", "DeclareParameter",
                                      "GetSongBuffer"};
  return slot >= 0 && slot < 5 ? names[slot] : "?";
}

}  // namespace hostabi
