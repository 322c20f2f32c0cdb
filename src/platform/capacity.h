#pragma once
// What the system can take: the path MTU towards a peer, the free space of a file system.

#include <cstdint>
#include <optional>
#include <string>

namespace revuzada {

// The path MTU of a connected UDP socket as the kernel knows it now; nullopt when the socket
// is not connected or the system cannot tell.
std::optional<int> PathMtu(int connectedSocket);

// Bytes an unprivileged writer can still store on the file system holding `directory`;
// nullopt when it cannot be asked.
std::optional<std::uint64_t> FreeBytes(const std::string& directory);

}  // namespace revuzada
