// Who is served, and the ports transfers take.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/server_process.h"
#include "support/tftp_client.h"
#include "tftp/access.h"
#include "tftp/transfer_ports.h"

namespace revuzada {
namespace {

// Admit takes the datagram as a vector of bytes.
std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Admit, DecidesOnTheClientAndTheOpcodeAlone) {
    AccessRules open;
    AccessRules allowed{{*Prefix::Parse("192.168.10.0/24"), *Prefix::Parse("fd00:1::/64")}, false};
    // As the cases expect, an empty prefix list admits every client, and the second value turns
    // write requests into ReadOnly.
    AccessRules readOnly{{}, true};
    AccessRules both{allowed.allowed, true};
    const std::string rrq = test::RequestPacket(1, "f"), wrq = test::RequestPacket(2, "f");
    // A single byte, too short to hold an opcode.
    const std::string ack = test::AckPacket(1), shortOne("\1", 1);
    struct Case {
        const AccessRules* rules;
        const char* client;
        std::string datagram;
        Admission expected;
    };
    // Per the table, a client outside the prefixes gets NotAllowed only for requests, and any
    // other datagram from it is Ignore; an IPv4-mapped IPv6 client is matched against the IPv4
    // prefix.
    const Case cases[] = {
        {&open, "203.0.113.9", rrq, Admission::Serve},
        {&open, "203.0.113.9", wrq, Admission::Serve},
        {&open, "::1", shortOne, Admission::Serve},  // malformed: left to the transfer to log
        {&allowed, "192.168.10.7", rrq, Admission::Serve},
        {&allowed, "192.168.10.7", wrq, Admission::Serve},
        {&allowed, "fd00:1::99", rrq, Admission::Serve},
        {&allowed, "::ffff:192.168.10.7", rrq, Admission::Serve},
        {&allowed, "192.168.11.7", rrq, Admission::NotAllowed},
        {&allowed, "192.168.11.7", wrq, Admission::NotAllowed},
        {&allowed, "fd00:2::1", rrq, Admission::NotAllowed},
        {&allowed, "192.168.11.7", ack, Admission::Ignore},
        {&allowed, "192.168.11.7", shortOne, Admission::Ignore},
        {&allowed, "192.168.11.7", "", Admission::Ignore},
        {&readOnly, "10.0.0.1", rrq, Admission::Serve},
        {&readOnly, "10.0.0.1", wrq, Admission::ReadOnly},
        {&readOnly, "10.0.0.1", ack, Admission::Serve},
        {&both, "fd00:1::5", wrq, Admission::ReadOnly},
        {&both, "fd00:9::5", wrq, Admission::NotAllowed},  // outsiders learn nothing more
    };
    for (const Case& c : cases) {
        // Names the client and the opcode's low byte, or "-" when the datagram has none, so a
        // failing case can be found.
        SCOPED_TRACE(std::string(c.client) + " opcode " + (c.datagram.size() >= 2 ? std::to_string(c.datagram[1]) : "-"));
        const auto bytes = Bytes(c.datagram);
        EXPECT_EQ(Admit(*c.rules, *IpAddress::Parse(c.client), bytes), c.expected);
    }
}

TEST(PortRange, ParsesLowToHigh) {
    // Both ends count, so 40000-40099 is 100 ports.
    EXPECT_EQ(PortRange::Parse("40000-40099")->size(), 100u);
    EXPECT_EQ(PortRange::Parse("69-69")->ToString(), "69-69");
    EXPECT_EQ(PortRange::Parse("1-65535")->size(), 65535u);
    // Rejected: empty or missing ends, port 0, a reversed range, ports over 65535, non-digits, a
    // third part, spaces and a sign.
    for (const char* bad : {"", "-", "5", "5-", "-5", "0-5", "5-4", "1-65536", "a-b", "1-2-3", " 1-2", "1 -2", "+1-2"})
        EXPECT_FALSE(PortRange::Parse(bad)) << bad;
    EXPECT_TRUE(PortRange{}.empty());
}

struct Socket {
    // fd is -1 when the family cannot be opened, which the IPv6 check relies on.
    explicit Socket(int family) : fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() { if (fd >= 0) ::close(fd); }
    std::uint16_t port() const {
        sockaddr_storage a{};
        socklen_t length = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        // Reports 0 while the socket is unbound.
        return Endpoint::FromSockaddr(a, length).port();
    }
    int fd;
};

// Two ports that were free a moment ago, next to each other.
std::optional<PortRange> FreePair() {
    // 65535 has no next port. The held sockets close on return, so the pair is free again but may
    // be taken before the test binds it.
    for (int tries = 0; tries < 50; ++tries) {
        const std::uint16_t low = test::FreeUdpPort();
        if (low == 65535) continue;
        test::HeldUdpPort a(low), b(static_cast<std::uint16_t>(low + 1));
        if (a.held() && b.held()) return PortRange{low, static_cast<std::uint16_t>(low + 1)};
    }
    return std::nullopt;
}

TEST(TransferPorts, TakeTurnsThroughTheRangeUntilItIsFull) {
    const auto range = FreePair();
    ASSERT_TRUE(range);
    TransferPorts ports(*range);
    Socket a(AF_INET), b(AF_INET), c(AF_INET);
    // Bind hands out the low port first, then the high one.
    ASSERT_TRUE(ports.Bind(a.fd, AF_INET));
    ASSERT_TRUE(ports.Bind(b.fd, AF_INET));
    EXPECT_EQ(a.port(), range->low);
    EXPECT_EQ(b.port(), range->high);
    EXPECT_FALSE(ports.Bind(c.fd, AF_INET)) << "every port taken";

    // An IPv6 transfer may take a port an IPv4 one holds.
    Socket v6(AF_INET6);
    // Skipped when the system cannot open IPv6 sockets.
    if (v6.fd >= 0) {
        EXPECT_TRUE(ports.Bind(v6.fd, AF_INET6));
        EXPECT_GE(v6.port(), range->low);
        EXPECT_LE(v6.port(), range->high);
    }
    // No range: the system picks when the socket is first used.
    TransferPorts any(PortRange{});
    Socket d(AF_INET);
    EXPECT_TRUE(any.Bind(d.fd, AF_INET));
    // An empty range leaves the socket unbound, so it still reports port 0.
    EXPECT_EQ(d.port(), 0);
}

}  // namespace
}  // namespace revuzada
