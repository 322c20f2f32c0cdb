#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/address.h"

namespace revuzada {

constexpr int kSocketCreateFailed = -5;
constexpr int kSocketBindFailed = -10;

// A UDP socket bound to `port` on `address` (the family's any-address for every interface),
// without address reuse, so binding fails while another socket holds the port. An IPv6 socket
// takes IPv6 alone: IPv4 has a socket of its own, so each client arrives in its own family.
// Returns the socket, kSocketCreateFailed or kSocketBindFailed (errno set).
int OpenUdpPort(std::uint16_t port, bool nonBlocking, const IpAddress& address = IpAddress::AnyV4());

// What a listener opens for `port`: one socket per address in `addresses`, or, when there are
// none, one for every IPv4 and one for every IPv6 interface.
struct ServicePorts {
    std::vector<int> sockets;
    bool ipv6Missing = false;  // no addresses were given and the system has no IPv6
};

// The same ports, or nullopt (errno set) when one cannot be opened; those opened already are
// closed again.
std::optional<ServicePorts> OpenServicePorts(std::uint16_t port, const std::vector<IpAddress>& addresses);

// A listener's ports, non-blocking. When one cannot be opened the service cannot run: the
// message `failureTextId` is shown (caption "msg"), the log file is written out and closed, and
// the process ends with status 0. A system without IPv6 is no failure when no address was
// given: IPv4 is served alone.
ServicePorts OpenServicePortsOrEnd(std::uint16_t port, const std::vector<IpAddress>& addresses,
                                   int failureTextId);

// Waits up to `timeoutMs` for `fd` to become readable: 1 readable, 0 timed out, -1 failed
// (errno set).
int WaitReadable(int fd, int timeoutMs);

// Waits up to `timeoutMs` for any of the sockets in `polled` (their events are set here);
// each one's revents says whether it is readable. The number readable, 0 timed out, -1 failed
// (errno set).
int WaitReadable(std::span<pollfd> polled, int timeoutMs);
// Whether a socket waited on with the above has something to read.
inline bool IsReadable(const pollfd& p) { return (p.revents & (POLLIN | POLLERR)) != 0; }

}  // namespace revuzada
