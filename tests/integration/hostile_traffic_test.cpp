// Unlucky and hostile traffic against the built program: uploads that race each other or a
// download, uploads that fail or aim outside the served directory through links, clients that
// double their ACKs, and floods of requests that never go on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "support/transfer_fixture.h"

namespace revuzada::test {
namespace {

std::uint16_t U16At(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(s[at]) << 8) |
                                      static_cast<std::uint8_t>(s[at + 1]));
}

// A lock-step upload by a raw client, one block per call, so tests can interleave uploads.
class SteppedUpload {
public:
    SteppedUpload(std::uint16_t port, const std::string& name, std::string content)
        : content_(std::move(content)) {
        peer_.SendTo(port, RequestPacket(2, name));
        const auto ack = peer_.Receive(2s, &tid_);
        EXPECT_EQ(ack, AckPacket(0));
    }

    // Sends the next block and waits for its ACK; false once the last one is acknowledged.
    bool Next() {
        const std::size_t at = (block_ - 1) * 512u;
        const std::string data = content_.substr(std::min(at, content_.size()), 512);
        peer_.SendTo(tid_, DataPacket(block_, data));
        EXPECT_EQ(peer_.Receive(2s), AckPacket(block_)) << "block " << block_;
        ++block_;
        return data.size() == 512;
    }

    UdpPeer& peer() { return peer_; }
    std::uint16_t tid() const { return tid_; }

private:
    UdpPeer peer_;
    std::string content_;
    std::uint16_t tid_ = 0;
    std::uint16_t block_ = 1;
};

