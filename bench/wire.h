#pragma once
// What the load client and the reference responder share: TFTP packets (octet, 512-byte
// blocks unless options are asked for), loopback addresses, files and clocks. Independent of
// the server's code, so that the benchmark tests the server from the outside.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <strings.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlock = 512;
constexpr std::size_t kMaxPacket = 4 + kBlock;

enum Opcode : std::uint16_t { kRrq = 1, kWrq = 2, kData = 3, kAck = 4, kError = 5, kOack = 6 };

inline std::uint16_t GetU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline void PutU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v & 0xFF);
}

// RRQ or WRQ for `name` in octet mode, without options. Returns its length.
inline std::size_t BuildRequest(std::uint8_t* out, std::uint16_t opcode, const std::string& name) {
    PutU16(out, opcode);
    std::memcpy(out + 2, name.c_str(), name.size() + 1);
    std::memcpy(out + 3 + name.size(), "octet", 6);
    return 2 + name.size() + 1 + 6;
}

// Appends the option `name` with the decimal `value` to a request of `length` bytes; returns
// the new length.
inline std::size_t AppendOption(std::uint8_t* out, std::size_t length, const char* name, unsigned value) {
    const std::string text = std::to_string(value);
    std::memcpy(out + length, name, std::strlen(name) + 1);
    length += std::strlen(name) + 1;
    std::memcpy(out + length, text.c_str(), text.size() + 1);
    return length + text.size() + 1;
}

// The value of option `name` (lower case) in an OACK of `n` bytes, or 0 when it is not there.
inline unsigned OackValue(const std::uint8_t* p, std::size_t n, const char* name) {
    std::size_t at = 2;
    while (at < n) {
        const auto* key = reinterpret_cast<const char*>(p + at);
        const auto* keyEnd = static_cast<const std::uint8_t*>(std::memchr(p + at, 0, n - at));
        if (!keyEnd || keyEnd + 1 >= p + n) return 0;
        const auto* value = keyEnd + 1;
        const auto* valueEnd = static_cast<const std::uint8_t*>(std::memchr(value, 0, p + n - value));
        if (!valueEnd) return 0;
        if (::strcasecmp(key, name) == 0)
            return static_cast<unsigned>(std::strtoul(reinterpret_cast<const char*>(value), nullptr, 10));
        at = static_cast<std::size_t>(valueEnd + 1 - p);
    }
    return 0;
}

inline sockaddr_in Address(const std::string& host, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    return a;
}

// A server's or sender's address, IPv4 or IPv6 (a host with ':' is IPv6).
struct Where {
    sockaddr_storage a{};
    socklen_t length = 0;

    static Where Of(const std::string& host, std::uint16_t port) {
        Where w;
        if (host.find(':') == std::string::npos) {
            const sockaddr_in in = Address(host, port);
            std::memcpy(&w.a, &in, sizeof in);
            w.length = sizeof in;
        } else {
            sockaddr_in6 in6{};
            in6.sin6_family = AF_INET6;
            in6.sin6_port = htons(port);
            ::inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr);
            std::memcpy(&w.a, &in6, sizeof in6);
            w.length = sizeof in6;
        }
        return w;
    }
    int family() const { return a.ss_family; }
    const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&a); }
    sockaddr* raw() { return reinterpret_cast<sockaddr*>(&a); }
    bool v6() const { return a.ss_family == AF_INET6; }
    // The port in network order.
    std::uint16_t port() const {
        return v6() ? reinterpret_cast<const sockaddr_in6&>(a).sin6_port
                    : reinterpret_cast<const sockaddr_in&>(a).sin_port;
    }
    void setPort(std::uint16_t networkOrder) {
        if (v6()) reinterpret_cast<sockaddr_in6&>(a).sin6_port = networkOrder;
        else reinterpret_cast<sockaddr_in&>(a).sin_port = networkOrder;
    }
    bool SameHost(const Where& o) const {
        if (family() != o.family()) return false;
        if (v6())
            return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                               &reinterpret_cast<const sockaddr_in6&>(o.a).sin6_addr, 16) == 0;
        return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in&>(o.a).sin_addr.s_addr;
    }
};

// Whole file into memory; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& into);

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace bench
