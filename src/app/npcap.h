// "Npcap installieren …": the capture driver's installer from the driver's
// site, over the service link's requests (Windows); on Linux the German
// text naming the libpcap package. The tray runs it on a thread of its own
// and shows a failure to the player.
#pragma once

#include "capture/installer.h"
#include "util/error.h"

namespace companion {

// The page through fetch (User-Agent, "Cache-Control: no-cache", 600 s),
// the installer through a plain GET (User-Agent only, 600 s).
InstallerRequests installerRequests();

// Installs from the build's driver site with the platform's steps.
Status installNpcap();

}  // namespace companion
