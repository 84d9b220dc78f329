#include "capture/installer.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>

#include <fmt/format.h>

namespace companion {
namespace {

namespace fs = std::filesystem;

std::string escapeRegex(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::strchr(".^$|()[]{}*+?\\", c)) out += '\\';
    out += c;
  }
  return out;
}

// Characters that can stand inside an address: a relative link right after
// one of them is the tail of some other address, not a link of its own.
bool continuesAddress(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/.-_~%:@+", c);
}

std::string pathText(const fs::path& p) {
  const auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace

std::string npcapLink(std::string_view page, std::string_view site) {
  const std::regex pattern("(?:" + escapeRegex(site) + ")?dist/npcap-[0-9.]+\\.exe");
  using It = std::regex_iterator<std::string_view::const_iterator>;
  for (It m(page.begin(), page.end(), pattern), end; m != end; ++m) {
    const std::string link = m->str();
    const size_t at = size_t(m->position());
    if (link.starts_with('d') && at > 0 && continuesAddress(page[at - 1])) continue;
    return link.starts_with('d') ? std::string(site) + link : link;
  }
  return {};
}

Status installNpcapFrom(std::string_view site, const InstallerRequests& requests,
                        const platform::InstallerSteps& steps) {
  auto page = requests.fetch(site, kNpcapPageLimit);
  if (!page) return std::unexpected(std::move(page.error()));
  const std::string url =
      npcapLink(std::string_view(reinterpret_cast<const char*>(page->data()), page->size()), site);
  if (url.empty()) {
    (void)steps.openPage(std::string(site) + "#download");
    return fail("Download-Link nicht gefunden, Seite geöffnet");
  }

  auto answer = requests.get(url, kNpcapDownloadLimit);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->status != 200) return fail(fmt::format("npcap download: HTTP {}", answer->status));

  // The link's last segment, "npcap-<version>.exe": no separators in it.
  const fs::path file = steps.dir / fs::path(url.substr(url.rfind('/') + 1));
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (out) out.write(reinterpret_cast<const char*>(answer->body.data()), std::streamsize(answer->body.size()));
    if (out) out.close();
    if (!out) return fail(fmt::format("{}: {}", pathText(file), std::strerror(errno)));
  }
  if (auto ok = steps.verify(file); !ok) return ok;
  return steps.start(file);
}

}  // namespace companion
