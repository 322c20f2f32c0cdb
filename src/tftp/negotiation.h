#pragma once
// Option negotiation of a request (blksize, timeout, tsize, windowsize): from the options the
// client asked for and our limits to the OACK and the values the transfer then runs with.
// Plain code: the caller supplies the file's size or the free space, and sends what it gets.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tftp/packet.h"

namespace revuzada {

constexpr std::uint16_t kMinBlockSize = 8;
constexpr std::uint16_t kMaxBlockSize = 65464;  // the largest DATA that fits a UDP datagram
constexpr std::uint16_t kMaxWindowSize = 65535;
constexpr std::uint16_t kDefaultMaxWindowSize = 64;

// What we allow and what we know of the file.
struct OptionLimits {
    bool enabled = false;  // off: options are ignored, as if none were sent
    std::uint16_t maxBlockSize = 512;                       // taken into 8..65464
    std::uint16_t maxWindowSize = kDefaultMaxWindowSize;    // taken into 1..65535
    std::optional<std::uint64_t> fileSize;   // a read: the size of the file being sent
    std::optional<std::uint64_t> freeBytes;  // a write: free space where it is stored (unknown:
                                             // an announced size is not checked)
};

// The values a transfer runs with; without options, classic 512-byte lock-step.
struct TransferParameters {
    std::uint16_t blockSize = 512;
    std::uint16_t windowSize = 1;
    std::optional<int> timeoutSeconds;         // nullopt: the server's own time-out
    std::optional<std::uint64_t> transferSize; // tsize as acknowledged, if it was
};

struct Negotiation {
    enum class Outcome {
        Plain,     // nothing accepted: DATA 1 or ACK 0 as without options
        Oack,      // send `oack` first; the client confirms with ACK 0 (read) or DATA 1 (write)
        TooLarge,  // a write announcing more than the free space (parameters.transferSize):
                   // ERROR 3, no upload
    } outcome = Outcome::Plain;
    // Opcode 6 and the accepted options, each once, in the client's order and spelling, every
    // field ending in its zero byte and nothing after the last. Empty unless Oack.
    std::vector<std::uint8_t> oack;
    TransferParameters parameters;
};

// Rules: names are matched without regard to case; a value is decimal digits only and must
// fit its range (blksize 8..65464, timeout 1..255, windowsize 1..65535, tsize 64 bits);
// an option that is unknown or whose value is not valid is left out, never an error; of a
// name given twice the first counts. blksize and windowsize are lowered to our caps, timeout
// is echoed, tsize is the file's size on a read (left out for an empty file, which some
// clients refuse as a size) and echoed on a write.
Negotiation Negotiate(std::span<const RequestOption> options, TransferDirection direction,
                      const OptionLimits& limits);

// The block size cap for a path MTU: the MTU less the IP header (IPv4 20 bytes, IPv6 40), the
// UDP header and the DATA header, so that no block is fragmented, within 8..65464; 512 when the
// MTU is unknown.
std::uint16_t BlockSizeCapForMtu(std::optional<int> pathMtu, bool ipv6 = false);

// The decimal value of `text` if it is 1 to 20 digits and fits 64 bits.
std::optional<std::uint64_t> ParseOptionNumber(std::string_view text);

}  // namespace revuzada
