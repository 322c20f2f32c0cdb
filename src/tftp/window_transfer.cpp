#include "tftp/window_transfer.h"

#include <algorithm>

#include "log/catalogue.h"
#include "tftp/packet.h"

namespace revuzada {

namespace {

constexpr std::uint64_t kWireMask = 0xFFFF;
// The shortest echo time: scheduling alone can hold a reply back this long.
constexpr auto kMinEchoTime = std::chrono::milliseconds(5);

// How far `wire` lies ahead of the wire number of `index`, modulo 2^16.
std::uint64_t WireDistance(std::uint16_t wire, std::uint64_t index) {
    return (wire - (index & kWireMask)) & kWireMask;
}

}  // namespace

WindowSettings SettingsFor(const TransferParameters& parameters, const TransferLimits& limits) {
    WindowSettings s;
    s.blockSize = parameters.blockSize;
    s.windowSize = parameters.windowSize;
    s.timeout = std::chrono::seconds(parameters.timeoutSeconds.value_or(limits.timeoutSeconds));
    s.retries = limits.retries;
    return s;
}

std::array<std::uint8_t, 4> DataHeader(std::uint64_t index) {
    std::array<std::uint8_t, 4> header{};
    WriteU16(header.data(), kData);
    WriteU16(header.data() + 2, static_cast<std::uint16_t>(index & kWireMask));
    return header;
}

// ---------------------------------------------------------------------------------------------
// Download

WindowedReadTransfer::WindowedReadTransfer(const WindowSettings& settings, std::uint64_t fileSize,
                                           std::vector<std::uint8_t> oack)
    : blockSize_(std::max<std::uint16_t>(settings.blockSize, 1)),
      window_(std::max<std::uint16_t>(settings.windowSize, 1)),
      timeout_(settings.timeout),
      fileSize_(fileSize),
      final_(fileSize / blockSize_ + 1),
      oack_(std::move(oack)),
      retries_(settings.retries) {}

std::size_t WindowedReadTransfer::BlockLength(std::uint64_t index) const {
    if (index < final_) return blockSize_;
    if (index > final_) return 0;
    return static_cast<std::size_t>(fileSize_ - (final_ - 1) * blockSize_);
}

TransferClock::time_point WindowedReadTransfer::Deadline() const {
    return recheck_ ? std::min(deadline_, recheckAt_) : deadline_;
}

TransferClock::duration WindowedReadTransfer::EchoTime() const {
    if (!haveRoundTrip_) return kDuplicateWindow;
    return std::clamp<TransferClock::duration>(4 * roundTrip_ + kMinEchoTime, kMinEchoTime,
                                               kDuplicateWindow);
}

void WindowedReadTransfer::SampleRoundTrip(TransferClock::duration sample) {
    sample = std::max(sample, TransferClock::duration::zero());
    roundTrip_ = haveRoundTrip_ ? (7 * roundTrip_ + sample) / 8 : sample;
    haveRoundTrip_ = true;
}

WindowStep WindowedReadTransfer::SendFrom(std::uint64_t from, TransferClock::time_point now,
                                          int logId) {
    const std::uint64_t to = std::min(acked_ + window_, final_);
    if (from > to) return {};
    if (from <= sent_) {
        resentTo_ = std::max(resentTo_, to);
        resentAt_ = now;
        resent_ = true;
    }
    if (from == acked_ + 1) firstSentAt_ = now;
    sent_ = std::max(sent_, to);
    lastSentAt_ = now;
    deadline_ = now + timeout_;
    return {WindowStep::Do::SendBlocks, from, to, logId};
}

WindowStep WindowedReadTransfer::Resend(TransferClock::time_point now, int logId) {
    recheck_ = false;
    return SendFrom(acked_ + 1, now, logId);
}

void WindowedReadTransfer::ArmRecheck() {
    recheck_ = true;
    recheckBlock_ = acked_ + 1;
    recheckAt_ = lastSentAt_ + EchoTime();
}

WindowStep WindowedReadTransfer::Start(TransferClock::time_point now) {
    if (phase_ != Phase::Idle) return {};
    if (!oack_.empty()) {
        phase_ = Phase::AwaitingOackAck;
        lastSentAt_ = now;
        deadline_ = now + timeout_;
        return {WindowStep::Do::SendOack};
    }
    phase_ = Phase::Sending;
    return SendFrom(1, now, 0);
}

WindowStep WindowedReadTransfer::OnDatagram(std::span<const std::uint8_t> datagram,
                                            TransferClock::time_point now) {
    if (phase_ == Phase::Done) return {WindowStep::Do::End};
    const auto header = ParseHeader(datagram);
    if (!header || phase_ == Phase::Idle) return {};
    if (header->opcode == kError) {
        // An ERROR in answer to the OACK is how a client declines options (or ends a size
        // query): the end of the transfer, not a fault.
        const int line = phase_ == Phase::AwaitingOackAck ? IDS_OPTIONS_DECLINED : IDS_PEER_ERROR;
        phase_ = Phase::Done;
        return {WindowStep::Do::End, 0, 0, line};
    }
    if (header->opcode != kAck) return {};

    if (phase_ == Phase::AwaitingOackAck) {
        if (header->block != 0) return {};
        if (!oackResent_) SampleRoundTrip(now - lastSentAt_);
        phase_ = Phase::Sending;
        retries_.Renew();
        return SendFrom(1, now, 0);
    }

    // Blocks acked_ .. sent_ are at most 65536 apart, so each wire number names one of them;
    // one that names none is older than the last ACK and says nothing new.
    const std::uint64_t distance = WireDistance(header->block, acked_);
    if (distance > sent_ - acked_) return {};
    const std::uint64_t index = acked_ + distance;

    if (index == acked_) {
        // Repeated: the client's own resend after its wait ran out, or a duplicate of the ACK
        // that sent the blocks now in flight. Only the first is answered at once.
        if (now - firstSentAt_ >= kDuplicateWindow) {
            // In lock-step ACK 65535 while block 0 is out resends nothing: the wait does.
            if (window_ == 1 && (acked_ & kWireMask) == kWireMask) return {};
            return Resend(now, IDS_RETRANSMIT);
        }
        // With a window the client also repeats its ACK to report a gap at the first block.
        if (window_ > 1) ArmRecheck();
        return {};
    }

    const bool windowEnd = index == sent_;
    if (windowEnd && sent_ > resentTo_) SampleRoundTrip(now - lastSentAt_);
    acked_ = index;
    retries_.Renew();
    if (recheck_ && acked_ >= recheckBlock_) recheck_ = false;
    if (acked_ == final_) {
        phase_ = Phase::Done;
        return {WindowStep::Do::End, 0, 0, IDS_TRANSFER_DONE};
    }
    if (windowEnd) return SendFrom(acked_ + 1, now, 0);

    // A gap reported inside the window. Shortly after a resend it is more likely an echo of
    // the blocks the client saw before that resend, which is already bringing the rest: slide
    // the window on and look again when the echo time is over.
    if (resent_ && now - resentAt_ < EchoTime()) {
        firstSentAt_ = acked_ + 1 <= resentTo_ ? resentAt_ : lastSentAt_;
        const WindowStep fill = SendFrom(sent_ + 1, now, 0);
        ArmRecheck();
        return fill;
    }
    return Resend(now, IDS_RETRANSMIT);
}

WindowStep WindowedReadTransfer::OnTimeout(TransferClock::time_point now) {
    if (phase_ == Phase::Done) return {WindowStep::Do::End};
    if (phase_ == Phase::Idle || now < Deadline()) return {};
    const bool silent = now >= deadline_;
    recheck_ = false;
    if (!retries_.Spend()) {
        phase_ = Phase::Done;
        return {WindowStep::Do::End, 0, 0, IDS_TRANSFER_TIMEOUT};
    }
    if (phase_ == Phase::AwaitingOackAck) {
        oackResent_ = true;
        lastSentAt_ = now;
        deadline_ = now + timeout_;
        return {WindowStep::Do::SendOack};
    }
    // A silent wait resends unlogged; a gap still open after the echo time is the client's
    // report answered late, logged like any resend it asks for.
    return Resend(now, silent ? 0 : IDS_RETRANSMIT);
}

// ---------------------------------------------------------------------------------------------
// Upload

WindowedWriteTransfer::WindowedWriteTransfer(const WindowSettings& settings,
                                             std::vector<std::uint8_t> oack)
    : blockSize_(settings.blockSize),
      window_(std::max<std::uint16_t>(settings.windowSize, 1)),
      timeout_(settings.timeout),
      oack_(std::move(oack)),
      retries_(settings.retries) {}

WindowStep WindowedWriteTransfer::Acknowledge(TransferClock::time_point now) {
    acknowledged_ = stored_;
    ackedAt_ = now;
    if (phase_ == Phase::Receiving) deadline_ = now + timeout_;
    WriteU16(ack_.data() + 2, static_cast<std::uint16_t>(stored_ & kWireMask));
    if (stored_ == 0 && !oack_.empty()) return {WindowStep::Do::SendOack};
    return {WindowStep::Do::SendAck, stored_, stored_};
}

WindowStep WindowedWriteTransfer::Start(TransferClock::time_point now) {
    if (phase_ != Phase::Idle) return {};
    phase_ = Phase::Receiving;
    return Acknowledge(now);
}

WindowStep WindowedWriteTransfer::OnDatagram(std::span<const std::uint8_t> datagram,
                                             TransferClock::time_point now) {
    if (phase_ == Phase::Done) return {WindowStep::Do::End};
    const auto header = ParseHeader(datagram);
    if (!header || phase_ == Phase::Idle) return {};
    if (header->opcode == kError) {
        const Phase was = phase_;
        phase_ = Phase::Done;
        if (was == Phase::Lingering) return {WindowStep::Do::End};
        const bool declined = stored_ == 0 && !oack_.empty();
        return {WindowStep::Do::End, 0, 0, declined ? IDS_OPTIONS_DECLINED : IDS_PEER_ERROR};
    }
    if (header->opcode != kData || datagram.size() - 4 > blockSize_) return {};

    const std::uint64_t expected = stored_ + 1;
    const std::uint64_t ahead = WireDistance(header->block, expected);
    if (ahead == 0) {
        if (phase_ != Phase::Receiving) return {};  // nothing follows the final block
        pending_ = true;
        pendingFinal_ = datagram.size() - 4 < blockSize_;
        return {WindowStep::Do::Store, expected, expected};
    }
    // A block already stored, up to a window back (block 0 standing for the request): the
    // client did not hear our ACK, or the network repeated the block.
    const std::uint64_t behind = 0x10000 - ahead;
    if (behind <= window_ && behind <= expected) {
        if (now - ackedAt_ < kDuplicateWindow) return {};
        return Acknowledge(now);
    }
    if (phase_ != Phase::Receiving || ahead >= window_) return {};

    // A block ahead of a gap: never stored. The first one is reported; after that only a
    // block at or below the highest seen shows that the client started its window again.
    const std::uint64_t index = expected + ahead;
    const bool report = !gap_ || index <= gapHighest_;
    gap_ = true;
    gapHighest_ = index;
    return report ? Acknowledge(now) : WindowStep{};
}

WindowStep WindowedWriteTransfer::Stored(TransferClock::time_point now) {
    if (!pending_ || phase_ != Phase::Receiving) return {};
    pending_ = false;
    ++stored_;
    retries_.Renew();
    gap_ = false;
    deadline_ = now + timeout_;
    if (pendingFinal_) {
        Acknowledge(now);
        phase_ = Phase::Lingering;
        return {WindowStep::Do::Complete, stored_, stored_, IDS_TRANSFER_DONE};
    }
    if (stored_ - acknowledged_ >= window_) return Acknowledge(now);
    return {};
}

WindowStep WindowedWriteTransfer::OnTimeout(TransferClock::time_point now) {
    if (phase_ == Phase::Done) return {WindowStep::Do::End};
    if (phase_ == Phase::Idle || now < deadline_) return {};
    if (phase_ == Phase::Lingering || !retries_.Spend()) {
        const bool lingered = phase_ == Phase::Lingering;
        phase_ = Phase::Done;
        return {WindowStep::Do::End, 0, 0, lingered ? 0 : IDS_TRANSFER_TIMEOUT};
    }
    return Acknowledge(now);
}

}  // namespace revuzada
