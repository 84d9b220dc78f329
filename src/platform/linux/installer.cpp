#include "platform/installer.h"

namespace companion::platform {

Result<InstallerSteps> installerSteps() {
  return fail(
      "unter Linux kommt libpcap aus der Paketverwaltung – bitte das Paket libpcap0.8 installieren "
      "(Debian und Ubuntu: sudo apt install libpcap0.8)");
}

}  // namespace companion::platform
