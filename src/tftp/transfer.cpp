#include "tftp/transfer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/serve_dir.h"
#include "platform/capacity.h"
#include "platform/files.h"
#include "log/catalogue.h"
#include "log/log.h"
#include "pack/language_pack.h"
#include "tftp/errors.h"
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

// The transfer socket, connected to the client: sends to it alone, hears from it alone.
class Channel {
public:
    Channel(int fd, Clock::duration timeout)
        : fd_(fd), timeout_(std::chrono::duration_cast<std::chrono::microseconds>(timeout)) {}

    bool Send(std::span<const std::uint8_t> packet) {
        return ::send(fd_, packet.data(), packet.size(), 0) == static_cast<ssize_t>(packet.size());
    }
    // A packet from two pieces (a DATA header and its block), in one datagram.
    bool Send(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
        iovec parts[2] = {{const_cast<std::uint8_t*>(head.data()), head.size()},
                          {const_cast<std::uint8_t*>(body.data()), body.size()}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        return ::sendmsg(fd_, &message, 0) == static_cast<ssize_t>(head.size() + body.size());
    }

    enum class Got { Datagram, Timeout, Failure };
    // Waits for a datagram until `deadline`. One over the buffer is a failure with EMSGSIZE.
    Got Receive(std::span<std::uint8_t> buffer, Clock::time_point deadline, std::size_t& length) {
        for (;;) {
            const auto left = deadline - Clock::now();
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
        if (wait >= timeout_ - std::chrono::milliseconds(50) && wait <= timeout_) wait = timeout_;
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

// A download's file, read by block: a block is read from its offset, so one sent again is
// read again and no window's data is kept. A chunk of the file is read ahead, so going on in
// order costs one read() per many blocks.
class BlockSource {
public:
    BlockSource(int fd, std::size_t blockSize)
        : fd_(fd),
          size_(std::max<std::size_t>(kReadAhead, 2 * blockSize)),
          chunk_(new std::uint8_t[size_]) {}  // left unfilled: a small file is read in a moment

    // The `length` bytes at `offset`; an empty span, errno set, when the read fails or the file
    // has shrunk below them (sending fewer would end the client's copy short, as if complete).
    std::span<const std::uint8_t> Read(std::uint64_t offset, std::size_t length) {
        if (offset < chunkOffset_ || offset + length > chunkOffset_ + chunkLength_) {
            ssize_t n;
            do n = ::pread(fd_, chunk_.get(), size_, static_cast<off_t>(offset));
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

private:
    static constexpr std::size_t kReadAhead = 64 * kTftpBlockSize;

    int fd_;
    std::size_t size_;
    std::unique_ptr<std::uint8_t[]> chunk_;
    std::uint64_t chunkOffset_ = 0;
    std::size_t chunkLength_ = 0;
};

// Runs a transfer's decisions against its socket: carries out each step, then waits for the
// client until the transfer's deadline. Every datagram is decided on by itself, in the order
// it came: none is passed over unread. `act` carries out a step and says whether to go on; a
// failed receive is logged with `failureLine` and ends the transfer.
template <typename Transfer, typename Act>
void Drive(Channel& channel, Transfer& transfer, std::size_t blockSize, int failureLine, Act act) {
    std::vector<std::uint8_t> received(4 + std::max(blockSize, kTftpBlockSize));
    Clock::time_point now = Clock::now();
    WindowStep step = transfer.Start(now);
    std::span<const std::uint8_t> datagram;
    while (act(step, datagram, now)) {
        std::size_t length = 0;
        const Channel::Got got = channel.Receive(received, transfer.Deadline(), length);
        now = Clock::now();
        switch (got) {
        case Channel::Got::Failure:
            LogEvent(LoadText(failureLine));
            return;
        case Channel::Got::Timeout:
            datagram = {};
            step = transfer.OnTimeout(now);
            break;
        case Channel::Got::Datagram:
            datagram = {received.data(), length};
            step = transfer.OnDatagram(datagram, now);
            break;
        }
    }
}

// How a transfer that ends with catalogue line `logId` shows in the registry.
TransferOutcome OutcomeOf(int logId) {
    if (logId == IDS_TRANSFER_DONE) return TransferOutcome::Done;
    if (logId == IDS_TRANSFER_TIMEOUT) return TransferOutcome::Abandoned;
    if (logId == IDS_OPTIONS_DECLINED) return TransferOutcome::Refused;  // by the client
    return TransferOutcome::Failed;
}

void RunReadTransfer(Channel& channel, int sock, int file, const std::string& path,
                     WindowedReadTransfer& transfer, std::size_t blockSize,
                     RegisteredTransfer& progress) {
    LogEvent(LoadText(IDS_READ_START), path);
    BlockSource source(file, blockSize);
    std::uint64_t highestSent = 0;

    Drive(channel, transfer, blockSize, IDS_ACK_RECV_FAILED,
          [&](const WindowStep& step, std::span<const std::uint8_t>, Clock::time_point) {
        switch (step.action) {
        case WindowStep::Do::Wait:
        case WindowStep::Do::Store:
        case WindowStep::Do::SendAck:
        case WindowStep::Do::Complete:
            return true;
        case WindowStep::Do::End:
            if (step.logId) LogEvent(LoadText(step.logId), path);  // texts without arguments ignore it
            progress.End(OutcomeOf(step.logId));
            return false;
        case WindowStep::Do::SendOack:
            if (channel.Send(transfer.Oack())) return true;
            LogEvent(LoadText(IDS_DATA_SEND_FAILED));
            return false;
        case WindowStep::Do::SendBlocks:
            if (step.logId) LogEvent(LoadText(step.logId));
            for (std::uint64_t i = step.first; i <= step.last; ++i) {
                const std::size_t length = transfer.BlockLength(i);
                const auto data = source.Read(transfer.BlockOffset(i), length);
                if (data.size() != length) {
                    SendTftpError(sock, errno + kRuntimeErrorBase);
                    return false;
                }
                if (!channel.Send(DataHeader(i), data)) {
                    LogEvent(LoadText(IDS_DATA_SEND_FAILED));
                    return false;
                }
                if (i > highestSent) {
                    highestSent = i;
                    progress.Moved(length);
                }
            }
            return true;
        }
        return false;
    });
}

// An upload into `target`: each block is appended to its temporary file, and only when the
// last one is stored does the file take the target's place, before the final ACK goes out.
void RunWriteTransfer(Channel& channel, int sock, UploadFile& target, const std::string& path,
                      WindowedWriteTransfer& transfer, std::size_t blockSize,
                      RegisteredTransfer& progress, HeldSlot* slot) {
    LogEvent(LoadText(IDS_WRITE_START), path);

    auto failWrite = [&]() {
        const int error = errno;
        LogEvent(LoadText(IDS_WRITE_FAILED), path, error);
        SendTftpError(sock, error == ENOSPC || error == EDQUOT ? kTftpErrorDiskFull
                                                              : error + kRuntimeErrorBase);
        return false;
    };
    auto send = [&](std::span<const std::uint8_t> packet) {
        if (channel.Send(packet)) return true;
        LogEvent(LoadText(IDS_ACK_SEND_FAILED));
        return false;
    };
    auto act = [&](WindowStep step, std::span<const std::uint8_t> datagram, Clock::time_point now) {
        if (step.action == WindowStep::Do::Store) {
            if (!target.Write(datagram.subspan(4))) return failWrite();
            progress.Moved(datagram.size() - 4);
            step = transfer.Stored(now);  // what the stored block calls for: an ACK, the end, or nothing
        }
        switch (step.action) {
        case WindowStep::Do::Wait:
        case WindowStep::Do::Store:  // never follows a stored block
        case WindowStep::Do::SendBlocks:
            return true;
        case WindowStep::Do::End:
            if (step.logId) LogEvent(LoadText(step.logId), path);
            progress.End(OutcomeOf(step.logId));
            return false;
        case WindowStep::Do::SendOack:
            return send(transfer.Oack());
        case WindowStep::Do::SendAck:
            return send(transfer.Ack());
        case WindowStep::Do::Complete:
            if (!target.Commit()) return failWrite();
            // Free before the client hears of it, so its next request finds the slot free.
            if (slot) slot->Release();
            if (!send(transfer.Ack())) return false;
            LogEvent(LoadText(step.logId), path);
            progress.End(TransferOutcome::Done);
            return true;  // the client may send its last block again if our ACK is lost
        }
        return false;
    };
    Drive(channel, transfer, blockSize, IDS_DATA_RECV_FAILED, act);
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

}  // namespace

int TftpTransferThread(std::unique_ptr<TftpRequest> record, const TransferLimits& limits,
                       HeldSlot* slot) {
    const TftpRequest request = *record;
    record.reset();

    // The listener made the socket (so that it could answer when none was to be had).
    const int sock = request.socket;
    if (::connect(sock, request.sender.raw(), request.sender.length()) != 0) {
        LogEvent(LoadText(IDS_CONNECT_FAILED), errno);
        ::close(sock);
        return -10;
    }
    const std::string client = request.sender.address().ToString();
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
        auto logAgreed = [&](const Negotiation& n, const WindowSettings& settings, int line) {
            if (n.outcome != Negotiation::Outcome::Oack) return;
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(settings.timeout);
            LogEvent(LoadText(line), path, static_cast<unsigned>(settings.blockSize),
                     static_cast<unsigned>(settings.windowSize),
                     static_cast<unsigned>(seconds.count()));
        };
        if (parsed.opcode == kRrq) {
            // Downloads follow links the user put in the served directory.
            std::uint64_t size = 0;
            const int file = OpenForReading(path, size);
            if (file < 0) {
                openFailed(errno);
                break;
            }
            OptionLimits known;
            known.fileSize = size;
            const Negotiation n = NegotiateOptions(parsed, direction, sock, limits, known);
            const WindowSettings settings = SettingsFor(n.parameters, limits);
            logAgreed(n, settings, IDS_READ_OPTIONS);
            RegisteredTransfer progress(TransferRegistry::Global(), request.sender, path,
                                        direction, size);
            WindowedReadTransfer transfer(settings, size, n.oack);
            Channel channel(sock, settings.timeout);
            RunReadTransfer(channel, sock, file, path, transfer, settings.blockSize, progress);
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
            OptionLimits known;
            if (limits.options) known.freeBytes = FreeBytes(DirectoryOf(path));
            const Negotiation n = NegotiateOptions(parsed, direction, sock, limits, known);
            if (n.outcome == Negotiation::Outcome::TooLarge) {
                LogEvent(LoadText(IDS_UPLOAD_TOO_LARGE), path,
                         std::to_string(n.parameters.transferSize.value_or(0)),
                         std::to_string(known.freeBytes.value_or(0)));
                TransferRegistry::Global().AddRefused(request.sender, path, direction);
                SendTftpError(sock, kTftpErrorDiskFull);
                break;
            }
            const WindowSettings settings = SettingsFor(n.parameters, limits);
            logAgreed(n, settings, IDS_WRITE_OPTIONS);
            RegisteredTransfer progress(TransferRegistry::Global(), request.sender, path,
                                        direction, n.parameters.transferSize);
            WindowedWriteTransfer transfer(settings, n.oack);
            Channel channel(sock, settings.timeout);
            RunWriteTransfer(channel, sock, target, path, transfer, settings.blockSize, progress,
                             slot);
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
