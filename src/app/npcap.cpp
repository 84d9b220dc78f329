#include "app/npcap.h"

#include "build_config.h"
#include "platform/installer.h"
#include "service/http.h"

namespace companion {

InstallerRequests installerRequests() {
  return {[](std::string_view url, size_t max) { return fetch(url, max); },
          [](std::string_view url, size_t max) -> Result<GetAnswer> {
            auto a = get(url, max);
            if (!a) return std::unexpected(std::move(a.error()));
            return GetAnswer{a->status, std::move(a->body)};
          }};
}

Status installNpcap() {
  auto steps = platform::installerSteps();
  if (!steps) return std::unexpected(std::move(steps.error()));
  return installNpcapFrom(kNpcapURL, installerRequests(), *steps);
}

}  // namespace companion
