#pragma once
// A raw TFTP client over loopback for tests: octet transfers in lock-step, or with the block
// size and window a server acknowledges in an OACK, and the single packets that tests need to
// send by hand.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/address.h"

namespace revuzada::test {

using namespace std::chrono_literals;

// An IPv4 address in dotted decimal, in network order.
in_addr_t Ipv4(const char* dotted);

std::string RequestPacket(std::uint16_t opcode, const std::string& name,
                          const std::string& mode = "octet");
std::string AckPacket(std::uint16_t block);
std::string DataPacket(std::uint16_t block, const std::string& data);
std::string ErrorPacket(std::uint16_t code, const std::string& text);

// Option names and values in the order they go on the wire, spelled as given.
using TftpOptions = std::vector<std::pair<std::string, std::string>>;
// RRQ (1) or WRQ (2) in octet mode with `options` after the mode.
std::string RequestPacket(std::uint16_t opcode, const std::string& name, const TftpOptions& options);
// The OACK that acknowledges exactly `options`.
std::string OackPacket(const TftpOptions& options);
// The options of an OACK, or nullopt when `packet` is not a well-formed one.
std::optional<TftpOptions> ParseOack(const std::string& packet);

class UdpPeer {
public:
    UdpPeer();  // bound to 127.0.0.1 on a free port
    // Another loopback address, as another host; "::1" for an IPv6 client. It sends to the
    // server on the loopback address of its own family.
    explicit UdpPeer(const char* localAddress);
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    std::uint16_t port() const;  // the one it is bound to
    void SendTo(std::uint16_t port, const std::string& bytes);
    // Sends several datagrams in one system call, so they arrive back to back.
    void SendBurstTo(std::uint16_t port, const std::vector<std::string>& datagrams);
    // The next datagram and the port it came from, or nullopt after `limit`.
    std::optional<std::string> Receive(std::chrono::milliseconds limit, std::uint16_t* fromPort = nullptr);

private:
    Endpoint Server(std::uint16_t port) const;
    int fd_ = -1;
    bool v6_ = false;
};

struct TransferResult {
    bool ok = false;
    std::string data;              // downloaded bytes
    std::optional<int> errorCode;  // ERROR packet received
    std::string errorText;
    std::string failure;           // what went wrong, for messages
    // With options only:
    std::string firstReply;          // the server's first answer to the request, as it came
    std::optional<std::string> oack; // the OACK, if the server sent one
    std::size_t largestData = 0;     // the most bytes any DATA carried (download)
};

TransferResult Download(std::uint16_t port, const std::string& name,
                        std::chrono::milliseconds wait = 3s);
TransferResult Upload(std::uint16_t port, const std::string& name, const std::string& data,
                      std::chrono::milliseconds wait = 3s);

// Transfers that ask for `options` and then go on with what the server answered: after an OACK
// with its blksize and windowsize (the client confirms with ACK 0 on a download), after DATA 1
// or ACK 0 in 512-byte lock-step. The receiver acknowledges the last block of each window, the
// final block and, once per gap or silent wait, the last block it holds in order; the sender
// sends a window, then goes on after the block acknowledged, and resends only after a silent
// wait, never on a repeated ACK. Block numbers wrap from 65535 to 0.
TransferResult DownloadWithOptions(std::uint16_t port, const std::string& name,
                                   const TftpOptions& options, std::chrono::milliseconds wait = 3s);
TransferResult UploadWithOptions(std::uint16_t port, const std::string& name, const std::string& data,
                                 const TftpOptions& options, std::chrono::milliseconds wait = 3s);

}  // namespace revuzada::test
