// The windowed transfer decisions, driven by a fake clock: first the lock-step cases (512-byte
// blocks, a window of one), then windows, then whole transfers through a simulated network
// that loses, repeats and reorders datagrams.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <vector>

#include "log/catalogue.h"
#include "tftp/packet.h"
#include "tftp/window_transfer.h"

namespace revuzada {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Do = WindowStep::Do;
using Time = TransferClock::time_point;

const Time kStart = Time{} + 1000h;

Bytes Packet(std::uint16_t opcode, std::uint16_t block, std::size_t payload = 0) {
    Bytes b(4 + payload, 0xAB);
    WriteU16(b.data(), opcode);
    WriteU16(b.data() + 2, block);
    return b;
}
Bytes Ack(std::uint64_t index) { return Packet(kAck, static_cast<std::uint16_t>(index)); }
Bytes Data(std::uint64_t index, std::size_t payload) {
    return Packet(kData, static_cast<std::uint16_t>(index), payload);
}

// A step in one line, so that a table row reads as what it expects.
struct Expect {
    Do action;
    std::uint64_t first = 0, last = 0;
    int log = 0;
};
void Check(const WindowStep& step, const Expect& e) {
    EXPECT_EQ(step.action, e.action);
    if (e.action == Do::SendBlocks || e.action == Do::Store) {
        EXPECT_EQ(step.first, e.first);
        EXPECT_EQ(step.last, e.last);
    }
    EXPECT_EQ(step.logId, e.log);
}
Expect Blocks(std::uint64_t first, std::uint64_t last, int log = 0) { return {Do::SendBlocks, first, last, log}; }
Expect Single(std::uint64_t block, int log = 0) { return Blocks(block, block, log); }
const Expect kWait{Do::Wait};

WindowSettings Settings(std::uint16_t blockSize, std::uint16_t window, int retries = 3) {
    return {blockSize, window, 5s, retries};
}
const WindowSettings kLockStep = Settings(512, 1);

// A lock-step download of a file of `blocks` full blocks and a short one, with block `k`
// outstanding, sent at kStart: every block before it acknowledged at once.
WindowedReadTransfer ReadingBlock(std::uint64_t k, std::uint64_t blocks = 70000) {
    WindowedReadTransfer t(kLockStep, blocks * 512 + 100);
    Time at = kStart - std::chrono::seconds(k);
    Check(t.Start(at), Single(1));
    for (std::uint64_t b = 1; b < k; ++b) {
        at = b + 1 == k ? kStart : at + 1ms;
        const WindowStep step = t.OnDatagram(Ack(b), at);
        if (step.action != Do::SendBlocks || step.first != b + 1) {
            ADD_FAILURE() << "block " << b;
            break;
        }
    }
    return t;
}

// ----- Lock-step: a window of one 512-byte block ---------------------------------------------

TEST(WindowedReadLockStep, AnswersEachDatagramWhileABlockIsOutstanding) {
    struct Case {
        const char* what;
        std::uint64_t outstanding;
        Bytes datagram;
        TransferClock::duration after;  // since the block went out
        Expect expect;
    };
    const auto later = 300ms;  // longer than a duplicate can take
    const Case cases[] = {
        {"ACK k advances", 5, Ack(5), 1ms, Single(6)},
        {"ACK k-1 just after block k went out: a duplicate", 5, Ack(4), 10ms, kWait},
        {"ACK k-1 at the edge of the duplicate window", 5, Ack(4), 249ms, kWait},
        {"ACK k-1 later: the client's own resend", 5, Ack(4), 250ms, Single(5, IDS_RETRANSMIT)},
        {"ACK k+1", 5, Ack(6), later, kWait},
        {"ACK k-2", 5, Ack(3), later, kWait},
        {"ACK 0 while block 1 is out, later", 1, Ack(0), later, Single(1, IDS_RETRANSMIT)},
        {"ACK 65535 while block 0 is out, later", 65536, Ack(65535), later, kWait},
        {"ACK 0 while block 0 is out", 65536, Ack(0), 1ms, Single(65537)},
        {"ACK 65534 while block 65535 is out, later", 65535, Ack(65534), later, Single(65535, IDS_RETRANSMIT)},
        {"a 3-byte datagram", 5, Bytes{0, 4, 0}, later, kWait},
        {"an empty datagram", 5, Bytes{}, later, kWait},
        {"DATA", 5, Data(4, 10), later, kWait},
        {"a new request", 5, Bytes{0, 1, 'a', 0, 'o', 0}, later, kWait},
        {"ERROR", 5, Packet(kError, 0, 3), 1ms, {Do::End, 0, 0, IDS_PEER_ERROR}},
        {"ACK with trailing bytes", 5, Packet(kAck, 5, 100), 1ms, Single(6)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WindowedReadTransfer t = ReadingBlock(c.outstanding);
        ASSERT_EQ(t.acknowledged(), c.outstanding - 1);
        Check(t.OnDatagram(c.datagram, kStart + c.after), c.expect);
    }
}

TEST(WindowedReadLockStep, OneResendPerRepeatedAckDecidedOneByOne) {
    WindowedReadTransfer t = ReadingBlock(3);
    // Three copies of ACK 2 queued on the socket, read one after another: one resend.
    Check(t.OnDatagram(Ack(2), kStart + 400ms), Single(3, IDS_RETRANSMIT));
    Check(t.OnDatagram(Ack(2), kStart + 400ms), kWait);
    Check(t.OnDatagram(Ack(2), kStart + 401ms), kWait);
    // The real ACK behind them is acted on.
    Check(t.OnDatagram(Ack(3), kStart + 401ms), Single(4));
    // A quarter second after the resend, the client's next resend is answered again.
    Check(t.OnDatagram(Ack(3), kStart + 500ms), kWait);
    Check(t.OnDatagram(Ack(3), kStart + 651ms), Single(4, IDS_RETRANSMIT));
}

TEST(WindowedReadLockStep, BlockLengthsAndTheLastShortBlock) {
    struct Case { std::uint64_t fileSize; std::vector<std::size_t> lengths; };
    const Case cases[] = {{0, {0}}, {512, {512, 0}}, {1000, {512, 488}}, {1024, {512, 512, 0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileSize);
        WindowedReadTransfer t(kLockStep, c.fileSize);
        ASSERT_EQ(t.finalBlock(), c.lengths.size());
        Time now = kStart;
        Check(t.Start(now), Single(1));
        for (std::uint64_t i = 1; i <= c.lengths.size(); ++i) {
            EXPECT_EQ(t.BlockLength(i), c.lengths[i - 1]);
            EXPECT_EQ(t.BlockOffset(i), (i - 1) * 512);
            const auto header = DataHeader(i);
            EXPECT_EQ(ReadU16(header.data()), kData);
            EXPECT_EQ(ReadU16(header.data() + 2), i);
            const bool last = i == c.lengths.size();
            Check(t.OnDatagram(Ack(i), now += 1ms),
                  last ? Expect{Do::End, 0, 0, IDS_TRANSFER_DONE} : Single(i + 1));
        }
    }
}

TEST(WindowedReadLockStep, ResendsOnTimeoutsThenGivesUpAndProgressRenewsIt) {
    WindowedReadTransfer t = ReadingBlock(2);
    Time now = kStart;
    EXPECT_EQ(t.Deadline(), now + 5s);
    Check(t.OnTimeout(now + 4s), kWait);  // too early: nothing happens
    for (int i = 0; i < 3; ++i) {
        now = t.Deadline();
        Check(t.OnTimeout(now), Single(2));  // a silent resend is not logged
        EXPECT_EQ(t.Deadline(), now + 5s);
    }
    Check(t.OnTimeout(t.Deadline()), {Do::End, 0, 0, IDS_TRANSFER_TIMEOUT});

    WindowedReadTransfer u = ReadingBlock(2);
    Check(u.OnTimeout(u.Deadline()), Single(2));
    Check(u.OnTimeout(u.Deadline()), Single(2));
    Check(u.OnDatagram(Ack(2), u.Deadline() - 1s), Single(3));
    for (int i = 0; i < 3; ++i) Check(u.OnTimeout(u.Deadline()), Single(3));

    WindowedReadTransfer none(Settings(512, 1, 0), 10);
    none.Start(kStart);
    Check(none.OnTimeout(kStart + 5s), {Do::End, 0, 0, IDS_TRANSFER_TIMEOUT});
}

// An upload with blocks 1 and 2 stored and acknowledged at kStart, waiting for block 3.
WindowedWriteTransfer WaitingForBlock3(const WindowSettings& settings = kLockStep) {
    WindowedWriteTransfer t(settings);
    Check(t.Start(kStart - 2s), {Do::SendAck});
    for (std::uint64_t b = 1; b <= 2; ++b) {
        const Time at = b == 2 ? kStart : kStart - 1s;
        Check(t.OnDatagram(Data(b, 512), at), {Do::Store, b, b});
        Check(t.Stored(at), {Do::SendAck});
    }
    return t;
}

TEST(WindowedWriteLockStep, AnswersEachDatagramWhileWaitingForABlock) {
    struct Case { const char* what; Bytes datagram; TransferClock::duration after; Expect expect; };
    const Case cases[] = {
        {"the expected block is stored", Data(3, 512), 1ms, {Do::Store, 3, 3}},
        {"the previous block just after its ACK: a duplicate", Data(2, 512), 10ms, kWait},
        {"the previous block later: our ACK was lost", Data(2, 512), 250ms, {Do::SendAck}},
        {"an older block", Data(1, 512), 1s, kWait},
        {"a later block", Data(4, 512), 1s, kWait},
        {"a block longer than agreed", Data(3, 513), 1ms, kWait},
        {"ERROR ends the upload", Packet(kError, 3, 5), 1ms, {Do::End, 0, 0, IDS_PEER_ERROR}},
        {"ACK", Ack(3), 1s, kWait},
        {"a request", Bytes{0, 2, 'x', 0, 'o', 0}, 1s, kWait},
        {"a 3-byte datagram", Bytes{0, 3, 0}, 1s, kWait},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WindowedWriteTransfer t = WaitingForBlock3();
        Check(t.OnDatagram(c.datagram, kStart + c.after), c.expect);
        EXPECT_EQ(ReadU16(t.Ack().data() + 2), 2) << "the ACK to send is still the last one";
    }
}

TEST(WindowedWriteLockStep, AcknowledgesFromZeroCompletesAfterTheShortBlockThenLingers) {
    WindowedWriteTransfer t(kLockStep);
    Check(t.Start(kStart), {Do::SendAck});
    EXPECT_EQ(Bytes(t.Ack().begin(), t.Ack().end()), (Bytes{0, 4, 0, 0}));
    Check(t.OnDatagram(Data(0, 512), kStart + 300ms), {Do::SendAck});  // block 0 stands for the request
    Check(t.OnDatagram(Data(1, 512), kStart + 301ms), {Do::Store, 1, 1});
    Check(t.Stored(kStart + 301ms), {Do::SendAck});
    EXPECT_EQ(Bytes(t.Ack().begin(), t.Ack().end()), (Bytes{0, 4, 0, 1}));
    Check(t.OnDatagram(Data(2, 0), kStart + 302ms), {Do::Store, 2, 2});
    const Time done = kStart + 302ms;
    Check(t.Stored(done), {Do::Complete, 2, 2, IDS_TRANSFER_DONE});
    EXPECT_EQ(Bytes(t.Ack().begin(), t.Ack().end()), (Bytes{0, 4, 0, 2}));

    // Lingering: the final block again means our final ACK was lost; nothing is stored.
    Check(t.OnDatagram(Data(2, 0), done + 10ms), kWait);
    Check(t.OnDatagram(Data(2, 0), done + 1s), {Do::SendAck});
    Check(t.OnDatagram(Data(3, 0), done + 2s), kWait);
    EXPECT_EQ(t.Deadline(), done + kLockStep.linger) << "answering does not prolong the wait";
    Check(t.OnTimeout(done + kLockStep.linger - 1ms), kWait);
    Check(t.OnTimeout(done + kLockStep.linger), {Do::End});
}

// A client may resend its final block on a clock of its own rather than the time-out it asked
// for (one asks for 1 s and resends after 5 s), so the wait after the final ACK covers twice
// the longer of the two.
TEST(WindowedWriteLockStep, LingersTwiceTheLongerOfTheNegotiatedAndOwnTimeOut) {
    struct Case {
        std::optional<int> negotiated;
        int own;
        std::chrono::seconds linger;
    } const cases[] = {{std::nullopt, 5, 10s}, {std::nullopt, 1, 2s}, {1, 5, 10s}, {20, 5, 40s}};
    for (const Case& c : cases) {
        TransferParameters parameters;
        parameters.timeoutSeconds = c.negotiated;
        TransferLimits limits;
        limits.timeoutSeconds = c.own;
        const WindowSettings settings = SettingsFor(parameters, limits);
        EXPECT_EQ(settings.linger, c.linger) << c.negotiated.value_or(0) << " " << c.own;

        WindowedWriteTransfer t(settings);
        t.Start(kStart);
        Check(t.OnDatagram(Data(1, 0), kStart), {Do::Store, 1, 1});
        Check(t.Stored(kStart), {Do::Complete, 1, 1, IDS_TRANSFER_DONE});
        Check(t.OnDatagram(Data(1, 0), kStart + c.linger - 1ms), {Do::SendAck});
        Check(t.OnTimeout(kStart + c.linger), {Do::End});
    }
}

TEST(WindowedWriteLockStep, ResendsTheAckOnTimeoutsThenGivesUp) {
    WindowedWriteTransfer t = WaitingForBlock3();
    for (int i = 0; i < 3; ++i) Check(t.OnTimeout(t.Deadline()), {Do::SendAck});
    EXPECT_EQ(ReadU16(t.Ack().data() + 2), 2);
    Check(t.OnTimeout(t.Deadline()), {Do::End, 0, 0, IDS_TRANSFER_TIMEOUT});
}

TEST(WindowedWriteLockStep, BlockNumbersWrapAfter65535) {
    WindowedWriteTransfer t(kLockStep);
    Time now = kStart;
    t.Start(now);
    for (std::uint64_t b = 1; b <= 65536; ++b) {
        now += 1ms;
        ASSERT_EQ(t.OnDatagram(Data(b, 512), now).action, Do::Store) << b;
        ASSERT_EQ(t.Stored(now).action, Do::SendAck);
        ASSERT_EQ(ReadU16(t.Ack().data() + 2), static_cast<std::uint16_t>(b));
    }
    EXPECT_EQ(t.stored(), 65536u);
    Check(t.OnDatagram(Data(0, 512), now + 1s), {Do::SendAck});  // block 65536 again
    Check(t.OnDatagram(Data(65537, 512), now + 1s), {Do::Store, 65537, 65537});
}

// ----- Options and windows -------------------------------------------------------------------

const Bytes kAnOack{0, 6, 'b', 'l', 'k', 's', 'i', 'z', 'e', 0, '8', 0};

TEST(WindowedRead, AfterAnOackAckZeroStartsTheFirstWindow) {
    WindowedReadTransfer t(Settings(8, 4), 100, kAnOack);
    Check(t.Start(kStart), {Do::SendOack});
    EXPECT_EQ(Bytes(t.Oack().begin(), t.Oack().end()), kAnOack);
    Check(t.OnDatagram(Ack(1), kStart + 1ms), kWait);
    Check(t.OnDatagram(Data(1, 8), kStart + 1ms), kWait);
    Check(t.OnTimeout(kStart + 5s), {Do::SendOack});  // a silent client gets the OACK again
    Check(t.OnDatagram(Ack(0), kStart + 5s + 1ms), Blocks(1, 4));
    Check(t.OnDatagram(Ack(0), kStart + 5s + 2ms), kWait);  // a duplicate of the ACK 0
}

TEST(WindowedRead, AnErrorAnsweringTheOackDeclinesQuietlyAndLaterOneIsThePeers) {
    WindowedReadTransfer probe(Settings(1468, 1), 5000000, kAnOack);
    probe.Start(kStart);
    Check(probe.OnDatagram(Packet(kError, 8, 10), kStart + 1ms), {Do::End, 0, 0, IDS_OPTIONS_DECLINED});

    WindowedReadTransfer silent(Settings(1468, 1, 2), 5000000, kAnOack);
    silent.Start(kStart);
    Check(silent.OnTimeout(silent.Deadline()), {Do::SendOack});
    Check(silent.OnTimeout(silent.Deadline()), {Do::SendOack});
    Check(silent.OnTimeout(silent.Deadline()), {Do::End, 0, 0, IDS_TRANSFER_TIMEOUT});

    WindowedReadTransfer t(Settings(1468, 1), 5000000, kAnOack);
    t.Start(kStart);
    t.OnDatagram(Ack(0), kStart + 1ms);
    Check(t.OnDatagram(Packet(kError, 0, 4), kStart + 2ms), {Do::End, 0, 0, IDS_PEER_ERROR});
}

// A download of 100 blocks of 8 bytes and a short one, window 16, first window out at kStart.
WindowedReadTransfer WindowOf16() {
    WindowedReadTransfer t(Settings(8, 16), 100 * 8 + 3);
    Check(t.Start(kStart), Blocks(1, 16));
    return t;
}

TEST(WindowedRead, SendsWindowsAndRestartsAfterAGapTheClientReports) {
    struct Case {
        const char* what;
        std::uint64_t ack;
        Expect expect;
    };
    const Case cases[] = {
        {"the window's last block opens the next window", 16, Blocks(17, 32)},
        {"a block inside reports a gap after it: resend from there", 9, Blocks(10, 25, IDS_RETRANSMIT)},
        {"the first block alone", 1, Blocks(2, 17, IDS_RETRANSMIT)},
        {"ACK 0 again, soon after the window went out", 0, kWait},
        {"a block not sent yet", 17, kWait},
        {"a block far ahead", 40000, kWait},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WindowedReadTransfer t = WindowOf16();
        Check(t.OnDatagram(Ack(c.ack), kStart + 2ms), c.expect);
    }
}

TEST(WindowedRead, CopiesOfAnAckAlreadyActedOnResendNothing) {
    WindowedReadTransfer t = WindowOf16();
    // The round trip is learnt from a window: 2 ms.
    Check(t.OnDatagram(Ack(16), kStart + 2ms), Blocks(17, 32));
    Time now = kStart + 2ms;
    // Block 20 is lost; the client reports the gap a round trip later: resend from 20.
    Check(t.OnDatagram(Ack(19), now += 2ms), Blocks(20, 35, IDS_RETRANSMIT));
    // Copies of that report, and older ACKs, soon after: nothing.
    Check(t.OnDatagram(Ack(19), now += 500us), kWait);
    Check(t.OnDatagram(Ack(19), now += 500us), kWait);
    Check(t.OnDatagram(Ack(17), now), kWait);
    // The client moved on since: what it reports now is news, answered at once.
    Check(t.OnDatagram(Ack(22), now += 500us), Blocks(23, 38, IDS_RETRANSMIT));
    // All arrived: the next window.
    Check(t.OnDatagram(Ack(38), now += 2ms), Blocks(39, 54));
}

TEST(WindowedRead, AGapStillOpenARetransmissionTimeLaterIsResentWithBackoff) {
    WindowedReadTransfer t = WindowOf16();
    Check(t.OnDatagram(Ack(16), kStart + 2ms), Blocks(17, 32));  // round trip 2 ms
    Time now = kStart + 4ms;
    Check(t.OnDatagram(Ack(19), now), Blocks(20, 35, IDS_RETRANSMIT));
    Check(t.OnDatagram(Ack(19), now + 500us), kWait);
    // Nothing more comes: a retransmission time after block 20 went out it is sent again,
    // and each later wait is twice as long, up to the time-out.
    const Time recheck = t.Deadline();
    EXPECT_EQ(recheck, now + t.RetransmitTime());
    EXPECT_GE(t.RetransmitTime(), kMinRetransmitTime);
    EXPECT_LT(t.RetransmitTime(), 100ms);
    Check(t.OnTimeout(recheck - 1us), kWait);
    Check(t.OnTimeout(recheck), Blocks(20, 35));
    EXPECT_EQ(t.Deadline(), recheck + 2 * t.RetransmitTime());
    Check(t.OnTimeout(t.Deadline()), Blocks(20, 35));
    EXPECT_EQ(t.Deadline() - recheck, 2 * t.RetransmitTime() + 4 * t.RetransmitTime());
}

TEST(WindowedRead, ARepeatedAckReportsAGapAtTheFirstBlockOfAWindow) {
    WindowedReadTransfer t = WindowOf16();
    Check(t.OnDatagram(Ack(16), kStart + 2ms), Blocks(17, 32));
    // Block 17 lost: the client repeats ACK 16 when block 18 comes. Sooner than a round trip
    // after block 17 went out, so too soon to tell from a duplicate: block 17 is sent again
    // when the retransmission time ends.
    Check(t.OnDatagram(Ack(16), kStart + 3ms), kWait);
    const Time recheck = t.Deadline();
    EXPECT_LT(recheck, kStart + 100ms);
    Check(t.OnTimeout(recheck), Blocks(17, 32));
    // A round trip or more after it went out, the repeated ACK is answered at once.
    WindowedReadTransfer late = WindowOf16();
    Check(late.OnDatagram(Ack(16), kStart + 2ms), Blocks(17, 32));
    Check(late.OnDatagram(Ack(16), kStart + 4ms), Blocks(17, 32, IDS_RETRANSMIT));

    // Had it been a duplicate, the window's ACK would have come first and nothing is resent.
    WindowedReadTransfer u = WindowOf16();
    Check(u.OnDatagram(Ack(16), kStart + 2ms), Blocks(17, 32));
    Check(u.OnDatagram(Ack(16), kStart + 3ms), kWait);
    Check(u.OnDatagram(Ack(32), kStart + 4ms), Blocks(33, 48));
    EXPECT_EQ(u.Deadline(), kStart + 4ms + u.RetransmitTime());
}

TEST(WindowedRead, TimeoutsResendFromTheFirstUnacknowledgedBlockThenGiveUp) {
    WindowedReadTransfer t = WindowOf16();
    Check(t.OnDatagram(Ack(16), kStart + 250ms), Blocks(17, 32));
    const Time heard = kStart + 500ms;
    Check(t.OnDatagram(Ack(16), heard), Blocks(17, 32, IDS_RETRANSMIT));  // the client's resend
    // Resends on the round trip while the client was heard within the time-out, then three
    // waits of the whole time-out (the retries), then the end.
    int whole = 0;
    for (int resends = 0;; ++resends) {
        ASSERT_LT(resends, 20);
        const Time at = t.Deadline();
        const WindowStep step = t.OnTimeout(at);
        if (step.action == Do::End) {
            Check(step, {Do::End, 0, 0, IDS_TRANSFER_TIMEOUT});
            break;
        }
        Check(step, Blocks(17, 32));
        if (at - heard >= 5s) ++whole;
    }
    EXPECT_EQ(whole, 3);
}

TEST(WindowedRead, TheFinalWindowIsShortAndItsLastAckEndsTheTransfer) {
    WindowedReadTransfer t(Settings(8, 16), 20 * 8);  // 20 full blocks and an empty 21st
    Time now = kStart;
    Check(t.Start(now), Blocks(1, 16));
    Check(t.OnDatagram(Ack(16), now += 1ms), Blocks(17, 21));
    EXPECT_EQ(t.BlockLength(21), 0u);
    Check(t.OnDatagram(Ack(19), now += 1ms), Blocks(20, 21, IDS_RETRANSMIT));
    Check(t.OnDatagram(Ack(21), now += 1ms), {Do::End, 0, 0, IDS_TRANSFER_DONE});
}

TEST(WindowedRead, BlockNumbersWrapWithSmallBlocksAndStaleAcksStayStale) {
    // 70000 blocks of 8 bytes: the wire number wraps after block 65535.
    WindowedReadTransfer t(Settings(8, 16), 70000 * 8 + 5);
    Time now = kStart;
    Check(t.Start(now), Blocks(1, 16));
    std::uint64_t acked = 0;
    while (acked + 16 < 65530) {
        acked += 16;
        ASSERT_EQ(t.OnDatagram(Ack(acked), now += 1ms).first, acked + 1);
    }
    ASSERT_EQ(acked, 65520u);
    Check(t.OnDatagram(Ack(65536), now += 1ms), Blocks(65537, 65552));  // wire 0
    EXPECT_EQ(t.acknowledged(), 65536u);
    // Blocks 65537..65552 (wire 1..16) are out. Old ACKs from before the wrap are stale.
    for (std::uint64_t old : {65535, 65530, 65520, 65500, 60000})
        Check(t.OnDatagram(Ack(old), now += 1ms), kWait);
    EXPECT_EQ(t.acknowledged(), 65536u);
    // A gap at wire 4 is block 65540.
    Check(t.OnDatagram(Ack(65539), now += 1ms), Blocks(65540, 65555, IDS_RETRANSMIT));
    EXPECT_EQ(t.acknowledged(), 65539u);
    const auto header = DataHeader(65540);
    EXPECT_EQ(ReadU16(header.data() + 2), 4);
    EXPECT_EQ(t.BlockOffset(65540), 65539u * 8);
}

WindowedWriteTransfer Receiving16(const Bytes& oack = {}) {
    WindowedWriteTransfer t(Settings(8, 16), oack);
    t.Start(kStart);
    return t;
}

// Feeds block `index` (8 bytes) and stores it if told to; returns what followed.
WindowStep Feed(WindowedWriteTransfer& t, std::uint64_t index, Time now, std::size_t payload = 8) {
    const WindowStep step = t.OnDatagram(Data(index, payload), now);
    return step.action == Do::Store ? t.Stored(now) : step;
}

TEST(WindowedWrite, AcknowledgesEachWindowsLastBlockAndTheFinalOne) {
    WindowedWriteTransfer t = Receiving16();
    Time now = kStart;
    for (std::uint64_t b = 1; b <= 15; ++b) Check(Feed(t, b, now += 1ms), kWait);
    Check(Feed(t, 16, now += 1ms), {Do::SendAck});
    EXPECT_EQ(ReadU16(t.Ack().data() + 2), 16);
    for (std::uint64_t b = 17; b <= 20; ++b) Check(Feed(t, b, now += 1ms), kWait);
    Check(Feed(t, 21, now += 1ms, 3), {Do::Complete, 21, 21, IDS_TRANSFER_DONE});
    EXPECT_EQ(ReadU16(t.Ack().data() + 2), 21);
    EXPECT_EQ(t.stored(), 21u);
}

TEST(WindowedWrite, NeverStoresAheadOfAGapAndReportsItOncePerPass) {
    WindowedWriteTransfer t = Receiving16();
    Time now = kStart;
    for (std::uint64_t b = 1; b <= 4; ++b) Check(Feed(t, b, now += 1ms), kWait);
    // Block 5 lost: 6 shows the gap, reported at once with the last block held.
    Check(Feed(t, 6, now += 1ms), {Do::SendAck});
    EXPECT_EQ(ReadU16(t.Ack().data() + 2), 4);
    for (std::uint64_t b = 7; b <= 16; ++b) Check(Feed(t, b, now += 1ms), kWait);
    // The client starts again from a block seen already: one more report.
    Check(Feed(t, 6, now += 1ms), {Do::SendAck});
    Check(Feed(t, 7, now += 1ms), kWait);
    // A block already held, soon after an ACK: nothing.
    Check(Feed(t, 3, now += 1ms), kWait);
    // The missing block: stored; then the window counts from the last ACK (4): 5..20.
    for (std::uint64_t b = 5; b <= 19; ++b) Check(Feed(t, b, now += 1ms), kWait) ;
    Check(Feed(t, 20, now += 1ms), {Do::SendAck});
    EXPECT_EQ(t.stored(), 20u);
    // Far outside the window either way: ignored.
    Check(Feed(t, 40, now += 1s), kWait);
    Check(Feed(t, 2, now += 1s), kWait);
    // Within a window back, after a while: our ACK may have been lost, so it goes again.
    Check(Feed(t, 5, now += 1s), {Do::SendAck});
    EXPECT_EQ(ReadU16(t.Ack().data() + 2), 20);
}

TEST(WindowedWrite, ATimeoutAcknowledgesTheLastBlockInOrder) {
    WindowedWriteTransfer t = Receiving16();
    Time now = kStart;
    for (std::uint64_t b = 1; b <= 7; ++b) Feed(t, b, now += 1ms);
    EXPECT_EQ(t.Deadline(), now + 5s) << "each stored block renews the wait";
    Check(t.OnTimeout(t.Deadline()), {Do::SendAck});
    EXPECT_EQ(ReadU16(t.Ack().data() + 2), 7);
    // The window now counts from 7.
    for (std::uint64_t b = 8; b <= 22; ++b) Check(Feed(t, b, now = t.Deadline() - 1s), kWait);
    Check(Feed(t, 23, now), {Do::SendAck});
}

TEST(WindowedWrite, WithAnOackTheFirstBlockFollowsIt) {
    WindowedWriteTransfer t = Receiving16(kAnOack);
    EXPECT_EQ(Bytes(t.Oack().begin(), t.Oack().end()), kAnOack);
    Check(t.OnTimeout(t.Deadline()), {Do::SendOack});
    Check(t.OnDatagram(Data(0, 8), t.Deadline()), {Do::SendOack});
    Check(t.OnDatagram(Data(1, 8), t.Deadline()), {Do::Store, 1, 1});

    WindowedWriteTransfer declined = Receiving16(kAnOack);
    Check(declined.OnDatagram(Packet(kError, 8, 4), kStart + 1ms), {Do::End, 0, 0, IDS_OPTIONS_DECLINED});

    WindowedWriteTransfer started = Receiving16(kAnOack);
    Feed(started, 1, kStart + 1ms);
    Check(started.OnDatagram(Packet(kError, 0, 4), kStart + 2ms), {Do::End, 0, 0, IDS_PEER_ERROR});
}

TEST(WindowedWrite, BlockNumbersWrapWithSmallBlocks) {
    WindowedWriteTransfer t = Receiving16();
    Time now = kStart;
    for (std::uint64_t b = 1; b <= 65530; ++b) ASSERT_NE(Feed(t, b, now += 1us).action, Do::End);
    // A gap across the wrap: 65531..65535 held, wire 0 (65536) lost, wire 1 arrives.
    for (std::uint64_t b = 65531; b <= 65535; ++b) Feed(t, b, now += 1us);
    Check(Feed(t, 65537, now += 1us), {Do::SendAck});
    EXPECT_EQ(ReadU16(t.Ack().data() + 2), 65535);
    Check(Feed(t, 65536, now += 1us), kWait);
    EXPECT_EQ(t.stored(), 65536u);
    Check(Feed(t, 65537, now += 1us), kWait);
    EXPECT_EQ(t.stored(), 65537u);
}

// ----- Whole transfers through a simulated network -------------------------------------------

// Datagrams in flight between two ends, each end 0 or 1. Seeded, so every run of a test sees
// the same losses. Per mille: loss, duplication and reordering (a datagram held back by up to
// half a millisecond, so that dozens of later ones overtake it). With `delayUs` set, every
// datagram takes its own delay, drawn from delayUs..delayUs + jitterUs, as through a link whose
// queue varies: then much of each window arrives out of order.
class Network {
public:
    struct Faults {
        unsigned loss = 0, duplicate = 0, reorder = 0;
        unsigned delayUs = 200, jitterUs = 0;
    };
    Network(std::uint32_t seed, Faults faults) : random_(seed), faults_(faults) {}

    void Send(int to, Bytes bytes, Time now) {
        // Back-to-back sends leave the sender a few microseconds apart.
        lastSend_ = std::max(lastSend_ + 5us, now);
        ++sent;
        if (Roll(faults_.loss)) {
            ++lost;
            return void(++faults);
        }
        Time at = lastSend_ + Delay();
        if (Roll(faults_.reorder)) {
            ++faults;
            at += std::chrono::microseconds(50 + random_() % 500);
        }
        if (Roll(faults_.duplicate)) {
            ++faults;
            const auto copyAt = faults_.jitterUs ? lastSend_ + Delay()
                                                 : at + std::chrono::microseconds(random_() % 300);
            queue_.push({copyAt, order_++, to, bytes});
        }
        queue_.push({at, order_++, to, std::move(bytes)});
    }
    std::uint64_t faults = 0;  // datagrams lost, held back or duplicated, both ways
    std::uint64_t lost = 0;
    std::uint64_t sent = 0;
    // The longest round trip the link gives, with nothing queued.
    TransferClock::duration MaxRoundTrip() const {
        return 2 * std::chrono::microseconds(faults_.delayUs + faults_.jitterUs + 550);
    }
    bool empty() const { return queue_.empty(); }
    Time next() const { return queue_.top().at; }
    std::pair<int, Bytes> Take() {
        auto top = queue_.top();
        queue_.pop();
        return {top.to, std::move(top.bytes)};
    }

private:
    bool Roll(unsigned perMille) { return random_() % 1000 < perMille; }
    TransferClock::duration Delay() {
        return std::chrono::microseconds(faults_.delayUs + (faults_.jitterUs ? random_() % faults_.jitterUs : 0));
    }
    struct InFlight {
        Time at;
        std::uint64_t order;
        int to;
        Bytes bytes;
        bool operator>(const InFlight& o) const { return at != o.at ? at > o.at : order > o.order; }
    };
    std::mt19937 random_;
    Faults faults_;
    std::priority_queue<InFlight, std::vector<InFlight>, std::greater<>> queue_;
    std::uint64_t order_ = 0;
    Time lastSend_{};
};

// One side of a simulated transfer.
class End {
public:
    virtual ~End() = default;
    virtual void Begin(Time now) = 0;
    virtual void Deliver(const Bytes& datagram, Time now) = 0;
    virtual void Timeout(Time now) = 0;
    virtual Time Deadline() const = 0;
    bool over = false;
    int endLine = -1;
    int timeouts = 0;
    Time endedAt{};
};

// The sending side: WindowedReadTransfer over a file in memory. As the server it starts with
// DATA 1; as a client uploading it starts after the server's first ACK (or OACK).
class Sender : public End {
public:
    // `oack`: as the server, start with an OACK (the client answers ACK 0).
    Sender(Network& net, int self, const WindowSettings& s, const Bytes& file, bool client, bool oack = false)
        : net_(net), peer_(1 - self), file_(file), client_(client),
          transfer_(s, file.size(), client ? Bytes{0, 2} : oack ? kAnOack : Bytes{}), timeout_(s.timeout) {}

    void Begin(Time now) override { Apply(transfer_.Start(now), now); }
    void Deliver(const Bytes& d, Time now) override {
        heardAt_ = now;
        // To an uploading client the server's OACK is its ACK 0.
        if (client_ && d.size() >= 2 && ReadU16(d.data()) == kOack) return Apply(transfer_.OnDatagram(Ack(0), now), now);
        Apply(transfer_.OnDatagram(d, now), now);
    }
    void Timeout(Time now) override {
        const WindowStep step = transfer_.OnTimeout(now);
        // A wait of the whole time-out after the client was last heard, or a resend on the
        // round trip while it is there.
        if (step.action == Do::SendBlocks) ++(now - heardAt_ >= timeout_ ? timeouts : probes);
        Apply(step, now);
    }
    Time Deadline() const override { return transfer_.Deadline(); }
    std::uint64_t blocksSent = 0;
    int probes = 0;

private:
    void Apply(const WindowStep& step, Time now) {
        switch (step.action) {
        case Do::SendBlocks:
            for (std::uint64_t i = step.first; i <= step.last; ++i) {
                const auto header = DataHeader(i);
                Bytes packet(header.begin(), header.end());
                const auto from = file_.begin() + static_cast<std::ptrdiff_t>(transfer_.BlockOffset(i));
                packet.insert(packet.end(), from, from + static_cast<std::ptrdiff_t>(transfer_.BlockLength(i)));
                net_.Send(peer_, std::move(packet), now);
                ++blocksSent;
            }
            break;
        case Do::SendOack:  // as a client: the request, which the server has already
            if (!client_) net_.Send(peer_, Bytes(transfer_.Oack().begin(), transfer_.Oack().end()), now);
            break;
        case Do::End:
            over = true;
            endLine = step.logId;
            endedAt = now;
            break;
        default:
            break;
        }
    }
    Network& net_;
    int peer_;
    const Bytes& file_;
    bool client_;
    WindowedReadTransfer transfer_;
    TransferClock::duration timeout_ = 5s;
    Time heardAt_ = kStart;
};

// The receiving side: WindowedWriteTransfer storing into memory. As a downloading client its
// first ACK stands for the request the server has already.
class Receiver : public End {
public:
    Receiver(Network& net, int self, const WindowSettings& s, bool client, Bytes oack = {})
        : net_(net), peer_(1 - self), client_(client), transfer_(s, std::move(oack)) {}

    void Begin(Time now) override { Apply(transfer_.Start(now), {}, now, !client_); }
    void Deliver(const Bytes& d, Time now) override { Apply(transfer_.OnDatagram(d, now), d, now, true); }
    void Timeout(Time now) override {
        ++timeouts;
        Apply(transfer_.OnTimeout(now), {}, now, true);
    }
    Time Deadline() const override { return transfer_.Deadline(); }
    Bytes stored;
    bool complete = false;
    bool loseFinalAck = false;  // the network swallows the first final ACK
    std::uint64_t acksSent = 0;

private:
    void Apply(const WindowStep& step, const Bytes& d, Time now, bool send) {
        switch (step.action) {
        case Do::Store:
            EXPECT_EQ(step.first, transfer_.stored() + 1);
            stored.insert(stored.end(), d.begin() + 4, d.end());
            return Apply(transfer_.Stored(now), d, now, true);
        case Do::Complete:
            complete = true;
            if (loseFinalAck) {
                loseFinalAck = false;
                break;
            }
            [[fallthrough]];
        case Do::SendAck:
            if (send) {
                net_.Send(peer_, Bytes(transfer_.Ack().begin(), transfer_.Ack().end()), now);
                ++acksSent;
            }
            break;
        case Do::SendOack:
            if (send) net_.Send(peer_, Bytes(transfer_.Oack().begin(), transfer_.Oack().end()), now);
            break;
        case Do::End:
            over = true;
            endLine = step.logId;
            break;
        default:
            break;
        }
    }
    Network& net_;
    int peer_;
    bool client_;
    WindowedWriteTransfer transfer_;
};

// A downloading client that sends an extra ACK of what it holds for the first block out of
// order or already held after each ACK it sends, as some clients do; in-order blocks only.
class EagerClient : public End {
public:
    EagerClient(Network& net, int self, const WindowSettings& s) : net_(net), peer_(1 - self), s_(s) {}
    void Begin(Time now) override { deadline_ = now + s_.timeout; }
    void Deliver(const Bytes& d, Time now) override {
        const auto h = ParseHeader(d);
        if (over || !h || h->opcode != kData) return;
        if (h->block == static_cast<std::uint16_t>(held_ + 1)) {
            ++held_;
            stored.insert(stored.end(), d.begin() + 4, d.end());
            if (d.size() - 4 < s_.blockSize) complete = true;
            if (complete || held_ - acked_ >= s_.windowSize) SendAck(now);
            if (complete) deadline_ = now + 3 * s_.timeout;  // lingers: the final ACK may be lost
        } else if (complete) {
            SendAck(now);
            deadline_ = now + 3 * s_.timeout;
        } else if (!extraSent_) {
            extraSent_ = true;
            SendAck(now);
        }
    }
    void Timeout(Time now) override {
        if (complete) {
            over = true;
            return;
        }
        ++timeouts;
        SendAck(now);
    }
    Time Deadline() const override { return deadline_; }
    Bytes stored;
    bool complete = false;

private:
    void SendAck(Time now) {
        acked_ = held_;
        extraSent_ = false;
        deadline_ = now + s_.timeout;
        net_.Send(peer_, Ack(held_), now);
    }
    Network& net_;
    int peer_;
    WindowSettings s_;
    std::uint64_t held_ = 0, acked_ = 0;
    bool extraSent_ = false;
    Time deadline_{};
};

// A downloading client as real ones are made, keeping blocks in order only:
// - EveryGap acknowledges the last block it holds in order for every block out of order,
//   ahead or behind, as well as the last block of each window and the final one;
// - WindowEnd acknowledges only a block whose number is a multiple of the window and the final
//   block, and stays silent about anything else until its wait runs out, as small boot loaders do.
// Both acknowledge the last block held again when their wait runs out, and after the final
// block answer each repeat of it for a while (their final ACK may be lost).
class PlainClient : public End {
public:
    enum class Kind { EveryGap, WindowEnd };
    PlainClient(Network& net, int self, const WindowSettings& s, Kind kind)
        : net_(net), peer_(1 - self), s_(s), kind_(kind) {}
    void Begin(Time now) override { deadline_ = now + s_.timeout; }
    void Deliver(const Bytes& d, Time now) override {
        const auto h = ParseHeader(d);
        if (h && h->opcode == kOack && held_ == 0) return SendAck(now);
        if (!h || h->opcode != kData) return;
        if (!complete && h->block == static_cast<std::uint16_t>(held_ + 1)) {
            ++held_;
            silentWaits_ = 0;
            stored.insert(stored.end(), d.begin() + 4, d.end());
            deadline_ = now + s_.timeout;
            if (d.size() - 4 < s_.blockSize) {
                complete = true;
                deadline_ = now + 3 * s_.timeout;  // lingers, then is over
            }
            const bool windowEnd = kind_ == Kind::WindowEnd ? held_ % s_.windowSize == 0
                                                            : held_ - acked_ >= s_.windowSize;
            if (complete || windowEnd) SendAck(now);
        } else if (complete || kind_ == Kind::EveryGap) {
            SendAck(now);
        }
    }
    void Timeout(Time now) override {
        if (complete || ++silentWaits_ > s_.retries) {
            over = true;
            return;
        }
        ++timeouts;
        SendAck(now);
        deadline_ = now + s_.timeout;
    }
    Time Deadline() const override { return deadline_; }
    Bytes stored;
    bool complete = false;

private:
    void SendAck(Time now) {
        acked_ = held_;
        net_.Send(peer_, Ack(held_), now);
    }
    Network& net_;
    int peer_;
    WindowSettings s_;
    Kind kind_;
    std::uint64_t held_ = 0, acked_ = 0;
    int silentWaits_ = 0;
    Time deadline_{};
};

// Runs both ends until they are over (bounded in events); the server is end 0.
void Simulate(Network& net, End& server, End& client) {
    End* ends[2] = {&server, &client};
    Time now = kStart;
    server.Begin(now);
    client.Begin(now);
    for (int events = 0; events < 5'000'000 && !(server.over && client.over); ++events) {
        Time next = Time::max();
        for (End* e : ends)
            if (!e->over) next = std::min(next, e->Deadline());
        if (!net.empty() && net.next() <= next) {
            now = net.next();
            auto [to, bytes] = net.Take();
            if (!ends[to]->over) ends[to]->Deliver(bytes, now);
            continue;
        }
        ASSERT_NE(next, Time::max());
        now = next;
        for (End* e : ends)
            if (!e->over && e->Deadline() <= now) e->Timeout(now);
    }
    ASSERT_TRUE(server.over && client.over) << "the simulation did not finish";
}

Bytes FileOf(std::size_t size) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((i % 251) * 7 + 3);
    return b;
}

std::uint64_t BlocksOf(std::size_t size, std::uint16_t blockSize) { return size / blockSize + 1; }

// A receiver that never stores ahead of a gap needs, for each datagram lost or overtaken, the
// rest of a window again, and for a lost last block or ACK of a window a few resends on the
// round trip: the sender must not resend what is already on its way for the echoes of an
// earlier window, nor for duplicates.
std::uint64_t TrafficBound(std::uint64_t blocks, const Network& net, std::uint16_t window) {
    return blocks + 2 * net.faults * window;
}

TEST(WindowedSimulation, DownloadsArriveWholeWithinBoundedTrafficUnderLossDuplicationAndReordering) {
    struct Case {
        const char* what;
        Network::Faults faults;
        bool noTimeouts;
    };
    const Case cases[] = {
        {"a clean network", {0, 0, 0}, true},
        {"duplicates alone", {0, 20, 0}, true},
        {"reordering alone", {0, 0, 10}, true},
        {"duplicates and reordering", {0, 20, 10}, true},
        {"1 % loss", {10, 0, 0}, false},
        {"5 % loss, duplicates, reordering", {50, 20, 10}, false},
    };
    const Bytes file = FileOf(2000 * 512 + 77);
    const std::uint64_t blocks = BlocksOf(file.size(), 512);
    for (const Case& c : cases) {
        for (std::uint32_t seed = 1; seed <= 8; ++seed) {
            SCOPED_TRACE(testing::Message() << c.what << ", seed " << seed);
            Network net(seed, c.faults);
            const WindowSettings s = Settings(512, 16, 20);
            Sender server(net, 0, s, file, false);
            Receiver client(net, 1, s, true);
            Simulate(net, server, client);
            EXPECT_EQ(server.endLine, IDS_TRANSFER_DONE);
            EXPECT_TRUE(client.complete);
            EXPECT_TRUE(client.stored == file) << "received " << client.stored.size() << " bytes";
            EXPECT_LE(server.blocksSent, TrafficBound(blocks, net, 16)) << net.faults << " faults";
            if (c.noTimeouts) {
                EXPECT_EQ(server.timeouts, 0);
            }
        }
    }
}

TEST(WindowedSimulation, AClientWithExtraAcksDoesNotMakeEveryWindowGoTwice) {
    const Bytes file = FileOf(2000 * 512 + 5);
    for (std::uint32_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(seed);
        Network net(seed, {0, 20, 10});
        const WindowSettings s = Settings(512, 16, 20);
        Sender server(net, 0, s, file, false);
        EagerClient client(net, 1, s);
        Simulate(net, server, client);
        EXPECT_EQ(server.endLine, IDS_TRANSFER_DONE);
        EXPECT_TRUE(client.stored == file);
        EXPECT_LE(server.blocksSent, TrafficBound(BlocksOf(file.size(), 512), net, 16)) << net.faults << " faults";
    }
}

TEST(WindowedSimulation, UploadsAreStoredWholeAndTheLostFinalAckIsAnsweredWhileLingering) {
    const Bytes file = FileOf(300 * 512 + 77);
    for (const Network::Faults faults : {Network::Faults{0, 0, 0}, Network::Faults{0, 50, 50},
                                         Network::Faults{30, 50, 50}, Network::Faults{100, 0, 0}}) {
        for (std::uint32_t seed = 1; seed <= 8; ++seed) {
            SCOPED_TRACE(testing::Message() << "loss " << faults.loss << ", seed " << seed);
            Network net(seed, faults);
            const WindowSettings s = Settings(512, 16, 20);
            Receiver server(net, 0, s, false, kAnOack);
            const bool finalAckLost = seed % 2 == 0;
            server.loseFinalAck = finalAckLost;
            Sender client(net, 1, s, file, true);
            Simulate(net, server, client);
            EXPECT_TRUE(server.complete);
            EXPECT_TRUE(server.stored == file);
            EXPECT_EQ(server.endLine, 0) << "the upload ends by lingering out";
            // The client learns of the end: its final ACK came, at once or answering its resend.
            EXPECT_EQ(client.endLine, IDS_TRANSFER_DONE);
            if (faults.loss == 0 && !finalAckLost) {
                EXPECT_EQ(client.timeouts, 0);
            }
        }
    }
}

TEST(WindowedSimulation, SmallBlocksPastTheWrapBothWays) {
    const Bytes file = FileOf(70000 * 8 + 3);
    for (std::uint32_t seed = 1; seed <= 2; ++seed) {
        SCOPED_TRACE(seed);
        const WindowSettings s = Settings(8, 16, 20);
        {
            Network net(seed, {20, 20, 20});
            Sender server(net, 0, s, file, false);
            Receiver client(net, 1, s, true);
            Simulate(net, server, client);
            EXPECT_EQ(server.endLine, IDS_TRANSFER_DONE);
            EXPECT_TRUE(client.stored == file);
        }
        {
            Network net(seed, {20, 20, 20});
            Receiver server(net, 0, s, false);
            Sender client(net, 1, s, file, true);
            Simulate(net, server, client);
            EXPECT_TRUE(server.complete);
            EXPECT_TRUE(server.stored == file);
        }
    }
}

double Seconds(TransferClock::duration d) { return std::chrono::duration<double>(d).count(); }

// The receivers a download meets: ours, one that acknowledges every block out of order, one
// that adds a single ACK for the first (as atftp does), and a boot loader that reports nothing
// but its window ends and its waits.
enum class Client { Ours, EveryGap, Eager, WindowEnd };
const char* Name(Client c) {
    switch (c) {
    case Client::Ours: return "ours";
    case Client::EveryGap: return "every gap";
    case Client::Eager: return "one extra ACK";
    case Client::WindowEnd: return "window ends only";
    }
    return "";
}
std::unique_ptr<End> MakeClient(Client c, Network& net, const WindowSettings& s) {
    switch (c) {
    case Client::Ours: return std::make_unique<Receiver>(net, 1, s, true);
    case Client::EveryGap: return std::make_unique<PlainClient>(net, 1, s, PlainClient::Kind::EveryGap);
    case Client::Eager: return std::make_unique<EagerClient>(net, 1, s);
    case Client::WindowEnd: return std::make_unique<PlainClient>(net, 1, s, PlainClient::Kind::WindowEnd);
    }
    return nullptr;
}
const Bytes& StoredBy(Client c, const End& e) {
    if (c == Client::Ours) return static_cast<const Receiver&>(e).stored;
    if (c == Client::Eager) return static_cast<const EagerClient&>(e).stored;
    return static_cast<const PlainClient&>(e).stored;
}

// Through a link that delays every datagram 1-3 ms on its own (so that most of each window
// arrives out of order), loses 2 % and duplicates 2 %, both ways: each download finishes,
// whole, without waits of the whole time-out beyond one per datagram lost, in a bounded time
// and traffic. A lost block costs a round trip or a few, never a quarter second: at that cost
// these bounds would be passed several times over.
TEST(WindowedSimulation, DownloadsThroughALinkThatDelaysEveryDatagramFinishWithinBounds) {
    const Bytes file = FileOf(1 << 20);
    const std::uint64_t blocks = BlocksOf(file.size(), 1468);
    for (const std::uint16_t window : {16, 64}) {
        for (const Client kind : {Client::Ours, Client::EveryGap, Client::Eager}) {
            for (std::uint32_t seed = 1; seed <= 10; ++seed) {
                SCOPED_TRACE(testing::Message() << "window " << window << ", " << Name(kind) << ", seed " << seed);
                Network net(seed, {20, 20, 0, 1000, 2000});
                WindowSettings s = Settings(1468, window, 5);
                s.timeout = 1s;
                Sender server(net, 0, s, file, false, kind != Client::Ours);
                const auto client = MakeClient(kind, net, s);
                Simulate(net, server, *client);
                EXPECT_EQ(server.endLine, IDS_TRANSFER_DONE);
                EXPECT_TRUE(StoredBy(kind, *client) == file);
                EXPECT_LE(server.timeouts, static_cast<int>(net.lost));
                // Every block in order needs about a round trip of its own here; each wait of
                // the time-out costs its length.
                const double bound = Seconds(blocks * 4 * net.MaxRoundTrip() + server.timeouts * s.timeout);
                EXPECT_LE(Seconds(server.endedAt - kStart), bound) << server.timeouts << " time-outs, " << server.probes << " resends on the round trip";
                EXPECT_LE(server.blocksSent, blocks * window);
            }
        }
    }
}

// Every receiver, on a link that loses, duplicates and now and then reorders: the download
// finishes whole; a loss costs at most a client's time-out, and the traffic stays within the
// rest of a window per fault.
TEST(WindowedSimulation, EveryReceiverFinishesWithinBoundsOnALossyLink) {
    const Bytes file = FileOf(1 << 20);
    const std::uint64_t blocks = BlocksOf(file.size(), 1468);
    for (const std::uint16_t window : {16, 64}) {
        for (const Client kind : {Client::Ours, Client::EveryGap, Client::Eager, Client::WindowEnd}) {
            for (std::uint32_t seed = 1; seed <= 10; ++seed) {
                SCOPED_TRACE(testing::Message() << "window " << window << ", " << Name(kind) << ", seed " << seed);
                Network net(seed, {20, 20, 10});
                WindowSettings s = Settings(1468, window, 5);
                s.timeout = 1s;
                Sender server(net, 0, s, file, false, kind != Client::Ours);
                const auto client = MakeClient(kind, net, s);
                Simulate(net, server, *client);
                EXPECT_EQ(server.endLine, IDS_TRANSFER_DONE);
                EXPECT_TRUE(StoredBy(kind, *client) == file);
                const auto clean = (blocks / window + 1) * net.MaxRoundTrip();
                const double bound = Seconds(clean + net.faults * (s.timeout + 20 * net.MaxRoundTrip()));
                EXPECT_LE(Seconds(server.endedAt - kStart), bound);
                EXPECT_LE(server.blocksSent, TrafficBound(blocks, net, window)) << net.faults << " faults";
            }
        }
    }
}

}  // namespace
}  // namespace revuzada
