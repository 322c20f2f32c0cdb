#include "platform/capacity.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>

namespace revuzada {

std::optional<int> PathMtu(int connectedSocket) {
    int mtu = 0;
    socklen_t length = sizeof mtu;
    if (::getsockopt(connectedSocket, IPPROTO_IP, IP_MTU, &mtu, &length) != 0 || mtu <= 0)
        return std::nullopt;
    return mtu;
}

std::optional<std::uint64_t> FreeBytes(const std::string& directory) {
    struct statvfs fs {};
    if (::statvfs(directory.c_str(), &fs) != 0) return std::nullopt;
    const std::uint64_t blocks = fs.f_bavail;
    const std::uint64_t size = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
    if (size != 0 && blocks > UINT64_MAX / size) return UINT64_MAX;
    return blocks * size;
}

}  // namespace revuzada
