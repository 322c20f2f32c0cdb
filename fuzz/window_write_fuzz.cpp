// A windowed upload driven by a script of what its client does and when: the expected block,
// blocks before and after it (a gap, a resend), whole windows with or without a hole,
// datagrams of any bytes, ERROR packets, time passing and waits that run out, with any block
// size and window and an OACK or not. The harness plays the transfer thread: it stores what it
// is told to and sends the ACK it is told to.
//
// Checks: each block is stored once and in order from block 1, from the client's DATA for
// that very block (also across the 16-bit wrap), never a block ahead of a gap, never after
// the final one; every ACK names the last block stored (the OACK stands for ACK 0); the last
// block of each window and the final block are acknowledged, others are not; a block already
// stored is acknowledged again only a quarter second after the last ACK; the upload lingers
// for its `linger` after its final ACK; waits that run out end it after exactly `retries` ACKs
// resent without a block stored, and a wake-up before Deadline() changes nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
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

// The client's block i is the pattern from offset i % 251: a block from another index differs.
constexpr std::size_t kPeriod = 251;
constexpr std::size_t kMaxBlock = 2000;
const std::array<std::uint8_t, kPeriod + kMaxBlock> kPattern = [] {
    std::array<std::uint8_t, kPeriod + kMaxBlock> p{};
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>((i % kPeriod) * 7 + 3);
    return p;
}();

// Client's DATA for block `index` with `payload` bytes of its content, built into `packet`.
std::span<const std::uint8_t> Data(std::uint64_t index, std::size_t payload,
                                   std::array<std::uint8_t, 4 + kMaxBlock>& packet) {
    WriteU16(packet.data(), kData);
    WriteU16(packet.data() + 2, static_cast<std::uint16_t>(index));
    std::copy_n(kPattern.begin() + index % kPeriod, payload, packet.begin() + 4);
    return {packet.data(), 4 + payload};
}

class Harness {
public:
    Harness(const WindowSettings& s, bool oack)
        : s_(s), oack_(oack), transfer_(s, oack ? std::vector<std::uint8_t>{0, kOack, 'x', 0, '1', 0}
                                                : std::vector<std::uint8_t>{}) {
        Apply(transfer_.Start(now_), Source::Start, {}, std::nullopt);
    }

    bool ended() const { return ended_; }
    std::uint64_t expected() const { return stored_ + 1; }
    const WindowSettings& settings() const { return s_; }
    void Pass(TransferClock::duration d) { now_ += d; }

    void Timeout() {
        now_ = std::max(now_, transfer_.Deadline());
        Apply(transfer_.OnTimeout(now_), Source::Timeout, {}, std::nullopt);
    }
    void EarlyTimeout() {
        if (now_ < transfer_.Deadline())
            FUZZ_CHECK(transfer_.OnTimeout(now_).action == WindowStep::Do::Wait);
    }
    // DATA for block `index` from the client, `payload` bytes of its content.
    void Block(std::uint64_t index, std::size_t payload) {
        const auto packet = Data(index, std::min(payload, kMaxBlock), packet_);
        Apply(transfer_.OnDatagram(packet, now_), Source::Datagram, packet, index);
    }
    void Datagram(const std::vector<std::uint8_t>& bytes) {
        Apply(transfer_.OnDatagram(bytes, now_), Source::Datagram, bytes, std::nullopt);
    }

private:
    enum class Source { Start, Timeout, Datagram, Stored };

    void CheckAck(Time now) {
        FUZZ_CHECK(ReadU16(transfer_.Ack().data()) == kAck);
        FUZZ_CHECK(ReadU16(transfer_.Ack().data() + 2) == static_cast<std::uint16_t>(stored_));
        acknowledged_ = stored_;
        ackedAt_ = now;
    }

