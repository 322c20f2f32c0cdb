#pragma once
// The protocol decisions of a transfer with any block size and window, apart from sockets,
// files and clocks: each call takes what arrived (a datagram, or the end of a wait) and the
// time, and says what to send, store, log or end with. With 512-byte blocks and a window of
// one they make the classic lock-step transfer.
//
// Blocks are counted by a 64-bit index from 1; the wire carries index & 0xFFFF, so the block
// number wraps from 65535 to 0 with any block size. Block i holds the file's bytes from
// (i - 1) * blockSize on.
//
// The thread around one: step = Start(now); then, until End, carry out the step, wait for a
// datagram until Deadline(), and ask OnDatagram(bytes, now) or, when the deadline has passed,
// OnTimeout(now). Every datagram is passed in, one by one, also those queued behind others:
// the decisions tell duplicates from news themselves.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "tftp/negotiation.h"
#include "tftp/request.h"

namespace revuzada {

using TransferClock = std::chrono::steady_clock;

// How long a datagram that the network duplicated or delayed can still arrive after the one
// it copies: an ACK repeated within this time of the block it asks for is taken for such a
// copy, not for the client's own resend.
constexpr auto kDuplicateWindow = std::chrono::milliseconds(250);

// What a windowed transfer runs with.
struct WindowSettings {
    std::uint16_t blockSize = 512;
    std::uint16_t windowSize = 1;
    TransferClock::duration timeout = std::chrono::seconds(5);  // the wait for each packet
    int retries = 5;  // resends after silent waits before the client is given up
};

// The negotiated values, the server's time-out where none was negotiated.
WindowSettings SettingsFor(const TransferParameters& parameters, const TransferLimits& limits);

// The DATA header of block `index`.
std::array<std::uint8_t, 4> DataHeader(std::uint64_t index);

struct WindowStep {
    enum class Do {
        Wait,        // nothing to send: wait for a datagram until Deadline()
        SendOack,    // send Oack()
        SendBlocks,  // read: send DATA for blocks `first` through `last`, in order
        SendAck,     // write: send Ack()
        Store,       // write: store this datagram's bytes after its 4-byte header as block
                     // `first`, then call Stored()
        Complete,    // write: the upload is whole: make the file final, send Ack(), log
                     // `logId`, then go on waiting until End (the client may resend its last
                     // block if our ACK was lost)
        End,         // the transfer is over
    } action = Do::Wait;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    int logId = 0;  // catalogue line to log (0: none)
};

// Counts silent waits; progress renews it.
class RetryBudget {
public:
    explicit RetryBudget(int retries) : retries_(retries) {}
    bool Spend() { return used_ < retries_ ? (++used_, true) : false; }
    void Renew() { used_ = 0; }

private:
    int retries_;
    int used_ = 0;
};

// A download. Sends up to windowSize blocks back to back, then waits for the client:
// - an ACK inside what was sent means the client holds every block up to it. The ACK of the
//   last block sent opens the next window. One before it reports a gap: the window restarts
//   after it, unless a resend went out just before (within the echo time, a few round trips),
//   when it only reflects what the client saw before that resend: then the window slides on
//   and is checked once more when the echo time ends;
// - the ACK before the first unacknowledged block again resends from there only when that
//   block went out longer ago than a duplicate could take (kDuplicateWindow); earlier, a
//   window over one block checks again when the echo time ends, for a client that reports a
//   gap at the first block of a window;
// - older ACKs, DATA and requests are ignored; an ERROR ends the transfer;
// - a wait that runs out resends from the first unacknowledged block, `retries` times, then
//   gives up.
// No block's bytes are kept: a block to send again is read again from the file.
class WindowedReadTransfer {
public:
    // `oack` empty: the transfer starts with DATA 1; else with the OACK, and ACK 0 starts DATA 1.
    WindowedReadTransfer(const WindowSettings& settings, std::uint64_t fileSize,
                         std::vector<std::uint8_t> oack = {});

    WindowStep Start(TransferClock::time_point now);
    WindowStep OnDatagram(std::span<const std::uint8_t> datagram, TransferClock::time_point now);
    // The wait ran out: call when Deadline() has passed (earlier calls change nothing).
    WindowStep OnTimeout(TransferClock::time_point now);
    TransferClock::time_point Deadline() const;

