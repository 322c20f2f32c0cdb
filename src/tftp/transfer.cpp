#include "tftp/transfer.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "app/serve_dir.h"
#include "platform/capacity.h"
#include "platform/files.h"
#include "log/catalogue.h"
#include "log/log.h"
#include "pack/language_pack.h"
#include "tftp/errors.h"
#include "tftp/loop_socket.h"
#include "tftp/loop_wake.h"
#include "tftp/packet.h"
#include "tftp/negotiation.h"
#include "tftp/window_transfer.h"
#include "tftp/transfer_registry.h"
#include "tftp/transfer_slots.h"
#include "tftp/udp.h"
#include "tftp/upload_file.h"

namespace revuzada {

namespace {

using Clock = std::chrono::steady_clock;

// Waits at most a second for room in the socket's send buffer: a send that found it full
// waits rather than drop a packet the protocol counts on.
bool WaitForRoom(int fd) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do ready = ::poll(&p, 1, 1000);
    while (ready < 0 && errno == EINTR);  // a loop's wake-up signal
    return ready > 0;
}

// Sends one datagram on the transfer's connected socket, without waiting but for room (see
// WaitForRoom).
bool SendDatagram(int fd, std::span<const std::uint8_t> head, std::span<const std::uint8_t> body = {}) {
    iovec parts[2] = {{const_cast<std::uint8_t*>(head.data()), head.size()},
                      {const_cast<std::uint8_t*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = body.empty() ? 1 : 2;
    const auto total = static_cast<ssize_t>(head.size() + body.size());
    for (int attempt = 0; attempt < 2; ++attempt) {
        ssize_t n;
        do n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n >= 0) return n == total;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !WaitForRoom(fd)) return false;
    }
    return false;
}

// A window's DATA datagrams, gathered and sent in one call: fewer system calls, and the client
// (woken by the first) does not take the CPU between two blocks of the window.
class DataBatch {
public:
    static constexpr unsigned kSize = 16;

    bool full() const { return count_ == kSize; }
    void Add(std::uint64_t index, std::span<const std::uint8_t> body) {
        heads_[count_] = DataHeader(index);
        parts_[2 * count_] = {heads_[count_].data(), heads_[count_].size()};
        parts_[2 * count_ + 1] = {const_cast<std::uint8_t*>(body.data()), body.size()};
        messages_[count_] = {};
        messages_[count_].msg_hdr.msg_iov = &parts_[2 * count_];
        messages_[count_].msg_hdr.msg_iovlen = 2;
        ++count_;
    }
    // Sends what was gathered, waiting for room as SendDatagram does. A single datagram
    // (lock-step) goes out as by SendDatagram.
    bool Flush(int fd) {
        if (count_ == 1) {
            count_ = 0;
            return SendDatagram(fd, heads_[0], {static_cast<const std::uint8_t*>(parts_[1].iov_base), parts_[1].iov_len});
        }
        unsigned done = 0;
        int waits = 0;
        while (done < count_) {
            const int n = ::sendmmsg(fd, messages_.data() + done, count_ - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<unsigned>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || ++waits > 2 || !WaitForRoom(fd)) break;
        }
        const bool sent = done == count_;
        count_ = 0;
        return sent;
    }

private:
    std::array<std::array<std::uint8_t, 4>, kSize> heads_{};
    std::array<iovec, 2 * kSize> parts_{};
    std::array<mmsghdr, kSize> messages_{};
    unsigned count_ = 0;
};

DataBatch& LoopDataBatch() {
    thread_local DataBatch batch;
    return batch;
}

// Opens a file for a download: regular files only, and without ever blocking on a FIFO.
// O_NONBLOCK stays set: it changes nothing for a regular file.
// `size` takes the file's size.
int OpenForReading(const std::string& path, std::uint64_t& size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        errno = error;
        return -1;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return fd;
}

// A download's file, read by block: a block is read from its offset, so one sent again is
// read again and no window's data is kept. A chunk of the file is read ahead, so going on in
// order costs one read() per many blocks. A transfer whose client is slow (lean; so is every
// one until its client's first ACK has come back) keeps no chunk between its windows: each window is read when it goes out, into a buffer of its size,
// which is freed again once it is sent. A transfer then costs memory only while it works.
class BlockSource {
public:
    BlockSource(int fd, std::size_t blockSize, std::uint64_t fileSize, std::size_t windowBytes)
        : fd_(fd),
          full_(std::max<std::size_t>(static_cast<std::size_t>(std::min<std::uint64_t>(kReadAhead, fileSize)),
                                      blockSize)),
          small_(std::min(full_, std::max(windowBytes, blockSize))) {}

