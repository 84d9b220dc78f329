// The census from /proc: names from /proc/<pid>/comm (whole from the
// command line where comm cut them), socket owners from the links under
// /proc/<pid>/fd, connections from /proc/net/tcp (the calling process's
// network namespace).
#include "platform/census.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace companion::platform {
namespace {

namespace fs = std::filesystem;

std::optional<uint32_t> parseNumber(std::string_view s, int base = 10) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The ids of the running processes, ascending.
std::vector<uint32_t> processIds() {
  std::vector<uint32_t> ids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    if (auto id = parseNumber(it->path().filename().string())) ids.push_back(*id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Socket inode -> the lowest id of a process holding it. A socket shared
// by several processes (inherited across fork) is listed once, as the
// Windows table lists one owner.
std::unordered_map<uint64_t, uint32_t> socketOwners() {
  std::unordered_map<uint64_t, uint32_t> owners;
  for (uint32_t id : processIds()) {
    std::error_code ec;
    const fs::path fds = fs::path("/proc") / std::to_string(id) / "fd";
    for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code lec;
      const std::string target = fs::read_symlink(it->path(), lec).string();
      constexpr std::string_view kPrefix = "socket:[";
      if (lec || !target.starts_with(kPrefix) || !target.ends_with(']')) continue;
      const std::string_view digits =
          std::string_view(target).substr(kPrefix.size(), target.size() - kPrefix.size() - 1);
      uint64_t inode = 0;
      auto [end2, perr] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
      if (perr == std::errc() && end2 == digits.data() + digits.size()) owners.try_emplace(inode, id);
    }
  }
  return owners;
}

// The kernel's TCP states (include/net/tcp_states.h) in the Windows numbering.
uint32_t windowsState(uint32_t linuxState) {
  switch (linuxState) {
    case 1: return 5;    // established
    case 2: return 3;    // SYN sent
    case 3: return 4;    // SYN received
    case 4: return 6;    // FIN wait 1
    case 5: return 7;    // FIN wait 2
    case 6: return 11;   // time wait
    case 7: return 1;    // closed
    case 8: return 8;    // close wait
    case 9: return 10;   // last ACK
    case 10: return 2;   // listen
    case 11: return 9;   // closing
    case 12: return 4;   // new SYN received (a request not yet a socket)
    default: return 1;
  }
}

void appendLe32(Bytes& out, uint32_t v) {
  uint8_t b[4];
  putLe32(b, v);
  out.insert(out.end(), b, b + 4);
}

// "0100007F:1F90": the address as the kernel holds it (network order),
// printed as a host-order number; the port as a host-order number.
bool putEndpoint(Bytes& out, std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  auto addr = parseNumber(text.substr(0, colon), 16);
  auto port = parseNumber(text.substr(colon + 1), 16);
  if (!addr || !port || *port > 0xffff) return false;
  uint8_t a[4];
  std::memcpy(a, &*addr, 4);  // back to the kernel's byte order
  out.insert(out.end(), a, a + 4);
  const uint8_t p[4] = {uint8_t(*port >> 8), uint8_t(*port), 0, 0};
  out.insert(out.end(), p, p + 4);
  return true;
}

// The kernel keeps at most this many bytes of a process's name in comm.
constexpr size_t kCommLength = 15;

// A name that comm may have cut short is taken whole from the first word
// of the command line when that word's last path component (after "/", or
// "\\" for a Windows program run by Wine) begins with it.
std::string wholeName(uint32_t id, std::string comm) {
  if (comm.size() < kCommLength) return comm;
  std::ifstream in(fs::path("/proc") / std::to_string(id) / "cmdline", std::ios::binary);
  std::string first;
  if (!in || !std::getline(in, first, '\0')) return comm;
  const size_t slash = first.find_last_of("/\\");
  std::string base = slash == std::string::npos ? first : first.substr(slash + 1);
  return base.starts_with(comm) ? base : comm;
}

}  // namespace

std::map<uint32_t, std::string> processNames() {
  std::map<uint32_t, std::string> names;
  for (uint32_t id : processIds()) {
    std::ifstream in(fs::path("/proc") / std::to_string(id) / "comm");
    std::string name;
    if (in && std::getline(in, name)) names[id] = wholeName(id, std::move(name));
  }
  return names;
}

Bytes tcpTableOwnerPid() {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  if (!in || !std::getline(in, line)) return {};  // the heading
  const auto owners = socketOwners();
  Bytes table(4, 0);
  uint32_t rows = 0;
  while (std::getline(in, line)) {
    //   sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    auto st = parseNumber(state, 16);
    if (!st) continue;
    Bytes row;
    appendLe32(row, windowsState(*st));
    if (!putEndpoint(row, local) || !putEndpoint(row, remote)) continue;
    uint32_t owner = 0;  // sockets in time wait have no inode and no owner
    uint64_t ino = 0;
    if (std::from_chars(inode.data(), inode.data() + inode.size(), ino).ec == std::errc() && ino != 0) {
      if (auto it = owners.find(ino); it != owners.end()) owner = it->second;
    }
    appendLe32(row, owner);
    table.insert(table.end(), row.begin(), row.end());
    ++rows;
  }
  putLe32(table.data(), rows);
  return table;
}

}  // namespace companion::platform
