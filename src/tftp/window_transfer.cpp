#include "tftp/window_transfer.h"

#include <algorithm>

#include "log/catalogue.h"
#include "tftp/packet.h"

namespace revuzada {

namespace {

constexpr std::uint64_t kWireMask = 0xFFFF;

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
    s.linger = 2 * std::max<TransferClock::duration>(s.timeout, std::chrono::seconds(limits.timeoutSeconds));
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

TransferClock::duration WindowedReadTransfer::RetransmitTime() const {
    const TransferClock::duration time =
        haveRoundTrip_ ? std::max<TransferClock::duration>(roundTrip_ + 4 * roundTripVariation_, kMinRetransmitTime)
                       : kDuplicateWindow;
    return std::min(time, timeout_);
}

void WindowedReadTransfer::SampleRoundTrip(TransferClock::duration sample) {
    sample = std::max(sample, TransferClock::duration::zero());
    minRoundTrip_ = haveRoundTrip_ ? std::min(minRoundTrip_, sample) : sample;
    if (!haveRoundTrip_) {
        roundTrip_ = sample;
        roundTripVariation_ = sample / 2;
        haveRoundTrip_ = true;
        return;
    }
    // An ACK the client held back (its own wait ran out, it wrote to flash first) says little
    // about the link: one sample moves the estimate by an eighth of twice the round trip at most.
    sample = std::min(sample, 2 * roundTrip_ + kMinReportTime);
    const auto error = sample > roundTrip_ ? sample - roundTrip_ : roundTrip_ - sample;
    roundTripVariation_ = (3 * roundTripVariation_ + error) / 4;
    roundTrip_ = (7 * roundTrip_ + sample) / 8;
}

TransferClock::time_point WindowedReadTransfer::SentAt(std::uint64_t index) const {
    for (auto burst = bursts_.rbegin(); burst != bursts_.rend(); ++burst)
        if (burst->first <= index && index <= burst->last) return burst->at;
    return lastSentAt_;
}

void WindowedReadTransfer::SetDeadline() {
    TransferClock::duration wait = timeout_;
    if (window_ > 1 && !silent_) {
        wait = RetransmitTime();
        for (int i = 0; i < std::min(backoff_, kMaxBackoff) && wait < timeout_; ++i) wait *= 2;
        wait = std::min(wait, timeout_);
    }
    deadline_ = SentAt(acked_ + 1) + wait;
}

WindowStep WindowedReadTransfer::SendFrom(std::uint64_t from, TransferClock::time_point now,
                                          int logId) {
    const std::uint64_t to = std::min(acked_ + window_, final_);
    if (from > to) return {};
    if (from <= sent_) resentTo_ = std::max(resentTo_, std::min(to, sent_));
    // What this send covers needs no older record: at most a window of records is kept.
    std::erase_if(bursts_, [&](const Burst& b) { return b.first >= from && b.last <= to; });
    bursts_.push_back({from, to, now});
    sent_ = std::max(sent_, to);
    lastSentAt_ = now;
    SetDeadline();
    return {WindowStep::Do::SendBlocks, from, to, logId};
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
    lastHeard_ = now;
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
        lastHeard_ = now;
        retries_.Renew();
        return SendFrom(1, now, 0);
    }