    // `block`: the index of the client's DATA when the harness made it.
    void Apply(const WindowStep& step, Source source, std::span<const std::uint8_t> bytes,
               std::optional<std::uint64_t> block) {
        using Do = WindowStep::Do;
        FUZZ_CHECK(!ended_);
        const auto header = ParseHeader(bytes);
        const bool data = header && header->opcode == kData && bytes.size() - 4 <= s_.blockSize;
        // A block already stored, up to a window back (block 0 standing for the request).
        const std::uint64_t ahead = data ? (header->block - ((stored_ + 1) & 0xFFFF)) & 0xFFFF : 0;
        const std::uint64_t behind = ahead ? 0x10000 - ahead : 0;
        const bool old = ahead && behind <= s_.windowSize && behind <= stored_ + 1;
        switch (step.action) {
        case Do::Wait:
            FUZZ_CHECK(step.logId == 0);
            if (old && now_ - ackedAt_ >= kDuplicateWindow) FUZZ_CHECK(!"a repeated old block went unanswered");
            if (block && *block == stored_ + 1 && data) FUZZ_CHECK(complete_);
            break;
        case Do::SendAck:
        case Do::SendOack: {
            FUZZ_CHECK((step.action == Do::SendOack) == (oack_ && stored_ == 0));
            if (source == Source::Timeout) FUZZ_CHECK(++silentResends_ <= s_.retries && !complete_);
            if (source == Source::Stored) FUZZ_CHECK(stored_ - acknowledged_ >= s_.windowSize);
            if (old) FUZZ_CHECK(now_ - ackedAt_ >= kDuplicateWindow);
            if (complete_) FUZZ_CHECK(old && source == Source::Datagram);
            CheckAck(now_);
            break;
        }
        case Do::Store: {
            FUZZ_CHECK(source == Source::Datagram && data && !complete_);
            FUZZ_CHECK(header->block == static_cast<std::uint16_t>(stored_ + 1));
            FUZZ_CHECK(step.first == stored_ + 1 && step.last == step.first);
            // Made by the harness: it must be the client's DATA for this very block.
            if (block) {
                FUZZ_CHECK(*block == stored_ + 1);
                FUZZ_CHECK(std::equal(bytes.begin() + 4, bytes.end(), kPattern.begin() + *block % kPeriod));
            }
            const bool last = bytes.size() - 4 < s_.blockSize;
            ++stored_;
            silentResends_ = 0;
            const WindowStep after = transfer_.Stored(now_);
            FUZZ_CHECK(transfer_.stored() == stored_);
            if (last) {
                FUZZ_CHECK(after.action == Do::Complete && after.logId == IDS_TRANSFER_DONE);
                FUZZ_CHECK(after.first == stored_);
                CheckAck(now_);
                complete_ = true;
                completedAt_ = now_;
            } else {
                // The last block of each window is acknowledged, and no other.
                const bool windowEnd = stored_ - acknowledged_ >= s_.windowSize;
                FUZZ_CHECK(after.action == (windowEnd ? Do::SendAck : Do::Wait));
                Apply(after, Source::Stored, {}, std::nullopt);
            }
            FUZZ_CHECK(transfer_.Deadline() == now_ + (last ? s_.linger : s_.timeout));
            break;
        }
        case Do::Complete:
            FUZZ_CHECK(!"completed without storing");
            break;
        case Do::End:
            ended_ = true;
            if (step.logId == 0) {
                FUZZ_CHECK(complete_);
                FUZZ_CHECK(source == Source::Timeout ? now_ >= completedAt_ + s_.linger
                                                     : header && header->opcode == kError);
            } else if (step.logId == IDS_PEER_ERROR || step.logId == IDS_OPTIONS_DECLINED) {
                FUZZ_CHECK(!complete_ && header && header->opcode == kError);
                FUZZ_CHECK((step.logId == IDS_OPTIONS_DECLINED) == (oack_ && stored_ == 0));
            } else {
                FUZZ_CHECK(step.logId == IDS_TRANSFER_TIMEOUT && !complete_);
                FUZZ_CHECK(source == Source::Timeout && silentResends_ == s_.retries);
            }
            break;
        default:
            FUZZ_CHECK(!"an upload sends no DATA");
        }
    }

    WindowSettings s_;
    bool oack_;
    WindowedWriteTransfer transfer_;
    Time now_ = Time{} + 24h;
    std::uint64_t stored_ = 0;
    std::uint64_t acknowledged_ = 0;
    Time ackedAt_{};
    int silentResends_ = 0;
    bool complete_ = false;
    Time completedAt_{};
    bool ended_ = false;
    std::array<std::uint8_t, 4 + kMaxBlock> packet_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const WindowSettings s = fuzz::AnyWindowSettings(in, kMaxBlock);
    Harness h(s, in.ConsumeBool());
    const std::size_t full = s.blockSize;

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
        case 3:  // the expected block, full, short, or too long
            h.Block(h.expected(), in.ConsumeBool() ? full : in.ConsumeIntegralInRange<std::size_t>(0, full + 2));
            break;
        case 4: {  // a block near the expected one: a resend from before, or one past a gap
            const auto delta = in.ConsumeIntegralInRange<std::int64_t>(-(s.windowSize + 3), s.windowSize + 3);
            const std::uint64_t index = h.expected() + static_cast<std::uint64_t>(delta);
            if (index >= h.expected() || h.expected() > static_cast<std::uint64_t>(-delta))
                h.Block(index, in.ConsumeBool() ? full : in.ConsumeIntegralInRange<std::size_t>(0, full));
            break;
        }
        case 5: {  // anything a receive can deliver
            const auto length = in.ConsumeIntegralInRange<std::size_t>(0, full + 8);
            h.Datagram(in.ConsumeBytes<std::uint8_t>(length));
            break;
        }
        case 6: {
            auto error = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 40));
            error.insert(error.begin(), {0, kError, 0, 0});
            h.Datagram(error);
            break;
        }
        case 7: {  // a window of full blocks back to back, perhaps missing one
            const std::uint64_t first = h.expected();
            const int hole = in.ConsumeIntegralInRange(-1, static_cast<int>(s.windowSize) - 1);
            for (std::uint64_t i = 0; i < s.windowSize && !h.ended(); ++i) {
                h.Pass(20us);
                if (static_cast<int>(i) != hole) h.Block(first + i, full);
            }
            break;
        }
        case 8: {  // a client sending well for a while, or on past the wrap (small blocks only)
            const bool toWrap = full <= 600 && in.ConsumeBool();
            for (int n = toWrap ? 70000 : in.ConsumeIntegralInRange(1, 64); n > 0 && !h.ended(); --n) {
                if (toWrap && h.expected() > 65540) break;
                h.Pass(10us);
                h.Block(h.expected(), full);
            }
            break;
        }
        }
    }
    return 0;
}
