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
// it copies: in lock-step an ACK repeated within this time of the block it asks for is taken
// for such a copy, not for the client's own resend.
constexpr auto kDuplicateWindow = std::chrono::milliseconds(250);

// With a window: the shortest retransmission time (scheduling alone can hold a reply back
// this long), and the shortest time after which an ACK can report the loss of a block sent
// (a copy of an earlier ACK comes sooner).
constexpr auto kMinRetransmitTime = std::chrono::milliseconds(10);
constexpr auto kMinReportTime = std::chrono::milliseconds(1);

// What a windowed transfer runs with.
struct WindowSettings {
    std::uint16_t blockSize = 512;
    std::uint16_t windowSize = 1;
    TransferClock::duration timeout = std::chrono::seconds(5);  // the wait for each packet
    int retries = 5;  // resends after silent waits before the client is given up
    // How long an upload stays ready after its final ACK, to answer the final block again
    // should that ACK be lost. Some clients resend on a clock of their own, not the time-out
    // they asked for, so it is twice the longer of the two time-outs.
    TransferClock::duration linger = std::chrono::seconds(10);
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

// A download. Sends up to windowSize blocks back to back, then waits for the client. It keeps
// an estimate of the round trip (smoothed, with its variation, from ACKs of blocks sent once,
// as TCP does) and from it the retransmission time: the round trip and four times its
// variation, at least kMinRetransmitTime.
// - An ACK inside what was sent means the client holds every block up to it. The ACK of the
//   last block sent opens the next window.
// - An ACK before the last block sent reports that the block after it is missing. One that
//   moves on (the client holds more than was known) is news: the window goes again from the
//   missing block at once. A repeated one does so when the missing block went out at least
//   the shortest round trip seen ago, as the client has then had the time to see its latest
//   copy; sooner, it is a copy of an ACK already acted on or an echo of an earlier window, and
//   only the blocks not sent yet go out. A block still unacknowledged a retransmission time
//   after it went out is sent again, with the window after it;
// - with no ACK at all, the window is also sent again from its first unacknowledged block a
//   retransmission time after that went out, then after twice that, four times, at most eight
//   times, for as long as the client was heard within the time-out (a receiver that reports
//   nothing until its own wait runs out still gets the window again about every few round
//   trips). Once it has been silent a whole time-out, each wait is the time-out, and after
//   `retries` of them without progress the client is given up;
// - in lock-step (a window of one) a repeated ACK resends the block only when it went out
//   longer ago than a duplicate could take (kDuplicateWindow), and only waits of the whole
//   time-out resend it: a lost DATA or ACK costs the client's time-out, as with any lock-step
//   server;
// - older ACKs, DATA and requests are ignored; an ERROR ends the transfer.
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
    TransferClock::time_point Deadline() const { return deadline_; }

    std::span<const std::uint8_t> Oack() const { return oack_; }
    std::uint64_t BlockOffset(std::uint64_t index) const { return (index - 1) * blockSize_; }
    // The bytes of block `index`: blockSize, fewer for the final block (0 when the file's size
    // is a multiple of the block size).
    std::size_t BlockLength(std::uint64_t index) const;
    std::uint64_t finalBlock() const { return final_; }
    std::uint64_t acknowledged() const { return acked_; }
    // The smoothed round trip; zero before the first sample.
    TransferClock::duration roundTrip() const { return roundTrip_; }
    // How long the first unacknowledged block may stay so before it is sent again unasked.
    TransferClock::duration RetransmitTime() const;

private:
    enum class Phase { Idle, AwaitingOackAck, Sending, Done };
    // Blocks `first`..`last` went out at `at`.
    struct Burst {
        std::uint64_t first, last;
        TransferClock::time_point at;
    };

    WindowStep SendFrom(std::uint64_t from, TransferClock::time_point now, int logId);
    WindowStep OnAck(std::uint64_t index, TransferClock::time_point now);
    TransferClock::time_point SentAt(std::uint64_t index) const;
    void SampleRoundTrip(TransferClock::duration sample);
    void SetDeadline();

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
    std::vector<Burst> bursts_;   // sends of blocks not yet acknowledged, oldest first
    TransferClock::time_point lastSentAt_{};  // the latest send of any packet
    TransferClock::time_point deadline_{};
    int backoff_ = 0;             // resends since the client was last heard
    static constexpr int kMaxBackoff = 16;  // doubling stops at the time-out long before
    TransferClock::time_point lastHeard_{};  // the latest ACK of a block in flight
    bool silent_ = false;         // the client has not been heard for a whole time-out
    bool oackResent_ = false;
    bool haveRoundTrip_ = false;
    TransferClock::duration roundTrip_{};
    TransferClock::duration roundTripVariation_{};
    TransferClock::duration minRoundTrip_{};  // the shortest sample
};

// An upload. Stores DATA in order only, never a block ahead of a gap, and acknowledges the
// last block of each window, the final (short) block, and the last block received in order
// when a gap first shows, when the client visibly starts the window again, and when a wait
// runs out. A block already stored is acknowledged again only when no ACK went out for
// kDuplicateWindow. After the final ACK it waits for `linger` more, acknowledging the final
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
    TransferClock::duration linger_;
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
