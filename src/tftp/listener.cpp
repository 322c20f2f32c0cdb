#include "tftp/listener.h"

#include <netdb.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/serve_dir.h"
#include "log/catalogue.h"
#include "log/log.h"
#include "pack/language_pack.h"
#include "tftp/transfer.h"
#include "tftp/udp.h"

namespace revuzada {

namespace {

constexpr int kPollMs = 1000;

void LogLocalAddress() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return;
    const auto* first = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    const std::string address = DottedAddress(*first);
    ::freeaddrinfo(found);
    LogEvent(LoadText(IDS_LOCAL_ADDRESS), address);
}

// Takes one datagram off the port. A datagram over the largest packet is not delivered: it is
// a receive failure with EMSGSIZE.
void ReceiveRequest(int port, const TransferLimits& limits) {
    auto request = std::make_unique<TftpRequest>();
    socklen_t senderLength = sizeof request->sender;
    const ssize_t n = ::recvfrom(port, request->datagram.data(), request->datagram.size(),
                                 MSG_TRUNC, reinterpret_cast<sockaddr*>(&request->sender),
                                 &senderLength);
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
    StartTransferThread(std::move(request), limits);
}

// The transfer threads. Each request is served by a thread of its own from the moment it is
// handed over: an idle thread when there is one, else a new thread. A thread that has served
// its request waits for another, so a busy server does not pay for a new thread per request;
// past kMaxIdle idle threads, or after kIdleLife without work, it ends.
class TransferThreads {
public:
    void Start(std::unique_ptr<TftpRequest> request, const TransferLimits& limits) {
        {
            std::unique_lock guard(lock_);
            jobs_.push_back({std::move(request), limits});
            if (idle_ > 0) {
                --idle_;      // that idle thread is this job's
                ++wakeups_;
                guard.unlock();  // woken, it finds the lock free
                ready_.notify_one();
                return;
            }
        }
        try {
            std::thread([this] { Work(); }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: the request goes unanswered and the client will ask again.
            std::lock_guard guard(lock_);
            jobs_.pop_back();
        }
    }

private:
    static constexpr int kMaxIdle = 64;
    static constexpr auto kIdleLife = std::chrono::seconds(60);

    struct Job {
        std::unique_ptr<TftpRequest> request;
        TransferLimits limits;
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
            TftpTransferThread(std::move(job.request), job.limits);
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

void StartTransferThread(std::unique_ptr<TftpRequest> request, const TransferLimits& limits) {
    // Never destroyed: its threads may still be serving or waiting when the process ends.
    static TransferThreads* threads = new TransferThreads;
    threads->Start(std::move(request), limits);
}

int TftpListenThread(const std::atomic<int>& stop, const TftpListenerConfig& config) {
    AttachLog(config.logFilePath);
    SetServeDir(config.serveDir);

    const int port = OpenServicePortOrEnd(config.port, config.address, IDS_TFTP_PORT_FAILED);

    LogLocalAddress();

    while (!stop.load(std::memory_order_relaxed)) {
        // The loop also writes the log file's buffer out, and wakes when that is next due, so
        // no line waits there longer than a second even when nothing else is logged.
        const auto untilWriteOut = FlushLogFileIfDue();
        const int ready = WaitReadable(port, std::min(kPollMs, static_cast<int>(untilWriteOut.count())));
        if (ready < 0) {
            if (errno != EINTR) LogEvent(LoadText(IDS_SELECT_FAILED), errno);
            continue;
        }
        if (ready > 0) ReceiveRequest(port, config.limits);
    }

    CloseLogFile();
    ::close(port);
    return 0;
}

}  // namespace revuzada