    // The `length` bytes at `offset`; an empty span, errno set, when the read fails or the file
    // has shrunk below them (sending fewer would end the client's copy short, as if complete).
    std::span<const std::uint8_t> Read(std::uint64_t offset, std::size_t length) {
        const std::size_t wanted = lean_ ? small_ : full_;
        if (!chunk_ || capacity_ != wanted) {
            chunk_.reset(new std::uint8_t[wanted]);  // left unfilled: the read fills what is used
            capacity_ = wanted;
            chunkLength_ = 0;
        }
        if (offset < chunkOffset_ || offset + length > chunkOffset_ + chunkLength_) {
            ssize_t n;
            do n = ::pread(fd_, chunk_.get(), capacity_, static_cast<off_t>(offset));
            while (n < 0 && errno == EINTR);
            chunkOffset_ = offset;
            chunkLength_ = n < 0 ? 0 : static_cast<std::size_t>(n);
            if (n < 0) return {};
            if (chunkLength_ < length) {
                errno = EIO;
                return {};
            }
        }
        return {chunk_.get() + (offset - chunkOffset_), length};
    }

    // Whether Read() of these bytes comes from the chunk held, without reading (which would
    // overwrite what earlier reads returned).
    bool Holds(std::uint64_t offset, std::size_t length) const {
        return chunk_ && capacity_ == (lean_ ? small_ : full_) && offset >= chunkOffset_ &&
               offset + length <= chunkOffset_ + chunkLength_;
    }

    // A window went out: a lean source frees its buffer until the next one.
    void Sent(bool lean) {
        lean_ = lean;
        if (!lean_) return;
        chunk_.reset();
        capacity_ = chunkLength_ = 0;
    }

private:
    static constexpr std::size_t kReadAhead = 64 * kTftpBlockSize;

    int fd_;
    std::size_t full_;   // the read-ahead chunk: 32 KiB, or the whole of a smaller file
    std::size_t small_;  // a window's bytes
    bool lean_ = true;  // until the client's first ACK shows it fast
    std::unique_ptr<std::uint8_t[]> chunk_;
    std::size_t capacity_ = 0;
    std::uint64_t chunkOffset_ = 0;
    std::size_t chunkLength_ = 0;
};

// The datagrams a transfer takes in one call, and the calls in a row before the other
// transfers of its loop get their turn.
constexpr unsigned kBatch = 8;
constexpr int kCallsInARow = 8;

// Where a loop's transfers receive: one call takes every datagram queued (up to kBatch), each
// into a slot of the transfer's largest datagram. A transfer decides on them before it
// returns to the loop, so one set per loop thread serves them all.
struct ReceiveBatch {
    std::vector<std::uint8_t> bytes;
    std::array<mmsghdr, kBatch> headers{};
    std::array<iovec, kBatch> parts{};
    std::size_t slot = 0;

