#pragma once
// Who may use the server and for what: the allowed networks and read-only serving, decided on
// a request's first bytes before any thread, socket or file is spent on it.

#include <cstdint>
#include <span>
#include <vector>

#include "platform/address.h"

namespace revuzada {

struct AccessRules {
    std::vector<Prefix> allowed;  // empty: every client
    bool readOnly = false;        // every upload is refused
};

bool IsAllowed(const AccessRules& rules, const IpAddress& client);
// Whether `client` is in one of `allowed`; every client is when there is none.
bool IsAllowed(const std::vector<Prefix>& allowed, const IpAddress& client);

enum class Admission {
    Serve,       // goes on to the limits and a transfer
    Ignore,      // not a request, from a client outside the allowed networks: no answer
    NotAllowed,  // a request from outside the allowed networks: ERROR 2
    ReadOnly,    // an upload while serving read-only: ERROR 2
};

// What the request port does with `datagram` from `client`.
Admission Admit(const AccessRules& rules, const IpAddress& client, std::span<const std::uint8_t> datagram);

}  // namespace revuzada
