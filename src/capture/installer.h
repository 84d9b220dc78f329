// The capture driver's installer: fetches the driver project's home page,
// finds the installer's download link on it, downloads the installer into
// the user's temporary directory, checks its signature and starts it with
// administrator rights. It does not wait for the installer, never checks
// afterwards whether the driver is there (the capture loop looks for it on
// its own) and never deletes the download. Nothing is logged; every
// failure is returned, for the tray to show.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/installer.h"
#include "util/bytes.h"
#include "util/error.h"

namespace companion {

inline constexpr size_t kNpcapPageLimit = size_t(2) << 20;        // bytes of the page that are read
inline constexpr size_t kNpcapDownloadLimit = size_t(100) << 20;  // bytes of the installer that are written

// An answer to a plain GET: its status and, for 200, the body.
struct GetAnswer {
  int status = 0;
  Bytes body;
};

// The two requests, served by the service link (app wires them).
struct InstallerRequests {
  // The page, as the service link's fetch: "<url>: HTTP <status>" unless 200.
  std::function<Result<Bytes>(std::string_view url, size_t max)> fetch;
  // The installer: a GET with the User-Agent only; the body of a 200
  // answer cut at max bytes. Fails only for transport failures.
  std::function<Result<GetAnswer>(std::string_view url, size_t max)> get;
};

// The first download link on page: an absolute one on site (which ends in
// "/"), or a relative "dist/npcap-<digits and dots>.exe" resolved against
// it. A link that continues another address (another host's .../dist/npcap-
// ...) is not one. Empty when there is none.
std::string npcapLink(std::string_view page, std::string_view site);

// The whole installation from site. Without a link on the page it opens
// site + "#download" in the browser and fails with "Download-Link nicht
// gefunden, Seite geöffnet"; a download answered with another status than
// 200 fails with "npcap download: HTTP <status>". A file that fails the
// signature check is left in the directory and never started.
Status installNpcapFrom(std::string_view site, const InstallerRequests& requests,
                        const platform::InstallerSteps& steps);

}  // namespace companion
