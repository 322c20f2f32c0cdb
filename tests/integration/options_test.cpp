// Option negotiation (blksize, timeout, tsize, windowsize) against the built program: real
// clients that ask for options, byte-exact both ways, with the switch on and off; and a raw
// client for the exact bytes of the OACK and for what happens around it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <thread>

#include "support/transfer_fixture.h"

namespace revuzada::test {
namespace {

// A real client's command lines: `get` fetches REMOTE into LOCAL, `put` sends LOCAL as REMOTE.
struct RealClient {
    std::string label;
    std::string get;  // with PORT, REMOTE and LOCAL to fill in
    std::string put;
    // The values in force that the log names for this client's transfers, as in
    // "block size 1468, window 8, time-out 1 s" (the server's own time-out is 1 s here).
    std::string agreed;
};

std::string Fill(std::string command, std::uint16_t port, const std::string& remote,
                 const std::string& local) {
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"PORT", std::to_string(port)},
                                     {"REMOTE", remote}, {"LOCAL", local}}) {
        for (std::size_t at = 0; (at = command.find(key, at)) != std::string::npos; at += value.size())
            command.replace(at, key.size(), value);
    }
    return command;
}

const std::string kCurlGet = "curl -s tftp://127.0.0.1:PORT/REMOTE -o LOCAL";
const std::string kCurlPut = "curl -s -T LOCAL tftp://127.0.0.1:PORT/REMOTE";
const std::string kAtftpGet = "atftp -g -r REMOTE -l LOCAL";
const std::string kAtftpPut = "atftp -p -r REMOTE -l LOCAL";

std::string Atftp(const std::string& base, const std::vector<std::string>& options) {
    std::string command = base;
    for (const auto& option : options) command += " --option '" + option + "'";
    return command + " 127.0.0.1 PORT >/dev/null 2>&1";
}

// Each client as it asks for options: curl always sends tsize, blksize and timeout 6; atftp
// only what --option names (it fills in the size of an upload's tsize); busybox tsize, and
// blksize with -b.
const std::vector<RealClient>& OptionClients() {
    static const std::vector<RealClient> clients = {
        {"curl", kCurlGet, kCurlPut, "block size 512, window 1, time-out 6 s"},
        {"curl-1468", "curl -s --tftp-blksize 1468 tftp://127.0.0.1:PORT/REMOTE -o LOCAL",
         "curl -s --tftp-blksize 1468 -T LOCAL tftp://127.0.0.1:PORT/REMOTE",
         "block size 1468, window 1, time-out 6 s"},
        {"atftp-1468", Atftp(kAtftpGet, {"blksize 1468", "tsize 0"}),
         Atftp(kAtftpPut, {"blksize 1468", "tsize 0"}), "block size 1468, window 1, time-out 1 s"},
        {"atftp-window", Atftp(kAtftpGet, {"blksize 1468", "tsize 0", "windowsize 8"}),
         Atftp(kAtftpPut, {"blksize 1468", "tsize 0", "windowsize 8"}),
         "block size 1468, window 8, time-out 1 s"},
        {"atftp-8", Atftp(kAtftpGet, {"blksize 8", "timeout 3"}),
         Atftp(kAtftpPut, {"blksize 8", "timeout 3"}), "block size 8, window 1, time-out 3 s"},
        {"busybox", "busybox tftp -g -r REMOTE -l LOCAL -b 1468 127.0.0.1 PORT >/dev/null 2>&1",
         "busybox tftp -p -l LOCAL -r REMOTE -b 1468 127.0.0.1 PORT >/dev/null 2>&1",
         "block size 1468, window 1, time-out 1 s"},
    };
    return clients;
}

class Options : public Transfers {
protected:
    std::string Path(const std::string& name) const { return served.string() + "/" + name; }

