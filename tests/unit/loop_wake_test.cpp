#include "tftp/loop_wake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace revuzada {
namespace {

using namespace std::chrono_literals;

// A UDP socket on a free loopback port (non-blocking unless `blocking`).
struct BoundSocket {
    explicit BoundSocket(bool blocking = false) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~BoundSocket() { ::close(fd); }

    void SendTo(std::uint16_t to) const {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(to);
        ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    void Empty() const {
        char byte;
        while (::recv(fd, &byte, 1, MSG_DONTWAIT) >= 0) {
        }
    }

    int fd = -1;
    std::uint16_t port = 0;
};

// What a loop's blocking receive on its transfer's socket comes to in `limit`: the errno
// (EINTR: woken by a signal; EAGAIN: its time-out ran out).
int BlockingReceiveError(int fd, std::chrono::milliseconds limit) {
    const timeval timeout{0, static_cast<suseconds_t>(std::chrono::microseconds(limit).count())};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char byte;
    return ::recv(fd, &byte, 1, 0) < 0 ? errno : 0;
}

// The sleeping loop is woken by a datagram to a request port only while armed, and a datagram
// that is already waiting keeps it from sleeping at all.
TEST(RequestPortSignals, ADatagramToAPortWakesTheArmedLoopAlone) {
    InstallLoopWakeHandler();
    BoundSocket port, client;
    const BoundSocket transfer(/*blocking=*/true);  // where the loop sleeps

    RequestPortSignals signals;
    ASSERT_TRUE(signals.Watch({port.fd}));

    ASSERT_TRUE(signals.Arm());
    EXPECT_FALSE(signals.Fired());
    std::thread sender([&] {
        std::this_thread::sleep_for(100ms);
        client.SendTo(port.port);
    });
    EXPECT_EQ(BlockingReceiveError(transfer.fd, 900ms), EINTR);
    sender.join();
    EXPECT_TRUE(signals.Fired());
    signals.Disarm();
    port.Empty();

    // Disarmed: a datagram to the port lets the receive sleep on to its time-out.
    client.SendTo(port.port);
    EXPECT_EQ(BlockingReceiveError(transfer.fd, 200ms), EAGAIN);

    // Armed with that datagram still waiting: no sleep.
    EXPECT_FALSE(signals.Arm());
    EXPECT_TRUE(signals.Fired());
    port.Empty();
    EXPECT_TRUE(signals.Arm());
    EXPECT_FALSE(signals.Fired());
    signals.Disarm();

    // No ports, no signals: the loop may always sleep, and is never told of a datagram.
    ASSERT_TRUE(signals.Watch({}));
    EXPECT_TRUE(signals.Arm());
    EXPECT_FALSE(signals.Fired());
    signals.Disarm();
}

}  // namespace
}  // namespace revuzada
