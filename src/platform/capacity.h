#pragma once
// What the system can take: the path MTU towards a peer, the free space of a file system.

#include <cstdint>
#include <optional>
#include <string>

namespace revuzada {

// The path MTU of a connected UDP socket as the kernel knows it now; nullopt when the socket
// is not connected or the system cannot tell.
std::optional<int> PathMtu(int connectedSocket);

// AF_INET or AF_INET6 for a socket of that family; AF_UNSPEC when it cannot be told.
int SocketFamily(int socket);

// Bytes an unprivileged writer can still store on the file system holding `directory`;
// nullopt when it cannot be asked.
std::optional<std::uint64_t> FreeBytes(const std::string& directory);

}  // namespace revuzada
