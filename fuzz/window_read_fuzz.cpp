// A windowed download driven by a script of what its client does and when: window ACKs,
// ACKs near and far from the right ones, repeated ACKs, datagrams of any bytes, ERROR packets,
// time passing and waits that run out, with any block size, window, file size and an OACK or
// not. The harness plays the transfer thread: it sends the blocks it is told to, by index.
//
// Checks: blocks go out from block 1 on without a hole, never one the client acknowledged,
// never past the window or the final block, each with the right wire number, offset and
// length; an ACK is progress only for a block that was sent; a repeated ACK resends only when
// the first block it asks for went out at least a quarter second ago in lock-step, at least
// kMinReportTime ago with a window (a copy that comes at once never doubles the traffic); the
// transfer ends complete only when the final block is acknowledged after every block went out;
// a wait that runs out before Deadline() changes nothing; waits that run out while the client
// was heard within the time-out resend, and once it has been silent that long they end the
// transfer after exactly `retries` resends without progress.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "window_script.h"
#include "log/catalogue.h"
#include "tftp/packet.h"
#include "tftp/window_transfer.h"

using namespace revuzada;
using namespace std::chrono_literals;

namespace {

using Time = TransferClock::time_point;

// An ACK, perhaps with up to 3 bytes after it; on the stack, as the long runs send thousands.
struct Ack {
    explicit Ack(std::uint64_t index, std::size_t trailing = 0) : size(4 + std::min<std::size_t>(trailing, 3)) {
        WriteU16(bytes.data(), kAck);
        WriteU16(bytes.data() + 2, static_cast<std::uint16_t>(index));
    }
    operator std::span<const std::uint8_t>() const { return {bytes.data(), size}; }
    std::array<std::uint8_t, 7> bytes{};
    std::size_t size;
};

class Harness {
public:
    Harness(const WindowSettings& s, std::uint64_t fileSize, bool oack)
        : s_(s), fileSize_(fileSize), final_(fileSize / s.blockSize + 1),
          transfer_(s, fileSize, oack ? std::vector<std::uint8_t>{0, kOack, 't', 0, '1', 0}
                                      : std::vector<std::uint8_t>{}),
          awaitingOackAck_(oack), lastSend_(s.windowSize) {
        const WindowStep step = transfer_.Start(now_);
        FUZZ_CHECK(step.action == (oack ? WindowStep::Do::SendOack : WindowStep::Do::SendBlocks));
        Apply(step, Source::Start);
    }

    bool ended() const { return ended_; }
    std::uint64_t acked() const { return acked_; }
    std::uint64_t sent() const { return sent_; }
    std::uint16_t window() const { return s_.windowSize; }
    void Pass(TransferClock::duration d) { now_ += d; }

    void Timeout() {
        now_ = std::max(now_, transfer_.Deadline());
        Apply(transfer_.OnTimeout(now_), Source::Timeout);
    }
    // A wake-up before the deadline: nothing happens.
    void EarlyTimeout() {
        if (now_ < transfer_.Deadline())
            FUZZ_CHECK(transfer_.OnTimeout(now_).action == WindowStep::Do::Wait);
    }
    void Datagram(std::span<const std::uint8_t> bytes) {
        const auto header = ParseHeader(bytes);
        Source source = Source::Other;
        if (header && header->opcode == kError) source = Source::Error;
        if (header && header->opcode == kAck) source = Source::Ack;
        ackWire_ = header ? header->block : 0;
        Apply(transfer_.OnDatagram(bytes, now_), source);
    }

private:
    enum class Source { Start, Timeout, Ack, Error, Other };

    // The block an ACK names among those the client could hold, if any.
    std::optional<std::uint64_t> Named(std::uint16_t wire) const {
        if (awaitingOackAck_) return wire == 0 ? std::optional<std::uint64_t>(0) : std::nullopt;
        const std::uint64_t distance = (wire - (acked_ & 0xFFFF)) & 0xFFFF;
        if (distance > sent_ - acked_) return std::nullopt;
        return acked_ + distance;
    }

