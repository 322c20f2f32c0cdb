/*
 * Counts running transfers in total and per client under one mutex, keeping a client in the map
 * only while its count is above zero. Each successful TryTake must be matched by one Release for
 * the same client. RefusalCounter rate-limits refusal log lines.
 */
#include "tftp/transfer_slots.h"

namespace revuzada {

bool TransferSlots::TryTake(const ClientKey& client) {
    std::lock_guard guard(lock_);
    if (total_ >= maxTotal_) return false;
    int& mine = perClient_[client];
    if (mine >= maxPerClient_) {
        // operator[] inserted a zero count for a new client; erasing it keeps a refused newcomer
        // out of the map, for example when maxPerClient is 0.
        if (mine == 0) perClient_.erase(client);
        return false;
    }
    ++mine;
    ++total_;
    return true;
}

void TransferSlots::SetLimits(int maxTotal, int maxPerClient) {
    std::lock_guard guard(lock_);
    maxTotal_ = maxTotal;
    maxPerClient_ = maxPerClient;
}

void TransferSlots::Release(const ClientKey& client) {
    std::lock_guard guard(lock_);
    const auto it = perClient_.find(client);
    // A release for a client with no slot is ignored, so an extra Release cannot lower total_.
    if (it == perClient_.end()) return;
    --total_;
    if (--it->second == 0) perClient_.erase(it);
}

int TransferSlots::active() const {
    std::lock_guard guard(lock_);
    return total_;
}

unsigned RefusalCounter::TakeDue(Clock::time_point now) {
    if (pending_ == 0) return 0;
    // The first line is due at once; after that, at most one line per second.
    if (logged_ && now - lastLine_ < std::chrono::seconds(1)) return 0;
    logged_ = true;
    lastLine_ = now;
    const unsigned due = pending_;
    pending_ = 0;
    return due;
}

}  // namespace revuzada
