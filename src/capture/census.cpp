#include "capture/census.h"

#include <regex>

#include <fmt/format.h>

#include "platform/census.h"

namespace companion {
namespace {

constexpr size_t kRowSize = 24;

}  // namespace

bool isGameProcess(std::string_view name) {
  // Names are at most a path component long, so a backtracking matcher is fine.
  static const std::regex kPattern("regnum|roclient|^game|rolauncher|steam|ngd",
                                   std::regex::ECMAScript | std::regex::icase);
  return std::regex_search(name.begin(), name.end(), kPattern);
}

std::vector<GameConnection> gameConnectionsIn(ByteView table, const std::map<uint32_t, std::string>& names) {
  std::vector<GameConnection> out;
  if (table.size() < 4) return out;
  const uint32_t count = le32(table.data());
  for (size_t i = 0; i < count && 4 + kRowSize * (i + 1) <= table.size(); ++i) {
    const uint8_t* row = table.data() + 4 + kRowSize * i;
    auto owner = names.find(le32(row + 20));
    if (owner == names.end() || !isGameProcess(owner->second)) continue;
    const uint8_t* remote = row + 12;  // network order, as in memory
    if (remote[0] == 0 && remote[1] == 0 && remote[2] == 0 && remote[3] == 0) continue;  // no peer
    const unsigned port = be16(row + 16);  // network order in the word's low half
    out.push_back({owner->second, le32(row),
                   fmt::format("{}.{}.{}.{}:{}", remote[0], remote[1], remote[2], remote[3], port)});
  }
  return out;
}

std::vector<GameConnection> gameConnections() {
  // Names first: a process that starts after this has no name and is left out.
  const auto names = platform::processNames();
  return gameConnectionsIn(platform::tcpTableOwnerPid(), names);
}

nlohmann::json toJson(const std::vector<GameConnection>& connections) {
  if (connections.empty()) return nullptr;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : connections) list.push_back({{"process", c.process}, {"state", c.state}, {"remote", c.remote}});
  return list;
}

}  // namespace companion
