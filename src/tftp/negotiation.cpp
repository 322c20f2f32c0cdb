/*
 * Turns a request's options into the OACK bytes and the parameters the transfer runs with. Each
 * option name is matched against the four known ones without regard to ASCII case, and its value
 * is parsed as plain decimal and checked against its range. An accepted value is then lowered to a
 * cap, echoed, or replaced by the file's size, and the name and answer are appended to the OACK. A
 * flag per known name lets only the first occurrence count.
 */
#include "tftp/negotiation.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace revuzada {

namespace {

enum class Known { Blksize, Timeout, Tsize, Windowsize };

struct KnownOption {
    std::string_view name;
    Known which;
};
// Must list the names in the order of the Known enumerators: Negotiate indexes its seen flags by
// the enumerator's value, in an array sized from this table.
constexpr std::array<KnownOption, 4> kKnown = {{
    {"blksize", Known::Blksize},
    {"timeout", Known::Timeout},
    {"tsize", Known::Tsize},
    {"windowsize", Known::Windowsize},
}};

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Only ASCII letters are folded, with no locale involved, so "BLKSIZE" and
               // "BlkSize" both match "blksize".
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::optional<Known> Lookup(std::string_view name) {
    for (const KnownOption& k : kKnown)
        if (SameName(name, k.name)) return k.which;
    return std::nullopt;
}

void AppendField(std::vector<std::uint8_t>& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

}  // namespace

std::optional<std::uint64_t> ParseOptionNumber(std::string_view text) {
    // UINT64_MAX has 20 digits, so a longer text cannot fit; the loop below still rejects 20-digit
    // values above it.
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // value * 10 + digit fits exactly when value <= (MAX - digit) / 10, so
        // "18446744073709551615" is accepted and "18446744073709551616" is rejected without
        // overflowing.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::uint16_t BlockSizeCapForMtu(std::optional<int> pathMtu, bool ipv6) {
    if (!pathMtu) return 512;
    // IPv4 adds 20 + 8 + 4 = 32 bytes, so an MTU of 1500 gives 1468; IPv6 adds 52 and gives 1448.
    const int headers = (ipv6 ? 40 : 20) + 8 + 4;  // IP, UDP, DATA
    return static_cast<std::uint16_t>(
        std::clamp<int>(*pathMtu - headers, kMinBlockSize, kMaxBlockSize));
}

Negotiation Negotiate(std::span<const RequestOption> options, TransferDirection direction,
                      const OptionLimits& limits) {
    Negotiation result;
    if (!limits.enabled) return result;
    // A configured cap outside the protocol's range is pulled into it: 0 becomes 8 and 0 as the
    // window becomes 1.
    const auto blockCap = std::clamp<std::uint16_t>(limits.maxBlockSize, kMinBlockSize, kMaxBlockSize);
    const auto windowCap = std::clamp<std::uint16_t>(limits.maxWindowSize, 1, kMaxWindowSize);

    std::array<bool, kKnown.size()> seen{};
    // The two-byte opcode comes first, high byte zero, so a size above 2 means at least one option
    // was accepted.
    std::vector<std::uint8_t> oack{0, kOack};
    TransferParameters& p = result.parameters;
    for (const RequestOption& option : options) {
        const auto known = Lookup(option.name);
        if (!known) continue;
        bool& once = seen[static_cast<std::size_t>(*known)];
        if (once) continue;  // the first of a repeated name counts, valid or not
        once = true;
        const auto value = ParseOptionNumber(option.value);
        // A value that does not parse still marks its name as seen, so a later valid copy of that
        // name is ignored.
        if (!value) continue;

        std::uint64_t answer = *value;
        switch (*known) {
        case Known::Blksize:
            // This continue resumes the for loop, skipping AppendField, so a value out of range is
            // left out of the OACK. A client asking 1468 with a cap of 512 is answered 512.
            if (*value < kMinBlockSize || *value > kMaxBlockSize) continue;
            answer = std::min<std::uint64_t>(*value, blockCap);
            p.blockSize = static_cast<std::uint16_t>(answer);
            break;
        case Known::Windowsize:
            if (*value < 1 || *value > kMaxWindowSize) continue;
            answer = std::min<std::uint64_t>(*value, windowCap);
            p.windowSize = static_cast<std::uint16_t>(answer);
            break;
        case Known::Timeout:
            if (*value < 1 || *value > 255) continue;
            p.timeoutSeconds = static_cast<int>(*value);
            break;
        case Known::Tsize:
            if (direction == TransferDirection::Download) {
                // On a read the client's value is ignored and the known size is sent; with no size
                // known, or a size of zero, tsize is left out.
                if (!limits.fileSize || *limits.fileSize == 0) continue;
                answer = *limits.fileSize;
            } else if (limits.freeBytes && *value > *limits.freeBytes) {
                result.outcome = Negotiation::Outcome::TooLarge;
                // Options accepted earlier are dropped along with the partly built OACK.
                result.parameters = {};
                result.parameters.transferSize = *value;  // for the log line
                return result;
            }
            p.transferSize = answer;
            break;
        }
        AppendField(oack, option.name);
        AppendField(oack, std::to_string(answer));
    }
    // With nothing accepted the outcome stays Plain and oack stays empty.
    if (oack.size() > 2) {
        result.outcome = Negotiation::Outcome::Oack;
        result.oack = std::move(oack);
    }
    return result;
}

}  // namespace revuzada