    // Sets the slots up for datagrams of up to `slotSize` bytes; nothing to do when they are
    // (a receive writes only each datagram's length and flags).
    void Prepare(std::size_t slotSize) {
        if (slot == slotSize) return;
        if (bytes.size() < kBatch * slotSize) bytes.resize(kBatch * slotSize);
        slot = slotSize;
        for (unsigned i = 0; i < kBatch; ++i) {
            parts[i] = {bytes.data() + i * slot, slot};
            headers[i] = {};
            headers[i].msg_hdr.msg_iov = &parts[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
    }
    std::span<const std::uint8_t> Datagram(unsigned i) const {
        return {bytes.data() + i * slot, headers[i].msg_len};
    }
    bool Truncated(unsigned i) const { return (headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
};

ReceiveBatch& LoopBatch() {
    thread_local ReceiveBatch batch;
    return batch;
}

// What a transfer knows of its loop. `alone` is set while the loop's sole transfer waits in a
// blocking receive of its own (see Transfer::ReceiveAlone); whoever hands the loop another
// transfer raises `load` first (whoever hands it other work sets `called`) and then, if
// `alone` is set, wakes the thread with kLoopWakeSignal.
struct LoopState {
    std::atomic<int> load{0};  // transfers it runs
    std::atomic<bool> alone{false};
    std::atomic<bool> called{false};
    pthread_t thread{};
    RequestPortSignals requestPorts;  // the request loop's ports; only its thread touches them
};

// Wakes a loop whose sole transfer may be blocked in its receive. The signal may come just
// before the thread enters the receive, and be spent; so it is sent again every 100 µs until
// the loop shows it has left, for at most two milliseconds (after which the transfer's next
// datagram or the end of its wait brings it back to the loop all the same). Meanwhile the
// caller yields rather than sleeps: a sleep costs tens of microseconds however short, and
// the caller may be the loop that reads the requests.
void WakeIfAlone(LoopState& loop) {
    if (!loop.alone.load()) return;
    const auto giveUp = Clock::now() + std::chrono::milliseconds(2);
    auto nextSignal = Clock::now();
    while (loop.alone.load()) {
        const auto at = Clock::now();
        if (at >= giveUp) return;
        if (at >= nextSignal) {
            ::pthread_kill(loop.thread, kLoopWakeSignal);
            nextSignal = at + std::chrono::microseconds(100);
        }
        ::sched_yield();
    }
}

// A lock-step transfer that is its loop's only one receives in a blocking call once this many
// datagrams have come in: short transfers never pay for the switch.
constexpr unsigned kAloneAfter = 8;

// The longest the request loop's sole transfer sleeps in one receive: a wake-up that came
// just before a receive began waits no longer than this.
constexpr auto kRequestLoopSleep = std::chrono::milliseconds(10);

// A client whose ACKs take this long or longer is slow: its download keeps no read-ahead.
constexpr auto kLeanRoundTrip = std::chrono::milliseconds(2);

// How a transfer that ends with catalogue line `logId` shows in the registry.
TransferOutcome OutcomeOf(int logId) {
    if (logId == IDS_TRANSFER_DONE) return TransferOutcome::Done;
    if (logId == IDS_TRANSFER_TIMEOUT) return TransferOutcome::Abandoned;
    if (logId == IDS_OPTIONS_DECLINED) return TransferOutcome::Refused;  // by the client
    return TransferOutcome::Failed;
}

// What the request's options come to under our caps; the blksize cap is the path MTU's
// unless the user set one.
Negotiation NegotiateOptions(const ParsedRequest& request, TransferDirection direction, int sock,
                             const TransferLimits& limits, const OptionLimits& known) {
    OptionLimits allowed = known;
    allowed.enabled = limits.options;
    allowed.maxWindowSize = static_cast<std::uint16_t>(limits.maxWindowSize);
    allowed.maxBlockSize = limits.maxBlockSize > 0
                               ? static_cast<std::uint16_t>(limits.maxBlockSize)
                               : (limits.options ? BlockSizeCapForMtu(PathMtu(sock), SocketFamily(sock) == AF_INET6)
                                                 : kTftpBlockSize);
    return Negotiate(request.options, direction, allowed);
}

// The work that may block on the disk (an upload's flush and rename), off the loops.
asio::thread_pool& Workers() {
    static auto* pool = new asio::thread_pool(kWorkerThreads);  // never destroyed, as the loops
    return *pool;
}

// One transfer on its loop: the request is examined, the file opened, then the transfer's
// decisions are run against its socket. Each step is carried out, then the transfer waits
// for its socket to be readable (then takes every datagram queued) or for the end of its wait
// (a steady_timer at the decisions' deadline), whichever comes first. Every datagram is decided on by itself, in the
// order it came. Only its own loop's thread ever touches it, but for the worker that commits
// an upload, while the transfer waits for it and does nothing else.
class Transfer : public std::enable_shared_from_this<Transfer> {
public:
    Transfer(asio::io_context& io, LoopState& loop, std::unique_ptr<TftpRequest> request,
             const TransferLimits& limits, TransferSlots* slots)
        : io_(io), loop_(loop), request_(std::move(request)), limits_(limits), slots_(slots),
          socket_(io), timer_(io.get_executor()) {}

    void Begin() {
        if (!Prepare()) return Finish();
        now_ = Clock::now();
        if (read_) return Proceed(read_->Start(now_));
        Proceed(write_->Start(now_));
    }

    // The socket has a datagram (see Wait). The wait ends aborted only when the socket is
    // closed, which is when the transfer has ended: any other error is the socket's failure.
    // (No error category is compared here: the sanitizer builds check the category object's
    // type on first use through a pipe, which fails when descriptors have run out.)
    void OnReadable(const asio::error_code& error) {
        receiving_ = false;
        if (ended_ || committing_) return;
        if (error) return FailReceive();
        Receive();
    }

private:
    enum class Go { On, End, Later };

    // The request, up to the first packet of the transfer: false when nothing is left to run.
    bool Prepare() {
        const std::unique_ptr<TftpRequest> request = std::move(request_);
        sock_ = request->socket;  // the listener made it (so that it could answer when none was to be had)
        sender_ = request->sender;
        if (slots_) slot_.emplace(*slots_, ClientKeyOf(sender_.address()));
        if (::connect(sock_, sender_.raw(), sender_.length()) != 0) {
            LogEvent(LoadText(IDS_CONNECT_FAILED), errno);
            return false;
        }
        const std::string client = sender_.address().ToString();
        LogEvent(LoadText(IDS_NEW_REQUEST), client);

        const ParsedRequest parsed = ParseRequest({request->datagram.data(), request->length});
        switch (parsed.kind) {
        case ParsedRequest::Kind::TooShort:
            LogEvent(LoadText(IDS_BAD_REQUEST), client);
            return false;
        case ParsedRequest::Kind::Unterminated:
            LogEvent(LoadText(IDS_BAD_REQUEST), client);
            SendTftpError(sock_, kTftpErrorIllegalOperation);
            return false;
        case ParsedRequest::Kind::OtherOpcode:
            LogEvent(LoadText(IDS_BAD_OPCODE), static_cast<int>(parsed.opcode));
            return false;
        case ParsedRequest::Kind::Ok:
            break;
        }
        const auto relative = ServedRelativePath(parsed.name);
        const auto direction = parsed.opcode == kRrq ? TransferDirection::Download : TransferDirection::Upload;
        if (!relative) {
            LogEvent(LoadText(IDS_ACCESS_DENIED), parsed.name);
            TransferRegistry::Global().AddRefused(sender_, parsed.name, direction);
            SendTftpError(sock_, kTftpErrorAccessViolation);
            return false;
        }
        const std::string serveDir = ServeDir();
        path_ = serveDir + *relative;
        auto openFailed = [&](int error) {
            LogEvent(LoadText(IDS_OPEN_FAILED), path_);
            TransferRegistry::Global().AddRefused(sender_, path_, direction);
            SendTftpError(sock_, error + kRuntimeErrorBase);
            return false;
        };
        auto logAgreed = [&](const Negotiation& n, const WindowSettings& settings, int line) {
            if (n.outcome != Negotiation::Outcome::Oack) return;
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(settings.timeout);
            LogEvent(LoadText(line), path_, static_cast<unsigned>(settings.blockSize),
                     static_cast<unsigned>(settings.windowSize), static_cast<unsigned>(seconds.count()));
        };
        if (parsed.opcode == kRrq) {
            // Downloads follow links the user put in the served directory.
            std::uint64_t size = 0;
            file_ = OpenForReading(path_, size);
            if (file_ < 0) return openFailed(errno);
            OptionLimits known;
            known.fileSize = size;
            const Negotiation n = NegotiateOptions(parsed, direction, sock_, limits_, known);
            const WindowSettings settings = SettingsFor(n.parameters, limits_);
            logAgreed(n, settings, IDS_READ_OPTIONS);
            progress_.emplace(TransferRegistry::Global(), sender_, path_, direction, size);
            read_.emplace(settings, size, n.oack);
            window_ = settings.windowSize;
            source_.emplace(file_, settings.blockSize, size,
                            static_cast<std::size_t>(settings.blockSize) * settings.windowSize);
            return OpenSocket(settings.blockSize, IDS_READ_START);
        }
        target_.emplace(serveDir, *relative);
        switch (target_->status()) {
        case UploadFile::Status::Outside:
            LogEvent(LoadText(IDS_ACCESS_DENIED), parsed.name);
            TransferRegistry::Global().AddRefused(sender_, parsed.name, direction);
            SendTftpError(sock_, kTftpErrorAccessViolation);
            return false;
        case UploadFile::Status::Failed:
            return openFailed(target_->error());
        case UploadFile::Status::Ready:
            break;
        }
        OptionLimits known;
        if (limits_.options) known.freeBytes = FreeBytes(DirectoryOf(path_));
        const Negotiation n = NegotiateOptions(parsed, direction, sock_, limits_, known);
        if (n.outcome == Negotiation::Outcome::TooLarge) {
            LogEvent(LoadText(IDS_UPLOAD_TOO_LARGE), path_,
                     std::to_string(n.parameters.transferSize.value_or(0)),
                     std::to_string(known.freeBytes.value_or(0)));
            TransferRegistry::Global().AddRefused(sender_, path_, direction);
            SendTftpError(sock_, kTftpErrorDiskFull);
            return false;
        }
        const WindowSettings settings = SettingsFor(n.parameters, limits_);
        logAgreed(n, settings, IDS_WRITE_OPTIONS);
        progress_.emplace(TransferRegistry::Global(), sender_, path_, direction, n.parameters.transferSize);
        write_.emplace(settings, n.oack);
        window_ = settings.windowSize;
        return OpenSocket(settings.blockSize, IDS_WRITE_START);
    }

    // The socket joins the loop; the transfer's first line is logged.
    bool OpenSocket(std::size_t blockSize, int startLine) {
        LogEvent(LoadText(startLine), path_);
        // The largest datagram the transfer takes: one over it is a receive failure.
        slotSize_ = 4 + std::max(blockSize, kTftpBlockSize);
        asio::error_code error;
        socket_.AssignOwn(sender_.family() == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), sock_, error);
        if (error) {
            LogEvent(LoadText(read_ ? IDS_ACK_RECV_FAILED : IDS_DATA_RECV_FAILED));
            return false;
        }
        // Asio is not told the socket is non-blocking (an ioctl per transfer): it makes no call
        // on it, and every call made here says whether it may wait.
        return true;
    }

    // Carries out a step and goes on waiting, ends, or leaves the rest to a worker.
    void Proceed(WindowStep step, std::span<const std::uint8_t> datagram = {}) {
        switch (read_ ? ActRead(step) : ActWrite(step, datagram)) {
        case Go::On: return Wait();
        case Go::End: return Finish();
        case Go::Later: return;
        }
    }

    Go ActRead(const WindowStep& step) {
        switch (step.action) {
        case WindowStep::Do::Wait:
        case WindowStep::Do::Store:
        case WindowStep::Do::SendAck:
        case WindowStep::Do::Complete:
            return Go::On;
        case WindowStep::Do::End:
            if (step.logId) LogEvent(LoadText(step.logId), path_);  // texts without arguments ignore it
            progress_->End(OutcomeOf(step.logId));
            return Go::End;
        case WindowStep::Do::SendOack:
            if (SendDatagram(sock_, read_->Oack())) return Go::On;
            LogEvent(LoadText(IDS_DATA_SEND_FAILED));
            return Go::End;
        case WindowStep::Do::SendBlocks:
            if (step.logId) LogEvent(LoadText(step.logId));
            return SendBlocks(step.first, step.last);
        }
        return Go::End;
    }

    // Blocks `first` through `last`, gathered into sends of many datagrams each. What is
    // gathered is sent before the source reads again, since a read reuses the buffer the
    // gathered blocks are in.
    Go SendBlocks(std::uint64_t first, std::uint64_t last) {
        DataBatch& batch = LoopDataBatch();
        auto flush = [&] {
            if (batch.Flush(sock_)) return true;
            LogEvent(LoadText(IDS_DATA_SEND_FAILED));
            return false;
        };
        for (std::uint64_t i = first; i <= last; ++i) {
            const std::size_t length = read_->BlockLength(i);
            const std::uint64_t offset = read_->BlockOffset(i);
            if ((batch.full() || !source_->Holds(offset, length)) && !flush()) return Go::End;
            const auto data = source_->Read(offset, length);
            if (data.size() != length) {
                const int error = errno;
                if (!flush()) return Go::End;  // the blocks before it go out first
                SendTftpError(sock_, error + kRuntimeErrorBase);
                return Go::End;
            }
            batch.Add(i, data);
            if (i > highestSent_) {
                highestSent_ = i;
                progress_->Moved(length);
            }
        }
        if (!flush()) return Go::End;
        source_->Sent(read_->roundTrip() == TransferClock::duration::zero() ||
                      read_->roundTrip() >= kLeanRoundTrip);
        return Go::On;
    }

    Go FailWrite(int error) {
        LogEvent(LoadText(IDS_WRITE_FAILED), path_, error);
        SendTftpError(sock_, error == ENOSPC || error == EDQUOT ? kTftpErrorDiskFull : error + kRuntimeErrorBase);
        return Go::End;
    }

    Go SendOrEnd(std::span<const std::uint8_t> packet) {
        if (SendDatagram(sock_, packet)) return Go::On;
        LogEvent(LoadText(IDS_ACK_SEND_FAILED));
        return Go::End;
    }

    // An upload: each block is appended to its temporary file, and only when the last one is
    // stored does the file take the target's place, before the final ACK goes out.
    Go ActWrite(WindowStep step, std::span<const std::uint8_t> datagram) {
        if (step.action == WindowStep::Do::Store) {
            if (!target_->Write(datagram.subspan(4))) return FailWrite(errno);
            progress_->Moved(datagram.size() - 4);
            step = write_->Stored(now_);  // what the stored block calls for: an ACK, the end, or nothing
        }
        switch (step.action) {
        case WindowStep::Do::Wait:
        case WindowStep::Do::Store:  // never follows a stored block
        case WindowStep::Do::SendBlocks:
            return Go::On;
        case WindowStep::Do::End:
            if (step.logId) LogEvent(LoadText(step.logId), path_);
            progress_->End(OutcomeOf(step.logId));
            return Go::End;
        case WindowStep::Do::SendOack:
            return SendOrEnd(write_->Oack());
        case WindowStep::Do::SendAck:
            return SendOrEnd(write_->Ack());
        case WindowStep::Do::Complete:
            // The flush and rename may wait on the disk: a worker does them while the
            // transfer waits (no datagram is taken meanwhile), then it goes on here.
            committing_ = true;
            asio::post(Workers(), [self = shared_from_this(), step] {
                const bool ok = self->target_->Commit();
                const int error = ok ? 0 : errno;
                asio::post(self->io_, [self, step, ok, error] { self->Committed(step, ok, error); });
            });
            return Go::Later;
        }
        return Go::End;
    }

    void Committed(const WindowStep& step, bool ok, int error) {
        committing_ = false;
        now_ = Clock::now();
        if (!ok) return FailWrite(error), Finish();
        // Free before the client hears of it, so its next request finds the slot free.
        if (slot_) slot_->Release();
        if (SendOrEnd(write_->Ack()) == Go::End) return Finish();
        LogEvent(LoadText(step.logId), path_);
        progress_->End(TransferOutcome::Done);
        // The client may send its last block again if our ACK is lost: what came behind the
        // final block, then meanwhile, is decided on in turn.
        for (const auto& datagram : behindFinal_) {
            if (ActWrite(write_->OnDatagram(datagram, now_), datagram) == Go::End) return Finish();
        }
        behindFinal_.clear();
        Receive();
    }

    TransferClock::time_point Deadline() const { return read_ ? read_->Deadline() : write_->Deadline(); }

    // Waits for the socket to have a datagram (and for the deadline). The wait is always in
    // place while the loop runs other work, so a datagram that comes meanwhile wakes it; what
    // was queued before is taken by Receive first. Every wake-up is followed by receives
    // until the socket is empty (Receive, or Committed once an upload's final block is
    // stored), which is what the socket's wait relies on.
    void Wait() {
        if (MayReceiveAlone() && ReceiveAlone()) return;
        ArmTimer();
        if (receiving_) return;
        receiving_ = true;
        socket_.WaitReadable(readable_, shared_from_this());
    }

    void FailReceive() {
        LogEvent(LoadText(read_ ? IDS_ACK_RECV_FAILED : IDS_DATA_RECV_FAILED));
        Finish();
    }

    // Takes every datagram queued, in order, one call per batch, and decides on each; then
    // waits again. After kCallsInARow full batches the rest waits for the loop's next turn.
    void Receive() {
        ReceiveBatch& batch = LoopBatch();
        for (int call = 0; call < kCallsInARow; ++call) {
            batch.Prepare(slotSize_);
            int n;
            do n = ::recvmmsg(sock_, batch.headers.data(), kBatch, MSG_DONTWAIT, nullptr);
            while (n < 0 && errno == EINTR);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) return Wait();  // none queued
                return FailReceive();
            }
            if (!Decide(batch, static_cast<unsigned>(n))) return;
            if (committing_) return;  // Committed() goes on
            if (static_cast<unsigned>(n) < kBatch) return Wait();
        }
        if (committing_) return;
        ArmTimer();
        asio::post(io_, [self = shared_from_this()] {
            if (!self->ended_ && !self->committing_) self->Receive();
        });
    }

    // Decides on the `count` datagrams received into `batch`, in order; false when that ended
    // the transfer.
    bool Decide(const ReceiveBatch& batch, unsigned count) {
        for (unsigned i = 0; i < count; ++i)
            if (!Decide(batch.Datagram(i), batch.Truncated(i))) return false;
        return true;
    }

    bool Decide(std::span<const std::uint8_t> datagram, bool truncated) {
        if (truncated) return FailReceive(), false;  // over the largest datagram
        if (committing_) {  // behind the final block: decided on once it is stored
            behindFinal_.emplace_back(datagram.begin(), datagram.end());
            return true;
        }
        now_ = Clock::now();
        ++received_;
        const Go go = read_ ? ActRead(read_->OnDatagram(datagram, now_))
                            : ActWrite(write_->OnDatagram(datagram, now_), datagram);
        if (go == Go::End) return Finish(), false;
        return true;
    }

    // A lock-step transfer alone on its loop waits in a blocking receive rather than in the
    // loop: two system calls a block (the send and the receive, which sleeps until the next
    // datagram) rather than three (the send, the loop's epoll_wait and the receive). Windows
    // are not served so: a receive's time-out counts in scheduler ticks (4 ms here), too
    // coarse for their waits of a round trip or so.
    bool MayReceiveAlone() const {
        return window_ == 1 && received_ >= aloneFrom_ && !receiving_ && !committing_ && !ended_ &&
               loop_.load.load(std::memory_order_relaxed) == 1;
    }

    // Runs the transfer in blocking receives until it ends, hands its last block to a worker,
    // another transfer comes to the loop, or the loop is called for other work (a request
    // on the request loop's ports among it): true when it is done with (ended, or in a
    // worker's hands), false when the loop is to wait for it again as for any other.
    bool ReceiveAlone() {
        loop_.alone.store(true);  // before `load` is read: pairs with the hand-over's order
        bool done = false;
        if (loop_.load.load() == 1 && !loop_.called.load() && loop_.requestPorts.Arm()) {
            if (SetBlocking(true)) done = ReceiveAloneUntilShared();
            loop_.requestPorts.Disarm();
        }
        loop_.alone.store(false);
        loop_.called.store(false);  // what it was called for is queued on the loop
        // Called back to the loop: it waits as many datagrams again as at its start before it
        // receives alone again, so that a stream of requests or short transfers (a flood) does
        // not take it in and out of its receive, and wake it, at each one.
        if (!done) aloneFrom_ = received_ + kAloneAfter;
        if (!ended_ && !SetBlocking(false)) return FailReceive(), true;
        return done;
    }

    // The loop has other work: another transfer, work handed to it, or a request.
    bool Interrupted() const {
        return loop_.load.load(std::memory_order_relaxed) != 1 || loop_.called.load(std::memory_order_relaxed) ||
               loop_.requestPorts.Fired();
    }

    bool ReceiveAloneUntilShared() {
        ReceiveBatch& batch = LoopBatch();
        batch.Prepare(slotSize_);  // its first slot is the buffer
        while (!Interrupted()) {
            now_ = Clock::now();
            const auto deadline = Deadline();
            if (now_ >= deadline) {
                const Go go = read_ ? ActRead(read_->OnTimeout(now_)) : ActWrite(write_->OnTimeout(now_), {});
                if (go == Go::End) return Finish(), true;
                if (go == Go::Later) return true;
                continue;
            }
            // On the request loop the sleep is short: a wake-up signal that came just before
            // the receive began is then seen at its end.
            auto wait = deadline - now_;
            if (!loop_.requestPorts.empty()) wait = std::min<Clock::duration>(wait, kRequestLoopSleep);
            if (!SetReceiveTimeout(wait)) return false;
            // Sleeps until a datagram comes, the time-out runs out or the loop is woken. One
            // datagram a call: lock-step has one at a time in flight.
            const ssize_t n = ::recv(sock_, batch.bytes.data(), slotSize_, MSG_TRUNC);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                return FailReceive(), true;
            }
            const auto length = static_cast<std::size_t>(n);
            if (!Decide({batch.bytes.data(), std::min(length, slotSize_)}, length > slotSize_)) return true;
            if (committing_) return true;  // Committed() goes on
        }
        return false;
    }

