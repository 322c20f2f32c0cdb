/*
 * Tracks transfer entries across two lists under one mutex: running entries, and ended ones in the
 * order they ended. Add admits a new entry up to the running cap, End moves its node to the ended
 * list and folds its bytes into the totals, and PruneLocked trims ended entries by count and age.
 * Nodes are built outside the lock and spliced in. Pruned nodes are spliced into a caller-owned
 * list, so they are freed after the guard is released.
 */
#include "tftp/transfer_registry.h"

#include <algorithm>
#include <ctime>

#include "log/log_line.h"
#include "tftp/udp.h"

namespace revuzada {

long TransferRegistry::LocalDay() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Yields year * 10000 + month * 100 + day, a number that changes at each local midnight.
    return (local.tm_year + 1900L) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

TransferRegistry::TransferRegistry(Limits limits, std::function<Clock::time_point()> clock,
                                   DayClock today)
    : clock_(std::move(clock)), today_(std::move(today)), limits_(limits) {
    // The current day is read at construction, so the first call to RollDayLocked does not reset
    // the count.
    day_ = today_();
}

void TransferRegistry::RollDayLocked() {
    const long day = today_();
    if (day == day_) return;
    day_ = day;
    // Only the ended transfers' total restarts; bytes that running transfers moved before midnight
    // are still counted in full by Counts.
    endedBytesToday_ = 0;
}

TransferCounts TransferRegistry::Counts() {
    std::lock_guard guard(lock_);
    RollDayLocked();
    TransferCounts counts;
    counts.running = running_.size();
    counts.done = done_;
    counts.failed = failed_;
    counts.bytesToday = endedBytesToday_;
    // Running byte counts are read with relaxed loads while their threads keep storing, so the
    // total is approximate.
    for (const Entry& entry : running_) counts.bytesToday += entry.bytes.load(std::memory_order_relaxed);
    return counts;
}

TransferRegistry& TransferRegistry::Global() {
    static TransferRegistry* registry = new TransferRegistry;
    return *registry;
}

void TransferRegistry::SetLimits(const Limits& limits) {
    // Declared before the guard, so it is destroyed after the guard unlocks; this holds for every
    // dropped list here.
    Entries dropped;  // freed after the lock is released
    std::lock_guard guard(lock_);
    limits_ = limits;
    // A lowered maxEnded or linger takes effect on the ended entries at once.
    PruneLocked(clock_(), dropped);
}

TransferRegistry::Entries TransferRegistry::NewEntry(const Endpoint& client,
                                                     std::string_view path,
                                                     TransferDirection direction) {
    Entries fresh;
    Entry& entry = fresh.emplace_back();
    entry.clientAddress = client.address().ToString();
    entry.clientPort = client.port();
    // A requested name is the client's text: one line, no control characters, bounded.
    AppendLogMessage(entry.path, path);
    entry.direction = direction;
    // A list iterator stays valid across splice, so self still names the node after it moves into
    // running_ and later into ended_.
    entry.self = fresh.begin();
    return fresh;
}

TransferRegistry::Entry* TransferRegistry::Add(const Endpoint& client, std::string_view path,
                                               TransferDirection direction,
                                               std::optional<std::uint64_t> total) {
    Entries fresh = NewEntry(client, path, direction);
    Entry& entry = fresh.front();
    if (total && *total != kUnknownTotal) entry.total.store(*total, std::memory_order_relaxed);

    Entries dropped;  // freed after the lock is released
    std::lock_guard guard(lock_);
    const Clock::time_point now = clock_();
    // Only running entries count toward the cap; ended ones are pruned first so the lists stay
    // bounded.
    PruneLocked(now, dropped);
    // The fresh list is freed on return, and no id is used. A RegisteredTransfer holding nullptr
    // turns Moved, SetTotal and End into no-ops.
    if (running_.size() >= limits_.maxRunning) return nullptr;
    entry.id = nextId_++;
    entry.start = now;
    // Ids are assigned under the lock, so they rise in order of admission, which Snapshot sorts
    // by.
    running_.splice(running_.end(), fresh);
    return &entry;
}

void TransferRegistry::AddRefused(const Endpoint& client, std::string_view path,
                                  TransferDirection direction) {
    Entries fresh = NewEntry(client, path, direction);
    Entry& entry = fresh.front();
    // Refusals go straight to ended_ and change none of the counters or byte totals.
    entry.outcome = TransferOutcome::Refused;

    Entries dropped;  // freed after the lock is released
    std::lock_guard guard(lock_);
    const Clock::time_point now = clock_();
    entry.id = nextId_++;
    entry.start = now;
    entry.end = now;
    ended_.splice(ended_.end(), fresh);
    PruneLocked(now, dropped);
}

void TransferRegistry::End(Entry* entry, TransferOutcome outcome) {
    Entries dropped;  // freed after the lock is released
    std::lock_guard guard(lock_);
    const Clock::time_point now = clock_();
    entry->end = now;
    entry->outcome = outcome;
    RollDayLocked();
    // The bytes are folded into today's total before the entry can be pruned, so Counts keeps them
    // after it is gone.
    endedBytesToday_ += entry->bytes.load(std::memory_order_relaxed);
    if (outcome == TransferOutcome::Done) ++done_;
    else if (outcome != TransferOutcome::Refused) ++failed_;
    ended_.splice(ended_.end(), running_, entry->self);
    PruneLocked(now, dropped);
}

void TransferRegistry::PruneLocked(Clock::time_point now, Entries& dropped) {
    auto last = ended_.begin();
    std::size_t left = ended_.size();
    // ended_ is ordered by end time, so the oldest entries go first. Removal continues while the
    // list is over maxEnded or the front entry has lingered long enough; with maxEnded 256 and 260
    // fresh entries, the first 4 go.
    while (last != ended_.end() &&
           (left > limits_.maxEnded || now - last->end >= limits_.linger)) {
        ++last;
        --left;
    }
    dropped.splice(dropped.end(), ended_, ended_.begin(), last);
}

TransferSnapshot TransferRegistry::SnapshotOf(const Entry& entry) {
    TransferSnapshot s;
    s.id = entry.id;
    s.clientAddress = entry.clientAddress;
    s.clientPort = entry.clientPort;
    s.path = entry.path;
    s.direction = entry.direction;
    s.bytes = entry.bytes.load(std::memory_order_relaxed);
    const std::uint64_t total = entry.total.load(std::memory_order_relaxed);
    if (total != kUnknownTotal) s.total = total;
    s.start = entry.start;
    s.end = entry.end;
    s.outcome = entry.outcome;
    return s;
}

std::vector<TransferSnapshot> TransferRegistry::Running(std::size_t limit) {
    std::vector<TransferSnapshot> running;
    std::lock_guard guard(lock_);
    // Reserves the smaller of the limit and the running count, so a large limit does not allocate
    // past the entries present.
    running.reserve(std::min(limit, running_.size()));
    for (const Entry& entry : running_) {  // in the order they began
        if (running.size() == limit) break;
        running.push_back(SnapshotOf(entry));
    }
    return running;
}

TransferList TransferRegistry::Snapshot() {
    TransferList list;
    Entries dropped;  // freed after the lock is released
    {
        std::lock_guard guard(lock_);
        list.now = clock_();
        PruneLocked(list.now, dropped);
        list.transfers.reserve(running_.size() + ended_.size());
        // Entries are copied under the lock; sorting happens after it is released.
        for (const Entries* entries : {&running_, &ended_})
            for (const Entry& entry : *entries) list.transfers.push_back(SnapshotOf(entry));
    }
    // Ended entries are kept in the order they ended.
    std::sort(list.transfers.begin(), list.transfers.end(),
              [](const TransferSnapshot& a, const TransferSnapshot& b) { return a.id < b.id; });
    return list;
}

std::size_t TransferRegistry::Size() {
    std::lock_guard guard(lock_);
    return running_.size() + ended_.size();
}

RegisteredTransfer::RegisteredTransfer(TransferRegistry& registry, const Endpoint& client,
                                       std::string_view path, TransferDirection direction,
                                       std::optional<std::uint64_t> total)
    : registry_(registry), entry_(registry.Add(client, path, direction, total)) {}

// After End has been called, entry_ is null and this does nothing.
RegisteredTransfer::~RegisteredTransfer() { End(TransferOutcome::Failed); }

void RegisteredTransfer::End(TransferOutcome outcome) {
    if (!entry_) return;
    registry_.End(entry_, outcome);
    // After End the entry may be pruned at any moment, so the pointer must not be used again.
    entry_ = nullptr;  // the registry may drop it from now on
}

}  // namespace revuzada
