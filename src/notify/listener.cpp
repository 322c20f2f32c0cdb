#include "notify/listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <span>
#include <thread>

#include "log/catalogue.h"
#include "log/log.h"
#include "notify/handler.h"
#include "notify/packet.h"
#include "pack/language_pack.h"
#include "tftp/access.h"
#include "tftp/transfer_slots.h"
#include "tftp/udp.h"

namespace revuzada {

namespace {

constexpr int kPollMs = 1000;
// A wait that fails is not reported; the next one starts after this pause, so a wait that keeps
// failing cannot turn the loop into a busy spin.
constexpr auto kFailedWaitPause = std::chrono::milliseconds(100);

// Senders outside the allowed networks: logged at most once a second, with how many there
// were and the last one's address.
void LogDueIgnored(RefusalCounter& ignored) {
    if (const unsigned due = ignored.TakeDue(RefusalCounter::Clock::now()))
        LogEvent(LoadText(IDS_NOTIFY_NOT_ALLOWED), due, ignored.lastClient());
}

// Takes one datagram off the port and handles it. The buffer is one byte longer than a
// datagram, and MSG_TRUNC reports a longer datagram's full length, so anything over 20 bytes is
// seen as such. Only the bytes of this datagram are handed on.
void ReceiveNotification(int port, const NotifyListenerConfig& config, RefusalCounter& ignored) {
    std::array<std::uint8_t, kNotifyPacketSize + 1> buffer{};
    sockaddr_storage raw{};
    socklen_t senderLength = sizeof raw;
    const ssize_t n = ::recvfrom(port, buffer.data(), buffer.size(), MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&raw), &senderLength);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;  // nothing there
        LogEvent(LoadText(IDS_RECVFROM_FAILED), errno);
        return;
    }
    const Endpoint sender = Endpoint::FromSockaddr(raw, senderLength);
    if (sender.family() == AF_UNSPEC) return;
    if (!IsAllowed(config.allowed, sender.address())) {
        ignored.Refused(sender.address().ToString());
        LogDueIgnored(ignored);
        return;
    }
    const std::size_t received = std::min(static_cast<std::size_t>(n), buffer.size());
    HandleNotify(port, sender, std::span<const std::uint8_t>(buffer.data(), received), config.imagePath);
}

}  // namespace

int NotifyListenThread(const std::atomic<int>& stop, const NotifyListenerConfig& config) {
    const ServicePorts ports = config.ports ? *config.ports
                                            : OpenServicePortsOrEnd(config.port, config.addresses,
                                                                    IDS_NOTIFY_PORT_FAILED);
    std::vector<pollfd> polled(ports.sockets.size());
    for (std::size_t i = 0; i < polled.size(); ++i) polled[i].fd = ports.sockets[i];
    RefusalCounter ignored;

    while (!stop.load(std::memory_order_relaxed)) {
        const int ready = WaitReadable(polled, kPollMs);
        if (ready < 0) {
            if (errno != EINTR) std::this_thread::sleep_for(kFailedWaitPause);
            continue;
        }
        if (ready > 0)
            for (const pollfd& p : polled)
                if (IsReadable(p)) ReceiveNotification(p.fd, config, ignored);
        LogDueIgnored(ignored);
    }

    for (const int port : ports.sockets) ::close(port);
    return 0;
}

}  // namespace revuzada
