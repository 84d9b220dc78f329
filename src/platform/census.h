// The operating system's view of running processes and their IPv4 TCP
// connections, for the game connection census. Stateless; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "util/bytes.h"

namespace companion::platform {

// Executable file name of every running process by process id (Windows:
// the Tool Help snapshot, "RoClient.exe"; Linux: /proc/<pid>/comm, and
// where the kernel cut that at 15 bytes the whole name from the command
// line). Empty when the list cannot be taken.
std::map<uint32_t, std::string> processNames();

// The IPv4 TCP table with the owning process of each connection, in the
// layout of the Windows table class 5 (TCP_TABLE_OWNER_PID_ALL): a 32-bit
// little-endian row count, then rows of six little-endian 32-bit words:
// state (1 closed .. 12 delete TCB, 5 established), local address, local
// port, remote address, remote port, owning process id. Addresses are in
// network byte order; a port is in network byte order in the low 16 bits
// of its word. The buffer may be longer than the rows (room left over) and,
// from the system, is not trusted to be long enough for its count. Empty
// when the table cannot be read.
Bytes tcpTableOwnerPid();

}  // namespace companion::platform
