/*
 * Decides from a client's address and a datagram's first two bytes whether the request port serves
 * it, ignores it or refuses it.
 */
#include "tftp/access.h"

#include <algorithm>

#include "tftp/packet.h"

namespace revuzada {

bool IsAllowed(const std::vector<Prefix>& allowed, const IpAddress& client) {
    return allowed.empty() ||
           std::any_of(allowed.begin(), allowed.end(), [&](const Prefix& p) { return p.Contains(client); });
}

bool IsAllowed(const AccessRules& rules, const IpAddress& client) { return IsAllowed(rules.allowed, client); }

Admission Admit(const AccessRules& rules, const IpAddress& client, std::span<const std::uint8_t> datagram) {
    // Under two bytes reads as opcode 0, which is no request: ignored from outside clients, served
    // from allowed ones. The network test comes before the read-only one.
    const std::uint16_t opcode = datagram.size() >= 2 ? ReadU16(datagram.data()) : 0;
    const bool request = opcode == kRrq || opcode == kWrq;
    if (!IsAllowed(rules, client)) return request ? Admission::NotAllowed : Admission::Ignore;
    if (rules.readOnly && opcode == kWrq) return Admission::ReadOnly;
    return Admission::Serve;
}

}  // namespace revuzada