    // Every option client downloads and uploads each of `sizes`, byte-exact; when `negotiated`,
    // the log names the values in force for each transfer.
    void EveryClientBothWays(const std::vector<std::size_t>& sizes, bool negotiated) {
        const auto local = dir.path() / "local.bin";
        for (const RealClient& client : OptionClients()) {
            for (std::size_t size : sizes) {
                const std::string what = client.label + ", " + std::to_string(size) + " bytes";
                const std::string content = PatternBytes(size, static_cast<std::uint32_t>(size) + 11);
                const std::string down = client.label + "-get-" + std::to_string(size) + ".bin";
                const std::string up = client.label + "-put-" + std::to_string(size) + ".bin";
                WriteFile(served / down, content);
                std::filesystem::remove(local);
                EXPECT_EQ(Shell(Fill(client.get, port, down, local.string())), 0) << what;
                EXPECT_TRUE(ReadFile(local) == content) << what << ": download";

                WriteFile(local, content);
                EXPECT_EQ(Shell(Fill(client.put, port, up, local.string())), 0) << what;
                EXPECT_TRUE(ReadFile(served / up) == content) << what << ": upload";
                EXPECT_TRUE(LogShows("Transfer of " + Path(up) + " complete")) << what;

                if (negotiated) {
                    EXPECT_TRUE(LogShows("Options agreed for sending " + Path(down) + ": " + client.agreed)) << what;
                    EXPECT_TRUE(LogShows("Options agreed for receiving " + Path(up) + ": " + client.agreed)) << what;
                }
            }
        }
    }
};

TEST_F(Options, RealClientsNegotiateAndMoveFilesByteExact) {
    Start({"--options"});
    // Empty (no tsize in the OACK, which curl would refuse), one byte, whole 512-, 8- and
    // 1468-byte blocks (a final empty DATA) and a file of many blocks.
    EveryClientBothWays({0, 1, 4096, 4404, 200013}, true);
    EXPECT_EQ(Count(server->Stdout(), "abandoned"), 0u);
}

// The switch off: the same clients, asking for the same options, get plain lock-step.
TEST_F(Options, WithoutTheSwitchOptionsAreIgnored) {
    Start();
    EveryClientBothWays({0, 4404, 70001}, false);
    EXPECT_EQ(Count(server->Stdout(), "Options agreed"), 0u);

    const std::string content = PatternBytes(1300);
    WriteFile(served / "plain.bin", content);
    const TftpOptions asked = {{"blksize", "1468"}, {"tsize", "0"}, {"timeout", "3"}, {"windowsize", "8"}};
    const auto down = DownloadWithOptions(port, "plain.bin", asked);
    EXPECT_TRUE(down.ok) << down.failure;
    EXPECT_FALSE(down.oack);
    EXPECT_EQ(down.firstReply, DataPacket(1, content.substr(0, 512)));
    EXPECT_TRUE(down.data == content);

    const auto up = UploadWithOptions(port, "plain-up.bin", content, {{"blksize", "1468"}, {"tsize", "1300"}});
    EXPECT_TRUE(up.ok) << up.failure;
    EXPECT_EQ(up.firstReply, AckPacket(0));
    EXPECT_TRUE(ReadFile(served / "plain-up.bin") == content);
}

TEST_F(Options, AtftpMovesThirtyThreeMegabytesWithAWindowBothWays) {
    Start({"--options"});
    const std::string content = PatternBytes((33u << 20) + 3, 33);
    const std::vector<std::string> asked = {"blksize 1468", "windowsize 16", "tsize 0"};
    WriteFile(served / "big.bin", content);
    const auto local = dir.path() / "big.out";
    ASSERT_EQ(Shell(Fill(Atftp(kAtftpGet, asked), port, "big.bin", local.string())), 0);
    EXPECT_TRUE(ReadFile(local) == content) << "download";
    ASSERT_EQ(Shell(Fill(Atftp(kAtftpPut, asked), port, "big-up.bin", local.string())), 0);
    EXPECT_TRUE(ReadFile(served / "big-up.bin") == content) << "upload";
    EXPECT_TRUE(LogShows("Options agreed for sending " + Path("big.bin") + ": block size 1468, window 16"));
    EXPECT_TRUE(LogShows("Options agreed for receiving " + Path("big-up.bin") + ": block size 1468, window 16"));
}

// Small blocks carry the block number past 65535: it wraps to 0 and the transfer goes on.
TEST_F(Options, SmallBlocksPastTheBlockNumberWrap) {
    Start({"--options"});
    // 600,000 bytes in 8-byte blocks: 75,001 blocks, lock-step (a raw client); 1.2 MB in
    // 16-byte blocks, 16 to a window (atftp).
    const std::string small = PatternBytes(600000, 8);
    WriteFile(served / "wrap8.bin", small);
    const auto down = DownloadWithOptions(port, "wrap8.bin", {{"blksize", "8"}}, 5s);
    EXPECT_TRUE(down.ok) << down.failure;
    EXPECT_EQ(down.largestData, 8u);
    EXPECT_TRUE(down.data == small);
    const auto up = UploadWithOptions(port, "wrap8-up.bin", small, {{"blksize", "8"}}, 5s);
    EXPECT_TRUE(up.ok) << up.failure;
    EXPECT_TRUE(ReadFile(served / "wrap8-up.bin") == small);

    const std::string windowed = PatternBytes(1200000, 16);
    const std::vector<std::string> asked = {"blksize 16", "windowsize 16"};
    WriteFile(served / "wrap16.bin", windowed);
    const auto local = dir.path() / "wrap16.out";
    ASSERT_EQ(Shell(Fill(Atftp(kAtftpGet, asked), port, "wrap16.bin", local.string())), 0);
    EXPECT_TRUE(ReadFile(local) == windowed) << "atftp download";
    ASSERT_EQ(Shell(Fill(Atftp(kAtftpPut, asked), port, "wrap16-up.bin", local.string())), 0);
    EXPECT_TRUE(ReadFile(served / "wrap16-up.bin") == windowed) << "atftp upload";
}

