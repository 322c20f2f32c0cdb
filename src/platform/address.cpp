/*
 * Holds IPv4 and IPv6 addresses in one value type, turns them to and from text, and builds socket
 * addresses from them. IpAddress::V6 folds an IPv4-mapped IPv6 address into its IPv4 form, so a
 * sender seen on an IPv6 socket compares and prints as IPv4. Endpoint::For turns an IPv4 endpoint
 * back into the mapped form for an IPv6 socket. Parse accepts a zone only on a link-local IPv6
 * address. Prefix::Parse reads a network and its length and refuses host bits, and Contains
 * compares leading bits. ClientKeyOf keys a client by its IPv4 address or its IPv6 /64.
 */
#include "platform/address.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <charconv>
#include <cstring>

namespace revuzada {

namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address, ::ffff:a.b.c.d; its last 4 bytes are the IPv4
// address.
constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsMapped(const in6_addr& a) { return std::memcmp(a.s6_addr, kMappedPrefix, 12) == 0; }

// A null `why` means the caller does not want the reason, so nothing is stored.
void SetError(std::string* why, std::string text) {
    if (why) *why = std::move(text);
}

// Reads the whole of `text` as decimal digits. Empty text, any other character, trailing
// characters or a value over `max` give nothing. For example, "64" with max 128 gives 64, while
// "64x" and "200" give nothing.
std::optional<unsigned long> ParseDecimal(std::string_view text, unsigned long max) {
    unsigned long value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value > max) return std::nullopt;
    return value;
}

}  // namespace

// The value is kept in network order, so the four bytes are the dotted quad in order.
IpAddress IpAddress::V4(in_addr_t networkOrder) {
    IpAddress a;
    std::memcpy(a.bytes_.data(), &networkOrder, 4);
    return a;
}

// A mapped address becomes IPv4 and its scope is dropped. Every other address keeps all 16 bytes
// and the scope.
IpAddress IpAddress::V6(const in6_addr& address, std::uint32_t scope) {
    IpAddress a;
    if (IsMapped(address)) {
        std::memcpy(a.bytes_.data(), address.s6_addr + 12, 4);
        return a;
    }
    a.v4_ = false;
    std::memcpy(a.bytes_.data(), address.s6_addr, 16);
    a.scope_ = scope;
    return a;
}

in_addr_t IpAddress::v4() const {
    in_addr_t a = 0;
    if (v4_) std::memcpy(&a, bytes_.data(), 4);
    return a;
}

bool IpAddress::isAny() const {
    for (std::size_t i = 0; i < byteLength(); ++i)
        if (bytes_[i] != 0) return false;
    return true;
}

bool IpAddress::isLoopback() const {
    if (v4_) return bytes_[0] == 127;
    for (std::size_t i = 0; i < 15; ++i)
        if (bytes_[i] != 0) return false;
    return bytes_[15] == 1;
}

bool IpAddress::isLinkLocal() const {
    if (v4_) return bytes_[0] == 169 && bytes_[1] == 254;
    return bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

std::optional<IpAddress> IpAddress::Parse(std::string_view text, std::string* why) {
    // inet_pton needs a terminated string; anything this long is no address.
    if (text.size() > 100) {
        SetError(why, "is too long for an address");
        return std::nullopt;
    }
    std::string whole(text);
    std::string zone;
    // Everything after the first '%' is the zone, and the address text is cut there.
    if (const auto percent = whole.find('%'); percent != std::string::npos) {
        zone = whole.substr(percent + 1);
        whole.resize(percent);
        if (zone.empty()) {
            SetError(why, "has an empty zone after '%'");
            return std::nullopt;
        }
    }
    in_addr v4{};
    // IPv4 never takes a zone, so text with a zone goes straight to the IPv6 reading.
    if (zone.empty() && ::inet_pton(AF_INET, whole.c_str(), &v4) == 1) return V4(v4.s_addr);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, whole.c_str(), &v6) != 1) {
        SetError(why, "is not an IPv4 or IPv6 address");
        return std::nullopt;
    }
    IpAddress address = V6(v6);
    // V6 may have turned a mapped address into IPv4, so isV4 is tested before isLinkLocal reads
    // IPv6 bits.
    const bool linkLocal = !address.isV4() && address.isLinkLocal();
    if (zone.empty()) {
        if (linkLocal) {
            SetError(why, "is link-local and needs its zone, such as " + whole + "%eth0");
            return std::nullopt;
        }
        return address;
    }
    if (!linkLocal) {
        SetError(why, "has a zone, which only a link-local IPv6 address takes");
        return std::nullopt;
    }
    // The zone is tried first as an interface name, then as a decimal index. Index 0 names no
    // interface, so "fe80::1%0" is refused.
    std::uint32_t scope = ::if_nametoindex(zone.c_str());
    if (scope == 0) {
        const auto number = ParseDecimal(zone, 0xffffffffUL);
        if (!number || *number == 0) {
            SetError(why, "names no network interface of this machine ('" + zone + "')");
            return std::nullopt;
        }
        scope = static_cast<std::uint32_t>(*number);
    }
    address.scope_ = scope;
    return address;
}

