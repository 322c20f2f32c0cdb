#include "tftp/transfer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "app/serve_dir.h"
#include "log/catalogue.h"
#include "log/log.h"
#include "pack/language_pack.h"
#include "tftp/errors.h"
#include "tftp/packet.h"
#include "tftp/transfer_logic.h"
#include "tftp/transfer_registry.h"
#include "tftp/udp.h"
#include "tftp/upload_file.h"

namespace revuzada {

namespace {

using Clock = std::chrono::steady_clock;

// How a transfer that ends with catalogue line `logId` shows in the registry.
TransferOutcome OutcomeOf(int logId) {
    if (logId == IDS_TRANSFER_DONE) return TransferOutcome::Done;
    if (logId == IDS_TRANSFER_TIMEOUT) return TransferOutcome::Abandoned;
    return TransferOutcome::Failed;
}

// The transfer socket, connected to the client: sends to it alone, hears from it alone.
// Waits for a datagram until the deadline of the last send.
class Channel {
public:
    Channel(int fd, int timeoutSeconds) : fd_(fd), timeout_(std::chrono::seconds(timeoutSeconds)) {}

    bool Send(std::span<const std::uint8_t> packet) {
        lastSend_ = Clock::now();
        deadline_ = lastSend_ + timeout_;
        return ::send(fd_, packet.data(), packet.size(), 0) == static_cast<ssize_t>(packet.size());
    }
    Clock::time_point lastSend() const { return lastSend_; }

