/*
 * Asks the kernel about a socket or a file system, and answers nullopt (or AF_UNSPEC) when the
 * question fails, so callers keep their own defaults. PathMtu first asks SocketFamily which
 * protocol level to query.
 */
#include "platform/capacity.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>

namespace revuzada {

int SocketFamily(int socket) {
    int family = AF_UNSPEC;
    socklen_t length = sizeof family;
    if (::getsockopt(socket, SOL_SOCKET, SO_DOMAIN, &family, &length) != 0) return AF_UNSPEC;
    return family;
}

std::optional<int> PathMtu(int connectedSocket) {
    int mtu = 0;
    socklen_t length = sizeof mtu;
    const bool v6 = SocketFamily(connectedSocket) == AF_INET6;
    // Any family other than AF_INET6, including AF_UNSPEC, is asked at the IPv4 level. A zero or
    // negative answer counts as unknown.
    if (::getsockopt(connectedSocket, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_MTU : IP_MTU, &mtu,
                     &length) != 0 ||
        mtu <= 0)
        return std::nullopt;
    return mtu;
}

std::optional<std::uint64_t> FreeBytes(const std::string& directory) {
    struct statvfs fs {};
    if (::statvfs(directory.c_str(), &fs) != 0) return std::nullopt;
    const std::uint64_t blocks = fs.f_bavail;
    const std::uint64_t size = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
    // Blocks times block size can pass 64 bits; the result then stays at UINT64_MAX instead of
    // wrapping.
    if (size != 0 && blocks > UINT64_MAX / size) return UINT64_MAX;
    return blocks * size;
}

}  // namespace revuzada
