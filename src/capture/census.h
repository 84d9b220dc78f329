// The game connection census: the IPv4 TCP connections that the game, its
// launcher or a platform that starts it hold open right now, as the
// operating system lists them (not as the capture saw them). Read by the
// diagnose report; keeps no state.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/bytes.h"

namespace companion {

struct GameConnection {
  std::string process;  // executable name of the owning process
  uint32_t state = 0;   // TCP state, Windows numbering: 2 listen, 5 established, ...
  std::string remote;   // "10.1.2.3:48000"
};

// Whether an executable name looks like the game's, its launcher's or a
// game platform's: it contains regnum, roclient, rolauncher, steam or ngd,
// or begins with game, in any letter case.
bool isGameProcess(std::string_view name);

// The connections of table (the layout of platform::tcpTableOwnerPid) whose
// owner, looked up in names, is a game process and which have a remote
// address; in table order. Rows beyond the count, or not wholly inside the
// buffer, are not read.
std::vector<GameConnection> gameConnectionsIn(ByteView table, const std::map<uint32_t, std::string>& names);

// The census of this machine; empty when no connection qualifies or the
// system's lists cannot be read.
std::vector<GameConnection> gameConnections();

// The census as the diagnose report carries it: an array of
// {"process", "remote", "state"} objects, or null when it is empty.
nlohmann::json toJson(const std::vector<GameConnection>& connections);

}  // namespace companion
