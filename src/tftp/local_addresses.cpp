/*
 * Finds the addresses to announce at start-up. SystemInterfaceAddresses and HostNameAddress read
 * the system, and AddressesToAnnounce picks from the bound addresses, the interfaces and the host
 * name through injectable sources. LogLocalAddresses then logs the IPv4 result, then the IPv6 one.
 */
#include "tftp/local_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>

#include "log/catalogue.h"
#include "log/log.h"
#include "pack/language_pack.h"

namespace revuzada {

std::vector<InterfaceAddress> SystemInterfaceAddresses() {
    std::vector<InterfaceAddress> found;
    ifaddrs* list = nullptr;
    // On failure the list is empty, so IPv4 falls back to the host name.
    if (::getifaddrs(&list) != 0) return found;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        const int family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        InterfaceAddress& a = found.emplace_back();
        a.interface = i->ifa_name ? i->ifa_name : "";
        if (family == AF_INET) {
            a.address = IpAddress::V4(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        } else {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            // The scope id is kept so that a link-local address is shown with its zone.
            a.address = IpAddress::V6(in6->sin6_addr, in6->sin6_scope_id);
        }
        a.up = (i->ifa_flags & IFF_UP) != 0;
        a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    }
    ::freeifaddrs(list);
    return found;
}

std::optional<std::string> HostNameAddress() {
    char host[256] = {};
    // One byte short of the buffer, so the zeroed last byte keeps the name terminated even when it
    // is cut.
    if (::gethostname(host, sizeof host - 1) != 0) return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return std::nullopt;
    const std::string address =
        IpAddress::V4(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr).ToString();
    ::freeaddrinfo(found);
    return address;
}

std::vector<std::string> AddressesToAnnounce(int family, const std::vector<IpAddress>& bound,
                                             const InterfaceSource& interfaces,
                                             const HostNameLookup& hostName) {
    std::vector<std::string> addresses;
    // Adds a text only once, keeping first-seen order, so an address met twice is announced once.
    auto add = [&](std::string text) {
        if (std::find(addresses.begin(), addresses.end(), text) == addresses.end())
            addresses.push_back(std::move(text));
    };
    bool everyInterface = bound.empty();
    for (const IpAddress& a : bound) {
        if (a.family() != family) continue;
        if (a.isAny()) everyInterface = true;
        else add(a.ToString());
    }
    // Returns here only when bound addresses exist without an any-address of this family; for
    // example, IPv4-only bound addresses asked for AF_INET6 give an empty list.
    if (!everyInterface) return addresses;

    std::vector<std::string> linkLocal;
    for (const InterfaceAddress& a : interfaces()) {
        if (!a.up || a.loopback || a.address.family() != family) continue;
        if (family == AF_INET6 && a.address.isLinkLocal()) {
            linkLocal.push_back(a.address.ToString());
            continue;
        }
        add(a.address.ToString());
    }
    if (addresses.empty()) {
        if (family == AF_INET) {
            if (auto address = hostName()) add(std::move(*address));
        } else {
            for (std::string& a : linkLocal) add(std::move(a));
        }
    }
    return addresses;
}

void LogLocalAddresses(const std::vector<IpAddress>& bound, bool ipv6, const InterfaceSource& interfaces,
                       const HostNameLookup& hostName) {
    for (const std::string& address : AddressesToAnnounce(AF_INET, bound, interfaces, hostName))
        LogEvent(LoadText(IDS_LOCAL_ADDRESS), address);
    if (!ipv6) return;
    for (const std::string& address : AddressesToAnnounce(AF_INET6, bound, interfaces, hostName))
        LogEvent(LoadText(IDS_LOCAL_ADDRESS6), address);
}

}  // namespace revuzada
