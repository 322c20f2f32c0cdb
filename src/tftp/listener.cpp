#include "tftp/listener.h"

#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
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

// What the request ports answer, without a thread, socket or file of a transfer.
class RequestPort {
public:
    explicit RequestPort(const TftpListenerConfig& config)
        : limits_(config.limits),
          access_(config.access),
          transferPorts_(config.transferPorts),
          slots_(config.maxTransfers, config.maxTransfersPerClient) {}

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
        request->socket = ::socket(request->sender.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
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
    TransferSlots slots_;
    RefusalCounter refusals_;
    RefusalCounter notAllowed_;
    RefusalCounter readOnly_;
};

// The transfer threads. Each request is served by a thread of its own from the moment it is
// handed over: an idle thread when there is one, else a new thread. A thread that has served
// its request waits for another, so a busy server does not pay for a new thread per request;
// past kMaxIdle idle threads, or after kIdleLife without work, it ends.
class TransferThreads {
public:
    bool Start(std::unique_ptr<TftpRequest>& request, const TransferLimits& limits,
               TransferSlots& slots) {
        {
            std::unique_lock guard(lock_);
            jobs_.push_back({std::move(request), limits, &slots});
            if (idle_ > 0) {
                --idle_;      // that idle thread is this job's
                ++wakeups_;
                guard.unlock();  // woken, it finds the lock free
                ready_.notify_one();
                return true;
            }
        }
        try {
            std::thread([this] { Work(); }).detach();
            return true;
        } catch (const std::system_error&) {
            std::lock_guard guard(lock_);
            jobs_.pop_back();
            return false;
        }
    }

private:
    static constexpr int kMaxIdle = 64;
    static constexpr auto kIdleLife = std::chrono::seconds(60);

    struct Job {
        std::unique_ptr<TftpRequest> request;
        TransferLimits limits;
        TransferSlots* slots;
    };

    // Every job queued came with a thread for it: a new one, or an idle one woken for it. So a
    // thread that starts or is woken always finds a job.
    void Work() {
        // A transfer thread that a client's packet wakes does not take the CPU from the running
        // task at once (it runs at its next turn, within a scheduler tick): a client answering
        // many transfers goes on answering them, and the threads then serve them back to back.
        // Measured on one CPU: 64 downloads at once 30 -> 40 MB/s, CPU per block 9.0 -> 6.8 us;
        // single streams unchanged, also beside a busy process on the same CPU.
        sched_param none{};
        pthread_setschedparam(pthread_self(), SCHED_BATCH, &none);
        std::unique_lock lock(lock_);
        for (;;) {
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            {
                HeldSlot slot(*job.slots, ClientKeyOf(job.request->sender.address()));
                TftpTransferThread(std::move(job.request), job.limits, &slot);
            }
            lock.lock();
            if (idle_ >= kMaxIdle) return;
            ++idle_;
            if (!ready_.wait_for(lock, kIdleLife, [this] { return wakeups_ > 0; })) {
                --idle_;  // nobody woke it: it was still counted idle
                return;
            }
            --wakeups_;
        }
    }

    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<Job> jobs_;
    int idle_ = 0;     // idle threads no job has claimed yet
    int wakeups_ = 0;  // idle threads claimed by a job and not yet woken
};

}  // namespace

bool StartTransferThread(std::unique_ptr<TftpRequest>& request, const TransferLimits& limits,
                         TransferSlots& slots) {
    // Never destroyed: its threads may still be serving or waiting when the process ends.
    static TransferThreads* threads = new TransferThreads;
    return threads->Start(request, limits, slots);
}

int TftpListenThread(const std::atomic<int>& stop, const TftpListenerConfig& config) {
    AttachLog(config.logFilePath, config.logRotation);
    if (config.announce) config.announce();
    SetServeDir(config.serveDir);

    const ServicePorts ports = config.ports ? *config.ports
                                            : OpenServicePortsOrEnd(config.port, config.addresses,
                                                                    IDS_TFTP_PORT_FAILED);
    if (ports.ipv6Missing) LogEvent(LoadText(IDS_NO_IPV6));

    LogLocalAddresses(config.addresses, !ports.ipv6Missing);

    // Never destroyed: transfer threads give their slots back to it, also after the listener.
    static auto* kept = new std::vector<RequestPort*>;
    auto* requests = kept->emplace_back(new RequestPort(config));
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
                if (IsReadable(p)) requests->ReceiveRequest(p.fd);
        requests->LogDueRefusals();
    }

    if (stop.load() != kStopForRestart) CloseLogFile();
    for (const int port : ports.sockets) ::close(port);
    return 0;
}

}  // namespace revuzada
