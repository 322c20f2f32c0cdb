#include "tftp/listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "app/serve_dir.h"
#include "log/catalogue.h"
#include "log/log.h"
#include "pack/language_pack.h"
#include "platform/capacity.h"
#include "tftp/local_addresses.h"
#include "tftp/errors.h"
#include "tftp/loop_socket.h"
#include "tftp/packet.h"
#include "tftp/transfer.h"
#include "tftp/transfer_slots.h"
#include "tftp/udp.h"

namespace revuzada {

namespace {

constexpr int kPollMs = 1000;
// How long a stopping listener waits for the request loop to let go of the ports; should it
// not in time, they are left open rather than closed under it.
constexpr int kGiveBackSeconds = 5;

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

    // Takes one datagram off `port`; false when none was queued. A datagram over the largest
    // packet is not delivered: it is a receive failure with EMSGSIZE.
    bool ReceiveRequest(int port) {
        auto request = std::make_unique<TftpRequest>();
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        // Never waits, whatever the port's mode: it is read on a transfer loop.
        const ssize_t n = ::recvfrom(port, request->datagram.data(), request->datagram.size(),
                                     MSG_TRUNC | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return false;  // nothing queued (left)
            LogEvent(LoadText(IDS_RECVFROM_FAILED), errno);
            return true;
        }
        if (static_cast<std::size_t>(n) > request->datagram.size()) {
            LogEvent(LoadText(IDS_RECVFROM_FAILED), EMSGSIZE);
            return true;
        }
        request->length = static_cast<std::size_t>(n);
        request->sender = Endpoint::FromSockaddr(from, fromLength);
        if (request->sender.family() == AF_UNSPEC) return true;  // no IP sender to answer
        const IpAddress address = request->sender.address();

        switch (Admit(access_, address, {request->datagram.data(), request->length})) {
        case Admission::Serve: break;
        case Admission::Ignore: return true;
        case Admission::NotAllowed:
            SendTftpErrorTo(port, request->sender, kTftpErrorAccessViolation, kAccessViolationText);
            notAllowed_.Refused(address.ToString());
            LogDueRefusals();
            return true;
        case Admission::ReadOnly:
            SendTftpErrorTo(port, request->sender, kTftpErrorAccessViolation, kAccessViolationText);
            readOnly_.Refused(address.ToString());
            LogDueRefusals();
            return true;
        }

        const ClientKey client = ClientKeyOf(address);
        if (!slots_.TryTake(client)) {
            // Over a limit: a request is told so at once, anything else is dropped unread.
            if (IsRequest(*request)) SendTftpErrorTo(port, request->sender, 0, kBusyText);
            refusals_.Refused();
            LogDueRefusals();
            return true;
        }
        request->socket = ::socket(request->sender.family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (request->socket < 0) {
            // Out of descriptors: the client hears why from here rather than nothing at all.
            const int error = errno;
            LogEvent(LoadText(IDS_CONNECT_FAILED), error);
            AnswerWithSystemError(port, request->sender, error);
            slots_.Release(client);
            return true;
        }
        if (!transferPorts_.Bind(request->socket, request->sender.family())) {
            // Every port of the range is in use: as busy as over a limit.
            if (IsRequest(*request)) SendTftpErrorTo(port, request->sender, 0, kBusyText);
            ::close(request->socket);
            slots_.Release(client);
            refusals_.Refused();
            LogDueRefusals();
            return true;
        }
        const Endpoint sender = request->sender;
        const int socket = request->socket;
        if (!StartTransferThread(request, limits_, slots_)) {
            AnswerWithSystemError(port, sender, EAGAIN);
            ::close(socket);
            slots_.Release(client);
        }
        return true;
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

// Reads one request port on the request loop: every wake-up is followed by receives until the
// port is empty, some at a time, so that the loop's transfers go on between them in a flood.
class PortReader : public std::enable_shared_from_this<PortReader> {
public:
    PortReader(asio::io_context& io, int port, std::shared_ptr<RequestPort> requests)
        : io_(io), port_(port), requests_(std::move(requests)), socket_(io) {}

    bool Start() {
        asio::error_code error;
        socket_.assign(SocketFamily(port_) == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), port_, error);
        if (error) {
            LogEvent(LoadText(IDS_SELECT_FAILED), error.value());
            return false;
        }
        Drain();  // what came before the loop took the port over
        return true;
    }

    // The port is given back to the listener, which closes it (or hands it to the next).
    void Stop() {
        stopped_ = true;
        asio::error_code ignored;
        socket_.release(ignored);
    }

    // The wait ends aborted only when the port is given back (no error category is compared:
    // see Transfer::OnReadable).
    void OnReadable(const asio::error_code& error) {
        if (stopped_) return;
        if (error) LogEvent(LoadText(IDS_SELECT_FAILED), error.value());
        Drain();
    }

private:
    static constexpr int kRequestsPerTurn = 32;

    void Drain() {
        for (int i = 0; i < kRequestsPerTurn; ++i)
            if (!requests_->ReceiveRequest(port_)) return socket_.WaitReadable(readable_, shared_from_this());
        asio::post(io_, [self = shared_from_this()] {
            if (!self->stopped_) self->Drain();
        });
    }

    asio::io_context& io_;
    int port_;
    std::shared_ptr<RequestPort> requests_;
    LoopSocket<asio::io_context::executor_type> socket_;
    ReadableWait<PortReader> readable_;
    bool stopped_ = false;
};

// The request ports served on the request loop, from Start to Stop (both run on that loop).
class RequestService : public std::enable_shared_from_this<RequestService> {
public:
    RequestService(const TftpListenerConfig& config, std::vector<int> ports)
        : requests_(std::make_shared<RequestPort>(config)), ports_(std::move(ports)), timer_(RequestLoop()) {}

    void Start() {
        for (const int port : ports_) {
            auto reader = std::make_shared<PortReader>(RequestLoop(), port, requests_);
            if (reader->Start()) readers_.push_back(std::move(reader));
        }
        WatchRequestPorts(ports_);
        LogRefusalsEachSecond();
    }

    void Stop() {
        stopped_ = true;
        WatchRequestPorts({});
        for (const auto& reader : readers_) reader->Stop();
        readers_.clear();
        timer_.cancel();
    }

private:
    // Refusals are logged as requests come, and once a second for those that were not yet due.
    void LogRefusalsEachSecond() {
        timer_.expires_after(std::chrono::seconds(1));
        timer_.async_wait([self = shared_from_this()](const asio::error_code&) {
            if (self->stopped_) return;
            self->requests_->LogDueRefusals();
            self->LogRefusalsEachSecond();
        });
    }

    std::shared_ptr<RequestPort> requests_;
    std::vector<int> ports_;
    std::vector<std::shared_ptr<PortReader>> readers_;
    asio::steady_timer timer_;
    bool stopped_ = false;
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

    // The request loop reads the ports; this thread only writes the log file's buffer out, when
    // that is due (so that no line waits there longer than a second), and watches the stop flag.
    auto service = std::make_shared<RequestService>(config, ports.sockets);
    CallOnRequestLoop([service] { service->Start(); });
    while (!stop.load(std::memory_order_relaxed)) {
        const auto untilWriteOut = FlushLogFileIfDue();
        std::this_thread::sleep_for(std::min(std::chrono::milliseconds(kPollMs), untilWriteOut));
    }
    // The ports are closed only once the loop has let go of them: a descriptor closed while
    // the loop still waits on it could be the next transfer's.
    auto stopped = std::make_shared<std::promise<void>>();
    std::future<void> given = stopped->get_future();
    CallOnRequestLoop([service, stopped] {
        service->Stop();
        stopped->set_value();
    });
    const bool givenBack = given.wait_for(std::chrono::seconds(kGiveBackSeconds)) == std::future_status::ready;

    if (stop.load() != kStopForRestart) CloseLogFile();
    if (givenBack)
        for (const int port : ports.sockets) ::close(port);
    return 0;
}

}  // namespace revuzada
