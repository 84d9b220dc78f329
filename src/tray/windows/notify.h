// The tray on Windows: a notification-area icon (Shell_NotifyIconW) owned by
// a hidden top-level window on the thread that runs the message loop.
#pragma once

#include <string>
#include <string_view>

namespace companion {

// The window class of the hidden window; its title is "Varnhold Companion".
inline constexpr wchar_t kTrayWindowClass[] = L"VarnholdCompanionTray";
// The message the icon sends to the window: lParam is the mouse message.
inline constexpr unsigned kTrayCallback = 0x8000 + 1;  // WM_APP + 1
// The icon's id under the window.
inline constexpr unsigned kTrayIconId = 1;

// The tooltip as the notification area takes it: at most 127 UTF-16 units,
// never cut inside a surrogate pair.
std::wstring cutTooltip(std::wstring_view text);

}  // namespace companion
