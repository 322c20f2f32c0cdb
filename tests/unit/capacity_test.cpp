/*
 * Checks the capacity helpers against the running kernel. PathMtu is read from connected IPv4 and
 * IPv6 loopback UDP sockets and compared with the MTU the system reports for "lo", and
 * BlockSizeCapForMtu is checked on the IPv4 result. SocketFamily is checked on both kinds of
 * socket and on an invalid descriptor, and FreeBytes on a temporary directory. The IPv6 test skips
 * itself on machines without IPv6 or without an IPv6 loopback.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "platform/capacity.h"
#include "support/server_process.h"
#include "tftp/negotiation.h"

namespace revuzada {
namespace {

// A UDP socket, closed however the test ends.
struct UdpSocket {
    // Stays -1 if socket() fails; the destructor closes only a valid descriptor, and each test
    // asserts fd >= 0 before using it.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ~UdpSocket() { if (fd >= 0) ::close(fd); }
};

TEST(PathMtu, OfAConnectedLoopbackSocketIsTheLoopbackMtu) {
    int loopbackMtu = 0;
    std::ifstream("/sys/class/net/lo/mtu") >> loopbackMtu;
    ASSERT_GT(loopbackMtu, 0);

    UdpSocket s;
    ASSERT_GE(s.fd, 0);
    // An unconnected socket has no route yet, so no MTU is reported.
    EXPECT_FALSE(PathMtu(s.fd)) << "not connected: no path yet";
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(test::FreeUdpPort());
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(s.fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer), 0);
    // The kernel reports at most the largest IPv4 packet.
    EXPECT_EQ(PathMtu(s.fd), std::min(loopbackMtu, 65535));
    if (loopbackMtu >= 65496) {
        // Checked only on machines whose loopback MTU is large enough, since the expected cap of
        // 65464 depends on it.
        EXPECT_EQ(BlockSizeCapForMtu(PathMtu(s.fd)), 65464);
    }

    // An invalid descriptor gives no value rather than an error code.
    EXPECT_FALSE(PathMtu(-1));
}

TEST(PathMtu, OfAConnectedIpv6LoopbackSocketAndItsCap) {
    int loopbackMtu = 0;
    std::ifstream("/sys/class/net/lo/mtu") >> loopbackMtu;
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) GTEST_SKIP() << "no IPv6";
    sockaddr_in6 peer{};
    peer.sin6_family = AF_INET6;
    peer.sin6_port = htons(test::FreeUdpPort());
    peer.sin6_addr = in6addr_loopback;
    // Closed by hand before skipping, since this descriptor has no UdpSocket owner.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        ::close(fd);
        GTEST_SKIP() << "no IPv6 loopback";
    }
    EXPECT_EQ(SocketFamily(fd), AF_INET6);
    // Unlike the IPv4 case, the value is compared with the raw loopback MTU, without the 65535
    // limit.
    EXPECT_EQ(PathMtu(fd), loopbackMtu);
    ::close(fd);
    UdpSocket v4;
    EXPECT_EQ(SocketFamily(v4.fd), AF_INET);
    EXPECT_EQ(SocketFamily(-1), AF_UNSPEC);
}

TEST(FreeBytes, OfAnExistingDirectoryOnly) {
    test::TempDir dir;
    const auto free = FreeBytes(dir.path().string());
    ASSERT_TRUE(free);
    EXPECT_GT(*free, 0u);
    // A path that does not exist gives no value instead of zero.
    EXPECT_FALSE(FreeBytes((dir.path() / "missing").string()));
}

}  // namespace
}  // namespace revuzada
