// The bundle's one export: the host asks for the plug-in object by class and interface
// identifier and gets a fresh Bridge, which it owns from then on and ends through Release.
#include <cstring>
#include <new>

#include "plugin/bridge.h"
#include "sdk/vdj_plugin8.h"

namespace {

// The whole record, padding included, so that no field is skipped by accident.
bool same_guid(const vdj::GUID& a, const vdj::GUID& b) {
  return std::memcmp(&a, &b, sizeof(vdj::GUID)) == 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) vdj::HRESULT DllGetClassObject(
    const vdj::GUID& rclsid, const vdj::GUID& riid, void** ppObject) {
  if (!same_guid(rclsid, vdj::CLSID_VdjPlugin8)) return vdj::E_FAIL;
  if (!same_guid(riid, vdj::IID_IVdjPluginBasic8)) return vdj::E_FAIL;
  if (ppObject == nullptr) return vdj::E_FAIL;
  // Nothing may unwind into the host, so running out of memory is refused like any request
  // the bundle cannot serve.
  auto* bridge = new (std::nothrow) deckrelay::Bridge();
  if (bridge == nullptr) return vdj::E_FAIL;
  *ppObject = static_cast<vdj::IVdjPlugin8*>(bridge);
  return vdj::S_OK;
}
