// Our own declarations of the DJ host's plug-in interface (version 8), written from what the
// plug-in needs of the host: the base class the host creates through DllGetClassObject, with
// the instance handle and the callback table the host fills in before OnLoad, the info
// record, the two identifiers and the 32-bit result codes. Only what deckrelay uses is here.
#pragma once

#include <cstdint>

namespace vdj {

using HRESULT = std::int32_t;
using ULONG = std::uint32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_FAIL = -1;  // DllGetClassObject: an identifier the bundle does not serve

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};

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
  std::uint32_t Flags;
};

struct TVdjPluginInterface8 {
  std::int32_t Type;
  const char* Xml;
  void* hWnd;
};

// The host's side: queries a plug-in may make at any time after the host filled in `cb`.
// A status of 0 is success; anything else is a failure and leaves the answer undefined.
class IVdjCallbacks8 {
 public:
  // Evaluates a script command and writes its numeric answer.
  virtual HRESULT GetInfo(const char* command, double* result) = 0;
  // Evaluates a script command and writes its text answer, NUL-terminated, into size bytes.
  virtual HRESULT GetStringInfo(const char* command, char* result, int size) = 0;

 protected:
  ~IVdjCallbacks8() = default;
};

// The plug-in base. The host creates the object, sets hInstance and cb, calls OnLoad once,
// and ends the object with Release. The virtual order below is the order the host calls by.
class IVdjPlugin8 {
 public:
  virtual HRESULT OnLoad() { return S_OK; }
  virtual HRESULT OnGetPluginInfo(TVdjPluginInfo8* info) = 0;
  virtual ULONG Release() = 0;
  virtual ~IVdjPlugin8() = default;
  virtual HRESULT OnParameter(int /*id*/) { return S_OK; }
  virtual HRESULT OnGetParameterString(int /*id*/, char* /*outParam*/, int /*outParamSize*/) {
    return E_NOTIMPL;
  }
  virtual HRESULT OnGetUserInterface(TVdjPluginInterface8* /*pluginInterface*/) {
    return E_NOTIMPL;
  }

  void* hInstance = nullptr;
  IVdjCallbacks8* cb = nullptr;

 protected:
  HRESULT GetInfo(const char* command, double* result) { return cb->GetInfo(command, result); }
  HRESULT GetStringInfo(const char* command, char* result, int size) {
    return cb->GetStringInfo(command, result, size);
  }
};

}  // namespace vdj

// The bundle's one export, looked up by this plain name.
extern "C" vdj::HRESULT DllGetClassObject(const vdj::GUID& rclsid, const vdj::GUID& riid,
                                          void** ppObject);
