// Addresses, endpoints, prefixes and client keys: text in both directions, and matching.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include "platform/address.h"

namespace revuzada {
namespace {

// Each row gives the input, the expected written form and whether the result counts as IPv4.
// Worked example: "2001:0db8:0000:0000:0001:0000:0000:0001" has two zero runs of equal length
// (groups three and four, then six and seven), so only the first is shortened, giving
// "2001:db8::1:0:0:1". A mapped "::ffff:" address is expected to come out as plain IPv4 with isV4
// true.
TEST(IpAddress, ParsesAndWritesTheShortForm) {
    struct Case {
        const char* text;
        const char* written;  // nullptr: not an address
        bool v4;
    };
    const Case cases[] = {
        {"192.168.10.7", "192.168.10.7", true},
        {"0.0.0.0", "0.0.0.0", true},
        {"::", "::", false},
        {"::1", "::1", false},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", false},
        {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1", false},  // first longest run
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", false},                  // one zero group stays
        {"2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::", false},                      // the longer run
        {"fd00:1::", "fd00:1::", false},
        {"::102:304", "::102:304", false},  // not written as dotted
        {"1:0:0:0:0:0:0:0", "1::", false},
        {"::ffff:10.1.2.3", "10.1.2.3", true},  // mapped: the IPv4 address
        {"::FFFF:a01:203", "10.1.2.3", true},
        {"", nullptr, false},
        {"1.2.3", nullptr, false},
        {"1.2.3.4.5", nullptr, false},
        {"256.1.1.1", nullptr, false},
        {"01.2.3.4", nullptr, false},
        {" 1.2.3.4", nullptr, false},
        {"1::2::3", nullptr, false},
        {"12345::", nullptr, false},
        {"[::1]", nullptr, false},
        {"1.2.3.4%lo", nullptr, false},
        {"::1%lo", nullptr, false},     // a zone on anything but link-local
        {"fe80::1", nullptr, false},    // link-local without its zone
        {"fe80::1%", nullptr, false},
        {"fe80::1%no-such-if0", nullptr, false},
        {"fe80::1%0", nullptr, false},
        {"host.example", nullptr, false},
    };
    for (const Case& c : cases) {
        // Labels every failure with the input text, so a failing row among the many can be found.
        SCOPED_TRACE(c.text);
        std::string why;
        const auto a = IpAddress::Parse(c.text, &why);
        // A null expected form means the input must be refused, and the refusal must come with a
        // non-empty reason.
        if (!c.written) {
            EXPECT_FALSE(a);
            EXPECT_FALSE(why.empty());
            continue;
        }
        // ASSERT leaves the whole test, not just this row, so one wrongly refused input hides the
        // rows after it; the dereferences below depend on it.
        ASSERT_TRUE(a) << why;
        EXPECT_EQ(a->ToString(), c.written);
        EXPECT_EQ(a->isV4(), c.v4);
        // Round trip: parsing the written form must give an equal value, so ToString may drop
        // nothing that equality looks at.
        EXPECT_EQ(IpAddress::Parse(a->ToString()), a) << "the written form reads back";
    }
}

// Relies on a loopback interface named "lo" existing, as on Linux; if_nametoindex returns 0 when
// there is none. A zone given by name and one given by number must give the same scope, and the
// written form uses the name.
TEST(IpAddress, LinkLocalTakesItsZoneByNameOrNumber) {
    const unsigned lo = ::if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    const auto named = IpAddress::Parse("fe80::1%lo");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->scope(), lo);
    EXPECT_EQ(named->ToString(), "fe80::1%lo");
    // Upper-case hex together with a numeric zone must still compare equal to the named form.
    const auto numbered = IpAddress::Parse("FE80::1%" + std::to_string(lo));
    ASSERT_TRUE(numbered);
    EXPECT_EQ(numbered, named);
    EXPECT_TRUE(named->isLinkLocal());
    // An endpoint puts an IPv6 address, zone included, in brackets before the port.
    EXPECT_EQ(Endpoint(*named, 69).ToString(), "[fe80::1%lo]:69");
}

TEST(Endpoint, NamesTheClientAndSeesMappedSendersAsIpv4) {
    // Zero-filled so that the fields not set here, such as flowinfo and the scope id, are all
    // zero.
    sockaddr_storage raw{};
    auto& in6 = reinterpret_cast<sockaddr_in6&>(raw);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(40000);
    ::inet_pton(AF_INET6, "::ffff:192.0.2.5", &in6.sin6_addr);
    // The sender is an IPv4-mapped address on an IPv6 socket, and it must come out as a plain IPv4
    // endpoint whose length is that of sockaddr_in.
    const Endpoint mapped = Endpoint::FromSockaddr(raw, sizeof in6);
    EXPECT_EQ(mapped.family(), AF_INET);
    EXPECT_EQ(mapped.ToString(), "192.0.2.5:40000");
    EXPECT_EQ(mapped.length(), sizeof(sockaddr_in));
    // Seen from an IPv6 socket again, it is the mapped address.
    const Endpoint back = mapped.For(AF_INET6);
    // Converting back for an IPv6 socket changes the family but leaves the address equal to the
    // IPv4 one.
    EXPECT_EQ(back.family(), AF_INET6);
    EXPECT_EQ(back.address(), mapped.address());
    EXPECT_EQ(mapped.For(AF_INET).family(), AF_INET);

    ::inet_pton(AF_INET6, "2001:db8::42", &in6.sin6_addr);
    // The same storage is reused with only the address changed, so the port stays 40000.
    const Endpoint v6 = Endpoint::FromSockaddr(raw, sizeof in6);
    EXPECT_EQ(v6.ToString(), "[2001:db8::42]:40000");
    EXPECT_EQ(v6.port(), 40000);

    // A length that does not hold the whole address is no endpoint.
    EXPECT_EQ(Endpoint::FromSockaddr(raw, sizeof(sockaddr_in)).family(), AF_UNSPEC);
    // A family other than IPv4 or IPv6 is refused even when the length covers the whole storage.
    raw.ss_family = AF_UNIX;
    EXPECT_EQ(Endpoint::FromSockaddr(raw, sizeof raw).family(), AF_UNSPEC);
}

// Prefixes are written in their shortest form, and a single address becomes a host prefix (/32 or
// /128). A mapped prefix becomes IPv4 by taking 96 from its length: /104 becomes /8. Host bits set
// past the length, lengths out of range and zones are all refused.
TEST(Prefix, ParsesNetworksAndRefusesWhatIsNotOne) {
    struct Case {
        const char* text;
        const char* written;  // nullptr: refused
        // The default empty text is found in any reason, so a row without one checks only that
        // some refusal happens.
        const char* why = "";  // part of the reason given
    };
    const Case cases[] = {
        {"192.168.10.0/24", "192.168.10.0/24"},
        {"10.0.0.7", "10.0.0.7/32"},
        {"0.0.0.0/0", "0.0.0.0/0"},
        {"fd00:1::/64", "fd00:1::/64"},
        {"2001:db8::1", "2001:db8::1/128"},
        {"::/0", "::/0"},
        {"fe80::/10", "fe80::/10"},  // a link-local network needs no zone
        {"::ffff:10.0.0.0/104", "10.0.0.0/8"},
        {"192.168.10.1/24", nullptr, "host bits set past its length (the network is 192.168.10.0/24)"},
        {"fd00:1::1/64", nullptr, "the network is fd00:1::/64"},
        {"10.0.0.0/33", nullptr, "0 to 32"},
        {"fd00::/129", nullptr, "0 to 128"},
        {"10.0.0.0/-1", nullptr, "0 to 32"},
        {"10.0.0.0/", nullptr, "0 to 32"},
        {"10.0.0.0/8x", nullptr, "0 to 32"},
        {"10.0.0.0/ 8", nullptr, "0 to 32"},
        {"::ffff:10.0.0.0/95", nullptr, "0 to 128"},
        {"fe80::%lo/64", nullptr, "zone"},
        {"10.0.0/8", nullptr, "not an IPv4 or IPv6 address"},
        {"/8", nullptr, "not an IPv4 or IPv6 address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string why;
        const auto p = Prefix::Parse(c.text, &why);
        if (!c.written) {
            EXPECT_FALSE(p);
            // The reason only has to contain the expected text, which leaves the rest of its
            // wording free.
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
            continue;
        }
        ASSERT_TRUE(p) << why;
        EXPECT_EQ(p->ToString(), c.written);
    }
}

TEST(Prefix, ContainsAddressesOfItsOwnFamilyWithinItsLength) {
    struct Case {
        const char* prefix;
        const char* address;
        bool inside;
    };
    const Case cases[] = {
        {"192.168.10.0/24", "192.168.10.255", true},
        {"192.168.10.0/24", "192.168.11.0", false},
        {"192.168.10.0/23", "192.168.11.9", true},
        {"10.0.0.7", "10.0.0.7", true},
        {"10.0.0.7", "10.0.0.8", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "::1", false},  // an IPv4 network holds no IPv6 client
        {"::/0", "10.0.0.1", false},
        {"::/0", "2001:db8::1", true},
        {"fd00:1::/64", "fd00:1::ffff:1", true},
        {"fd00:1::/64", "fd00:1:0:1::1", false},
        {"fd00:1::/63", "fd00:1:0:1::1", true},
        {"10.0.0.0/8", "::ffff:10.9.9.9", true},  // an IPv4 client seen through an IPv6 socket
        {"fe80::/10", "fe80::1%lo", true},
        {"2001:db8::1", "2001:db8::1", true},
        {"2001:db8::1", "2001:db8::2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + " " + c.address);
        const auto p = Prefix::Parse(c.prefix);
        const auto a = IpAddress::Parse(c.address);
        // Every row's texts must parse; a row that does not ends the whole test.
        ASSERT_TRUE(p && a);
        EXPECT_EQ(p->Contains(*a), c.inside);
    }
}

TEST(ClientKey, IsTheIpv4AddressOrTheIpv6Slash64) {
    // Dereferences the parse result unchecked, so every text handed to it must be a valid address.
    auto key = [](const char* text) { return ClientKeyOf(*IpAddress::Parse(text)); };
    // IPv6 addresses share a key when their first 64 bits match, whatever follows them.
    EXPECT_EQ(key("2001:db8:1:2::1"), key("2001:db8:1:2:ffff::9"));
    EXPECT_NE(key("2001:db8:1:2::1"), key("2001:db8:1:3::1"));
    EXPECT_NE(key("10.0.0.1"), key("10.0.0.2"));
    EXPECT_EQ(key("10.0.0.1"), key("::ffff:10.0.0.1"));
    // An IPv4 address and an IPv6 prefix with the same leading bits are different clients.
    EXPECT_NE(key("10.0.0.1"), key("a00:1::"));
    // The hash must tell this pair apart too, not just the equality test.
    EXPECT_NE(ClientKeyHash()(key("10.0.0.1")), ClientKeyHash()(key("a00:1::")));
}

}  // namespace
}  // namespace revuzada
