// A request with options as the listener hands it on (at most 516 bytes), through the parser
// and the negotiation, under limits drawn from the input's first bytes.
//
// Checks: nothing past the received bytes is read (AddressSanitizer sees the copy end exactly
// there); the parsed mode and option fields are the datagram's own zero-terminated fields
// after the name, in order; the OACK is opcode 6 and whole name/value pairs, each field ending
// in its zero and nothing after the last, and holds only names the client sent, in its
// spelling of their first appearance, each known option once; every value is digits within
// its range and cap and agrees with the transfer's values; a refusal happens only for a write
// whose first valid tsize exceeds the free space; with options off nothing is ever answered.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "tftp/negotiation.h"
#include "tftp/packet.h"

using namespace revuzada;

namespace {

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The datagram's fields after the name, each ending in a zero within it.
std::vector<std::string> FieldsAfterName(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> fields;
    const auto* end = data + size;
    const auto* p = static_cast<const std::uint8_t*>(std::memchr(data + 2, 0, size - 2)) + 1;
    while (p < end) {
        const auto* zero = static_cast<const std::uint8_t*>(std::memchr(p, 0, static_cast<std::size_t>(end - p)));
        if (!zero) break;
        fields.emplace_back(reinterpret_cast<const char*>(p), static_cast<std::size_t>(zero - p));
        p = zero + 1;
    }
    return fields;
}

const RequestOption* FirstNamed(const std::vector<RequestOption>& options, const std::string& lower) {
    for (const RequestOption& o : options)
        if (Lower(o.name) == lower) return &o;
    return nullptr;
}

void CheckNegotiation(const ParsedRequest& request, TransferDirection direction,
                      const OptionLimits& limits, const Negotiation& n) {
    const TransferParameters defaults;
    const auto blockCap = std::clamp<std::uint16_t>(limits.maxBlockSize, kMinBlockSize, kMaxBlockSize);
    const auto windowCap = std::clamp<std::uint16_t>(limits.maxWindowSize, 1, kMaxWindowSize);

    const RequestOption* tsize = FirstNamed(request.options, "tsize");
    const auto askedSize = tsize ? ParseOptionNumber(tsize->value) : std::nullopt;
    const bool tooLarge = limits.enabled && direction == TransferDirection::Upload && askedSize &&
                          limits.freeBytes && *askedSize > *limits.freeBytes;
    FUZZ_CHECK((n.outcome == Negotiation::Outcome::TooLarge) == tooLarge);
    if (n.outcome != Negotiation::Outcome::Oack) {
        FUZZ_CHECK(n.oack.empty());
        FUZZ_CHECK(n.parameters.blockSize == defaults.blockSize);
        FUZZ_CHECK(n.parameters.windowSize == defaults.windowSize);
        FUZZ_CHECK(!n.parameters.timeoutSeconds);
        FUZZ_CHECK(n.parameters.transferSize == (tooLarge ? askedSize : std::nullopt));
        return;
    }
    FUZZ_CHECK(limits.enabled);

    // Framing: opcode 6, then name/value pairs, every field ending in a zero.
    FUZZ_CHECK(n.oack.size() > 2 && ReadU16(n.oack.data()) == kOack && n.oack.back() == 0);
    std::vector<std::string> fields(1);
    for (std::size_t i = 2; i < n.oack.size(); ++i) {
        if (n.oack[i] == 0) fields.emplace_back();
        else fields.back() += static_cast<char>(n.oack[i]);
    }
    fields.pop_back();
    FUZZ_CHECK(!fields.empty() && fields.size() % 2 == 0);

    std::set<std::string> answered;
    for (std::size_t i = 0; i < fields.size(); i += 2) {
        const std::string& name = fields[i];
        const std::string lower = Lower(name);
        FUZZ_CHECK(answered.insert(lower).second);
        const RequestOption* asked = FirstNamed(request.options, lower);
        FUZZ_CHECK(asked && asked->name == name);
        const auto requested = ParseOptionNumber(asked->value);
        const auto value = ParseOptionNumber(fields[i + 1]);
        FUZZ_CHECK(requested && value);
        FUZZ_CHECK(std::to_string(*value) == fields[i + 1]);  // digits only, no leading zeros
        if (lower == "blksize") {
            FUZZ_CHECK(*requested >= kMinBlockSize && *requested <= kMaxBlockSize);
            FUZZ_CHECK(*value == std::min<std::uint64_t>(*requested, blockCap));
            FUZZ_CHECK(n.parameters.blockSize == *value);
        } else if (lower == "windowsize") {
            FUZZ_CHECK(*requested >= 1 && *requested <= kMaxWindowSize);
            FUZZ_CHECK(*value == std::min<std::uint64_t>(*requested, windowCap));
            FUZZ_CHECK(n.parameters.windowSize == *value);
        } else if (lower == "timeout") {
            FUZZ_CHECK(*value == *requested && *value >= 1 && *value <= 255);
            FUZZ_CHECK(n.parameters.timeoutSeconds == static_cast<int>(*value));
        } else if (lower == "tsize") {
            if (direction == TransferDirection::Download) {
                FUZZ_CHECK(limits.fileSize && *value == *limits.fileSize && *value > 0);
            } else {
                FUZZ_CHECK(*value == *requested);
                FUZZ_CHECK(!limits.freeBytes || *value <= *limits.freeBytes);
            }
            FUZZ_CHECK(n.parameters.transferSize == *value);
        } else {
            FUZZ_CHECK(!"an option that is not known was answered");
        }
    }
    // Values not answered stay as without options.
    if (!answered.count("blksize")) FUZZ_CHECK(n.parameters.blockSize == defaults.blockSize);
    if (!answered.count("windowsize")) FUZZ_CHECK(n.parameters.windowSize == defaults.windowSize);
    if (!answered.count("timeout")) FUZZ_CHECK(!n.parameters.timeoutSeconds);
    if (!answered.count("tsize")) FUZZ_CHECK(!n.parameters.transferSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    OptionLimits limits;
    limits.enabled = in.ConsumeIntegralInRange(0, 7) != 0;
    limits.maxBlockSize = in.ConsumeIntegral<std::uint16_t>();
    limits.maxWindowSize = in.ConsumeIntegral<std::uint16_t>();
    if (in.ConsumeBool()) limits.fileSize = in.ConsumeIntegral<std::uint64_t>() >> in.ConsumeIntegralInRange(0, 63);
    if (in.ConsumeBool()) limits.freeBytes = in.ConsumeIntegral<std::uint64_t>() >> in.ConsumeIntegralInRange(0, 63);

    // The rest is the datagram, in a buffer of exactly its size.
    const std::size_t length = std::min(in.remaining_bytes(), kTftpMaxPacket);
    auto received = std::make_unique<std::uint8_t[]>(length);
    const auto bytes = in.ConsumeBytes<std::uint8_t>(length);
    if (length) std::memcpy(received.get(), bytes.data(), length);

    const ParsedRequest request = ParseRequest({received.get(), length});
    if (request.kind != ParsedRequest::Kind::Ok) {
        FUZZ_CHECK(request.mode.empty() && request.options.empty());
        return 0;
    }
    // The mode and the options are the datagram's fields after the name, in pairs.
    const auto fields = FieldsAfterName(bytes.data(), length);
    if (fields.empty()) {
        FUZZ_CHECK(request.mode.empty() && request.options.empty());
    } else {
        FUZZ_CHECK(request.mode == fields[0]);
        FUZZ_CHECK(request.options.size() == (fields.size() - 1) / 2);
        for (std::size_t i = 0; i < request.options.size(); ++i) {
            FUZZ_CHECK(request.options[i].name == fields[1 + 2 * i]);
            FUZZ_CHECK(request.options[i].value == fields[2 + 2 * i]);
        }
    }

    const auto direction = request.opcode == kRrq ? TransferDirection::Download : TransferDirection::Upload;
    const Negotiation n = Negotiate(request.options, direction, limits);
    CheckNegotiation(request, direction, limits, n);
    return 0;
}
