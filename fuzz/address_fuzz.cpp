// Addresses and networks as text (from the command line and revuzada.ini), senders as the
// system hands them over, and the first decision on a request from any sender.
//
// Checks: nothing crashes or reads past the input; an address that parses is written in a
// form that parses back to the same address, with no character outside hex digits, '.', ':'
// and its zone; an IPv4-mapped address is always IPv4; a network contains its own address and
// is written back as itself; a sender that is not a whole IPv4 or IPv6 address is no endpoint;
// a client outside the allowed networks is never served.
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "platform/address.h"
#include "tftp/access.h"

using namespace revuzada;

namespace {

bool PlainText(const std::string& text) {
    for (const char c : text)
        if (c < 0x21 || c > 0x7e) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::string why;
    if (const auto address = IpAddress::Parse(text, &why)) {
        const std::string written = address->ToString();
        FUZZ_CHECK(PlainText(written) && written.size() <= 64);
        FUZZ_CHECK(IpAddress::Parse(written) == address);
        if (address->isV4()) FUZZ_CHECK(written.find(':') == std::string::npos);
        const Endpoint endpoint(*address, 69);
        FUZZ_CHECK(endpoint.address() == *address && endpoint.port() == 69);
        const Prefix whole{*address, address->isV4() ? 32 : 128};
        FUZZ_CHECK(whole.Contains(*address));
    } else {
        FUZZ_CHECK(!why.empty());
    }

    if (const auto network = Prefix::Parse(text, &why)) {
        FUZZ_CHECK(network->Contains(network->network));
        const auto back = Prefix::Parse(network->ToString());
        FUZZ_CHECK(back && back->network == network->network && back->length == network->length);
        const AccessRules rules{std::vector<Prefix>{*network}, false};
        FUZZ_CHECK(IsAllowed(rules, network->network));
    }

    // The input as a sender's address: its first bytes, at every length the system could give.
    sockaddr_storage raw{};
    std::memcpy(&raw, data, std::min(size, sizeof raw));
    const socklen_t length = static_cast<socklen_t>(std::min<std::size_t>(size, sizeof raw));
    const Endpoint sender = Endpoint::FromSockaddr(raw, length);
    if (sender.family() == AF_UNSPEC) return 0;
    FUZZ_CHECK(sender.family() == AF_INET || sender.family() == AF_INET6);
    FUZZ_CHECK(length >= static_cast<socklen_t>(sender.family() == AF_INET ? sizeof(sockaddr_in)
                                                                          : sizeof(sockaddr_in6)));
    const IpAddress client = sender.address();
    const std::string named = sender.ToString();
    FUZZ_CHECK(PlainText(named) && !named.empty());
    if (!client.isV4()) FUZZ_CHECK(named.front() == '[');
    FUZZ_CHECK(ClientKeyOf(client) == ClientKeyOf(sender.For(AF_INET6).address()));

    // A network that holds nobody: whatever the sender sends, it is not served.
    in6_addr none{};
    none.s6_addr[0] = 0xff;
    AccessRules closed;
    closed.allowed.push_back(Prefix{IpAddress::V6(none), 128});
    const auto admission = Admit(closed, client, {data, size});
    FUZZ_CHECK(admission == Admission::NotAllowed || admission == Admission::Ignore ||
               (closed.allowed.front().Contains(client) && admission == Admission::Serve));
    return 0;
}