    std::span<const std::uint8_t> Oack() const { return oack_; }
    std::uint64_t BlockOffset(std::uint64_t index) const { return (index - 1) * blockSize_; }
    // The bytes of block `index`: blockSize, fewer for the final block (0 when the file's size
    // is a multiple of the block size).
    std::size_t BlockLength(std::uint64_t index) const;
    std::uint64_t finalBlock() const { return final_; }
    std::uint64_t acknowledged() const { return acked_; }

private:
    enum class Phase { Idle, AwaitingOackAck, Sending, Done };

    WindowStep SendFrom(std::uint64_t from, TransferClock::time_point now, int logId);
    WindowStep Resend(TransferClock::time_point now, int logId);
    void ArmRecheck();
    TransferClock::duration EchoTime() const;
    void SampleRoundTrip(TransferClock::duration sample);

    std::uint16_t blockSize_;
    std::uint64_t window_;
    TransferClock::duration timeout_;
    std::uint64_t fileSize_;
    std::uint64_t final_;
    std::vector<std::uint8_t> oack_;
    RetryBudget retries_;

    Phase phase_ = Phase::Idle;
    std::uint64_t acked_ = 0;     // the client holds blocks 1..acked_
    std::uint64_t sent_ = 0;      // highest block sent so far
    std::uint64_t resentTo_ = 0;  // blocks up to here went out more than once
    TransferClock::time_point resentAt_{};   // the latest resend, which covered acked_+1..resentTo_
    bool resent_ = false;                    // a resend happened at all
    TransferClock::time_point firstSentAt_{};  // the latest send of block acked_ + 1
    TransferClock::time_point lastSentAt_{};   // the latest send of any packet
    TransferClock::time_point deadline_{};
    bool oackResent_ = false;
    bool recheck_ = false;  // a reported gap waits for the echo time to end
    std::uint64_t recheckBlock_ = 0;
    TransferClock::time_point recheckAt_{};
    bool haveRoundTrip_ = false;
    TransferClock::duration roundTrip_{};
};

// An upload. Stores DATA in order only, never a block ahead of a gap, and acknowledges the
// last block of each window, the final (short) block, and the last block received in order
// when a gap first shows, when the client visibly starts the window again, and when a wait
// runs out. A block already stored is acknowledged again only when no ACK went out for
// kDuplicateWindow. After the final ACK it waits one time-out more, acknowledging the final
// block again should it come back (our ACK lost), then ends.
class WindowedWriteTransfer {
public:
    // `oack` empty: the transfer starts with ACK 0; else with the OACK in its place.
    explicit WindowedWriteTransfer(const WindowSettings& settings,
                                   std::vector<std::uint8_t> oack = {});

    WindowStep Start(TransferClock::time_point now);
    WindowStep OnDatagram(std::span<const std::uint8_t> datagram, TransferClock::time_point now);
    // The block that OnDatagram asked to store is stored.
    WindowStep Stored(TransferClock::time_point now);
    WindowStep OnTimeout(TransferClock::time_point now);
    TransferClock::time_point Deadline() const { return deadline_; }

    std::span<const std::uint8_t> Oack() const { return oack_; }
    // The ACK of the last block stored in order (ACK 0 before any).
    std::span<const std::uint8_t> Ack() const { return ack_; }
    std::uint64_t stored() const { return stored_; }

private:
    enum class Phase { Idle, Receiving, Lingering, Done };

    WindowStep Acknowledge(TransferClock::time_point now);

    std::uint16_t blockSize_;
    std::uint64_t window_;
    TransferClock::duration timeout_;
    std::vector<std::uint8_t> oack_;
    RetryBudget retries_;

    Phase phase_ = Phase::Idle;
    std::array<std::uint8_t, 4> ack_{0, 4, 0, 0};
    std::uint64_t stored_ = 0;
    std::uint64_t acknowledged_ = 0;  // the block named by the last ACK sent
    TransferClock::time_point ackedAt_{};
    bool pending_ = false;            // a Store awaits Stored()
    bool pendingFinal_ = false;
    bool gap_ = false;                // blocks ahead of a gap are being dropped
    std::uint64_t gapHighest_ = 0;    // the highest of them since the last ACK
    TransferClock::time_point deadline_{};
};

}  // namespace revuzada