    enum class Got { Datagram, Timeout, Failure };
    // A datagram over the largest packet is a failure with EMSGSIZE.
    Got Receive(std::span<std::uint8_t> buffer, std::size_t& length) {
        for (;;) {
            const auto left = deadline_ - Clock::now();
            if (left <= Clock::duration::zero()) return Got::Timeout;
            SetWait(left);
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_TRUNC);
            if (n >= 0) {
                if (static_cast<std::size_t>(n) > buffer.size()) {
                    errno = EMSGSIZE;
                    return Got::Failure;
                }
                length = static_cast<std::size_t>(n);
                return Got::Datagram;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Got::Timeout;
            return Got::Failure;
        }
    }

private:
    // The socket's receive time-out is changed only when the wait differs from the one set:
    // on the usual path (a send, then one reply) it is never touched.
    void SetWait(Clock::duration left) {
        auto wait = std::chrono::duration_cast<std::chrono::microseconds>(left);
        if (wait >= timeout_ - std::chrono::milliseconds(50)) wait = timeout_;
        if (wait == currentWait_) return;
        if (wait.count() <= 0) wait = std::chrono::microseconds(1);
        timeval tv{static_cast<time_t>(wait.count() / 1000000),
                   static_cast<suseconds_t>(wait.count() % 1000000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        currentWait_ = wait;
    }

    int fd_;
    std::chrono::microseconds timeout_;
    std::chrono::microseconds currentWait_{0};
    Clock::time_point deadline_ = Clock::now();
    Clock::time_point lastSend_ = deadline_;
};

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

// A download's file, read ahead a chunk at a time: one read() serves 64 blocks. A read that
// returns less than was asked of a regular file has reached its end, and the file is not read
// again: a 100-byte file costs one read().
class BlockReader {
public:
    explicit BlockReader(int fd) : fd_(fd) {}

    // Fills `into` with the file's next bytes; fewer at its end. -1 (errno set) on a failed read.
    ssize_t Next(std::span<std::uint8_t> into) {
        std::size_t got = 0;
        while (got < into.size()) {
            if (next_ == end_) {
                if (atEnd_) break;
                const ssize_t n = ::read(fd_, chunk_.data(), chunk_.size());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return -1;
                next_ = 0;
                end_ = static_cast<std::size_t>(n);
                atEnd_ = end_ < chunk_.size();
                continue;
            }
            const std::size_t take = std::min(into.size() - got, end_ - next_);
            std::memcpy(into.data() + got, chunk_.data() + next_, take);
            got += take;
            next_ += take;
        }
        return static_cast<ssize_t>(got);
    }

private:
    int fd_;
    std::array<std::uint8_t, 64 * kTftpBlockSize> chunk_;
    std::size_t next_ = 0;
    std::size_t end_ = 0;
    bool atEnd_ = false;
};

Step Decide(ReadTransfer& transfer, std::span<const std::uint8_t> datagram) {
    return transfer.OnDatagram(datagram, Clock::now());
}
Step Decide(WriteTransfer& transfer, std::span<const std::uint8_t> datagram) {
    return transfer.OnDatagram(datagram);
}

// Waits for the client and asks the transfer what to do with what came (or did not come).
// Every datagram is decided on by itself, in the order it came: none is passed over unread.
// A failed receive is logged with `failureLine` and gives nullopt: the transfer ends.
template <typename Transfer>
std::optional<Step> AwaitStep(Channel& channel, Transfer& transfer,
                              std::array<std::uint8_t, kTftpMaxPacket>& received, int failureLine,
                              std::size_t* receivedLength = nullptr) {
    std::size_t length = 0;
    switch (channel.Receive(received, length)) {
    case Channel::Got::Failure:
        LogEvent(LoadText(failureLine));
        return std::nullopt;
    case Channel::Got::Timeout:
        return transfer.OnTimeout();
    case Channel::Got::Datagram:
        break;
    }
    if (receivedLength) *receivedLength = length;
    return Decide(transfer, {received.data(), length});
}

void RunReadTransfer(Channel& channel, int sock, int file, const std::string& path,
                     const TransferLimits& limits, RegisteredTransfer& progress) {
    LogEvent(LoadText(IDS_READ_START), path);
    ReadTransfer transfer(limits.retries);
    std::array<std::uint8_t, kTftpMaxPacket> received;
    BlockReader reader(file);

    auto send = [&]() {
        const bool sent = channel.Send(transfer.Packet());
        transfer.Sent(channel.lastSend());
        if (!sent) LogEvent(LoadText(IDS_DATA_SEND_FAILED));
        return sent;
    };
    auto loadAndSend = [&]() {
        const ssize_t n = reader.Next(transfer.Payload());
        if (n < 0) {
            SendTftpError(sock, errno + kRuntimeErrorBase);
            return false;
        }
        transfer.BlockLoaded(static_cast<std::size_t>(n));
        if (!send()) return false;
        progress.Moved(static_cast<std::size_t>(n));
        return true;
    };

    if (!loadAndSend()) return;
    for (;;) {
        const auto next = AwaitStep(channel, transfer, received, IDS_ACK_RECV_FAILED);
        if (!next) return;
        const Step step = *next;
        switch (step.action) {
        case Step::Do::Wait:
        case Step::Do::Store:
            break;
        case Step::Do::End:
            LogEvent(LoadText(step.logId), path);  // texts without arguments ignore it
            progress.End(OutcomeOf(step.logId));
            return;
        case Step::Do::Resend:
            if (step.logId) LogEvent(LoadText(step.logId));
            if (!send()) return;
            break;
        case Step::Do::SendNext:
            if (!loadAndSend()) return;
            break;
        }
    }
}

// An upload into `target`: each block is appended to its temporary file, and only when the
// last one is stored does the file take the target's place, before the final ACK goes out.
void RunWriteTransfer(Channel& channel, int sock, UploadFile& target, const std::string& path,
                      const TransferLimits& limits, RegisteredTransfer& progress) {
    LogEvent(LoadText(IDS_WRITE_START), path);
    WriteTransfer transfer(limits.retries);
    std::array<std::uint8_t, kTftpMaxPacket> received;

    auto sendAck = [&]() {
        if (channel.Send(transfer.Ack())) return true;
        LogEvent(LoadText(IDS_ACK_SEND_FAILED));
        return false;
    };
    auto failWrite = [&]() {
        const int error = errno;
        LogEvent(LoadText(IDS_WRITE_FAILED), path, error);
        SendTftpError(sock, error == ENOSPC || error == EDQUOT ? kTftpErrorDiskFull
                                                              : error + kRuntimeErrorBase);
    };

    if (!sendAck()) return;
    for (;;) {
        std::size_t length = 0;
        const auto next = AwaitStep(channel, transfer, received, IDS_DATA_RECV_FAILED, &length);
        if (!next) return;
        const Step step = *next;
        switch (step.action) {
        case Step::Do::Wait:
            break;
        case Step::Do::End:
            LogEvent(LoadText(step.logId), path);
            progress.End(OutcomeOf(step.logId));
            return;
        case Step::Do::Resend:
        case Step::Do::SendNext:
            if (!sendAck()) return;
            break;
        case Step::Do::Store: {
            if (!target.Write(std::span<const std::uint8_t>(received.data() + 4, length - 4))) {
                failWrite();
                return;
            }
            progress.Moved(length - 4);
            const Step after = transfer.BlockStored();
            if (after.action == Step::Do::End && !target.Commit()) {
                failWrite();
                return;
            }
            if (!sendAck()) return;
            if (after.action == Step::Do::End) {
                LogEvent(LoadText(after.logId), path);
                progress.End(OutcomeOf(after.logId));
                return;
            }
            break;
        }
        }
    }
}

}  // namespace

int TftpTransferThread(std::unique_ptr<TftpRequest> record, const TransferLimits& limits) {
    const TftpRequest request = *record;
    record.reset();

    // The listener made the socket (so that it could answer when none was to be had).
    const int sock = request.socket;
    if (::connect(sock, reinterpret_cast<const sockaddr*>(&request.sender),
                  sizeof request.sender) != 0) {
        LogEvent(LoadText(IDS_CONNECT_FAILED), errno);
        ::close(sock);
        return -10;
    }
    const std::string client = DottedAddress(request.sender);
    LogEvent(LoadText(IDS_NEW_REQUEST), client);

    int result = 0;
    const ParsedRequest parsed = ParseRequest({request.datagram.data(), request.length});
    switch (parsed.kind) {
    case ParsedRequest::Kind::TooShort:
        LogEvent(LoadText(IDS_BAD_REQUEST), client);
        break;
    case ParsedRequest::Kind::Unterminated:
        LogEvent(LoadText(IDS_BAD_REQUEST), client);
        SendTftpError(sock, kTftpErrorIllegalOperation);
        break;
    case ParsedRequest::Kind::OtherOpcode:
        LogEvent(LoadText(IDS_BAD_OPCODE), static_cast<int>(parsed.opcode));
        break;
    case ParsedRequest::Kind::Ok: {
        const auto relative = ServedRelativePath(parsed.name);
        const auto direction =
            parsed.opcode == kRrq ? TransferDirection::Download : TransferDirection::Upload;
        if (!relative) {
            LogEvent(LoadText(IDS_ACCESS_DENIED), parsed.name);
            TransferRegistry::Global().AddRefused(request.sender, parsed.name, direction);
            SendTftpError(sock, kTftpErrorAccessViolation);
            break;
        }
        const std::string serveDir = ServeDir();
        const std::string path = serveDir + *relative;
        auto openFailed = [&](int error) {
            LogEvent(LoadText(IDS_OPEN_FAILED), path);
            TransferRegistry::Global().AddRefused(request.sender, path, direction);
            SendTftpError(sock, error + kRuntimeErrorBase);
            result = -20;
        };
        Channel channel(sock, limits.timeoutSeconds);
        if (parsed.opcode == kRrq) {
            // Downloads follow links the user put in the served directory.
            std::uint64_t size = 0;
            const int file = OpenForReading(path, size);
            if (file < 0) {
                openFailed(errno);
                break;
            }
            RegisteredTransfer progress(TransferRegistry::Global(), request.sender, path,
                                        direction, size);
            RunReadTransfer(channel, sock, file, path, limits, progress);
            ::close(file);
            break;
        }
        UploadFile target(serveDir, *relative);
        switch (target.status()) {
        case UploadFile::Status::Outside:
            LogEvent(LoadText(IDS_ACCESS_DENIED), parsed.name);
            TransferRegistry::Global().AddRefused(request.sender, parsed.name, direction);
            SendTftpError(sock, kTftpErrorAccessViolation);
            break;
        case UploadFile::Status::Failed:
            openFailed(target.error());
            break;
        case UploadFile::Status::Ready: {
            RegisteredTransfer progress(TransferRegistry::Global(), request.sender, path,
                                        direction, std::nullopt);
            RunWriteTransfer(channel, sock, target, path, limits, progress);
            break;
        }
        }
        break;
    }
    }
    ::close(sock);
    return result;
}

}  // namespace revuzada