    // The socket is non-blocking for the loop and blocking while its transfer receives alone;
    // the loop only ever waits for it to be readable, and every other call on it says whether
    // it may wait.
    bool SetBlocking(bool blocking) {
        if (blocking_ == blocking) return true;
        int nonBlocking = blocking ? 0 : 1;
        if (::ioctl(sock_, FIONBIO, &nonBlocking) != 0) return false;
        blocking_ = blocking;
        return true;
    }

    // The receive's time-out covers the wait to the deadline. It is set again only when the
    // wait differs from it by more than a sixteenth (a lock-step transfer's waits are all one
    // time-out long; one that ends a little early is waited again for the rest), and never to
    // zero, which would mean no time-out at all.
    bool SetReceiveTimeout(Clock::duration wait) {
        const auto micros = std::max<std::int64_t>(
            1000, std::chrono::duration_cast<std::chrono::microseconds>(wait).count() + 1);
        if (receiveTimeout_ != 0 && std::abs(micros - receiveTimeout_) <= receiveTimeout_ / 16) return true;
        const timeval limit{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
        if (::setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return false;
        receiveTimeout_ = micros;
        return true;
    }

    // The timer is moved only when the deadline comes sooner than it: one that goes off
    // early finds the deadline later and waits again.
    void ArmTimer() {
        const auto deadline = Deadline();
        if (timerArmed_ && timerAt_ <= deadline) return;
        timerArmed_ = true;
        timerAt_ = deadline;
        const unsigned generation = ++timerGeneration_;
        timer_.expires_at(deadline);
        timer_.async_wait([self = shared_from_this(), generation](const asio::error_code& error) {
            self->OnTimer(error, generation);
        });
    }

    void OnTimer(const asio::error_code& error, unsigned generation) {
        if (generation != timerGeneration_) return;  // replaced by a sooner one
        timerArmed_ = false;
        if (ended_ || committing_ || error) return;  // a commit's end arms it again
        now_ = Clock::now();
        if (now_ < Deadline()) return ArmTimer();
        Proceed(read_ ? read_->OnTimeout(now_) : write_->OnTimeout(now_));
    }

    // Everything the transfer holds is given back at once: socket, file, slot, registry entry.
    void Finish() {
        if (ended_) return;
        ended_ = true;
        asio::error_code ignored;
        timer_.cancel();
        if (socket_.is_open()) {
            socket_.close(ignored);
        } else if (sock_ >= 0) {
            ::close(sock_);
        }
        sock_ = -1;
        progress_.reset();
        source_.reset();
        if (file_ >= 0) ::close(file_);
        file_ = -1;
        target_.reset();
        slot_.reset();
        behindFinal_.clear();
        loop_.load.fetch_sub(1, std::memory_order_relaxed);
    }

    // The loop's own executor type, not the type-erased default: no dynamic dispatch (nor a
    // comparison of type_info) on each operation.
    using Socket = LoopSocket<asio::io_context::executor_type>;
    using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                             asio::io_context::executor_type>;

    asio::io_context& io_;
    LoopState& loop_;
    std::unique_ptr<TftpRequest> request_;
    TransferLimits limits_;
    TransferSlots* slots_;
    Socket socket_;
    ReadableWait<Transfer> readable_;
    Timer timer_;

    int sock_ = -1;
    Endpoint sender_;
    std::string path_;
    std::optional<HeldSlot> slot_;
    std::optional<RegisteredTransfer> progress_;
    std::optional<WindowedReadTransfer> read_;
    std::optional<WindowedWriteTransfer> write_;
    int file_ = -1;
    std::optional<BlockSource> source_;
    std::optional<UploadFile> target_;
    std::size_t slotSize_ = 0;  // the largest datagram taken
    std::vector<std::vector<std::uint8_t>> behindFinal_;  // came in one batch behind the final block
    std::uint64_t highestSent_ = 0;
    std::uint16_t window_ = 1;
    unsigned received_ = 0;          // datagrams decided on
    unsigned aloneFrom_ = kAloneAfter;  // received_ from which it may receive alone
    bool blocking_ = false;          // the socket, while the transfer receives alone
    std::int64_t receiveTimeout_ = 0;  // µs; 0: none set
    Clock::time_point now_{};
    bool receiving_ = false;
    bool timerArmed_ = false;
    Clock::time_point timerAt_{};
    unsigned timerGeneration_ = 0;
    bool committing_ = false;
    bool ended_ = false;
};

// The transfer loops: a fixed set of threads, each running an event loop over the sockets and
// timers of the transfers handed to it.
class TransferLoops {
public:
    explicit TransferLoops(int count) {
        Workers();  // started with the loops: a running server starts no thread later
        InstallLoopWakeHandler();
        for (int i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>());
        for (auto& loop : loops_) {
            Loop* l = loop.get();
            std::thread thread([l] {
                // A loop that a client's packet wakes does not take the CPU from the running
                // task at once: a client answering many transfers goes on answering them, and
                // the loop then serves them back to back.
                sched_param none{};
                pthread_setschedparam(pthread_self(), SCHED_BATCH, &none);
                l->io.run();
            });
            l->state.thread = thread.native_handle();
            thread.detach();
        }
    }

    int count() const { return static_cast<int>(loops_.size()); }

    // The first loop also takes the requests off the request ports.
    asio::io_context& requestIo() { return loops_.front()->io; }
    LoopState& requestState() { return loops_.front()->state; }

    // The least loaded loop takes the transfer; among equals, the next in turn.
    bool Start(std::unique_ptr<TftpRequest>& request, const TransferLimits& limits, TransferSlots* slots) {
        const std::size_t n = loops_.size();
        const std::size_t first = next_.fetch_add(1, std::memory_order_relaxed) % n;
        Loop* chosen = loops_[first].get();
        for (std::size_t k = 1; k < n; ++k) {
            Loop* other = loops_[(first + k) % n].get();
            if (other->state.load.load(std::memory_order_relaxed) < chosen->state.load.load(std::memory_order_relaxed))
                chosen = other;
        }
        try {
            auto transfer = std::make_shared<Transfer>(chosen->io, chosen->state, std::move(request), limits, slots);
            chosen->state.load.fetch_add(1);  // before `alone` is read: see Transfer::ReceiveAlone
            asio::post(chosen->io, [transfer] { transfer->Begin(); });
            WakeIfAlone(chosen->state);
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

private:
    struct Loop {
        asio::io_context io{1};
        asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
        LoopState state;
        // Makes the loop's own descriptors (its epoll set, its wake-up and timer descriptors)
        // now, so that a running server opens none but its transfers'.
        asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                   asio::io_context::executor_type>
            ready{io.get_executor()};
    };
    std::vector<std::unique_ptr<Loop>> loops_;
    std::atomic<std::size_t> next_{0};
};

std::atomic<int> configuredLoops{0};

TransferLoops& Loops() {
    // Never destroyed: transfers may still be running when the process ends.
    static auto* loops = new TransferLoops(TransferLoopCount());
    return *loops;
}

}  // namespace

void SetTransferLoops(int count) { configuredLoops.store(count, std::memory_order_relaxed); }

int TransferLoopCount() {
    const int configured = configuredLoops.load(std::memory_order_relaxed);
    if (configured > 0) return configured;
    // The cores this process may run on (taskset, a service's CPUAffinity=, a container's
    // cpuset), not every core of the machine: more loops than cores only take turns.
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (::sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 0) return CPU_COUNT(&cores);
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int RunningTransferLoops() { return Loops().count(); }

asio::io_context& RequestLoop() { return Loops().requestIo(); }

void CallOnRequestLoop(std::function<void()> work) {
    LoopState& state = Loops().requestState();
    asio::post(Loops().requestIo(), std::move(work));
    state.called.store(true);  // before `alone` is read: see Transfer::ReceiveAlone
    WakeIfAlone(state);
}

bool WatchRequestPorts(std::vector<int> ports) { return Loops().requestState().requestPorts.Watch(std::move(ports)); }

bool StartTransfer(std::unique_ptr<TftpRequest>& request, const TransferLimits& limits, TransferSlots* slots) {
    if (!request || request->socket < 0) return false;
    return Loops().Start(request, limits, slots);
}

}  // namespace revuzada
