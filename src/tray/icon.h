// The notification-area icon: drawn in code, never a stored picture. Three
// concentric discs (white centre, a ring in the state colour, a dark outer
// ring whose outer edge fades out), encoded as PNG and wrapped in a
// one-image ICO container, the form the tray toolkits take.
#pragma once

#include <cstdint>

#include "util/bytes.h"

namespace companion {

// Straight (not premultiplied) 8-bit red, green, blue and alpha.
struct Colour {
  uint8_t red = 0, green = 0, blue = 0, alpha = 0;
  friend bool operator==(const Colour&, const Colour&) = default;
};

// The state colours; which one shows is the tray menu's choice.
inline constexpr Colour kGrey{138, 143, 152, 255};   // idle
inline constexpr Colour kGreen{46, 160, 67, 255};    // game played, upload connected
inline constexpr Colour kAmber{224, 155, 26, 255};   // paused, or played while not connected
inline constexpr Colour kRed{208, 59, 47, 255};      // needs the user

// The fixed colours of the drawing.
inline constexpr Colour kCentre{255, 255, 255, 255};
inline constexpr Colour kOuterRing{34, 38, 46, 255};

// The icon at n x n pixels (n >= 1) as a PNG file: colour type 6, 8 bits
// per channel, not interlaced, libpng's default compression and filters.
// The same colour and size give the same bytes.
Bytes iconPNG(Colour state, int n);

// Wraps a PNG of n x n pixels in a one-image ICO container: a 22-byte
// header (width and height bytes 0 for n >= 256), then the PNG whole.
Bytes pngToICO(ByteView png, int n);

// pngToICO(iconPNG(state, 32), 32): what the tray's set-icon receives.
Bytes trayIcon(Colour state);

// The program file's icon (res/windows/companion.ico, written by
// tools/drawicon): the same drawing at 256 x 256 in green.
inline constexpr int kProgramIconSize = 256;
Bytes programIcon();

}  // namespace companion