// The OACK holds the options asked for and accepted, each once, in the client's order and
// spelling, within the caps, and nothing after the last zero; nothing accepted is DATA 1.
TEST_F(Options, OackHoldsWhatWasAcceptedAsTheClientSpelledIt) {
    Start({"--options", "--max-blksize", "1024", "--max-windowsize", "4"});
    const std::string content = PatternBytes(5000, 5);
    struct Case {
        std::string label;
        TftpOptions asked;
        std::optional<TftpOptions> oack;  // nullopt: plain DATA 1
        std::size_t blockSize;
        std::string agreed;  // values in force, as logged
    };
    const std::vector<Case> cases = {
        {"all four, lowered to the caps", {{"BlkSize", "1468"}, {"TSIZE", "0"}, {"timeout", "3"}, {"WindowSize", "16"}},
         TftpOptions{{"BlkSize", "1024"}, {"TSIZE", "5000"}, {"timeout", "3"}, {"WindowSize", "4"}},
         1024, "block size 1024, window 4, time-out 3 s"},
        {"under the caps, echoed", {{"windowsize", "2"}, {"blksize", "600"}},
         TftpOptions{{"windowsize", "2"}, {"blksize", "600"}}, 600, "block size 600, window 2, time-out 1 s"},
        {"the first of a repeated name", {{"blksize", "700"}, {"BLKSIZE", "800"}, {"tsize", "0"}, {"tsize", "7"}},
         TftpOptions{{"blksize", "700"}, {"tsize", "5000"}}, 700, "block size 700, window 1, time-out 1 s"},
        {"unknown and bad ones left out",
         {{"rollover", "1"}, {"multicast", ""}, {"", "5"}, {"blksize", "7"}, {"windowsize", " 2"},
          {"timeout", "256"}, {"tsize", "18446744073709551616"}},
         std::nullopt, 512, ""},
        {"a bad value shadows a later good one", {{"blksize", "65465"}, {"blksize", "1000"}, {"timeout", "2"}},
         TftpOptions{{"timeout", "2"}}, 512, "block size 512, window 1, time-out 2 s"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string name = "case-" + std::to_string(i) + ".bin";
        WriteFile(served / name, content);
        const auto got = DownloadWithOptions(port, name, c.asked);
        EXPECT_TRUE(got.ok) << c.label << ": " << got.failure;
        EXPECT_TRUE(got.data == content) << c.label;
        EXPECT_EQ(got.largestData, c.blockSize) << c.label;
        if (c.oack) {
            EXPECT_EQ(got.oack, OackPacket(*c.oack)) << c.label;
            EXPECT_TRUE(LogShows("Options agreed for sending " + Path(name) + ": " + c.agreed)) << c.label;
        } else {
            EXPECT_FALSE(got.oack) << c.label;
            EXPECT_EQ(got.firstReply, DataPacket(1, content.substr(0, 512))) << c.label;
        }
    }

    // An upload: tsize echoed, blksize lowered; nothing accepted is ACK 0.
    const auto up = UploadWithOptions(port, "up.bin", content, {{"tsize", "5000"}, {"blksize", "4096"}});
    EXPECT_TRUE(up.ok) << up.failure;
    EXPECT_EQ(up.oack, OackPacket({{"tsize", "5000"}, {"blksize", "1024"}}));
    EXPECT_TRUE(ReadFile(served / "up.bin") == content);
    EXPECT_TRUE(LogShows("Options agreed for receiving " + Path("up.bin") + ": block size 1024, window 1, time-out 1 s"));
    const auto plainUp = UploadWithOptions(port, "plain-up.bin", content, {{"blksize", "4"}, {"foo", "1"}});
    EXPECT_TRUE(plainUp.ok) << plainUp.failure;
    EXPECT_EQ(plainUp.firstReply, AckPacket(0));
    EXPECT_TRUE(ReadFile(served / "plain-up.bin") == content);

    // Options never logged for transfers that had none.
    EXPECT_EQ(Count(server->Stdout(), "Options agreed"), 5u);
}

// Without --max-blksize the block size cap is the path MTU less 32: on loopback (MTU 65536)
// the largest block there is. The window cap is 64 by default.
TEST_F(Options, DefaultCapsOnLoopback) {
    Start({"--options"});
    // Three blocks: a whole window of them still fits the client's receive buffer.
    const std::string content = PatternBytes(140000, 3);
    WriteFile(served / "large-blocks.bin", content);
    const auto got = DownloadWithOptions(port, "large-blocks.bin", {{"blksize", "65464"}, {"windowsize", "65535"}});
    EXPECT_TRUE(got.ok) << got.failure;
    EXPECT_EQ(got.oack, OackPacket({{"blksize", "65464"}, {"windowsize", "64"}}));
    EXPECT_EQ(got.largestData, 65464u);
    EXPECT_TRUE(got.data == content);
}

// A firmware's size probe: it asks for tsize and blksize, reads the size from the OACK, declines
// with ERROR 8, then asks again for blksize alone and takes the file.
TEST_F(Options, SizeProbeDeclinedThenTheFileFetched) {
    Start({"--options"});
    const std::string content = PatternBytes(100000, 9);
    WriteFile(served / "boot.efi", content);
    UdpPeer probe;
    probe.SendTo(port, RequestPacket(1, "boot.efi", {{"tsize", "0"}, {"blksize", "1468"}}));
    std::uint16_t tid = 0;
    EXPECT_EQ(probe.Receive(2s, &tid), OackPacket({{"tsize", "100000"}, {"blksize", "1468"}}));
    probe.SendTo(tid, ErrorPacket(8, "User aborted the transfer"));
    EXPECT_TRUE(LogShows("Client declined the options for " + Path("boot.efi") + "; nothing was transferred"));
    // The OACK would have gone out again after the 1-second time-out.
    EXPECT_FALSE(probe.Receive(1500ms)) << "the declined transfer ends quietly";

    const auto fetched = DownloadWithOptions(port, "boot.efi", {{"blksize", "1468"}});
    EXPECT_TRUE(fetched.ok) << fetched.failure;
    EXPECT_EQ(fetched.oack, OackPacket({{"blksize", "1468"}}));
    EXPECT_TRUE(fetched.data == content);
    const std::string log = server->Stdout();
    EXPECT_EQ(Count(log, "Client sent an error packet"), 0u);
    EXPECT_EQ(Count(log, "abandoned"), 0u);
}

// A client that falls silent after the OACK is sent it again, --retries times, a --timeout apart,
// then given up like any silent client; an upload creates nothing.
TEST_F(Options, SilentClientAfterTheOackIsGivenUp) {
    Start({"--options"});
    WriteFile(served / "quiet.bin", PatternBytes(3000));
    for (std::uint16_t opcode : {1, 2}) {
        const std::string name = opcode == 1 ? "quiet.bin" : "quiet-up.bin";
        UdpPeer peer;
        peer.SendTo(port, RequestPacket(opcode, name, {{"blksize", "1024"}}));
        const auto oack = peer.Receive(2s);
        ASSERT_EQ(oack, OackPacket({{"blksize", "1024"}})) << opcode;
        for (int resend = 0; resend < 2; ++resend) EXPECT_EQ(peer.Receive(2s), oack) << opcode;
        EXPECT_TRUE(LogShows("Client stopped responding; transfer of " + Path(name) + " abandoned")) << opcode;
        EXPECT_FALSE(peer.Receive(1500ms)) << opcode;
    }
    EXPECT_FALSE(std::filesystem::exists(served / "quiet-up.bin"));
}

// An upload that announces more than the served directory's file system has free is refused
// before a byte is stored; one that fits goes on.
TEST_F(Options, UploadLargerThanTheFreeSpaceIsRefused) {
    if (::geteuid() != 0 || ::mount("tmpfs", served.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "needs root to mount a small file system";
    Start({"--options"});
    const auto refused = UploadWithOptions(port, "huge.bin", PatternBytes(1000), {{"blksize", "1468"}, {"tsize", "1000000"}});
    EXPECT_EQ(refused.errorCode, 3) << refused.failure;
    EXPECT_FALSE(refused.oack);
    EXPECT_TRUE(LogShows("Upload of " + Path("huge.bin") + " refused: 1000000 bytes announced, "));
    EXPECT_TRUE(std::filesystem::is_empty(served)) << "nothing is created";

    const std::string fits = PatternBytes(100000, 4);
    const auto stored = UploadWithOptions(port, "fits.bin", fits, {{"blksize", "1468"}, {"tsize", "100000"}});
    EXPECT_TRUE(stored.ok) << stored.failure;
    EXPECT_EQ(stored.oack, OackPacket({{"blksize", "1468"}, {"tsize", "100000"}}));
    EXPECT_TRUE(ReadFile(served / "fits.bin") == fits);
    server->Signal(SIGTERM);
    EXPECT_EQ(server->WaitExit(3s), 0);
    server.reset();
    ::umount(served.c_str());
}

// A download in windows of 4: an ACK inside a window reports a gap and the server goes on from
// the block after it; copies of an ACK that opened a window do not send that window again.
TEST_F(Options, WindowedDownloadFollowsTheClientsAcks) {
    Start({"--options"});
    const std::string content = PatternBytes(20 * 512 + 100, 21);  // blocks 1-21, the last short
    WriteFile(served / "window.bin", content);
    UdpPeer peer;
    peer.SendTo(port, RequestPacket(1, "window.bin", {{"blksize", "512"}, {"windowsize", "4"}}));
    std::uint16_t tid = 0;
    ASSERT_EQ(peer.Receive(2s, &tid), OackPacket({{"blksize", "512"}, {"windowsize", "4"}}));
    // Answered late, the OACK makes the server's round trip long, and so the time it takes a
    // repeated ACK for a copy (rather than the report of a gap at the window's first block).
    std::this_thread::sleep_for(100ms);
    auto ack = [&](std::uint16_t block) { peer.SendTo(tid, AckPacket(block)); };
    // The next `count` datagrams must be DATA `from`, `from` + 1, ... with their bytes.
    auto expectBlocks = [&](std::uint16_t from, int count) {
        for (std::uint16_t block = from; block < from + count; ++block) {
            const auto got = peer.Receive(2s);
            ASSERT_TRUE(got) << "DATA " << block;
            const std::size_t at = (block - 1) * 512u;
            ASSERT_EQ(*got, DataPacket(block, content.substr(at, 512))) << "DATA " << block;
        }
    };
    ack(0);
    expectBlocks(1, 4);
    ack(2);  // block 3 was lost
    expectBlocks(3, 4);
    peer.SendBurstTo(tid, {AckPacket(6), AckPacket(6), AckPacket(6)});  // the window's ACK, twice copied
    expectBlocks(7, 4);
    ack(10);
    expectBlocks(11, 4);
    ack(14);
    expectBlocks(15, 4);
    ack(18);
    expectBlocks(19, 3);
    ack(21);
    EXPECT_TRUE(LogShows("Transfer of " + Path("window.bin") + " complete"));
    EXPECT_FALSE(peer.Receive(300ms)) << "nothing more, nothing twice";
    EXPECT_EQ(Count(server->Stdout(), "resending block"), 1u) << "only the gap was sent again";
}

// An upload in windows of 4 whose client skips a block: what follows the gap is not stored,
// the server reports the last block it holds in order, and the file ends up whole.
TEST_F(Options, WindowedUploadStoresNothingAheadOfAGap) {
    Start({"--options"});
    const std::string content = PatternBytes(6 * 512 + 28, 22);  // blocks 1-7, the last short
    auto block = [&](std::uint16_t n) { return DataPacket(n, content.substr((n - 1) * 512u, 512)); };
    UdpPeer peer;
    peer.SendTo(port, RequestPacket(2, "gap.bin", {{"blksize", "512"}, {"windowsize", "4"}}));
    std::uint16_t tid = 0;
    ASSERT_EQ(peer.Receive(2s, &tid), OackPacket({{"blksize", "512"}, {"windowsize", "4"}}));
    peer.SendBurstTo(tid, {block(1), block(2), block(4)});  // block 3 lost on the way
    EXPECT_EQ(peer.Receive(2s), AckPacket(2));
    peer.SendBurstTo(tid, {block(3), block(4), block(5), block(6)});
    EXPECT_EQ(peer.Receive(2s), AckPacket(6));
    peer.SendTo(tid, block(7));
    EXPECT_EQ(peer.Receive(2s), AckPacket(7));
    EXPECT_TRUE(LogShows("Transfer of " + Path("gap.bin") + " complete"));
    EXPECT_TRUE(ReadFile(served / "gap.bin") == content);
}

}  // namespace
}  // namespace revuzada::test
