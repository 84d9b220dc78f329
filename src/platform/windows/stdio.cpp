#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/platform.h"

namespace companion::platform {

void initStdio() {
  // The C runtime opens the standard streams in text mode, which would turn
  // every "\n" of the JSON into "\r\n" and corrupt piped pcap bytes.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace companion::platform
