// Compiled by check_vtable_slots.sh, never linked: a call through every virtual function of the
// host interface, so that the compiler lays out both tables and prints the layout.
#include "sdk/vdj_plugin8.h"

int use_every_slot(vdj::IVdjPlugin8& plugin, vdj::IVdjCallbacks8& host) {
  double number = 0;
  char text[8] = {};
  short* buffer = nullptr;
  return plugin.OnLoad() + plugin.OnGetPluginInfo(nullptr) + static_cast<int>(plugin.Release()) +
         plugin.OnParameter(0) + plugin.OnGetParameterString(0, text, 8) +
         plugin.OnGetUserInterface(nullptr) + host.SendCommand("") + host.GetInfo("", &number) +
         host.GetStringInfo("", text, 8) + host.DeclareParameter(nullptr, 0, 0, "", "", 0.0f) +
         host.GetSongBuffer(0, 0, &buffer);
}
