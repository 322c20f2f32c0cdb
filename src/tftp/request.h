#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/address.h"

namespace revuzada {

constexpr std::size_t kTftpBlockSize = 512;
constexpr std::size_t kTftpMaxPacket = 4 + kTftpBlockSize;

// One request datagram and its sender, handed from the request listener to the transfer
// thread that serves it.
struct TftpRequest {
    Endpoint sender;  // an IPv4 client is IPv4 here, whatever socket it came in on
    std::array<std::uint8_t, kTftpMaxPacket> datagram{};
    std::size_t length = 0;  // bytes received; nothing past them is ever read
    int socket = -1;         // the transfer's own socket, not yet connected; the thread owns it
};

enum class TransferDirection : std::uint8_t { Download, Upload };

// How a transfer waits for its client.
struct TransferLimits {
    int timeoutSeconds = 5;  // wait for each packet
    int retries = 5;         // resends before a silent client's transfer is abandoned
    bool options = false;    // negotiate the options a request asks for; off: ignore them
    int maxBlockSize = 0;    // cap of a negotiated blksize; 0: the path MTU less 32
    int maxWindowSize = 64;  // cap of a negotiated windowsize
};

}  // namespace revuzada
