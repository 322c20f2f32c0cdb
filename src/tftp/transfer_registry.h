#pragma once
// The registry of transfers: what each transfer thread is doing, for a view to show.
//
// A transfer thread takes an entry when its file is open (RegisteredTransfer) and gives it back
// when it ends, with its outcome; each takes the registry's lock once. In between, the thread
// only stores its running byte count into the entry with a relaxed atomic store: no lock, no
// allocation, no system call per block. A view copies the entries (Snapshot) as often as it
// likes. Ended entries stay for a short while so that a view can show how they ended, then go;
// the number of entries is capped, so no rate of requests can grow the registry without bound.

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tftp/request.h"

namespace revuzada {

enum class TransferOutcome : std::uint8_t { Running, Done, Failed, Abandoned, Refused };

// One transfer as a view sees it: a plain copy, with no pointer into the registry.
struct TransferSnapshot {
    std::uint64_t id = 0;  // rises with every entry added
    std::string clientAddress;
    std::uint16_t clientPort = 0;
    std::string path;  // escaped as a log line is: one line of plain text
    TransferDirection direction = TransferDirection::Download;
    std::uint64_t bytes = 0;             // moved so far
    std::optional<std::uint64_t> total;  // when known
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point end;  // when outcome is not Running
    TransferOutcome outcome = TransferOutcome::Running;
};

struct TransferList {
    std::chrono::steady_clock::time_point now;  // the registry's clock when it was copied
    std::vector<TransferSnapshot> transfers;    // by id, oldest first
};

// Totals for a status line, kept by the registry as entries end (so they outlive the entries).
struct TransferCounts {
    std::size_t running = 0;
    std::uint64_t done = 0;    // ended complete since the registry was made
    std::uint64_t failed = 0;  // ended failed or given up since then (refusals not counted)
    // Bytes moved today (local time): those of the transfers that ended today, and those moved
    // so far by the ones running.
    std::uint64_t bytesToday = 0;
};

struct TransferRegistryLimits {
    std::size_t maxRunning = 4096;  // past this a transfer runs without an entry
    std::size_t maxEnded = 256;     // past this the oldest ended entries go at once
    std::chrono::steady_clock::duration linger = std::chrono::seconds(5);  // an ended entry stays
};

class TransferRegistry {
public:
    using Clock = std::chrono::steady_clock;

    using Limits = TransferRegistryLimits;

    // The day number (any number that changes once a day, at local midnight).
    using DayClock = std::function<long()>;
    static long LocalDay();

    explicit TransferRegistry(Limits limits = {},
                              std::function<Clock::time_point()> clock = Clock::now,
                              DayClock today = LocalDay);
    TransferRegistry(const TransferRegistry&) = delete;
    TransferRegistry& operator=(const TransferRegistry&) = delete;

    // The registry of this process's transfer threads. Never destroyed: threads may still be
    // running when the process ends.
    static TransferRegistry& Global();

    void SetLimits(const Limits& limits);

    // A copy of every entry, expired ones dropped first.
    TransferList Snapshot();
    // A copy of the first `limit` entries still running, oldest first: what a summary names,
    // without copying every entry.
    std::vector<TransferSnapshot> Running(std::size_t limit);

    // A request refused before any byte moved (name refused, file not opened): an entry that
    // has ended already.
    void AddRefused(const Endpoint& client, std::string_view path, TransferDirection direction);

    std::size_t Size();

    // The running count and the totals.
    TransferCounts Counts();

private:
    friend class RegisteredTransfer;
    static constexpr std::uint64_t kUnknownTotal = ~std::uint64_t{0};

    struct Entry {
        std::uint64_t id = 0;
        std::string clientAddress;
        std::uint16_t clientPort = 0;
        std::string path;
        TransferDirection direction = TransferDirection::Download;
        Clock::time_point start;
        // Written by the transfer's thread alone, read by any.
        std::atomic<std::uint64_t> bytes{0};
        std::atomic<std::uint64_t> total{kUnknownTotal};
        // Under the lock.
        Clock::time_point end;
        TransferOutcome outcome = TransferOutcome::Running;
        std::list<Entry>::iterator self;  // its own node, to move it to the ended list
    };
    using Entries = std::list<Entry>;  // nodes never move: a thread keeps a pointer to its own

    static TransferSnapshot SnapshotOf(const Entry& entry);  // under the lock

    // nullptr when the running entries are at their cap.
    Entry* Add(const Endpoint& client, std::string_view path, TransferDirection direction,
               std::optional<std::uint64_t> total);
    void End(Entry* entry, TransferOutcome outcome);
    // A list of one new entry, made outside the lock and spliced in under it.
    static Entries NewEntry(const Endpoint& client, std::string_view path,
                            TransferDirection direction);
    // Moves the expired ended entries to `dropped`, to be freed once the lock is released.
    void PruneLocked(Clock::time_point now, Entries& dropped);

    // Starts the day's byte count afresh when the day has changed.
    void RollDayLocked();

    std::function<Clock::time_point()> clock_;
    DayClock today_;
    std::mutex lock_;
    long day_ = 0;
    std::uint64_t done_ = 0;
    std::uint64_t failed_ = 0;
    std::uint64_t endedBytesToday_ = 0;
    Limits limits_;
    std::uint64_t nextId_ = 1;
    Entries running_;
    Entries ended_;  // in the order they ended, oldest first
};

// A transfer thread's entry, from the moment its file is open to its end. Not shared between
// threads: only the thread that made it updates it.
class RegisteredTransfer {
public:
    RegisteredTransfer(TransferRegistry& registry, const Endpoint& client, std::string_view path,
                       TransferDirection direction, std::optional<std::uint64_t> total);
    // Ends the entry as Failed unless End was called: every early return is a failure.
    ~RegisteredTransfer();
    RegisteredTransfer(const RegisteredTransfer&) = delete;
    RegisteredTransfer& operator=(const RegisteredTransfer&) = delete;

    // `n` more bytes sent (download) or stored (upload): one relaxed store.
    void Moved(std::size_t n) {
        moved_ += n;
        if (entry_) entry_->bytes.store(moved_, std::memory_order_relaxed);
    }
    void SetTotal(std::uint64_t total) {
        if (entry_) entry_->total.store(total, std::memory_order_relaxed);
    }
    void End(TransferOutcome outcome);

private:
    TransferRegistry& registry_;
    TransferRegistry::Entry* entry_;
    std::uint64_t moved_ = 0;
};

}  // namespace revuzada
