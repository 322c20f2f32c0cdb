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

InterfaceAddress If(const char* name, const char* address, bool up, bool loopback = false) {
    return {name, test::Ipv4(address), up, loopback};
}

const std::vector<InterfaceAddress> kMachine = {
    If("lo", "127.0.0.1", true, true),
    If("eth0", "192.168.1.40", false),   // down
    If("wlan0", "10.20.0.7", true),
    If("wlan0", "10.20.0.8", true),      // a second address of the same interface
    If("docker0", "172.17.0.1", true),
    If("br0", "10.20.0.7", true),        // the same address again
};

TEST(AddressesToAnnounce, NamesEachUsableInterfaceAddressInOrderElseTheHostName) {
    int lookups = 0;
    auto hostName = [&]() -> std::optional<std::string> {
        ++lookups;
        return "127.0.1.1";
    };
    auto list = [](std::vector<InterfaceAddress> l) { return [l] { return l; }; };
    const in_addr_t any = htonl(INADDR_ANY);
    EXPECT_EQ(AddressesToAnnounce(any, list(kMachine), hostName),
              (std::vector<std::string>{"10.20.0.7", "10.20.0.8", "172.17.0.1"}));
    EXPECT_EQ(lookups, 0);
    // Bound to one address: that one alone, whatever the interfaces.
    EXPECT_EQ(AddressesToAnnounce(test::Ipv4("192.168.1.40"), list(kMachine), hostName),
              (std::vector<std::string>{"192.168.1.40"}));
    EXPECT_EQ(AddressesToAnnounce(test::Ipv4("127.0.0.1"), list({}), hostName),
              (std::vector<std::string>{"127.0.0.1"}));
    EXPECT_EQ(lookups, 0);
    // Nothing but loopback and interfaces that are down: the host name, as the last resort.
    const std::vector<InterfaceAddress> offline = {If("lo", "127.0.0.1", true, true),
                                                   If("eth0", "192.168.1.40", false)};
    EXPECT_EQ(AddressesToAnnounce(any, list(offline), hostName),
              (std::vector<std::string>{"127.0.1.1"}));
    EXPECT_EQ(AddressesToAnnounce(any, list({}), [] { return std::nullopt; }),
              std::vector<std::string>{});
}

TEST(LogLocalAddresses, OneLinePerAddress) {
    ResetLogForTest();
    LanguagePack pack;
    pack.strings[IDS_LOCAL_ADDRESS] = "Local IPv4 address: %s";
    InstallLanguagePack(pack);
    AttachLog("/dev/null");
    LogLocalAddresses(htonl(INADDR_ANY), [] { return kMachine; }, [] { return "127.0.1.1"; });
    const std::vector<std::string> lines = LogListLines();
    ResetLogForTest();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].substr(kLogPrefixLength), "Local IPv4 address: 10.20.0.7");
    EXPECT_EQ(lines[1].substr(kLogPrefixLength), "Local IPv4 address: 10.20.0.8");
    EXPECT_EQ(lines[2].substr(kLogPrefixLength), "Local IPv4 address: 172.17.0.1");
}

TEST(SystemInterfaceAddresses, FlagsTheLoopbackInterface) {
    bool sawLoopback = false;
    for (const InterfaceAddress& a : SystemInterfaceAddresses()) {
        if (a.address == test::Ipv4("127.0.0.1")) {
            sawLoopback = true;
            EXPECT_TRUE(a.loopback) << a.interface;
            EXPECT_TRUE(a.up) << a.interface;
        }
    }
    EXPECT_TRUE(sawLoopback);
}

}  // namespace
}  // namespace revuzada