    // Blocks acked_ .. sent_ are at most 65536 apart, so each wire number names one of them;
    // one that names none is older than the last ACK and says nothing new.
    const std::uint64_t distance = WireDistance(header->block, acked_);
    if (distance > sent_ - acked_) return {};
    // The client is there: resends on the round trip go on while it is.
    lastHeard_ = now;
    silent_ = false;
    backoff_ = 0;
    return OnAck(acked_ + distance, now);
}

WindowStep WindowedReadTransfer::OnAck(std::uint64_t index, TransferClock::time_point now) {
    const bool advanced = index > acked_;
    if (index > acked_) {
        // The latest send of the block tells how long its ACK took, unless a block before it
        // went out later: then the client may have held it a long while, waiting for that one.
        const TransferClock::time_point sentAt = SentAt(index);
        const bool waited = std::any_of(bursts_.begin(), bursts_.end(), [&](const Burst& b) {
            return b.first <= index && b.last > acked_ && b.at > sentAt;
        });
        // An ACK sooner than any round trip seen answers an earlier copy of a block sent again.
        const bool earlierCopy = index <= resentTo_ && haveRoundTrip_ && now - sentAt < minRoundTrip_;
        if (!waited && !earlierCopy) SampleRoundTrip(now - sentAt);
        acked_ = index;
        retries_.Renew();
        std::erase_if(bursts_, [&](const Burst& b) { return b.last <= acked_; });
        if (acked_ == final_) {
            phase_ = Phase::Done;
            return {WindowStep::Do::End, 0, 0, IDS_TRANSFER_DONE};
        }
        if (acked_ == sent_) return SendFrom(acked_ + 1, now, 0);
    } else if (window_ == 1) {
        // Repeated in lock-step: the client's own resend after its wait ran out, or a
        // duplicate of the ACK that sent the block now in flight. Only the first is answered.
        if (now - SentAt(acked_ + 1) < kDuplicateWindow) return {};
        // ACK 65535 while block 0 is out resends nothing: the wait does.
        if ((acked_ & kWireMask) == kWireMask) return {};
        return SendFrom(acked_ + 1, now, IDS_RETRANSMIT);
    }

    // The client reports block acked_ + 1 missing. An ACK that moved on is news: the window
    // goes again from there at once. A repeated one is about the latest copy of the block when
    // that went out at least the shortest round trip ago; sooner, it is a copy of an ACK
    // already acted on, or an echo of an earlier window.
    const std::uint64_t missing = acked_ + 1;
    const TransferClock::duration reportTime =
        haveRoundTrip_ ? std::max<TransferClock::duration>(minRoundTrip_, kMinReportTime) : RetransmitTime();
    if (advanced || now - SentAt(missing) >= reportTime) return SendFrom(missing, now, IDS_RETRANSMIT);
    // Then go on with the blocks not sent yet; the retransmission time looks at it again.
    if (sent_ < std::min(acked_ + window_, final_)) return SendFrom(sent_ + 1, now, 0);
    SetDeadline();
    return {};
}

WindowStep WindowedReadTransfer::OnTimeout(TransferClock::time_point now) {
    if (phase_ == Phase::Done) return {WindowStep::Do::End};
    if (phase_ == Phase::Idle || now < deadline_) return {};
    if (phase_ == Phase::AwaitingOackAck) {
        if (!retries_.Spend()) {
            phase_ = Phase::Done;
            return {WindowStep::Do::End, 0, 0, IDS_TRANSFER_TIMEOUT};
        }
        oackResent_ = true;
        lastSentAt_ = now;
        deadline_ = now + timeout_;
        return {WindowStep::Do::SendOack};
    }
    // While the client was heard within the time-out, a wait resends on the estimate of the
    // round trip, each a little longer; once it has been silent a whole time-out, each wait is
    // the time-out, and a retry.
    if (now - lastHeard_ >= timeout_) silent_ = true;
    if (window_ == 1 || silent_) {
        if (!retries_.Spend()) {
            phase_ = Phase::Done;
            return {WindowStep::Do::End, 0, 0, IDS_TRANSFER_TIMEOUT};
        }
    } else {
        ++backoff_;
    }
    return SendFrom(acked_ + 1, now, 0);
}

// ---------------------------------------------------------------------------------------------
// Upload

WindowedWriteTransfer::WindowedWriteTransfer(const WindowSettings& settings,
                                             std::vector<std::uint8_t> oack)
    : blockSize_(settings.blockSize),
      window_(std::max<std::uint16_t>(settings.windowSize, 1)),
      timeout_(settings.timeout),
      linger_(settings.linger),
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
        deadline_ = now + linger_;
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
