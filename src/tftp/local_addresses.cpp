#include "tftp/local_addresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>

#include "log/catalogue.h"
#include "log/log.h"
#include "pack/language_pack.h"
#include "tftp/udp.h"

namespace revuzada {

namespace {

std::string Dotted(in_addr_t address) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = address;
    return DottedAddress(in);
}

}  // namespace

std::vector<InterfaceAddress> SystemInterfaceAddresses() {
    std::vector<InterfaceAddress> found;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return found;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        InterfaceAddress& a = found.emplace_back();
        a.interface = i->ifa_name ? i->ifa_name : "";
        a.address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        a.up = (i->ifa_flags & IFF_UP) != 0;
        a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    }
    ::freeifaddrs(list);
    return found;
}

std::optional<std::string> HostNameAddress() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return std::nullopt;
    const std::string address = DottedAddress(*reinterpret_cast<const sockaddr_in*>(found->ai_addr));
    ::freeaddrinfo(found);
    return address;
}

std::vector<std::string> AddressesToAnnounce(in_addr_t bound, const InterfaceSource& interfaces,
                                             const HostNameLookup& hostName) {
    if (bound != htonl(INADDR_ANY)) return {Dotted(bound)};
    std::vector<std::string> addresses;
    for (const InterfaceAddress& a : interfaces()) {
        if (!a.up || a.loopback) continue;
        std::string dotted = Dotted(a.address);
        if (std::find(addresses.begin(), addresses.end(), dotted) == addresses.end())
            addresses.push_back(std::move(dotted));
    }
    if (addresses.empty()) {
        if (auto address = hostName()) addresses.push_back(std::move(*address));
    }
    return addresses;
}

void LogLocalAddresses(in_addr_t bound, const InterfaceSource& interfaces,
                       const HostNameLookup& hostName) {
    for (const std::string& address : AddressesToAnnounce(bound, interfaces, hostName))
        LogEvent(LoadText(IDS_LOCAL_ADDRESS), address);
}

}  // namespace revuzada
