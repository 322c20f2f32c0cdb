#pragma once
// How many transfers may run at once, in all and per client address: a host that floods the
// request port with requests it never follows up holds at most its own share of threads,
// sockets and files, and the others are still served.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/address.h"

namespace revuzada {

class TransferSlots {
public:
    TransferSlots(int maxTotal, int maxPerClient) : maxTotal_(maxTotal), maxPerClient_(maxPerClient) {}

    // Takes a slot for a transfer with `client`; false when a limit is reached.
    bool TryTake(const ClientKey& client);
    // New limits; the slots taken stay taken (above a lowered limit, none is given until enough
    // are back).
    void SetLimits(int maxTotal, int maxPerClient);
    void Release(const ClientKey& client);
    int active() const;

private:
    mutable std::mutex lock_;
    int maxTotal_;
    int maxPerClient_;
    int total_ = 0;
    std::unordered_map<ClientKey, int, ClientKeyHash> perClient_;  // only clients with a transfer running
};

// A transfer's slot, given back once: when the transfer has done its work (an upload that
// waits on in case its last ACK was lost no longer counts), or at the latest when it ends.
class HeldSlot {
public:
    HeldSlot(TransferSlots& pool, const ClientKey& client) : slots_(&pool), client_(client) {}
    ~HeldSlot() { Release(); }
    HeldSlot(const HeldSlot&) = delete;
    HeldSlot& operator=(const HeldSlot&) = delete;
    void Release() {
        if (slots_) slots_->Release(client_);
        slots_ = nullptr;
    }

private:
    TransferSlots* slots_;
    ClientKey client_;
};

// Counts refused requests and says when to log them: at most one line a second, each with the
// number refused since the last one.
class RefusalCounter {
public:
    using Clock = std::chrono::steady_clock;
    void Refused() { ++pending_; }
    // A refusal whose line names the client: the last one refused is named.
    void Refused(std::string client) {
        ++pending_;
        lastClient_ = std::move(client);
    }
    const std::string& lastClient() const { return lastClient_; }
    // The number to log now, or 0 when there is none or the last line is under a second old.
    unsigned TakeDue(Clock::time_point now);

private:
    unsigned pending_ = 0;
    std::string lastClient_;
    Clock::time_point lastLine_{};
    bool logged_ = false;
};

}  // namespace revuzada
