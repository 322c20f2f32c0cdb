#include "tftp/udp.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "log/log.h"
#include "pack/language_pack.h"
#include "platform/message_box.h"
#include "platform/process.h"

namespace revuzada {

int OpenUdpPort(std::uint16_t port, bool nonBlocking, const IpAddress& address) {
    const int fd = ::socket(address.family(), SOCK_DGRAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return kSocketCreateFailed;
    const int on = 1;
    if (!address.isV4()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    const Endpoint local(address, port);
    if (::bind(fd, local.raw(), local.length()) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return kSocketBindFailed;
    }
    return fd;
}

namespace {

[[noreturn]] void EndForPort(int failureTextId) {
    ShowMessageBox(std::string(LoadText(failureTextId)), "msg");
    CloseLogFile();  // the buffered lines reach the file before the process ends
    EndProcess(0);
}

// Whether a failure to open an IPv6 socket means the system has no IPv6 (rather than, say,
// the port being taken).
bool MeansNoIpv6(int result, int error) {
    if (result == kSocketCreateFailed) return error == EAFNOSUPPORT || error == EPROTONOSUPPORT;
    return error == EADDRNOTAVAIL || error == EAFNOSUPPORT;
}

}  // namespace

std::optional<ServicePorts> OpenServicePorts(std::uint16_t port,
                                             const std::vector<IpAddress>& addresses) {
    ServicePorts ports;
    auto fail = [&]() -> std::optional<ServicePorts> {
        const int error = errno;
        for (const int fd : ports.sockets) ::close(fd);
        errno = error;
        return std::nullopt;
    };
    if (!addresses.empty()) {
        for (const IpAddress& address : addresses) {
            const int fd = OpenUdpPort(port, true, address);
            if (fd < 0) return fail();
            ports.sockets.push_back(fd);
        }
        return ports;
    }
    const int v4 = OpenUdpPort(port, true, IpAddress::AnyV4());
    if (v4 < 0) return fail();
    ports.sockets.push_back(v4);
    const int v6 = OpenUdpPort(port, true, IpAddress::AnyV6());
    if (v6 >= 0) {
        ports.sockets.push_back(v6);
    } else if (MeansNoIpv6(v6, errno)) {
        ports.ipv6Missing = true;
    } else {
        return fail();
    }
    return ports;
}

ServicePorts OpenServicePortsOrEnd(std::uint16_t port, const std::vector<IpAddress>& addresses,
                                   int failureTextId) {
    auto ports = OpenServicePorts(port, addresses);
    if (!ports) EndForPort(failureTextId);
    return std::move(*ports);
}

int WaitReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, timeoutMs);
    if (r < 0) return -1;
    return r == 0 ? 0 : 1;
}

int WaitReadable(std::span<pollfd> polled, int timeoutMs) {
    for (pollfd& p : polled) {
        p.events = POLLIN;
        p.revents = 0;
    }
    return ::poll(polled.data(), polled.size(), timeoutMs);
}

}  // namespace revuzada