std::string IpAddress::ToString() const {
    if (v4_) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, bytes_.data(), text, sizeof text);
        return text;
    }
    std::uint16_t groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
    // The longest run of zero groups, two or more; the first of equal ones.
    int bestStart = -1, bestLength = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j;
    }
    // A single zero group is written as 0, not "::". For example, 2001:db8:0:1:0:0:0:1 becomes
    // 2001:db8:0:1::1, since the run of three zeros starting at group 4 wins.
    if (bestLength < 2) bestStart = -1;
    std::string text;
    char hex[8];
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            text += "::";
            i += bestLength - 1;
            continue;
        }
        // No separator is added right after "::", because the text already ends in ':'. Groups
        // print in lower-case hex without leading zeros.
        if (!text.empty() && text.back() != ':') text += ':';
        auto [end, ec] = std::to_chars(hex, hex + sizeof hex, groups[i], 16);
        text.append(hex, end);
    }
    // The zone prints as the interface name while that index still names one, else as the number.
    if (scope_ != 0) {
        char name[IF_NAMESIZE] = {};
        text += '%';
        text += ::if_indextoname(scope_, name) ? std::string(name) : std::to_string(scope_);
    }
    return text;
}

// Port and address are stored in network byte order, and length_ records which sockaddr structure
// storage_ holds.
Endpoint::Endpoint(const IpAddress& address, std::uint16_t port) {
    if (address.isV4()) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage_);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = address.v4();
        length_ = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage_);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        std::memcpy(in6->sin6_addr.s6_addr, address.bytes(), 16);
        in6->sin6_scope_id = address.scope();
        length_ = sizeof(sockaddr_in6);
    }
}

Endpoint::Endpoint(const sockaddr_in& in)
    : Endpoint(IpAddress::V4(in.sin_addr.s_addr), ntohs(in.sin_port)) {}

Endpoint::Endpoint(const sockaddr_in6& in6)
    : Endpoint(IpAddress::V6(in6.sin6_addr, in6.sin6_scope_id), ntohs(in6.sin6_port)) {}

// A length too short for the family's structure, or any other family, gives a default Endpoint.
Endpoint Endpoint::FromSockaddr(const sockaddr_storage& raw, socklen_t length) {
    if (raw.ss_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in)))
        return Endpoint(reinterpret_cast<const sockaddr_in&>(raw));
    if (raw.ss_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6)))
        return Endpoint(reinterpret_cast<const sockaddr_in6&>(raw));
    return {};
}

// An IPv6 endpoint holding a mapped address comes back as IPv4, through V6.
IpAddress Endpoint::address() const {
    if (family() == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage_);
        return IpAddress::V6(in6.sin6_addr, in6.sin6_scope_id);
    }
    return IpAddress::V4(reinterpret_cast<const sockaddr_in&>(storage_).sin_addr.s_addr);
}

std::uint16_t Endpoint::port() const {
    if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(storage_).sin6_port);
    if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(storage_).sin_port);
    return 0;
}

void Endpoint::setPort(std::uint16_t port) {
    if (family() == AF_INET6) reinterpret_cast<sockaddr_in6&>(storage_).sin6_port = htons(port);
    if (family() == AF_INET) reinterpret_cast<sockaddr_in&>(storage_).sin_port = htons(port);
}

