#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/address.h"

namespace revuzada {

struct ServicePorts;

struct NotifyListenerConfig {
    std::uint16_t port = 9978;
    std::vector<IpAddress> addresses;  // empty: every interface, IPv4 and IPv6
    std::vector<Prefix> allowed;       // empty: every sender; else others are logged, not answered
    std::string imagePath;                  // fwpack.img beside the executable
    // Ports opened already (a restart): the listener takes them over instead of opening its own.
    std::shared_ptr<const ServicePorts> ports;
};

// The notification listener: opens port `config.port` on each address and handles one datagram at a time
// (HandleNotify) until `stop` is set, which it tests at least once a second; then closes the
// port and returns 0. A port that cannot be opened ends the process after its message.
int NotifyListenThread(const std::atomic<int>& stop, const NotifyListenerConfig& config);

}  // namespace revuzada
