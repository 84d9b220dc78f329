// The capture library on Linux: the distribution's libpcap, by either of
// the sonames it is shipped under.
#include <dlfcn.h>

#include <mutex>

#include "platform/desktop.h"
#include "platform/pcaplib.h"

namespace companion::platform {
namespace {

void* symbol(void* module, const char* name) { return dlsym(module, name); }

}  // namespace

const PcapLib* loadPcapLib() {
  static std::mutex mu;
  static PcapLib lib;
  static bool loaded = false;  // guarded by mu; never reset
  std::lock_guard lk(mu);
  if (loaded) return &lib;
  for (const char* name : {"libpcap.so.1", "libpcap.so.0.8"}) {
    void* module = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!module) continue;
    if (resolvePcapLib(lib, symbol, module)) {
      loaded = true;
      return &lib;
    }
    dlclose(module);
  }
  return nullptr;
}

std::string capturePermissionHint() {
  std::string exe = exePath().string();
  if (exe.empty()) exe = "varnhold-companion";
  return "capture: no permission to capture; grant the program the capabilities with: "
         "sudo setcap cap_net_raw,cap_net_admin=eip " + exe;
}

}  // namespace companion::platform
