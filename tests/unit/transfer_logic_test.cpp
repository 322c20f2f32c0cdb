/*
 * Tests the TFTP transfer state machines, driven by hand on a fake clock with no sockets. A
 * ReadTransfer (download) is given BlockLoaded with a block's size, then Sent with its send time,
 * then OnDatagram for each reply or OnTimeout. Each call returns a Step that tells the caller to
 * send the next block, resend, wait, store or end, with a catalogue id to log. A WriteTransfer
 * (upload) answers the expected DATA with Store, and BlockStored then moves its ACK on. The
 * timeout count starts over after progress. The file ends with request parsing and path checks.
 */
#include <gtest/gtest.h>

#include <vector>

#include "log/catalogue.h"
#include "tftp/packet.h"
#include "tftp/transfer_logic.h"

namespace revuzada {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Do = Step::Do;
using namespace std::chrono_literals;

// A fake clock: block k is sent at kSent, the client's answers come kLater after it, long
// enough that an ACK of the previous block is the client asking again.
const TransferClock::time_point kSent = TransferClock::time_point() + 100s;
const TransferClock::time_point kLater = kSent + 300ms;

// Builds a 4-byte header, the opcode and block written by WriteU16, followed by `payload` filler
// bytes of 0xAB.
Bytes Packet(std::uint16_t opcode, std::uint16_t block, std::size_t payload = 0) {
    Bytes b(4 + payload, 0xAB);
    WriteU16(b.data(), opcode);
    WriteU16(b.data() + 2, block);
    return b;
}

// A download with block `block` outstanding, its data `n` bytes long.
ReadTransfer ReadingBlock(std::uint16_t block, std::size_t n = 512) {
    // 3 is the number of timeouts that resend before the next one ends the transfer, as the
    // Patience test shows.
    ReadTransfer t(3);
    // Each earlier block is loaded full and acknowledged, so that block `block` is the one loaded
    // and sent last.
    for (std::uint16_t b = 1; b != block; ++b) {
        t.BlockLoaded(512);
        EXPECT_EQ(t.OnDatagram(Packet(kAck, b), kLater).action, Do::SendNext);
    }
    t.BlockLoaded(n);
    t.Sent(kSent);
    return t;
}

TEST(ReadTransfer, AnswersEachDatagramWhileABlockIsOutstanding) {
    struct Case {
        const char* what;
        std::uint16_t outstanding;
        Bytes datagram;
        Do action;
        int log;
    };
    // Only ACK k moves on and only ACK k-1 resends, counted modulo 65536 (ACK 0 resends while
    // block 1 is out, ACK 65534 while 65535 is), yet ACK 65535 only waits while block 0 is out.
    // Bytes after an ACK's 4-byte header are ignored, ERROR ends the transfer, and any other
    // datagram waits.
    const Case cases[] = {
        {"ACK k advances", 5, Packet(kAck, 5), Do::SendNext, 0},
        {"ACK k-1 resends", 5, Packet(kAck, 4), Do::Resend, IDS_RETRANSMIT},
        {"ACK k+1 waits", 5, Packet(kAck, 6), Do::Wait, 0},
        {"ACK k-2 waits", 5, Packet(kAck, 3), Do::Wait, 0},
        {"ACK 0 while block 1 is out", 1, Packet(kAck, 0), Do::Resend, IDS_RETRANSMIT},
        {"ACK 65535 while block 0 is out", 0, Packet(kAck, 65535), Do::Wait, 0},
        {"ACK 0 while block 0 is out", 0, Packet(kAck, 0), Do::SendNext, 0},
        {"ACK 65534 while block 65535 is out", 65535, Packet(kAck, 65534), Do::Resend, IDS_RETRANSMIT},
        {"a 3-byte datagram", 5, Bytes{0, 4, 0}, Do::Wait, 0},
        {"an empty datagram", 5, Bytes{}, Do::Wait, 0},
        {"DATA", 5, Packet(kData, 5, 10), Do::Wait, 0},
        {"a new request", 5, Bytes{0, 1, 'a', 0, 'o', 0}, Do::Wait, 0},
        {"ERROR", 5, Packet(kError, 0, 3), Do::End, IDS_PEER_ERROR},
        {"ACK with trailing bytes", 5, Packet(kAck, 5, 100), Do::SendNext, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReadTransfer t(3);
        // Reaching block 0 takes 65536 blocks; a counter set by loading is quicker to read.
        if (c.outstanding > 10 || c.outstanding == 0) {
            // For outstanding 0 the loop acknowledges blocks 1 to 65535, and the next load is
            // block 65536, which wraps to 0; for 65535 it acknowledges 1 to 65534.
            for (std::uint32_t b = 1; b != c.outstanding + (c.outstanding == 0 ? 65536u : 0u); ++b) {
                t.BlockLoaded(512);
                ASSERT_EQ(t.OnDatagram(Packet(kAck, static_cast<std::uint16_t>(b)), kLater).action, Do::SendNext);
            }
            t.BlockLoaded(512);
            t.Sent(kSent);
        } else {
            t = ReadingBlock(c.outstanding);
        }
        ASSERT_EQ(t.block(), c.outstanding);
        // Every reply arrives at kLater, 300 ms after the send and past the 250 ms limit shown in
        // the next test, so ACK k-1 counts as the client asking again.
        const Step step = t.OnDatagram(c.datagram, kLater);
        EXPECT_EQ(step.action, c.action);
        EXPECT_EQ(step.logId, c.log);
    }
}

// An ACK of the previous block that comes soon after the current block went out is a copy of
// the one that moved the transfer on (doubled by the client or the network): resending on it
// would send every later block twice. Later, it is the client asking again.
TEST(ReadTransfer, RepeatedAckResendsOnlyWhenTheBlockWasOutLongEnough) {
    struct Case {
        const char* what;
        std::vector<TransferClock::duration> acksAfterSend;  // ACK k-1 arrivals
        std::vector<Do> actions;
    };
    // The limit lies between 249 ms and 250 ms after the send: ACK k-1 before it is a copy, from
    // it on a request.
    const Case cases[] = {
        {"a copy right behind the ACK that moved on", {0ms}, {Do::Wait}},
        {"a copy just inside the time a copy can take", {249ms}, {Do::Wait}},
        {"the client asking again", {250ms}, {Do::Resend}},
        {"a doubling client: each copy at once", {1ms, 2ms, 3ms}, {Do::Wait, Do::Wait, Do::Wait}},
        // Three queued together and read one by one: the first resends, which makes the block
        // freshly sent again, so the others are its copies.
        {"three queued after a long wait", {2s, 2s, 2s}, {Do::Resend, Do::Wait, Do::Wait}},
        {"asking again after the resend too", {1s, 1s + 250ms}, {Do::Resend, Do::Resend}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReadTransfer t = ReadingBlock(5);
        for (std::size_t i = 0; i < c.acksAfterSend.size(); ++i) {
            const auto at = kSent + c.acksAfterSend[i];
            const Step step = t.OnDatagram(Packet(kAck, 4), at);
            EXPECT_EQ(step.action, c.actions[i]) << i;
            EXPECT_EQ(step.logId, step.action == Do::Resend ? IDS_RETRANSMIT : 0);
            // A resend restarts the limit from its own send time: in the last case the second ACK
            // comes 250 ms after the resend at 1 s, so it resends again.
            if (step.action == Do::Resend) t.Sent(at);
        }
        // Whatever the repeats did, ACK 5 still moves the transfer on.
        EXPECT_EQ(t.OnDatagram(Packet(kAck, 5), kSent + 5s).action, Do::SendNext) << "then on";
    }
}

TEST(ReadTransfer, DataPacketsAndTheLastShortBlock) {
    struct Case { std::size_t fileSize; std::vector<std::size_t> packets; };
    // A block carries at most 512 bytes and the first shorter one is the last. 1000 bytes give
    // packets of 516 and 492 (4 + 512, 4 + 488), while 512 or 1024 bytes need a trailing empty
    // block of 4 bytes.
    const Case cases[] = {{0, {4}}, {512, {516, 4}}, {1000, {516, 492}}, {1024, {516, 516, 4}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileSize);
        ReadTransfer t(3);
        std::size_t left = c.fileSize;
        for (std::size_t i = 0; i < c.packets.size(); ++i) {
            const std::size_t n = std::min<std::size_t>(left, 512);
            left -= n;
            t.BlockLoaded(n);
            const auto packet = t.Packet();
            ASSERT_EQ(packet.size(), c.packets[i]);
            EXPECT_EQ(ReadU16(packet.data()), kData);
            // Blocks are numbered from 1.
            EXPECT_EQ(ReadU16(packet.data() + 2), i + 1);
            const Step step = t.OnDatagram(Packet(kAck, static_cast<std::uint16_t>(i + 1)), kLater);
            const bool last = i + 1 == c.packets.size();
            EXPECT_EQ(step.action, last ? Do::End : Do::SendNext);
            EXPECT_EQ(step.logId, last ? IDS_TRANSFER_DONE : 0);
        }
    }
}

TEST(ReadTransfer, ResendIsTheSamePacketByteForByte) {
    ReadTransfer t = ReadingBlock(3, 300);
    // Payload gives write access to the block's bytes; a varied pattern makes the byte-for-byte
    // comparison meaningful.
    for (std::size_t i = 0; i < 300; ++i) t.Payload()[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes before(t.Packet().begin(), t.Packet().end());
    // ACK 2 at kLater is the client asking again, and the resent packet must be the same bytes.
    ASSERT_EQ(t.OnDatagram(Packet(kAck, 2), kLater).action, Do::Resend);
    EXPECT_EQ(Bytes(t.Packet().begin(), t.Packet().end()), before);
}

TEST(Patience, ResendsOnTimeoutsThenGivesUpAndProgressRenewsIt) {
    ReadTransfer t = ReadingBlock(2);
    // With a count of 3, three timeouts resend and the fourth ends with IDS_TRANSFER_TIMEOUT.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(t.OnTimeout().action, Do::Resend);
    const Step last = t.OnTimeout();
    EXPECT_EQ(last.action, Do::End);
    EXPECT_EQ(last.logId, IDS_TRANSFER_TIMEOUT);

    ReadTransfer u = ReadingBlock(2);
    EXPECT_EQ(u.OnTimeout().action, Do::Resend);
    EXPECT_EQ(u.OnTimeout().action, Do::Resend);
    // Acknowledging block 2 after two timeouts starts the count over, so three more resends are
    // allowed.
    ASSERT_EQ(u.OnDatagram(Packet(kAck, 2), kLater).action, Do::SendNext);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(u.OnTimeout().action, Do::Resend);

    // With a count of 0 the first timeout ends the transfer.
    EXPECT_EQ(Patience(0).OnTimeout().action, Do::End);
}

TEST(WriteTransfer, AnswersEachDatagramWhileWaitingForABlock) {
    struct Case { const char* what; Bytes datagram; Do action; int log; };
    // Waiting for block 3: blocks 1 and 2 are stored and acknowledged.
    const Case cases[] = {
        {"the expected block is stored", Packet(kData, 3, 512), Do::Store, 0},
        {"the previous block is acknowledged again", Packet(kData, 2, 512), Do::Resend, 0},
        {"an older block is ignored", Packet(kData, 1, 512), Do::Wait, 0},
        {"a later block is ignored", Packet(kData, 4, 512), Do::Wait, 0},
        {"ERROR ends the upload", Packet(kError, 3, 5), Do::End, IDS_PEER_ERROR},
        {"ACK is ignored", Packet(kAck, 3), Do::Wait, 0},
        {"a request is ignored", Bytes{0, 2, 'x', 0, 'o', 0}, Do::Wait, 0},
        {"a 3-byte datagram is ignored", Bytes{0, 3, 0}, Do::Wait, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteTransfer t(3);
        // Blocks 1 and 2 are stored, and each Store is followed by BlockStored, which moves the
        // expected block and the ACK on.
        for (std::uint16_t b = 1; b <= 2; ++b) {
            ASSERT_EQ(t.OnDatagram(Packet(kData, b, 512)).action, Do::Store);
            ASSERT_EQ(t.BlockStored().action, Do::SendNext);
        }
        const Step step = t.OnDatagram(c.datagram);
        EXPECT_EQ(step.action, c.action);
        EXPECT_EQ(step.logId, c.log);
        EXPECT_EQ(ReadU16(t.Ack().data() + 2), 2) << "the last ACK stays the one to resend";
    }
}

TEST(WriteTransfer, AcknowledgesFromZeroAndEndsAfterTheShortBlock) {
    WriteTransfer t(3);
    // Before any data the ACK names block 0, as opcode 4 and the block number in two bytes each,
    // high byte first.
    EXPECT_EQ(Bytes(t.Ack().begin(), t.Ack().end()), (Bytes{0, 4, 0, 0}));
    ASSERT_EQ(t.OnDatagram(Packet(kData, 1, 512)).action, Do::Store);
    EXPECT_EQ(t.BlockStored().action, Do::SendNext);
    EXPECT_EQ(Bytes(t.Ack().begin(), t.Ack().end()), (Bytes{0, 4, 0, 1}));
    // An empty second block is shorter than 512 bytes, so storing it ends the upload.
    ASSERT_EQ(t.OnDatagram(Packet(kData, 2, 0)).action, Do::Store);
    const Step done = t.BlockStored();
    EXPECT_EQ(done.action, Do::End);
    EXPECT_EQ(done.logId, IDS_TRANSFER_DONE);
    EXPECT_EQ(Bytes(t.Ack().begin(), t.Ack().end()), (Bytes{0, 4, 0, 2}));
}

TEST(WriteTransfer, BlockNumbersWrapAfter65535) {
    WriteTransfer t(3);
    // Block 65536's number wraps to 0, and the ACK carries the wrapped number.
    for (std::uint32_t b = 1; b <= 65536; ++b) {
        const auto block = static_cast<std::uint16_t>(b);
        ASSERT_EQ(t.OnDatagram(Packet(kData, block, 512)).action, Do::Store) << b;
        ASSERT_EQ(t.BlockStored().action, Do::SendNext);
        ASSERT_EQ(ReadU16(t.Ack().data() + 2), block);
    }
    EXPECT_EQ(t.expected(), 1);
    EXPECT_EQ(t.OnDatagram(Packet(kData, 0, 512)).action, Do::Resend);  // block 65536 again
}

TEST(ParseRequest, ReadsOpcodeAndNameWithinTheReceivedBytes) {
    auto parse = [](std::string bytes) {
        return ParseRequest({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    };
    using K = ParsedRequest::Kind;
    // The kind is TooShort below two bytes, Unterminated when no NUL follows the name, OtherOpcode
    // for an opcode that is not a request, and Ok otherwise; the name is read up to its NUL.
    EXPECT_EQ(parse(std::string("\0\1file.bin\0octet\0", 17)).kind, K::Ok);
    EXPECT_EQ(parse(std::string("\0\1file.bin\0octet\0", 17)).name, "file.bin");
    EXPECT_EQ(parse(std::string("\0\2up\0", 5)).name, "up");
    EXPECT_EQ(parse(std::string("\0\1\0", 3)).name, "");
    EXPECT_EQ(parse(std::string("\0\1", 2)).kind, K::Unterminated);
    EXPECT_EQ(parse(std::string("\0\1no-zero", 9)).kind, K::Unterminated);
    EXPECT_EQ(parse(std::string("\0", 1)).kind, K::TooShort);
    EXPECT_EQ(parse("").kind, K::TooShort);
    const auto other = parse(std::string("\xFF\xFFxx", 4));
    EXPECT_EQ(other.kind, K::OtherOpcode);
    EXPECT_EQ(other.opcode, -1);
    EXPECT_EQ(parse(std::string("\0\4\0\1", 4)).opcode, 4);
}

TEST(ServedRelativePath, RefusesEveryDotDotComponent) {
    // Both separators count: 'a\\..\\b' is refused like a slash path, and a trailing '..' as in
    // 'x/..' is refused too.
    const char* refused[] = {"..", "../etc/passwd", "a/../../x", "sub/../x", "..\\x",
                             "a\\..\\b", "/..", "x/.."};
    for (const char* name : refused) EXPECT_FALSE(ServedRelativePath(name)) << name;
    struct Ok { const char* name; const char* path; };
    // Backslashes become slashes, and names that only contain dots, such as '...' and '..a', are
    // kept as given.
    const Ok allowed[] = {{"file.bin", "file.bin"},   {"sub\\dir\\f", "sub/dir/f"},
                          {"/etc/passwd", "/etc/passwd"}, {"...", "..."},
                          {"..a/b..", "..a/b.."},       {"./x", "./x"},
                          {"", ""}};
    for (const Ok& ok : allowed) EXPECT_EQ(ServedRelativePath(ok.name), ok.path) << ok.name;
}

}  // namespace
}  // namespace revuzada
