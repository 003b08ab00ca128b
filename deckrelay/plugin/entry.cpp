// Placeholder: replaced by the plug-in entry.
#include "sdk/vdj_plugin8.h"

extern "C" __attribute__((visibility("default"))) vdj::HRESULT DllGetClassObject(
    const vdj::GUID&, const vdj::GUID&, void**) {
  return vdj::E_FAIL;
}
