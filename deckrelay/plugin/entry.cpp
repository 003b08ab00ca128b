// The library's one export: the host asks for the plug-in object by class and interface
// identifier and gets a fresh Bridge, which it owns from then on and ends through Release.
#include <cstddef>
#include <cstring>
#include <new>

#include "plugin/bridge.h"
#include "sdk/vdj_plugin8.h"

namespace {

// An identifier as a host holds one: the record built field by field on zeroed memory, so
// that its padding is zero whatever the compiler left in our constant's padding.
struct Record {
  alignas(vdj::GUID) unsigned char bytes[sizeof(vdj::GUID)];
};

Record record_of(const vdj::GUID& id) {
  Record r{};
  std::memcpy(r.bytes + offsetof(vdj::GUID, Data1), &id.Data1, sizeof id.Data1);
  std::memcpy(r.bytes + offsetof(vdj::GUID, Data2), &id.Data2, sizeof id.Data2);
  std::memcpy(r.bytes + offsetof(vdj::GUID, Data3), &id.Data3, sizeof id.Data3);
  std::memcpy(r.bytes + offsetof(vdj::GUID, Data4), id.Data4, sizeof id.Data4);
  return r;
}

// The whole record, padding included, byte for byte: hosts compare identifiers that way, so a
// record that differs anywhere is not the one asked for.
bool same_guid(const vdj::GUID& asked, const vdj::GUID& ours) {
  const Record expected = record_of(ours);
  // The padding is compared on purpose: it is part of the record the host hands over.
  // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison)
  return std::memcmp(&asked, expected.bytes, sizeof expected.bytes) == 0;
}

}  // namespace

// Exported by name: through the module-definition file on Windows, by visibility elsewhere
// (everything else of the library is hidden).
#if defined(_WIN32)
#define DECKRELAY_EXPORT
#else
#define DECKRELAY_EXPORT __attribute__((visibility("default")))
#endif

extern "C" DECKRELAY_EXPORT vdj::HRESULT DllGetClassObject(const vdj::GUID& rclsid,
                                                           const vdj::GUID& riid, void** ppObject) {
  if (!same_guid(rclsid, vdj::CLSID_VdjPlugin8)) return vdj::CLASS_E_CLASSNOTAVAILABLE;
  if (!same_guid(riid, vdj::IID_IVdjPluginBasic8)) return vdj::CLASS_E_CLASSNOTAVAILABLE;
  if (ppObject == nullptr) return vdj::CLASS_E_CLASSNOTAVAILABLE;
  // Nothing may unwind into the host, so running out of memory is refused like any request
  // the library cannot serve.
  auto* bridge = new (std::nothrow) deckrelay::Bridge();
  if (bridge == nullptr) return vdj::CLASS_E_CLASSNOTAVAILABLE;
  *ppObject = static_cast<vdj::IVdjPlugin8*>(bridge);
  return vdj::S_OK;
}
