// Starts tools/refservice for the tests of this process (tests/refservice.h).
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "refservice.h"
#include "testutil.h"

namespace companion::test {

RefServiceStart startRefService() {
  static TempDir data;
  // exec: the service's parent is this process, whose end it watches for.
  const std::string cmd = fmt::format(
      "exec /usr/bin/python3 '{}/tools/refservice/refservice.py' --data '{}' --tls-port 0 --proxy-port 0 "
      "--exit-with-parent",
      COMPANION_SOURCE_DIR, data.path().string());
  // Never closed: pclose would wait for the service to end.
  std::FILE* out = popen(cmd.c_str(), "r");
  if (!out) return {std::nullopt, "cannot start the reference service", false};
  RefService s;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, out)) {
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    auto after = [&](std::string_view prefix) { return line.substr(prefix.size()); };
    if (line == "ready") return {s, "", false};
    if (line.starts_with("listening on http://")) s.url = after("listening on ");
    if (line.starts_with("listening on https://")) s.tlsURL = after("listening on ");
    if (line.starts_with("proxy on ")) s.proxyURL = after("proxy on ");
    if (line.starts_with("test CA ")) s.caFile = after("test CA ");
  }
  return {std::nullopt, "the reference service did not start (see its error above)", false};
}

}  // namespace companion::test
