// The system's own text for a Windows error code. Only code under
// platform/windows includes this.
#pragma once

#include <windows.h>

#include <string>

namespace companion::platform {

// UTF-8, without the trailing line break; "error <code>" when the system
// has no text for it.
std::string systemErrorText(DWORD err);

}  // namespace companion::platform
