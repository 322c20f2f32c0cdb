#pragma once
// The start-up lines that tell the user which addresses devices can reach the server on.

#include <netinet/in.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace revuzada {

struct InterfaceAddress {
    std::string interface;
    in_addr_t address = 0;  // network order
    bool up = false;
    bool loopback = false;
};

// The IPv4 addresses of this machine's interfaces, in the system's interface order.
std::vector<InterfaceAddress> SystemInterfaceAddresses();

// The first IPv4 address the host name resolves to; on many machines that is 127.0.x.1 from
// /etc/hosts, so it is only the last resort.
std::optional<std::string> HostNameAddress();

using InterfaceSource = std::function<std::vector<InterfaceAddress>()>;
using HostNameLookup = std::function<std::optional<std::string>()>;

// What the lines name: with a bound address, that address alone; otherwise each IPv4 address
// of an interface that is up and not loopback, in interface order, each once; only when there
// is none, the host name's address (none when it does not resolve).
std::vector<std::string> AddressesToAnnounce(in_addr_t bound, const InterfaceSource& interfaces,
                                             const HostNameLookup& hostName);

// Logs one IDS_LOCAL_ADDRESS line for each of AddressesToAnnounce.
void LogLocalAddresses(in_addr_t bound, const InterfaceSource& interfaces = SystemInterfaceAddresses,
                       const HostNameLookup& hostName = HostNameAddress);

}  // namespace revuzada
