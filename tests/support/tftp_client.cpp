/*
 * Builds and parses TFTP packets and runs client transfers against the server over loopback UDP.
 * UdpPeer owns one bound socket and always addresses the server on the loopback address of its own
 * family. Download and Upload run plain lock-step transfers of 512-byte blocks.
 * DownloadWithOptions and UploadWithOptions send options, let TakeFirstAnswer set the block size
 * and window from the server's first reply, and then run windowed transfers whose 16-bit block
 * numbers wrap. Each transfer makes its own UdpPeer, so it gets a fresh local port, and reports
 * through a TransferResult.
 */
#include "support/tftp_client.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace revuzada::test {

namespace {

// Two bytes, high byte first, as TFTP puts every number on the wire.
std::string U16(std::uint16_t v) {
    return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

// Reads a big-endian number; the caller must make sure s holds at least at + 2 bytes.
std::uint16_t GetU16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(s[at]) << 8) |
                                      static_cast<std::uint8_t>(s[at + 1]));
}

}  // namespace

in_addr_t Ipv4(const char* dotted) {
    in_addr a{};
    ::inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

std::string RequestPacket(std::uint16_t opcode, const std::string& name, const std::string& mode) {
    // Opcode, name, zero, mode, zero: RequestPacket(1, "f") is 00 01 'f' 00 "octet" 00, 10 bytes.
    return U16(opcode) + name + std::string(1, '\0') + mode + std::string(1, '\0');
}
// ACK is opcode 4 with the block number; DATA is opcode 3; ERROR is opcode 5 with a code and
// zero-terminated text.
std::string AckPacket(std::uint16_t block) { return U16(4) + U16(block); }
std::string DataPacket(std::uint16_t block, const std::string& data) {
    return U16(3) + U16(block) + data;
}
std::string ErrorPacket(std::uint16_t code, const std::string& text) {
    return U16(5) + U16(code) + text + std::string(1, '\0');
}

namespace {
std::string OptionFields(const TftpOptions& options) {
    std::string fields;
    // Each name and each value ends in a zero, in the given order; empty options add nothing, so
    // the packet matches a plain request.
    for (const auto& [name, value] : options) {
        fields += name;
        fields += '\0';
        fields += value;
        fields += '\0';
    }
    return fields;
}
}  // namespace

std::string RequestPacket(std::uint16_t opcode, const std::string& name, const TftpOptions& options) {
    return RequestPacket(opcode, name) + OptionFields(options);
}

std::string OackPacket(const TftpOptions& options) { return U16(6) + OptionFields(options); }

std::optional<TftpOptions> ParseOack(const std::string& packet) {
    // Shorter than an opcode, or with another opcode than 6, is not an OACK.
    if (packet.size() < 2 || GetU16(packet, 0) != 6) return std::nullopt;
    std::vector<std::string> fields;
    // Splits at each zero; an OACK with no fields yields an empty list rather than nullopt.
    for (std::size_t at = 2; at < packet.size();) {
        const std::size_t zero = packet.find('\0', at);
        if (zero == std::string::npos) return std::nullopt;  // a field without its zero
        fields.push_back(packet.substr(at, zero - at));
        at = zero + 1;
    }
    // Fields pair up as name and value, so an odd count is rejected.
    if (fields.size() % 2 != 0) return std::nullopt;
    TftpOptions options;
    for (std::size_t i = 0; i < fields.size(); i += 2) options.emplace_back(fields[i], fields[i + 1]);
    return options;
}

UdpPeer::UdpPeer() : UdpPeer("127.0.0.1") {}

UdpPeer::UdpPeer(const char* localAddress) {
    const auto address = IpAddress::Parse(localAddress);
    // Text that does not parse falls back to IPv4 loopback below; v6_ chooses both the socket
    // family and the server address Server() returns.
    v6_ = address && !address->isV4();
    fd_ = ::socket(v6_ ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the system choose the local port at bind; port() reads it back.
    const Endpoint local(address.value_or(IpAddress::V4(htonl(INADDR_LOOPBACK))), 0);
    ::bind(fd_, local.raw(), local.length());
}

Endpoint UdpPeer::Server(std::uint16_t port) const {
    // The server is addressed on loopback of the peer's family, whatever local address the peer is
    // bound to.
    if (v6_) {
        in6_addr loopback = in6addr_loopback;
        return Endpoint(IpAddress::V6(loopback), port);
    }
    return Endpoint(IpAddress::V4(htonl(INADDR_LOOPBACK)), port);
}

UdpPeer::~UdpPeer() { ::close(fd_); }

std::uint16_t UdpPeer::port() const {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    return Endpoint::FromSockaddr(a, length).port();
}

void UdpPeer::SendTo(std::uint16_t port, const std::string& bytes) {
    const Endpoint to = Server(port);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, to.raw(), to.length());
}

void UdpPeer::SendBurstTo(std::uint16_t port, const std::vector<std::string>& datagrams) {
    Endpoint a = Server(port);
    // Both vectors are sized once and not resized after filling, so the pointers into iov stay
    // valid through sendmmsg; every message goes to the same endpoint.
    std::vector<iovec> iov(datagrams.size());
    std::vector<mmsghdr> msgs(datagrams.size());
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        iov[i] = {const_cast<char*>(datagrams[i].data()), datagrams[i].size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(a.raw());
        msgs[i].msg_hdr.msg_namelen = a.length();
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    ::sendmmsg(fd_, msgs.data(), static_cast<unsigned>(msgs.size()), 0);
}

std::optional<std::string> UdpPeer::Receive(std::chrono::milliseconds limit, std::uint16_t* fromPort) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout and a poll error both give nullopt; a 65536-byte buffer holds any UDP datagram.
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char buf[65536];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    // Transfers use the sender's port to learn and then check the server's transfer port.
    if (fromPort) *fromPort = Endpoint::FromSockaddr(from, len).port();
    return std::string(buf, static_cast<std::size_t>(n));
}

namespace {
bool IsError(const std::string& p, TransferResult& r) {
    if (p.size() < 4 || GetU16(p, 0) != 5) return false;
    r.errorCode = GetU16(p, 2);
    // The text runs to its zero, or to the packet's end if there is none.
    r.errorText = p.substr(4, p.find('\0', 4) == std::string::npos ? std::string::npos : p.find('\0', 4) - 4);
    r.failure = "ERROR " + std::to_string(*r.errorCode) + ": " + r.errorText;
    return true;
}
}  // namespace

TransferResult Download(std::uint16_t port, const std::string& name, std::chrono::milliseconds wait) {
    TransferResult r;
    UdpPeer peer;
    peer.SendTo(port, RequestPacket(1, name));
    std::uint16_t expected = 1;
    std::uint16_t tid = 0;
    for (;;) {
        std::uint16_t from = 0;
        auto p = peer.Receive(wait, &from);
        if (!p) { r.failure = "no DATA " + std::to_string(expected); return r; }
        if (IsError(*p, r)) return r;
        if (p->size() < 4 || GetU16(*p, 0) != 3) { r.failure = "not DATA"; return r; }
        // The port of the first DATA becomes the transfer port; later ACKs go there, not to the
        // request port.
        if (tid == 0) tid = from;
        const std::uint16_t block = GetU16(*p, 2);
        if (block != expected) continue;  // a resend of the previous one
        r.data += p->substr(4);
        peer.SendTo(tid, AckPacket(block));
        // A DATA shorter than 516 bytes (4 header + 512 data) is the last; a 1024-byte file ends
        // with an empty DATA 3.
        if (p->size() < 516) { r.ok = true; return r; }
        ++expected;
    }
}

TransferResult Upload(std::uint16_t port, const std::string& name, const std::string& data,
                      std::chrono::milliseconds wait) {
    TransferResult r;
    UdpPeer peer;
    // Starts as the request port and is replaced by the port that sends ACK 0.
    std::uint16_t tid = port;
    auto expectAck = [&](std::uint16_t block) {
        std::uint16_t from = 0;
        auto p = peer.Receive(wait, &from);
        if (!p) { r.failure = "no ACK " + std::to_string(block); return false; }
        if (IsError(*p, r)) return false;
        if (p->size() < 4 || GetU16(*p, 0) != 4 || GetU16(*p, 2) != block) {
            r.failure = "unexpected packet instead of ACK " + std::to_string(block);
            return false;
        }
        tid = from;
        return true;
    };
    peer.SendTo(port, RequestPacket(2, name));
    if (!expectAck(0)) return r;
    std::uint16_t block = 1;
    for (std::size_t offset = 0;; offset += 512, ++block) {
        // The offset is clamped, so once the data runs out the chunk is empty: a size that is a
        // multiple of 512, including 0, ends with an empty block.
        const std::string chunk = data.substr(std::min(offset, data.size()), 512);
        peer.SendTo(tid, DataPacket(block, chunk));
        if (!expectAck(block)) return r;
        if (chunk.size() < 512) {
            r.ok = true;
            return r;
        }
    }
}

}  // namespace revuzada::test

