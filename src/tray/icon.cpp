#include "tray/icon.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace companion {
namespace {

constexpr double kInner = 0.22, kMiddle = 0.36, kOuter = 0.47;  // radii as parts of n

// The pixel at distance d from the centre. Every border includes its
// radius; only the outer edge is soft: within one pixel of the outer radius
// the dark ring's alpha falls with the distance left, cut towards zero.
Colour pixelAt(double d, double n, Colour state) {
  const double outer = kOuter * n;
  if (d <= kInner * n) return kCentre;
  if (d <= kMiddle * n) return state;
  if (d <= outer) {
    Colour c = kOuterRing;
    if (outer - d < 1) c.alpha = uint8_t(255 * (outer - d));
    return c;
  }
  return Colour{};
}

}  // namespace

Bytes iconPNG(Colour state, int n) {
  const double c = 0.5 * (n - 1);
  Bytes rgba(size_t(n) * size_t(n) * 4);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const Colour p = pixelAt(std::hypot(x - c, y - c), n, state);
      uint8_t* px = &rgba[(size_t(y) * size_t(n) + size_t(x)) * 4];
      px[0] = p.red, px[1] = p.green, px[2] = p.blue, px[3] = p.alpha;
    }

  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = png_uint_32(n);
  img.height = png_uint_32(n);
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The first call only measures; the encoder runs again into the buffer.
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, rgba.data(), 0, nullptr))
    std::abort();  // only on out of memory: the input is always valid
  Bytes out(size);
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, rgba.data(), 0, nullptr)) std::abort();
  out.resize(size);
  return out;
}

Bytes pngToICO(ByteView png, int n) {
  const uint8_t side = n < 256 ? uint8_t(n) : 0;
  Bytes out(22 + png.size());
  putLe16(&out[0], 0);   // reserved
  putLe16(&out[2], 1);   // type: icon
  putLe16(&out[4], 1);   // image count
  out[6] = side;         // width
  out[7] = side;         // height
  out[8] = 0;            // colour count
  out[9] = 0;            // reserved
  putLe16(&out[10], 1);  // colour planes
  putLe16(&out[12], 32); // bits per pixel
  putLe32(&out[14], uint32_t(png.size()));
  putLe32(&out[18], 22);  // the image follows the header
  std::copy(png.begin(), png.end(), out.begin() + 22);
  return out;
}

Bytes trayIcon(Colour state) { return pngToICO(iconPNG(state, 32), 32); }

Bytes programIcon() { return pngToICO(iconPNG(kGreen, kProgramIconSize), kProgramIconSize); }

}  // namespace companion