// An IPv4 endpoint is given to an IPv6 socket as ::ffff:a.b.c.d with the same port, copied still
// in network order. Every other pairing returns the endpoint unchanged.
Endpoint Endpoint::For(int socketFamily) const {
    if (socketFamily != AF_INET6 || family() != AF_INET) return *this;
    Endpoint mapped;
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&mapped.storage_);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = reinterpret_cast<const sockaddr_in&>(storage_).sin_port;
    std::memcpy(in6->sin6_addr.s6_addr, kMappedPrefix, 12);
    std::memcpy(in6->sin6_addr.s6_addr + 12, &reinterpret_cast<const sockaddr_in&>(storage_).sin_addr, 4);
    mapped.length_ = sizeof(sockaddr_in6);
    return mapped;
}

std::string Endpoint::ToString() const { return EndpointText(address().ToString(), port()); }

std::string EndpointText(std::string_view address, std::uint16_t port) {
    const std::string text(address);
    const std::string portText = std::to_string(port);
    return text.find(':') != std::string::npos ? "[" + text + "]:" + portText : text + ":" + portText;
}

std::optional<Prefix> Prefix::Parse(std::string_view text, std::string* why) {
    const auto slash = text.find('/');
    const std::string_view addressText = text.substr(0, slash);
    // The zone is refused before reading, so a zone-less link-local network reaches the fallback
    // below instead of this error.
    if (addressText.find('%') != std::string_view::npos) {
        SetError(why, "has a zone, which a network does not take");
        return std::nullopt;
    }
    auto address = IpAddress::Parse(addressText, why);
    if (!address) {
        // A link-local network is given without a zone: read its bits alone.
        in6_addr v6{};
        const std::string whole(addressText);
        if (addressText.size() > 100 || ::inet_pton(AF_INET6, whole.c_str(), &v6) != 1) return std::nullopt;
        address = IpAddress::V6(v6);
    }
    const int maxLength = address->isV4() ? 32 : 128;
    int length = maxLength;
    if (slash != std::string_view::npos) {
        const auto number = ParseDecimal(text.substr(slash + 1), 128);
        // A mapped IPv6 prefix was read as IPv4: its length counts the 96 bits before.
        const bool mapped = address->isV4() && addressText.find(':') != std::string_view::npos;
        const long given = number ? static_cast<long>(*number) - (mapped ? 96 : 0) : -1;
        if (!number || given < 0 || given > maxLength) {
            SetError(why, "has a prefix length that is not a number from 0 to " +
                              std::to_string(mapped ? 128 : maxLength));
            return std::nullopt;
        }
        length = static_cast<int>(given);
    }
    Prefix prefix{*address, length};
    for (int bit = length; bit < maxLength; ++bit) {
        if (address->bytes()[bit / 8] & (0x80 >> (bit % 8))) {
            Prefix network = prefix;
            std::string bytes(reinterpret_cast<const char*>(address->bytes()), address->byteLength());
            for (int b = length; b < maxLength; ++b) bytes[b / 8] = static_cast<char>(bytes[b / 8] & ~(0x80 >> (b % 8)));
            if (address->isV4()) {
                in_addr_t v4 = 0;
                std::memcpy(&v4, bytes.data(), 4);
                network.network = IpAddress::V4(v4);
            } else {
                in6_addr v6{};
                std::memcpy(v6.s6_addr, bytes.data(), 16);
                network.network = IpAddress::V6(v6);
            }
            SetError(why, "has host bits set past its length (the network is " + network.ToString() + ")");
            return std::nullopt;
        }
    }
    return prefix;
}

// The families must match. Then length/8 whole bytes are compared, and the remaining bits through
// a mask. For example, length 20 compares two bytes, then the third under mask 0xF0; length 0
// contains every address of its family.
bool Prefix::Contains(const IpAddress& address) const {
    if (address.isV4() != network.isV4()) return false;
    const std::uint8_t* a = address.bytes();
    const std::uint8_t* n = network.bytes();
    const int whole = length / 8;
    if (std::memcmp(a, n, static_cast<std::size_t>(whole)) != 0) return false;
    const int rest = length % 8;
    if (rest == 0) return true;
    const std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (a[whole] & mask) == (n[whole] & mask);
}

std::string Prefix::ToString() const {
    return network.ToString() + "/" + std::to_string(length);
}

// An IPv4 client is keyed by its 4 bytes and an IPv6 client by its first 8 bytes, so all hosts in
// one IPv6 /64 share a key.
ClientKey ClientKeyOf(const IpAddress& address) {
    ClientKey key;
    key.v4 = address.isV4();
    std::memcpy(&key.bits, address.bytes(), key.v4 ? 4 : 8);
    return key;
}

}  // namespace revuzada
