// The start-up address lines: which addresses they name, from a made-up interface list.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "log/catalogue.h"
#include "log/log.h"
#include "pack/language_pack.h"
#include "tftp/local_addresses.h"
#include "support/tftp_client.h"

namespace revuzada {
namespace {

// Dereferences the parse result, so every text must be a valid address; a link-local one needs its
// zone.
InterfaceAddress If(const char* name, const char* address, bool up, bool loopback = false) {
    return {name, *IpAddress::Parse(address), up, loopback};
}

// Order matters: announced addresses follow this list. It includes a loopback entry, interfaces
// that are down, a second address on one interface, a repeated address, a link-local address and
// global IPv6 addresses.
const std::vector<InterfaceAddress> kMachine = {
    If("lo", "127.0.0.1", true, true),
    If("eth0", "192.168.1.40", false),   // down
    If("wlan0", "10.20.0.7", true),
    If("wlan0", "10.20.0.8", true),      // a second address of the same interface
    If("docker0", "172.17.0.1", true),
    If("br0", "10.20.0.7", true),        // the same address again
    If("lo", "::1", true, true),
    If("wlan0", "fe80::1%lo", true),     // link-local (zone: any interface of the test machine)
    If("wlan0", "2001:db8::7", true),
    If("eth0", "2001:db8::40", false),   // down
    If("br0", "fd00:1::7", true),
};

// Wraps a fixed list in a callback that returns a copy of it on each call, the form in which
// AddressesToAnnounce takes the interface list.
auto List(std::vector<InterfaceAddress> l) { return [l] { return l; }; }
std::vector<IpAddress> Bound(std::initializer_list<const char*> texts) {
    std::vector<IpAddress> bound;
    for (const char* t : texts) bound.push_back(*IpAddress::Parse(t));
    return bound;
}

TEST(AddressesToAnnounce, NamesEachUsableInterfaceAddressInOrderElseTheHostName) {
    int lookups = 0;
    // Counts calls, so the test can show the host name is not looked up when the interfaces or the
    // bound addresses already give an answer.
    auto hostName = [&]() -> std::optional<std::string> {
        ++lookups;
        return "127.0.1.1";
    };
    auto list = [](std::vector<InterfaceAddress> l) { return List(l); };
    const std::vector<IpAddress> any;
    EXPECT_EQ(AddressesToAnnounce(AF_INET, any, list(kMachine), hostName),
              (std::vector<std::string>{"10.20.0.7", "10.20.0.8", "172.17.0.1"}));
    EXPECT_EQ(lookups, 0);
    // Bound to one address: that one alone, whatever the interfaces.
    EXPECT_EQ(AddressesToAnnounce(AF_INET, Bound({"192.168.1.40"}), list(kMachine), hostName),
              (std::vector<std::string>{"192.168.1.40"}));
    EXPECT_EQ(AddressesToAnnounce(AF_INET, Bound({"127.0.0.1"}), list({}), hostName),
              (std::vector<std::string>{"127.0.0.1"}));
    EXPECT_EQ(lookups, 0);
    // Nothing but loopback and interfaces that are down: the host name, as the last resort.
    const std::vector<InterfaceAddress> offline = {If("lo", "127.0.0.1", true, true),
                                                   If("eth0", "192.168.1.40", false)};
    EXPECT_EQ(AddressesToAnnounce(AF_INET, any, list(offline), hostName),
              (std::vector<std::string>{"127.0.1.1"}));
    // With no usable interface and no host name the result is empty, not a placeholder.
    EXPECT_EQ(AddressesToAnnounce(AF_INET, any, list({}), [] { return std::nullopt; }),
              std::vector<std::string>{});
}

TEST(LogLocalAddresses, OneLinePerAddress) {
    // Clears any log state left by other tests, and does so again before the checks below so that
    // a failing assertion leaves nothing behind either.
    ResetLogForTest();
    LanguagePack pack;
    pack.strings[IDS_LOCAL_ADDRESS] = "Local IPv4 address: %s";
    InstallLanguagePack(pack);
    AttachLog("/dev/null");
    // The IPv6 format is installed after the log is attached, and the IPv6 lines below must still
    // use it.
    pack.strings[IDS_LOCAL_ADDRESS6] = "Local IPv6 address: %s";
    InstallLanguagePack(pack);
    // No bound addresses, with IPv6 lines turned on, over the fixed interface list.
    LogLocalAddresses({}, true, [] { return kMachine; }, [] { return "127.0.1.1"; });
    const std::vector<std::string> lines = LogListLines();
    ResetLogForTest();
    // Three IPv4 lines come first, then two IPv6 lines; link-local, loopback and down addresses
    // are left out.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].substr(kLogPrefixLength), "Local IPv4 address: 10.20.0.7");
    EXPECT_EQ(lines[1].substr(kLogPrefixLength), "Local IPv4 address: 10.20.0.8");
    EXPECT_EQ(lines[2].substr(kLogPrefixLength), "Local IPv4 address: 172.17.0.1");
    EXPECT_EQ(lines[3].substr(kLogPrefixLength), "Local IPv6 address: 2001:db8::7");
    EXPECT_EQ(lines[4].substr(kLogPrefixLength), "Local IPv6 address: fd00:1::7");
}

// For IPv6, loopback and down interfaces are dropped, and a link-local address is named only when
// no global one is left, as the second list shows.
TEST(AddressesToAnnounce, NamesGlobalIpv6AddressesAndLinkLocalOnlyWithoutThem) {
    auto none = []() -> std::optional<std::string> { return std::nullopt; };
    EXPECT_EQ(AddressesToAnnounce(AF_INET6, {}, List(kMachine), none),
              (std::vector<std::string>{"2001:db8::7", "fd00:1::7"}));
    const std::vector<InterfaceAddress> linkLocalOnly = {If("lo", "::1", true, true),
                                                         If("eth0", "fe80::1%lo", true)};
    EXPECT_EQ(AddressesToAnnounce(AF_INET6, {}, List(linkLocalOnly), none),
              (std::vector<std::string>{"fe80::1%lo"}));
    // Bound addresses: each family names its own; an any-address stands for its interfaces.
    EXPECT_EQ(AddressesToAnnounce(AF_INET6, Bound({"127.0.0.1", "::1"}), List(kMachine), none),
              (std::vector<std::string>{"::1"}));
    EXPECT_EQ(AddressesToAnnounce(AF_INET6, Bound({"127.0.0.1"}), List(kMachine), none),
              std::vector<std::string>{});
    EXPECT_EQ(AddressesToAnnounce(AF_INET, Bound({"::"}), List(kMachine), none), std::vector<std::string>{});
    // The "::" any-address stands for the interface addresses, so the result matches the unbound
    // IPv6 case.
    EXPECT_EQ(AddressesToAnnounce(AF_INET6, Bound({"::", "127.0.0.1"}), List(kMachine), none),
              (std::vector<std::string>{"2001:db8::7", "fd00:1::7"}));
    // Several bound addresses are all named, in the order they were given.
    EXPECT_EQ(AddressesToAnnounce(AF_INET, Bound({"10.1.1.1", "10.1.1.2"}), List(kMachine), none),
              (std::vector<std::string>{"10.1.1.1", "10.1.1.2"}));
}

TEST(LogLocalAddresses, NamesNoIpv6AddressWithoutIpv6) {
    ResetLogForTest();
    LanguagePack pack;
    pack.strings[IDS_LOCAL_ADDRESS] = "v4 %s";
    pack.strings[IDS_LOCAL_ADDRESS6] = "v6 %s";
    InstallLanguagePack(pack);
    AttachLog("/dev/null");
    // With IPv6 turned off, only the three IPv4 lines are written.
    LogLocalAddresses({}, false, [] { return kMachine; }, [] { return "127.0.1.1"; });
    const std::vector<std::string> lines = LogListLines();
    ResetLogForTest();
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string& line : lines) EXPECT_EQ(line.find("v6"), std::string::npos) << line;
}

TEST(SystemInterfaceAddresses, FlagsTheLoopbackInterface) {
    bool sawLoopback = false;
    for (const InterfaceAddress& a : SystemInterfaceAddresses()) {
        if (a.address == IpAddress::V4(test::Ipv4("127.0.0.1"))) {
            sawLoopback = true;
            EXPECT_TRUE(a.loopback) << a.interface;
            EXPECT_TRUE(a.up) << a.interface;
        }
    }
    EXPECT_TRUE(sawLoopback);
}

}  // namespace
}  // namespace revuzada
