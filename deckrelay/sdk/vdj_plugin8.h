// Our own declarations of the DJ host's plug-in interface (version 8), laid out as the host
// lays it out: the host was built from its SDK's header and calls through that layout, so
// every record width, member offset and virtual slot below must match it byte for byte. The
// static_asserts pin what a compiler can check; the slot order is pinned by a test that calls
// through tables built slot by slot, as a host does.
//
// Widths follow the host's declarations: `unsigned long` in the identifier record is 64 bits
// on macOS (and Linux, which stands in for it here), so the record is 24 bytes with 4 bytes of
// tail padding; on Windows it is 32 bits and the record 16 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
// Windows' headers define the result codes below as macros, which would rewrite these
// declarations and every later use of them. Their header is taken in first and the four
// macros put out of the way, so that the order of includes does not matter (its guard keeps a
// later Windows header from defining them again).
#include <winerror.h>
#undef S_OK
#undef E_NOTIMPL
#undef E_FAIL
#undef CLASS_E_CLASSNOTAVAILABLE
#endif

namespace vdj {

using HRESULT = std::int32_t;
using ULONG = std::uint32_t;
using DWORD = std::uint32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
// DllGetClassObject's answer for an identifier the library does not serve.
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = -1;

struct GUID {
  unsigned long Data1;
  unsigned short Data2;
  unsigned short Data3;
  unsigned char Data4[8];
};

#if defined(_WIN32)
static_assert(sizeof(GUID) == 16 && alignof(GUID) == 4);
static_assert(offsetof(GUID, Data2) == 4 && offsetof(GUID, Data3) == 6 &&
              offsetof(GUID, Data4) == 8);
#else
static_assert(sizeof(unsigned long) == 8, "the host's records are laid out for LP64");
static_assert(sizeof(GUID) == 24 && alignof(GUID) == 8);
static_assert(offsetof(GUID, Data2) == 8 && offsetof(GUID, Data3) == 10 &&
              offsetof(GUID, Data4) == 12);
#endif

// {ED8A8D87-F4F9-4DCD-BD24-291412E93B60}
inline constexpr GUID CLSID_VdjPlugin8 = {
    0xED8A8D87, 0xF4F9, 0x4DCD, {0xBD, 0x24, 0x29, 0x14, 0x12, 0xE9, 0x3B, 0x60}};
// {A1D90EA1-4D0D-42DD-A4D0-B8F337B321F1}
inline constexpr GUID IID_IVdjPluginBasic8 = {
    0xA1D90EA1, 0x4D0D, 0x42DD, {0xA4, 0xD0, 0xB8, 0xF3, 0x37, 0xB3, 0x21, 0xF1}};

struct TVdjPluginInfo8 {
  const char* PluginName;
  const char* Author;
  const char* Description;
  const char* Version;
  void* Bitmap;
  DWORD Flags;
};
static_assert(sizeof(TVdjPluginInfo8) == 48 && alignof(TVdjPluginInfo8) == 8);
static_assert(offsetof(TVdjPluginInfo8, Author) == 8 &&
              offsetof(TVdjPluginInfo8, Description) == 16 &&
              offsetof(TVdjPluginInfo8, Version) == 24 && offsetof(TVdjPluginInfo8, Bitmap) == 32 &&
              offsetof(TVdjPluginInfo8, Flags) == 40);

struct TVdjPluginInterface8 {
  DWORD Type;
  const char* Xml;
  void* ImageBuffer;
  int ImageSize;
  void* hWnd;
};
static_assert(sizeof(TVdjPluginInterface8) == 40 && alignof(TVdjPluginInterface8) == 8);
static_assert(offsetof(TVdjPluginInterface8, Xml) == 8 &&
              offsetof(TVdjPluginInterface8, ImageBuffer) == 16 &&
              offsetof(TVdjPluginInterface8, ImageSize) == 24 &&
              offsetof(TVdjPluginInterface8, hWnd) == 32);

// For a function that calls into the host's object. Its table is the host's own, with the
// host's type information (or none at all, in a stand-in host), so the undefined-behaviour
// sanitizer's check that the object is one of our IVdjCallbacks8 has nothing to find and would
// stop every call; the binary interface is the slot order, not our type information.
#if defined(__GNUC__) || defined(__clang__)
#define VDJ_CALLS_HOST __attribute__((no_sanitize("vptr")))
#else
#define VDJ_CALLS_HOST
#endif

// The host's side: the object behind `cb`, whose first word is the host's table of these five
// functions in this order. A status of 0 is success; anything else is a failure and leaves the
// answer undefined. The plug-in uses GetInfo and GetStringInfo only; the others are declared
// because their slots come first or sit in between.
class IVdjCallbacks8 {
 public:
  // Runs a script command (an action, not a query).
  virtual HRESULT SendCommand(const char* command) = 0;
  // Evaluates a script query and writes its numeric answer.
  virtual HRESULT GetInfo(const char* command, double* result) = 0;
  // Evaluates a script query and writes its text answer, NUL-terminated, into size bytes.
  virtual HRESULT GetStringInfo(const char* command, void* result, int size) = 0;
  virtual HRESULT DeclareParameter(void* parameter, int type, int id, const char* name,
                                   const char* shortName, float defaultValue) = 0;
  virtual HRESULT GetSongBuffer(int pos, int nb, short** buffer) = 0;