// Names in the served directory, sorted: an upload must leave no temporary file behind.
std::vector<std::string> Listing(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

using Hostile = Transfers;

TEST_F(Hostile, TwoUploadsOfOneNameLeaveTheLastToFinishWhole) {
    Start();
    const std::string first = PatternBytes(40 * 512 + 100, 1);
    const std::string second = PatternBytes(30 * 512 + 7, 2);
    SteppedUpload a(port, "config.bin", first);
    SteppedUpload b(port, "config.bin", second);
    // Block by block in turn; the second upload is shorter and finishes first.
    bool aRuns = true, bRuns = true;
    while (aRuns || bRuns) {
        if (aRuns) aRuns = a.Next();
        if (bRuns) bRuns = b.Next();
        if (!bRuns && aRuns) {
            EXPECT_TRUE(ReadFile(served / "config.bin") == second) << "whole at once";
        }
    }
    EXPECT_TRUE(ReadFile(served / "config.bin") == first);
    EXPECT_EQ(Listing(served), std::vector<std::string>{"config.bin"});
    EXPECT_TRUE(LogShows("config.bin complete", 2));
}

TEST_F(Hostile, ADownloadUnderWayReadsTheOldFileWholeWhileItIsReplaced) {
    Start();
    const std::string old = PatternBytes(300 * 1024 + 11, 3);
    const std::string fresh = PatternBytes(20 * 1024, 4);
    WriteFile(served / "fw.bin", old);

    UdpPeer device;
    device.SendTo(port, RequestPacket(1, "fw.bin"));
    std::uint16_t tid = 0;
    std::string received;
    auto take = [&](std::uint16_t block) {
        const auto data = device.Receive(2s, &tid);
        ASSERT_TRUE(data);
        ASSERT_EQ(U16At(*data, 2), block);
        received += data->substr(4);
        device.SendTo(tid, AckPacket(block));
    };
    std::uint16_t block = 1;
    for (; block <= 10; ++block) take(block);
    ASSERT_TRUE(Upload(port, "fw.bin", fresh).ok);  // replaced under the download
    EXPECT_TRUE(ReadFile(served / "fw.bin") == fresh);
    while (received.size() < old.size() || received.size() % 512 == 0) {
        take(block++);
        if (HasFailure()) break;
    }
    EXPECT_TRUE(received == old) << "the download got " << received.size() << " bytes";
    EXPECT_TRUE(Download(port, "fw.bin").data == fresh);
}

TEST_F(Hostile, UploadsThatEndEarlyLeaveTheOldFileAndNoTrace) {
    Start();
    const std::string old = "the image that works";
    WriteFile(served / "keep.bin", old);
    const std::string content = PatternBytes(4 * 512);

    {   // the client gives up with an ERROR after two blocks
        SteppedUpload up(port, "keep.bin", content);
        up.Next();
        up.Next();
        up.peer().SendTo(up.tid(), std::string("\0\5\0\0gave up\0", 12));
        EXPECT_TRUE(LogShows("Client sent an error packet; transfer stopped"));
    }
    {   // the client falls silent after a block (--timeout 1, --retries 2)
        SteppedUpload up(port, "keep.bin", content);
        up.Next();
        EXPECT_TRUE(LogShows("transfer of " + served.string() + "/keep.bin abandoned", 1, 6s));
    }
    {   // a write request that never sends data creates nothing, while waiting or after
        SteppedUpload up(port, "new.bin", content);
        EXPECT_EQ(Listing(served), std::vector<std::string>{"keep.bin"});
        EXPECT_TRUE(LogShows("transfer of " + served.string() + "/new.bin abandoned", 1, 6s));
    }
    EXPECT_EQ(ReadFile(served / "keep.bin"), old);
    EXPECT_EQ(Listing(served), std::vector<std::string>{"keep.bin"});
}

TEST_F(Hostile, UploadsThroughLinksStayBeneathTheServedDirectory) {
    namespace fs = std::filesystem;
    const std::string secret = ReadFile(dir.path() / "secret.txt");
    fs::create_directory(served / "builds");
    WriteFile(served / "builds" / "v2.img", "build two");
    fs::create_symlink(dir.path() / "secret.txt", served / "outside-file");
    fs::create_symlink(dir.path(), served / "outside-dir");
    fs::create_symlink("../../secret.txt", served / "builds" / "relative-escape");
    fs::create_symlink("builds/v2.img", served / "latest.img");
    Start();

    for (const char* name : {"outside-file", "outside-dir/planted.bin", "builds/relative-escape",
                             "outside-dir/served/x.bin"}) {
        const auto refused = Upload(port, name, "planted");
        EXPECT_EQ(refused.errorCode, 2) << name << ": " << refused.failure;
        EXPECT_EQ(refused.errorText, "Access violation") << name;
        EXPECT_TRUE(LogShows(std::string("Access denied: ") + name)) << name;
    }
    EXPECT_EQ(ReadFile(dir.path() / "secret.txt"), secret);
    EXPECT_FALSE(fs::exists(dir.path() / "planted.bin"));
    EXPECT_FALSE(fs::exists(served / "x.bin"));

    // A link the user made inside: downloads follow it, and an upload replaces what it names.
    EXPECT_EQ(Download(port, "latest.img").data, "build two");
    ASSERT_TRUE(Upload(port, "latest.img", "build three").ok);
    EXPECT_TRUE(fs::is_symlink(served / "latest.img"));
    EXPECT_EQ(ReadFile(served / "builds" / "v2.img"), "build three");
    EXPECT_EQ(Listing(served / "builds"), (std::vector<std::string>{"relative-escape", "v2.img"}));
}

// Every ACK sent twice, as a client or a network that doubles datagrams would: the copies
// must cost no DATA, and the real ACK behind a copy must be acted on, not thrown away.
TEST_F(Hostile, AClientThatAcknowledgesTwiceGetsEachBlockOnce) {
    Start();
    const std::string content = PatternBytes((1 << 20) + 100, 5);
    WriteFile(served / "twice.bin", content);
    UdpPeer peer;
    peer.SendTo(port, RequestPacket(1, "twice.bin"));
    std::string received;
    std::size_t dataPackets = 0;
    std::uint16_t expected = 1, tid = 0;
    for (;;) {
        const auto data = peer.Receive(3s, &tid);
        ASSERT_TRUE(data) << "stalled after " << received.size() << " bytes";
        ++dataPackets;
        if (U16At(*data, 2) != expected) continue;  // a resend of a block we hold
        received += data->substr(4);
        peer.SendBurstTo(tid, {AckPacket(expected), AckPacket(expected)});
        ++expected;
        if (data->size() < 516) break;
    }
    EXPECT_TRUE(received == content);
    const std::size_t blocks = content.size() / 512 + 1;
    EXPECT_LE(dataPackets, blocks + blocks / 100) << "DATA for " << blocks << " blocks";
    EXPECT_TRUE(LogShows("twice.bin complete"));
    EXPECT_EQ(Count(server->Stdout(), "resending block"), 0u);
}

// Answers to `count` silent download requests sent at once by `flooder`: how many transfers
// began (DATA 1 from a port of their own) and how many were refused with ERROR 0 from the
// request port.
struct FloodAnswers {
    std::size_t started = 0;
    std::size_t refused = 0;
};

FloodAnswers Flood(UdpPeer& flooder, std::uint16_t port, int count) {
    for (int i = 0; i < count; ++i) flooder.SendTo(port, RequestPacket(1, "small.bin"));
    FloodAnswers answers;
    std::set<std::uint16_t> transferPorts;
    std::uint16_t from = 0;
    while (answers.started + answers.refused < static_cast<std::size_t>(count)) {
        const auto answer = flooder.Receive(5s, &from);
        if (!answer) break;
        if (from == port) {
            EXPECT_EQ(answer->substr(0, 4), std::string("\0\5\0\0", 4));
            ++answers.refused;
        } else if (transferPorts.insert(from).second) {
            ++answers.started;  // resends of DATA 1 come from a port already counted
        }
    }
    return answers;
}

TEST_F(Hostile, FloodsOfSilentRequestsAreBoundedAndOthersAreStillServed) {
    WriteFile(served / "small.bin", "a small file");
    Start({"--max-transfers", "20", "--max-transfers-per-client", "10"});

    UdpPeer first("127.0.0.2");
    const FloodAnswers one = Flood(first, port, 100);
    EXPECT_EQ(one.started, 10u);
    EXPECT_EQ(one.refused, 90u);
    EXPECT_EQ(Download(port, "small.bin").data, "a small file") << "another host is served";
    // Its slot is free once the server has had the final ACK.
    ASSERT_TRUE(LogShows("small.bin complete"));

    UdpPeer second("127.0.0.3");
    const FloodAnswers two = Flood(second, port, 100);
    EXPECT_EQ(two.started, 10u);
    EXPECT_EQ(two.refused, 90u);
    const auto full = Download(port, "small.bin");
    EXPECT_EQ(full.errorCode, 0) << "all 20 transfers are taken";
    EXPECT_EQ(full.errorText, "Too many transfers; try again later");
    EXPECT_TRUE(LogShows("requests refused: limit"));

    // The silent transfers are given up (--timeout 1, --retries 2) and give their slots back.
    EXPECT_TRUE(LogShows("small.bin abandoned", 20, 30s));
    EXPECT_EQ(Download(port, "small.bin").data, "a small file");
}

// A finished upload waits on a while in case its final ACK was lost; meanwhile it no longer
// counts against its client's transfers.
TEST_F(Hostile, AFinishedUploadWaitingOnHoldsNoTransferSlot) {
    Start({"--max-transfers-per-client", "1"});
    for (int i = 0; i < 3; ++i) {
        const std::string name = "up-" + std::to_string(i) + ".bin";
        ASSERT_TRUE(Upload(port, name, PatternBytes(1500)).ok) << i;
        const auto got = Download(port, name);
        EXPECT_TRUE(got.data == PatternBytes(1500)) << i << ": " << got.failure;
        // The download's slot is free once the server has had its final ACK.
        ASSERT_TRUE(LogShows(name + " complete", 2));
    }
}

// With the system's limit of open files reached, a request still gets an answer: DATA when a
// transfer could start, else an ERROR saying why (from the request port when not even a socket
// was to be had).
TEST_F(Hostile, RequestsAreAnsweredWhenDescriptorsRunOut) {
    WriteFile(served / "small.bin", "a small file");
    auto args = ServerProcess::HeadlessArgs(port, FreeUdpPort());
    args.insert(args.end(), {"--serve-dir", served.string(), "--timeout", "1", "--retries", "2"});
    server.emplace(dir.path(), args, std::string(), 24);
    ASSERT_TRUE(server->WaitForStdout("Local IPv4")) << server->Stderr();

    UdpPeer flooder("127.0.0.2");
    constexpr int kRequests = 30;
    for (int i = 0; i < kRequests; ++i) flooder.SendTo(port, RequestPacket(1, "small.bin"));
    int data = 0, errors = 0;
    std::set<std::uint16_t> seen;
    std::uint16_t from = 0;
    while (data + errors < kRequests) {
        const auto answer = flooder.Receive(5s, &from);
        if (!answer) break;
        if (U16At(*answer, 0) == 5) {
            ++errors;
            EXPECT_EQ(answer->substr(4), std::string(std::strerror(EMFILE)) + '\0');
        } else if (seen.insert(from).second) {
            ++data;
        }
    }
    EXPECT_EQ(data + errors, kRequests) << "every request is answered: " << data << " DATA, "
                                        << errors << " ERROR\n" << server->Stdout();
    EXPECT_GT(errors, 0);
    EXPECT_GT(data, 0);
    EXPECT_TRUE(LogShows("small.bin abandoned", static_cast<std::size_t>(data), 30s));
    EXPECT_EQ(Download(port, "small.bin").data, "a small file") << "served again once they end";
}

}  // namespace
}  // namespace revuzada::test
