#include "tray/icon.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdio>

namespace companion {
namespace {

// Decodes a PNG file back to straight RGBA pixels, row by row.
std::vector<Colour> decode(const Bytes& png, int n) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&img, png.data(), png.size())) << img.message;
  EXPECT_EQ(img.width, png_uint_32(n));
  EXPECT_EQ(img.height, png_uint_32(n));
  img.format = PNG_FORMAT_RGBA;
  std::vector<Colour> px(size_t(n) * size_t(n));
  EXPECT_TRUE(png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) << img.message;
  return px;
}

TEST(IconTest, PixelsOfTheThreeDiscsAndTheSoftEdge) {
  const Bytes png = iconPNG(kGreen, 32);
  // IHDR: 8 bits per channel, colour type 6 (truecolour with alpha), no interlace.
  ASSERT_GT(png.size(), 29u);
  EXPECT_EQ(png[24], 8);
  EXPECT_EQ(png[25], 6);
  EXPECT_EQ(png[28], 0);
  const auto px = decode(png, 32);
  auto at = [&](int x, int y) { return px[size_t(y) * 32 + size_t(x)]; };

  struct Case { int x, y; Colour want; };
  const Case cases[] = {
      {15, 15, kCentre},                 // d 0.71
      {16, 16, kCentre},
      {15, 5, kGreen},                   // d 10.51
      {15, 3, kOuterRing},               // d 12.51, full opacity
      {15, 1, {34, 38, 46, 135}},        // d 14.51: 255 x 0.53, cut
      {0, 0, {}}, {31, 0, {}}, {0, 31, {}}, {31, 31, {}},
  };
  for (const Case& c : cases) {
    const Colour got = at(c.x, c.y);
    EXPECT_EQ(got, c.want) << "pixel (" << c.x << ", " << c.y << ") is " << int(got.red) << ","
                           << int(got.green) << "," << int(got.blue) << "," << int(got.alpha);
  }
  // Everything beyond the outer radius is fully transparent, and only the
  // outer edge is ever partly transparent.
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      const double d = std::hypot(x - 15.5, y - 15.5);
      if (d > 15.04) {
        EXPECT_EQ(at(x, y), Colour{}) << x << "," << y;
      } else if (d <= 14.04) {
        EXPECT_EQ(at(x, y).alpha, 255) << x << "," << y;
      }
    }
}

TEST(IconTest, StateColourFillsTheMiddleRingOnly) {
  for (Colour state : {kGrey, kGreen, kAmber, kRed}) {
    const auto px = decode(iconPNG(state, 32), 32);
    EXPECT_EQ(px[5 * 32 + 15], state);
    EXPECT_EQ(px[15 * 32 + 15], kCentre);
    EXPECT_EQ(px[3 * 32 + 15], kOuterRing);
  }
}

TEST(IconTest, IcoContainerHoldsThePngWhole) {
  const Bytes png = iconPNG(kRed, 32);
  const Bytes ico = trayIcon(kRed);
  ASSERT_EQ(ico.size(), 22 + png.size());
  const uint8_t header[] = {0, 0, 1, 0, 1, 0, 32, 32, 0, 0, 1, 0, 32, 0};
  EXPECT_TRUE(std::equal(std::begin(header), std::end(header), ico.begin()));
  EXPECT_EQ(le32(&ico[14]), png.size());
  EXPECT_EQ(le32(&ico[18]), 22u);
  EXPECT_TRUE(std::equal(png.begin(), png.end(), ico.begin() + 22));
  // Nothing is cached, yet the same colour gives the same bytes.
  EXPECT_EQ(trayIcon(kRed), ico);
  EXPECT_NE(trayIcon(kGrey), ico);
}

TEST(IconTest, LargeIconsHaveZeroSizeBytes) {
  const Bytes png = iconPNG(kGrey, 256);
  decode(png, 256);
  const Bytes ico = pngToICO(png, 256);
  EXPECT_EQ(ico[6], 0);
  EXPECT_EQ(ico[7], 0);
  EXPECT_EQ(pngToICO(png, 255)[6], 255);
}

// The Windows resources carry the drawing, not a picture of their own.
TEST(IconTest, ProgramIconIsTheDrawing) {
  std::FILE* f = std::fopen(COMPANION_SOURCE_DIR "/res/windows/companion.ico", "rb");
  ASSERT_NE(f, nullptr) << "res/windows/companion.ico";
  Bytes file;
  uint8_t buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) file.insert(file.end(), buf, buf + n);
  std::fclose(f);
  ASSERT_GT(file.size(), 22u);
  const Bytes want = programIcon();
  EXPECT_EQ(file[6], 0);  // 256 pixels
  EXPECT_EQ(le32(&file[14]), file.size() - 22);
  EXPECT_EQ(le32(&file[18]), 22u);
  const Bytes png(file.begin() + 22, file.end());
  EXPECT_EQ(decode(png, kProgramIconSize), decode(Bytes(want.begin() + 22, want.end()), kProgramIconSize))
      << "run tools/drawicon again";
}

}  // namespace
}  // namespace companion