 protected:
  // The host owns the object; the plug-in never ends it, and the host's table has no
  // destructor slot.
  ~IVdjCallbacks8() = default;
};

// A Windows host is built with the Microsoft C++ ABI, which gives a virtual destructor ONE
// slot: a scalar deleting destructor, `void* (unsigned int flags)`, that destroys the object
// and, when bit 0 of the flags is set, frees its memory. A MinGW compiler follows the Itanium
// ABI instead, which gives it two (complete, deleting), and every function after it would sit
// one slot below where the host calls it. So a MinGW build declares no C++ destructor in the
// base and puts one function of the Microsoft shape in its place. (A build with Microsoft's
// own compiler gets that slot from an ordinary virtual destructor.)
#if defined(_WIN32) && !defined(_MSC_VER)
#define VDJ_ONE_SLOT_DESTRUCTOR 1
#endif

// The plug-in base. The host creates the object, sets hInstance and cb, calls OnLoad once,
// and ends the object with Release. The virtual order below is the order the host calls by:
// OnLoad 0, OnGetPluginInfo 1, Release 2, the destructor (two slots in the Itanium ABI of
// macOS and Linux, one on Windows), then OnParameter, OnGetParameterString,
// OnGetUserInterface.
class IVdjPlugin8 {
 public:
  virtual HRESULT OnLoad() { return S_OK; }
  virtual HRESULT OnGetPluginInfo(TVdjPluginInfo8* info) = 0;
  virtual ULONG Release() = 0;
#if defined(VDJ_ONE_SLOT_DESTRUCTOR)
  // Where the host's `delete` through the base lands: ends the object (and frees it when
  // bit 0 of `flags` is set) and returns its address.
  virtual void* scalar_deleting_destructor(unsigned int flags) = 0;
#else
  virtual ~IVdjPlugin8() = default;
#endif
  virtual HRESULT OnParameter(int /*id*/) {
    return S_OK;
  }
  virtual HRESULT OnGetParameterString(int /*id*/, char* /*outParam*/, int /*outParamSize*/) {
    return E_NOTIMPL;
  }
  virtual HRESULT OnGetUserInterface(TVdjPluginInterface8* /*pluginInterface*/) {
    return E_NOTIMPL;
  }

  // Filled in by the host, at offsets 8 and 16, after creating the object and before OnLoad.
  void* hInstance = nullptr;
  IVdjCallbacks8* cb = nullptr;

 protected:
#if defined(VDJ_ONE_SLOT_DESTRUCTOR)
  // Not virtual, so that it takes no slot: the object is ended through the slot above.
  ~IVdjPlugin8() = default;
#endif
  VDJ_CALLS_HOST HRESULT GetInfo(const char* command, double* result) {
    return cb->GetInfo(command, result);
  }
  VDJ_CALLS_HOST HRESULT GetStringInfo(const char* command, void* result, int size) {
    return cb->GetStringInfo(command, result, size);
  }
};

// The host writes hInstance and cb at fixed offsets after the table pointer; offsetof on a
// class with virtual functions is allowed by both compilers we use, with a warning that says so.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#endif
static_assert(sizeof(IVdjPlugin8) == 24 && alignof(IVdjPlugin8) == 8);
static_assert(offsetof(IVdjPlugin8, hInstance) == 8 && offsetof(IVdjPlugin8, cb) == 16);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

}  // namespace vdj

// The library's one export, looked up by this plain name.
extern "C" vdj::HRESULT DllGetClassObject(const vdj::GUID& rclsid, const vdj::GUID& riid,
                                          void** ppObject);
