// Writes the program's icon for the Windows resources: the tray icon's
// drawing at 256 x 256 pixels in green, in the ICO container. Run it again
// when the drawing changes:
//   build/linux/drawicon res/windows/companion.ico
#include <cstdio>

#include "tray/icon.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: drawicon OUT.ico\n");
    return 2;
  }
  const companion::Bytes ico = companion::programIcon();
  std::FILE* f = std::fopen(argv[1], "wb");
  if (!f || std::fwrite(ico.data(), 1, ico.size(), f) != ico.size() || std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
