#include "platform/platform.h"

namespace companion::platform {

// A GUI-subsystem program receives no console signals; the tray ends it.
void onTerminate(std::function<void()>) {}

}  // namespace companion::platform
