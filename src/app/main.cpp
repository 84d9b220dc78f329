#include <cstdio>

#include "build_config.h"
#include "platform/platform.h"

int main(int, char**) {
  companion::platform::initStdio();
  std::printf("%s\n", companion::kVersion);
  return 0;
}