namespace revuzada::test {

namespace {

bool SameName(const std::string& a, const char* b) {
    // Each character of a is lowered and compared with b as given, so b must be lower case, and
    // the lengths must match.
    return std::equal(a.begin(), a.end(), b, b + std::strlen(b),
                      [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == y; });
}

// What a transfer runs with after the server's first answer; false (with r.failure or
// r.errorCode set) when it cannot go on.
bool TakeFirstAnswer(UdpPeer& peer, std::chrono::milliseconds wait, std::uint16_t expectedOpcode,
                     TransferResult& r, std::uint16_t& tid, std::size_t& blockSize,
                     std::uint64_t& window) {
    // The port of the first answer becomes the transfer port.
    auto first = peer.Receive(wait, &tid);
    if (!first) {
        r.failure = "no answer to the request";
        return false;
    }
    r.firstReply = *first;
    if (IsError(*first, r)) return false;
    // Plain-transfer defaults, kept for any option the OACK does not name; stoul throws on a value
    // that is not a number.
    blockSize = 512;
    window = 1;
    if (const auto oack = ParseOack(*first)) {
        r.oack = *first;
        for (const auto& [name, value] : *oack) {
            if (SameName(name, "blksize")) blockSize = std::stoul(value);
            if (SameName(name, "windowsize")) window = std::stoul(value);
        }
        return true;
    }
    // Without an OACK the first answer must be DATA (download) or ACK (upload); it stays in
    // firstReply for the caller.
    if (first->size() < 4 || GetU16(*first, 0) != expectedOpcode) {
        r.failure = "unexpected first answer";
        return false;
    }
    return true;
}

// Consecutive silent waits allowed: the sixth ends the transfer, so a stalled peer fails after six
// waits.
constexpr int kSilentWaits = 5;

}  // namespace

TransferResult DownloadWithOptions(std::uint16_t port, const std::string& name,
                                   const TftpOptions& options, std::chrono::milliseconds wait) {
    TransferResult r;
    UdpPeer peer;
    peer.SendTo(port, RequestPacket(1, name, options));
    std::uint16_t tid = 0;
    std::size_t blockSize = 512;
    std::uint64_t window = 1;
    if (!TakeFirstAnswer(peer, wait, 3, r, tid, blockSize, window)) return r;
    std::optional<std::string> next;  // DATA 1 when the server ignored the options
    // After an OACK the download confirms with ACK 0; otherwise the server's first answer was
    // already DATA 1, and it is fed into the loop as if just received.
    if (r.oack) peer.SendTo(tid, AckPacket(0));
    else next = r.firstReply;

    std::uint64_t held = 0;   // blocks 1..held received in order
    std::uint64_t acked = 0;  // the block our last ACK named
    bool gapReported = false;
    int silent = 0;
    for (;;) {
        std::optional<std::string> p;
        if (next) p.swap(next);
        else {
            std::uint16_t from = 0;
            p = peer.Receive(wait, &from);
            // Datagrams from other ports are skipped without counting as silence.
            if (p && from != tid) continue;
        }
        if (!p) {
            if (++silent > kSilentWaits) {
                r.failure = "no DATA " + std::to_string(held + 1);
                return r;
            }
            // A silent wait acknowledges again the last block held in order, prompting the server
            // to resend after it.
            peer.SendTo(tid, AckPacket(static_cast<std::uint16_t>(held)));
            acked = held;
            continue;
        }
        if (IsError(*p, r)) return r;
        if (p->size() < 4 || GetU16(*p, 0) != 3) continue;  // a repeated OACK: the wait answers it
        const std::size_t length = p->size() - 4;
        r.largestData = std::max(r.largestData, length);
        if (length > blockSize) {
            r.failure = "DATA of " + std::to_string(length) + " bytes, over the block size";
            return r;
        }
        // How far the block number is past the one wanted, modulo 65536, so wrapping works. With
        // held 10, DATA 12 gives 1, a gap. With held 65535, DATA 0 gives 0, the wanted block. An
        // old resend gives a large value, at least the window.
        const std::uint64_t ahead = (GetU16(*p, 2) - ((held + 1) & 0xFFFF)) & 0xFFFF;
        if (ahead != 0) {
            // A block after a gap: report the gap once; an older block: a resend, nothing new.
            if (ahead < window && !gapReported) {
                peer.SendTo(tid, AckPacket(static_cast<std::uint16_t>(held)));
                acked = held;
                gapReported = true;
            }
            continue;
        }
        silent = 0;
        gapReported = false;
        // Appends only the bytes after the 4-byte header.
        r.data.append(*p, 4);
        ++held;
        // The short block ends the transfer and is always acknowledged, even partway through a
        // window.
        if (length < blockSize) {
            peer.SendTo(tid, AckPacket(static_cast<std::uint16_t>(held)));
            r.ok = true;
            return r;
        }
        // With window 4 this acknowledges blocks 4, 8, 12 and so on.
        if (held - acked >= window) {
            peer.SendTo(tid, AckPacket(static_cast<std::uint16_t>(held)));
            acked = held;
        }
    }
}

TransferResult UploadWithOptions(std::uint16_t port, const std::string& name, const std::string& data,
                                 const TftpOptions& options, std::chrono::milliseconds wait) {
    TransferResult r;
    UdpPeer peer;
    peer.SendTo(port, RequestPacket(2, name, options));
    std::uint16_t tid = 0;
    std::size_t blockSize = 512;
    std::uint64_t window = 1;
    if (!TakeFirstAnswer(peer, wait, 4, r, tid, blockSize, window)) return r;
    // Without an OACK the server must have answered ACK 0.
    if (!r.oack && GetU16(r.firstReply, 2) != 0) {
        r.failure = "first ACK is not ACK 0";
        return r;
    }

    // The last block is the first short one, so a size that is a multiple of the block size adds
    // an empty block: 1024 bytes at 512 gives 3 blocks, and 0 bytes gives 1.
    const std::uint64_t finalBlock = data.size() / blockSize + 1;
    std::uint64_t acked = 0;  // the server holds blocks 1..acked
    std::uint64_t sent = 0;
    // Sends blocks from `from` up to one window past acked, capped at the final block; sent keeps
    // the highest block sent, so ACKs past it can be rejected. If from exceeds that bound, nothing
    // is sent.
    auto sendFrom = [&](std::uint64_t from) {
        const std::uint64_t to = std::min(acked + window, finalBlock);
        for (std::uint64_t i = from; i <= to; ++i) {
            // The start is clamped to the size, so the final empty block gets an empty substring.
            const std::size_t at = std::min<std::size_t>((i - 1) * blockSize, data.size());
            peer.SendTo(tid, DataPacket(static_cast<std::uint16_t>(i), data.substr(at, blockSize)));
        }
        sent = std::max(sent, to);
    };
    sendFrom(1);
    int silent = 0;
    for (;;) {
        std::uint16_t from = 0;
        auto p = peer.Receive(wait, &from);
        if (!p) {
            if (++silent > kSilentWaits) {
                r.failure = "no ACK after block " + std::to_string(acked);
                return r;
            }
            // After silence everything not yet acknowledged is sent again, up to a window.
            sendFrom(acked + 1);
            continue;
        }
        if (from != tid) continue;
        if (IsError(*p, r)) return r;
        if (p->size() < 4 || GetU16(*p, 0) != 4) continue;
        // How many blocks the ACK moves forward, modulo 65536. With acked 3, sent 7 and window 4,
        // ACK 5 gives 2, so acked becomes 5 and blocks 6 to 9 go out.
        const std::uint64_t distance = (GetU16(*p, 2) - (acked & 0xFFFF)) & 0xFFFF;
        if (distance == 0 || distance > sent - acked) continue;  // repeated or stale: no resend
        silent = 0;
        acked += distance;
        if (acked == finalBlock) {
            r.ok = true;
            return r;
        }
        sendFrom(acked + 1);  // the next window, or the rest of this one after a gap
    }
}

}  // namespace revuzada::test
