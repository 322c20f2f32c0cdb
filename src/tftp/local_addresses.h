#pragma once
// The start-up lines that tell the user which addresses devices can reach the server on.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/address.h"

namespace revuzada {

struct InterfaceAddress {
    std::string interface;
    IpAddress address;  // IPv6 link-local ones with their interface as zone
    bool up = false;
    bool loopback = false;
};

// The IPv4 and IPv6 addresses of this machine's interfaces, in the system's interface order.
std::vector<InterfaceAddress> SystemInterfaceAddresses();

// The first IPv4 address the host name resolves to; on many machines that is 127.0.x.1 from
// /etc/hosts, so it is only the last resort.
std::optional<std::string> HostNameAddress();

using InterfaceSource = std::function<std::vector<InterfaceAddress>()>;
using HostNameLookup = std::function<std::optional<std::string>()>;

// What the lines of `family` (AF_INET, AF_INET6) name. The bound addresses of that family
// when any is given (an any-address stands for every interface of its family); with bound
// addresses of the other family only, none. Every interface, as far as the server listens on
// them: IPv4, each address of an interface that is up and not loopback, in interface order,
// each once, and only when there is none the host name's address; IPv6, likewise the global
// addresses, and the link-local ones (with their zone) only when there is no other.
std::vector<std::string> AddressesToAnnounce(int family, const std::vector<IpAddress>& bound,
                                             const InterfaceSource& interfaces,
                                             const HostNameLookup& hostName);

// Logs one IDS_LOCAL_ADDRESS line for each IPv4 address of AddressesToAnnounce, then one
// IDS_LOCAL_ADDRESS6 line for each IPv6 one (none when the system has no IPv6).
void LogLocalAddresses(const std::vector<IpAddress>& bound, bool ipv6,
                       const InterfaceSource& interfaces = SystemInterfaceAddresses,
                       const HostNameLookup& hostName = HostNameAddress);

}  // namespace revuzada
