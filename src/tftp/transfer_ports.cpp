/*
 * Parses "LOW-HIGH" port ranges and binds transfer sockets to a port within one. Bind walks the
 * range round-robin, starting just after the port it last bound, so that consecutive transfers
 * spread across the range.
 */
#include "tftp/transfer_ports.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>

#include "platform/address.h"

namespace revuzada {

namespace {

std::optional<std::uint16_t> ParsePort(std::string_view text) {
    unsigned value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars rejects a leading sign or space, and the ptr check rejects trailing text, so
    // "12x", " 12", "0" and "65536" all fail.
    if (text.empty() || ec != std::errc() || ptr != end || value < 1 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<PortRange> PortRange::Parse(std::string_view text) {
    const auto dash = text.find('-');
    // The text is split at the first dash: "10-20-30" leaves "20-30" as the high part, which fails
    // to parse.
    if (dash == std::string_view::npos) return std::nullopt;
    const auto low = ParsePort(text.substr(0, dash));
    const auto high = ParsePort(text.substr(dash + 1));
    if (!low || !high || *low > *high) return std::nullopt;
    return PortRange{*low, *high};
}

std::string PortRange::ToString() const { return std::to_string(low) + "-" + std::to_string(high); }

bool TransferPorts::Bind(int socket, int family) {
    if (range_.empty()) return true;
    const IpAddress any = family == AF_INET6 ? IpAddress::AnyV6() : IpAddress::AnyV4();
    if (family == AF_INET6) {
        // An IPv6 transfer's port says nothing about IPv4: both families may use each port.
        const int on = 1;
        ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    const unsigned size = range_.size();
    for (unsigned tried = 0; tried < size; ++tried) {
        // With range 5000-5009 and next_ at 8, the ports tried are 5008, 5009, 5000, … up to 5007.
        const unsigned offset = (next_ + tried) % size;
        const Endpoint local(any, static_cast<std::uint16_t>(range_.low + offset));
        if (::bind(socket, local.raw(), local.length()) == 0) {
            next_ = (offset + 1) % size;
            return true;
        }
        // Only a busy or forbidden port moves on to the next one; any other bind error ends the
        // search with errno as set by bind.
        if (errno != EADDRINUSE && errno != EACCES) return false;
    }
    // Every port was tried and none was free.
    errno = EADDRINUSE;
    return false;
}

}  // namespace revuzada
