#pragma once
// IP addresses, socket endpoints, network prefixes and per-client keys for IPv4 and IPv6.
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is always held as the IPv4 address it carries,
// so a client is named, matched and counted the same whichever socket it came in on.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace revuzada {

class IpAddress {
public:
    IpAddress() = default;  // 0.0.0.0
    static IpAddress V4(in_addr_t networkOrder);
    static IpAddress V6(const in6_addr& address, std::uint32_t scope = 0);  // mapped: IPv4
    static IpAddress AnyV4() { return V4(htonl(INADDR_ANY)); }
    static IpAddress AnyV6() { return V6(in6addr_any); }

    // Dotted IPv4, or IPv6 in any standard form with an optional zone (`fe80::1%eth0`, or the
    // interface's number). A link-local IPv6 address needs its zone; nothing else may have one.
    // nullopt when the text is none of these; `why` (when given) then says what is wrong.
    static std::optional<IpAddress> Parse(std::string_view text, std::string* why = nullptr);

    bool isV4() const { return v4_; }
    int family() const { return v4_ ? AF_INET : AF_INET6; }
    std::size_t byteLength() const { return v4_ ? 4 : 16; }
    const std::uint8_t* bytes() const { return bytes_.data(); }  // network order
    std::uint32_t scope() const { return scope_; }
    in_addr_t v4() const;  // network order; 0 for IPv6

    bool isAny() const;
    bool isLoopback() const;
    bool isLinkLocal() const;  // 169.254.0.0/16, fe80::/10

    // Dotted IPv4, or the RFC 5952 form of IPv6 (lower case, longest run of two or more zero
    // groups shortened to "::", the first of equal runs), with `%zone` when it has one.
    std::string ToString() const;

    friend bool operator==(const IpAddress& a, const IpAddress& b) {
        return a.v4_ == b.v4_ && a.bytes_ == b.bytes_ && a.scope_ == b.scope_;
    }

private:
    bool v4_ = true;
    std::array<std::uint8_t, 16> bytes_{};
    std::uint32_t scope_ = 0;
};

// An address and a UDP port in the form sockets take them.
class Endpoint {
public:
    Endpoint() = default;  // no address yet (AF_UNSPEC)
    Endpoint(const IpAddress& address, std::uint16_t port);
    Endpoint(const sockaddr_in& in);    // NOLINT: a socket address is an endpoint
    Endpoint(const sockaddr_in6& in6);  // NOLINT: likewise; a mapped one becomes IPv4
    // What recvfrom() filled in; a mapped IPv6 sender becomes IPv4. Unspecified when `length`
    // does not hold a whole IPv4 or IPv6 address.
    static Endpoint FromSockaddr(const sockaddr_storage& raw, socklen_t length);

    int family() const { return storage_.ss_family; }
    IpAddress address() const;
    std::uint16_t port() const;
    void setPort(std::uint16_t port);
    const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&storage_); }
    socklen_t length() const { return length_; }
    // The same endpoint as a socket of `family` addresses it: an IPv4 endpoint seen from an
    // IPv6 socket is its mapped address.
    Endpoint For(int socketFamily) const;

    // `a.b.c.d:port` or `[v6]:port`.
    std::string ToString() const;

private:
    sockaddr_storage storage_{};
    socklen_t length_ = 0;
};

// `address:port`, with the address in brackets when it is IPv6 (it holds ':').
std::string EndpointText(std::string_view address, std::uint16_t port);

// A network: an address whose bits past `length` are zero.
struct Prefix {
    IpAddress network;
    int length = 0;

    // `address/length` or a single address (the whole length). IPv4 lengths 0..32, IPv6 0..128;
    // host bits must be clear; no zone. A mapped IPv6 prefix of length 96 or more is the IPv4
    // prefix it covers. nullopt with `why` when the text is not such a prefix.
    static std::optional<Prefix> Parse(std::string_view text, std::string* why = nullptr);

    bool Contains(const IpAddress& address) const;
    std::string ToString() const;  // "address/length"
};

// What a client is counted as for per-client limits: its IPv4 address, or the /64 of its IPv6
// address, since one host may use many addresses of its prefix.
struct ClientKey {
    std::uint64_t bits = 0;
    bool v4 = true;
    friend bool operator==(const ClientKey&, const ClientKey&) = default;
};
ClientKey ClientKeyOf(const IpAddress& address);

struct ClientKeyHash {
    std::size_t operator()(const ClientKey& key) const {
        return std::hash<std::uint64_t>()(key.bits ^ (key.v4 ? 0 : 0x9e3779b97f4a7c15ull));
    }
};

}  // namespace revuzada
