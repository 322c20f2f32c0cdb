#include "tftp/listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "app/serve_dir.h"
#include "log/catalogue.h"
#include "log/log.h"
#include "pack/language_pack.h"
#include "tftp/local_addresses.h"
#include "tftp/errors.h"
#include "tftp/packet.h"
#include "tftp/transfer.h"
#include "tftp/transfer_slots.h"
#include "tftp/udp.h"

namespace revuzada {

namespace {

constexpr int kPollMs = 1000;

// The transfers running, by client: one count for the process, so that a listener started
// anew (new settings) counts the transfers that its predecessor started and that still run.
// Never destroyed: transfers give their slots back to it until the process ends.
TransferSlots& RunningTransfers() {
    static auto* slots = new TransferSlots(0, 0);
    return *slots;
}

// What the request ports answer, without a thread, socket or file of a transfer.
class RequestPort {
public:
    explicit RequestPort(const TftpListenerConfig& config)
        : limits_(config.limits),
          access_(config.access),
          transferPorts_(config.transferPorts),
          slots_(RunningTransfers()) {
        slots_.SetLimits(config.maxTransfers, config.maxTransfersPerClient);
    }

    // Takes one datagram off `port`. A datagram over the largest packet is not delivered: it
    // is a receive failure with EMSGSIZE.
    void ReceiveRequest(int port) {
        auto request = std::make_unique<TftpRequest>();
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(port, request->datagram.data(), request->datagram.size(),
                                     MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // nothing queued after all
            LogEvent(LoadText(IDS_RECVFROM_FAILED), errno);
            return;
        }
        if (static_cast<std::size_t>(n) > request->datagram.size()) {
            LogEvent(LoadText(IDS_RECVFROM_FAILED), EMSGSIZE);
            return;
        }
        request->length = static_cast<std::size_t>(n);
        request->sender = Endpoint::FromSockaddr(from, fromLength);
        if (request->sender.family() == AF_UNSPEC) return;  // no IP sender to answer
        const IpAddress address = request->sender.address();

        switch (Admit(access_, address, {request->datagram.data(), request->length})) {
        case Admission::Serve: break;
        case Admission::Ignore: return;
        case Admission::NotAllowed:
            SendTftpErrorTo(port, request->sender, kTftpErrorAccessViolation, kAccessViolationText);
            notAllowed_.Refused(address.ToString());
            LogDueRefusals();
            return;
        case Admission::ReadOnly:
            SendTftpErrorTo(port, request->sender, kTftpErrorAccessViolation, kAccessViolationText);
            readOnly_.Refused(address.ToString());
            LogDueRefusals();
            return;
        }

        const ClientKey client = ClientKeyOf(address);
        if (!slots_.TryTake(client)) {
            // Over a limit: a request is told so at once, anything else is dropped unread.
            if (IsRequest(*request)) SendTftpErrorTo(port, request->sender, 0, kBusyText);
            refusals_.Refused();
            LogDueRefusals();
            return;
        }
        request->socket = ::socket(request->sender.family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (request->socket < 0) {
            // Out of descriptors: the client hears why from here rather than nothing at all.
            const int error = errno;
            LogEvent(LoadText(IDS_CONNECT_FAILED), error);
            AnswerWithSystemError(port, request->sender, error);
            slots_.Release(client);
            return;
        }
        if (!transferPorts_.Bind(request->socket, request->sender.family())) {
            // Every port of the range is in use: as busy as over a limit.
            if (IsRequest(*request)) SendTftpErrorTo(port, request->sender, 0, kBusyText);
            ::close(request->socket);
            slots_.Release(client);
            refusals_.Refused();
            LogDueRefusals();
            return;
        }
        const Endpoint sender = request->sender;
        const int socket = request->socket;
        if (!StartTransferThread(request, limits_, slots_)) {
            AnswerWithSystemError(port, sender, EAGAIN);
            ::close(socket);
            slots_.Release(client);
        }
    }

    // At most one line a second of each kind for the requests refused meanwhile.
    void LogDueRefusals() {
        const auto now = RefusalCounter::Clock::now();
        if (const unsigned due = refusals_.TakeDue(now)) LogEvent(LoadText(IDS_REQUESTS_REFUSED), due);
        if (const unsigned due = notAllowed_.TakeDue(now))
            LogEvent(LoadText(IDS_NOT_ALLOWED_REFUSED), due, notAllowed_.lastClient());
        if (const unsigned due = readOnly_.TakeDue(now))
            LogEvent(LoadText(IDS_READ_ONLY_REFUSED), due, readOnly_.lastClient());
    }

private:
    static constexpr const char* kBusyText = "Too many transfers; try again later";
    static constexpr const char* kAccessViolationText = "Access violation";

    static bool IsRequest(const TftpRequest& request) {
        if (request.length < 2) return false;
        const std::uint16_t opcode = ReadU16(request.datagram.data());
        return opcode == kRrq || opcode == kWrq;
    }

    void AnswerWithSystemError(int port, const Endpoint& client, int error) {
        char text[256];
        SendTftpErrorTo(port, client, 0, strerror_r(error, text, sizeof text));
    }

    TransferLimits limits_;
    AccessRules access_;
    TransferPorts transferPorts_;
    TransferSlots& slots_;
    RefusalCounter refusals_;
    RefusalCounter notAllowed_;
    RefusalCounter readOnly_;
};

}  // namespace

bool StartTransferThread(std::unique_ptr<TftpRequest>& request, const TransferLimits& limits,
                         TransferSlots& slots) {
    return StartTransfer(request, limits, &slots);
}

int TftpListenThread(const std::atomic<int>& stop, const TftpListenerConfig& config) {
    AttachLog(config.logFilePath, config.logRotation);
    if (config.announce) config.announce();
    SetServeDir(config.serveDir);
    SetTransferLoops(config.ioThreads);
    RunningTransferLoops();  // started now, not with the first request

    const ServicePorts ports = config.ports ? *config.ports
                                            : OpenServicePortsOrEnd(config.port, config.addresses,
                                                                    IDS_TFTP_PORT_FAILED);
    if (ports.ipv6Missing) LogEvent(LoadText(IDS_NO_IPV6));

    LogLocalAddresses(config.addresses, !ports.ipv6Missing);

    RequestPort requests(config);
    std::vector<pollfd> polled(ports.sockets.size());
    for (std::size_t i = 0; i < polled.size(); ++i) polled[i].fd = ports.sockets[i];
    while (!stop.load(std::memory_order_relaxed)) {
        // The loop also writes the log file's buffer out, and wakes when that is next due, so
        // no line waits there longer than a second even when nothing else is logged.
        const auto untilWriteOut = FlushLogFileIfDue();
        const int ready = WaitReadable(polled, std::min(kPollMs, static_cast<int>(untilWriteOut.count())));
        if (ready < 0) {
            if (errno != EINTR) LogEvent(LoadText(IDS_SELECT_FAILED), errno);
            continue;
        }
        if (ready > 0)
            for (const pollfd& p : polled)
                if (IsReadable(p)) requests.ReceiveRequest(p.fd);
        requests.LogDueRefusals();
    }

    if (stop.load() != kStopForRestart) CloseLogFile();
    for (const int port : ports.sockets) ::close(port);
    return 0;
}

}  // namespace revuzada
