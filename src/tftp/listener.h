#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <functional>
#include <string>

#include <vector>

#include "log/log.h"
#include "platform/address.h"
#include "tftp/access.h"
#include "tftp/request.h"
#include "tftp/transfer_ports.h"

namespace revuzada {

struct ServicePorts;

// A stop flag set to this stops a listener for a restart: the TFTP listener leaves the log
// file open, for the listener that follows it.
constexpr int kStopForRestart = 2;

struct TftpListenerConfig {
    std::uint16_t port = 69;
    std::vector<IpAddress> addresses;  // empty: every interface, IPv4 and IPv6
    std::string serveDir;     // absolute, ending in '/'
    std::string logFilePath;
    LogRotation logRotation;
    // Called once the log is attached, before the port is opened: the first lines of a run.
    std::function<void()> announce;
    TransferLimits limits;
    int maxTransfers = 10000;         // running at once, in all
    int maxTransfersPerClient = 256;   // running at once for one client (IPv6: its /64)
    AccessRules access;
    PortRange transferPorts;          // empty: ports the system picks
    int ioThreads = 0;                // transfer loops; 0: one per core it may run on
    // Ports opened already (a restart): the listener takes them over instead of opening its own.
    std::shared_ptr<const ServicePorts> ports;
};

// The request listener: attaches the event log, sets the served directory, opens the log file,
// then port `config.port` on each address, which the first transfer loop then reads: each
// datagram becomes a TftpRequest, served on one of the loops. The thread writes the log
// file's buffer out when due and polls `stop` at least once a second; when it is set, takes
// the ports back from the loop, closes the log file and the ports and returns 0. A port that
// cannot be opened ends the process after its message.
int TftpListenThread(const std::atomic<int>& stop, const TftpListenerConfig& config);

class TransferSlots;

// Serves one request on a transfer loop (see transfer.h), which owns the record from then on and
// gives back the client's slot in `slots` when the transfer ends. False when it could not be
// handed over: the caller still holds the slot, the record and its socket.
bool StartTransferThread(std::unique_ptr<TftpRequest>& request, const TransferLimits& limits,
                         TransferSlots& slots);

}  // namespace revuzada