    void Apply(const WindowStep& step, Source source) {
        using Do = WindowStep::Do;
        FUZZ_CHECK(!ended_);
        const auto named = source == Source::Ack ? Named(ackWire_) : std::nullopt;
        const std::uint64_t ackedBefore = acked_;
        const bool repeated = named && *named == acked_ && !awaitingOackAck_;
        if (named && *named > acked_) {
            acked_ = *named;  // the client holds everything up to it
            silentResends_ = 0;
        }
        if (named && awaitingOackAck_) {
            awaitingOackAck_ = false;
            silentResends_ = 0;
        }
        if (named) heard_ = now_;
        FUZZ_CHECK(transfer_.acknowledged() == acked_);

        switch (step.action) {
        case Do::Wait:
            FUZZ_CHECK(step.logId == 0);
            // The last block sent acknowledged always opens the next window.
            FUZZ_CHECK(!(named && *named > ackedBefore && *named == sent_));
            break;
        case Do::SendOack:
            FUZZ_CHECK(awaitingOackAck_ && (source == Source::Start || source == Source::Timeout));
            if (source == Source::Timeout) FUZZ_CHECK(++silentResends_ <= s_.retries);
            break;
        case Do::SendBlocks: {
            FUZZ_CHECK(!awaitingOackAck_);
            FUZZ_CHECK(step.first >= 1 && step.first <= step.last && step.last <= final_);
            FUZZ_CHECK(step.first > acked_ && step.last <= acked_ + s_.windowSize);
            FUZZ_CHECK(step.first <= sent_ + 1);  // no hole
            if (source == Source::Timeout) {
                if (s_.windowSize == 1 || now_ - heard_ >= s_.timeout) FUZZ_CHECK(++silentResends_ <= s_.retries);
                FUZZ_CHECK(step.first == acked_ + 1);
            }
            if (repeated) {
                // A repeated ACK: the client's own resend, never a duplicate of a recent one.
                FUZZ_CHECK(step.first == acked_ + 1 && step.logId == IDS_RETRANSMIT);
                FUZZ_CHECK(now_ - lastSend_[(acked_ + 1) % s_.windowSize] >=
                           (s_.windowSize == 1 ? kDuplicateWindow : kMinReportTime));
            }
            for (std::uint64_t i = step.first; i <= step.last; ++i) {
                const auto header = DataHeader(i);
                FUZZ_CHECK(ReadU16(header.data()) == kData);
                FUZZ_CHECK(ReadU16(header.data() + 2) == static_cast<std::uint16_t>(i));
                FUZZ_CHECK(transfer_.BlockOffset(i) == (i - 1) * s_.blockSize);
                const std::size_t length = transfer_.BlockLength(i);
                if (i < final_) FUZZ_CHECK(length == s_.blockSize);
                else FUZZ_CHECK(length < s_.blockSize && transfer_.BlockOffset(i) + length == fileSize_);
                lastSend_[i % s_.windowSize] = now_;
            }
            sent_ = std::max(sent_, step.last);
            FUZZ_CHECK(transfer_.Deadline() > now_ && transfer_.Deadline() <= now_ + s_.timeout);
            break;
        }
        case Do::End:
            ended_ = true;
            if (step.logId == IDS_TRANSFER_DONE) {
                FUZZ_CHECK(source == Source::Ack && acked_ == final_ && sent_ == final_);
            } else if (step.logId == IDS_PEER_ERROR || step.logId == IDS_OPTIONS_DECLINED) {
                FUZZ_CHECK(source == Source::Error);
                FUZZ_CHECK((step.logId == IDS_OPTIONS_DECLINED) == awaitingOackAck_);
            } else {
                FUZZ_CHECK(step.logId == IDS_TRANSFER_TIMEOUT);
                FUZZ_CHECK(source == Source::Timeout && silentResends_ == s_.retries);
            }
            break;
        default:
            FUZZ_CHECK(!"a download only sends and ends");
        }
    }

    WindowSettings s_;
    std::uint64_t fileSize_;
    std::uint64_t final_;
    WindowedReadTransfer transfer_;
    Time now_ = Time{} + 24h;
    bool awaitingOackAck_;
    std::uint64_t acked_ = 0;
    std::uint64_t sent_ = 0;
    std::vector<Time> lastSend_;  // of block i at i % window: at most a window is in flight
    int silentResends_ = 0;
    Time heard_ = now_;  // the latest ACK naming a block the client could hold
    std::uint16_t ackWire_ = 0;
    bool ended_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const WindowSettings s = fuzz::AnyWindowSettings(in, 2000);
    std::uint64_t fileSize = 0;
    switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0: fileSize = in.ConsumeIntegralInRange<std::uint64_t>(0, 4ULL * s.blockSize); break;
    case 1: fileSize = in.ConsumeIntegralInRange<std::uint64_t>(65530ULL * s.blockSize, 65545ULL * s.blockSize); break;
    case 2: fileSize = in.ConsumeIntegralInRange<std::uint64_t>(0, 70000ULL * s.blockSize); break;
    }
    Harness h(s, fileSize, in.ConsumeBool());

    while (!h.ended() && in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange(0, 8)) {
        case 0:
            h.Pass(fuzz::AnyPause(in));
            break;
        case 1:
            h.Timeout();
            break;
        case 2:
            h.EarlyTimeout();
            break;
        case 3:  // the window's last block, as a client that got it all
            h.Datagram(Ack(h.sent()));
            break;
        case 4: {  // a block near those in flight, perhaps with bytes after it
            const auto delta = in.ConsumeIntegralInRange<std::int64_t>(-40, h.window() + 40);
            h.Datagram(Ack(h.acked() + static_cast<std::uint64_t>(delta), in.ConsumeIntegralInRange(0, 3)));
            break;
        }
        case 5:  // the last ACK again: a duplicate, or the client's resend
            h.Datagram(Ack(h.acked()));
            break;
        case 6: {  // anything a receive can deliver
            const auto length = in.ConsumeIntegralInRange<std::size_t>(0, 600);
            h.Datagram(in.ConsumeBytes<std::uint8_t>(length));
            break;
        }
        case 7: {
            auto error = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 40));
            error.insert(error.begin(), {0, kError, 0, 0});
            h.Datagram(error);
            break;
        }
        case 8: {  // a client taking each window whole for a while, or on past the wrap
            const bool toWrap = in.ConsumeBool();
            for (int n = toWrap ? 200000 : in.ConsumeIntegralInRange(1, 64); n > 0 && !h.ended(); --n) {
                if (toWrap && h.acked() > 65540) break;
                h.Pass(50us);
                h.Datagram(Ack(h.sent()));
            }
            break;
        }
        }
    }
    return 0;
}
