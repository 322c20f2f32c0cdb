// The registry of transfers: an entry's life from its transfer's start to some seconds after
// its end, the bounds that hold under a flood, and many transfer threads beside a reader.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "tftp/transfer_registry.h"

namespace revuzada {
namespace {

using namespace std::chrono_literals;
using Clock = TransferRegistry::Clock;

sockaddr_in Client(const char* address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

TEST(TransferRegistry, NamesAnIpv6ClientInItsShortForm) {
    TransferRegistry registry({}, [] { return Clock::time_point{}; });
    sockaddr_in6 client{};
    client.sin6_family = AF_INET6;
    client.sin6_port = htons(40000);
    ::inet_pton(AF_INET6, "2001:0db8:0000:0000:0000:0000:0000:0007", &client.sin6_addr);
    RegisteredTransfer transfer(registry, client, "/srv/fw.img", TransferDirection::Download, 10);
    const TransferList list = registry.Snapshot();
    ASSERT_EQ(list.transfers.size(), 1u);
    EXPECT_EQ(list.transfers[0].clientAddress, "2001:db8::7");
    EXPECT_EQ(EndpointText(list.transfers[0].clientAddress, list.transfers[0].clientPort), "[2001:db8::7]:40000");
    EXPECT_EQ(EndpointText("192.168.7.20", 69), "192.168.7.20:69");
}

// A registry on a clock the test moves.
struct FakeClockRegistry {
    explicit FakeClockRegistry(TransferRegistry::Limits limits = {})
        : registry(limits, [this] { return now; }) {}
    Clock::time_point now{std::chrono::hours(1)};
    TransferRegistry registry;
};

// The counts outlive the entries: done and failed since start, and the bytes of the day,
// those of ended transfers plus what the running ones moved so far; a new day starts at 0.
TEST(TransferRegistry, CountsRunningDoneFailedAndTheBytesOfTheDay) {
    long day = 20261212;
    TransferRegistry registry({.maxEnded = 1, .linger = 0s}, Clock::now, [&] { return day; });
    {
        RegisteredTransfer done(registry, Client("10.0.0.1", 1), "/a", TransferDirection::Download, 100);
        std::optional<RegisteredTransfer> failed;
        failed.emplace(registry, Client("10.0.0.2", 2), "/b", TransferDirection::Upload, std::nullopt);
        RegisteredTransfer given_up(registry, Client("10.0.0.3", 3), "/c", TransferDirection::Download, std::nullopt);
        RegisteredTransfer running(registry, Client("10.0.0.4", 4), "/d", TransferDirection::Download, std::nullopt);
        registry.AddRefused(Client("10.0.0.5", 5), "/e", TransferDirection::Download);
        done.Moved(100);
        failed->Moved(30);
        given_up.Moved(7);
        running.Moved(1000);
        EXPECT_EQ(registry.Counts().running, 4u);
        EXPECT_EQ(registry.Counts().bytesToday, 1137u);
        done.End(TransferOutcome::Done);
        given_up.End(TransferOutcome::Abandoned);
        // `failed` ends as Failed when it goes; `running` still runs here.
        failed.reset();
        const TransferCounts counts = registry.Counts();
        EXPECT_EQ(counts.running, 1u);
        EXPECT_EQ(counts.done, 1u);
        EXPECT_EQ(counts.failed, 2u);
        EXPECT_EQ(counts.bytesToday, 1137u);  // though the ended entries are gone already
        EXPECT_LE(registry.Size(), 2u);

        day = 20261213;  // midnight: the running transfer's bytes so far count on the new day
        EXPECT_EQ(registry.Counts().bytesToday, 1000u);
        running.Moved(24);
        running.End(TransferOutcome::Done);
    }
    const TransferCounts counts = registry.Counts();
    EXPECT_EQ(counts.running, 0u);
    EXPECT_EQ(counts.done, 2u);
    EXPECT_EQ(counts.failed, 2u);
    EXPECT_EQ(counts.bytesToday, 1024u);
}

TEST(TransferRegistry, AnEntryShowsItsTransferUntilSomeSecondsAfterItsEnd) {
    FakeClockRegistry fake({.linger = 5s});
    const Clock::time_point started = fake.now;
    {
        RegisteredTransfer transfer(fake.registry, Client("192.168.7.20", 50123), "/srv/fw.img",
                                    TransferDirection::Download, 2000);
        fake.now += 1s;
        transfer.Moved(512);
        transfer.Moved(512);
        TransferList list = fake.registry.Snapshot();
        ASSERT_EQ(list.transfers.size(), 1u);
        const TransferSnapshot& s = list.transfers[0];
        EXPECT_EQ(list.now, started + 1s);
        EXPECT_EQ(s.clientAddress, "192.168.7.20");
        EXPECT_EQ(s.clientPort, 50123);
        EXPECT_EQ(s.path, "/srv/fw.img");
        EXPECT_EQ(s.direction, TransferDirection::Download);
        EXPECT_EQ(s.bytes, 1024u);
        EXPECT_EQ(s.total, 2000u);
        EXPECT_EQ(s.start, started);
        EXPECT_EQ(s.outcome, TransferOutcome::Running);

        fake.now += 2s;
        transfer.Moved(976);
        transfer.End(TransferOutcome::Done);
        transfer.Moved(512);  // nothing counts once it has ended
    }  // and the destructor leaves the outcome alone
    TransferList list = fake.registry.Snapshot();
    ASSERT_EQ(list.transfers.size(), 1u);
    EXPECT_EQ(list.transfers[0].outcome, TransferOutcome::Done);
    EXPECT_EQ(list.transfers[0].bytes, 2000u);
    EXPECT_EQ(list.transfers[0].end, started + 3s);

    fake.now += 4999ms;
    EXPECT_EQ(fake.registry.Snapshot().transfers.size(), 1u);
    fake.now += 1ms;
    EXPECT_TRUE(fake.registry.Snapshot().transfers.empty());
    EXPECT_EQ(fake.registry.Size(), 0u);
}

TEST(TransferRegistry, EndsAreRecordedAsTheTransferSaysAndAnUnendedOneHasFailed) {
    FakeClockRegistry fake;
    {
        RegisteredTransfer upload(fake.registry, Client("10.0.0.2", 1), "/srv/up.bin",
                                  TransferDirection::Upload, std::nullopt);
        upload.Moved(100);
        RegisteredTransfer silent(fake.registry, Client("10.0.0.3", 2), "/srv/a.bin",
                                  TransferDirection::Download, 0);
        silent.End(TransferOutcome::Abandoned);
        // `upload` returns early, without an end of its own.
    }
    fake.registry.AddRefused(Client("10.0.0.4", 3), "../etc/passwd\n[fake] line",
                             TransferDirection::Upload);
    const TransferList list = fake.registry.Snapshot();
    ASSERT_EQ(list.transfers.size(), 3u);
    EXPECT_EQ(list.transfers[0].outcome, TransferOutcome::Failed);
    EXPECT_EQ(list.transfers[0].total, std::nullopt);
    EXPECT_EQ(list.transfers[0].bytes, 100u);
    EXPECT_EQ(list.transfers[1].outcome, TransferOutcome::Abandoned);
    EXPECT_EQ(list.transfers[1].total, 0u);
    EXPECT_EQ(list.transfers[2].outcome, TransferOutcome::Refused);
    EXPECT_EQ(list.transfers[2].direction, TransferDirection::Upload);
    EXPECT_EQ(list.transfers[2].path, "../etc/passwd\\x0A[fake] line");  // one line, as logged
    // Ordered by id, whatever order they ended in.
    EXPECT_LT(list.transfers[0].id, list.transfers[1].id);
    EXPECT_LT(list.transfers[1].id, list.transfers[2].id);
}

TEST(TransferRegistry, AFloodOfRequestsNeverGrowsItPastItsLimits) {
    FakeClockRegistry fake({.maxRunning = 32, .maxEnded = 64, .linger = 1h});
    // Transfers that end at once and refusals, far more than the registry keeps.
    for (int i = 0; i < 20000; ++i) {
        if (i % 2) {
            fake.registry.AddRefused(Client("10.1.1.1", static_cast<std::uint16_t>(i)), "x",
                                     TransferDirection::Download);
        } else {
            RegisteredTransfer t(fake.registry, Client("10.1.1.1", static_cast<std::uint16_t>(i)),
                                 "x", TransferDirection::Upload, std::nullopt);
        }
        ASSERT_LE(fake.registry.Size(), 64u) << i;
    }
    // Clients that hold their transfers open: past the running cap a transfer runs unlisted.
    std::vector<std::unique_ptr<RegisteredTransfer>> held;
    for (int i = 0; i < 100; ++i) {
        held.push_back(std::make_unique<RegisteredTransfer>(
            fake.registry, Client("10.1.1.2", static_cast<std::uint16_t>(i)), "y",
            TransferDirection::Download, 10));
        held.back()->Moved(5);
    }
    EXPECT_EQ(fake.registry.Size(), 32u + 64u);
    const TransferList list = fake.registry.Snapshot();
    ASSERT_EQ(list.transfers.size(), 96u);
    // The newest 64 ended ones and the first 32 held ones.
    EXPECT_EQ(list.transfers[0].clientPort, 20000 - 64);
    EXPECT_EQ(list.transfers[62].outcome, TransferOutcome::Failed);
    EXPECT_EQ(list.transfers[63].outcome, TransferOutcome::Refused);
    EXPECT_EQ(list.transfers[64].outcome, TransferOutcome::Running);
    EXPECT_EQ(list.transfers[64].clientPort, 0);
    EXPECT_EQ(list.transfers[95].clientPort, 31);
    held.clear();  // the unlisted ones end without touching anything
    EXPECT_EQ(fake.registry.Size(), 64u);
}

TEST(TransferRegistry, ManyTransferThreadsBesideAReader) {
    constexpr int kThreads = 8;
    constexpr int kTransfers = 100;  // each thread's
    constexpr int kBlocks = 200;
    TransferRegistry registry({.maxEnded = kThreads * kTransfers, .linger = 1h});
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < kTransfers; ++n) {
                RegisteredTransfer transfer(registry, Client("127.0.0.1", static_cast<std::uint16_t>(t)),
                                            "/srv/f" + std::to_string(n), TransferDirection::Download,
                                            std::uint64_t{kBlocks} * 512);
                for (int b = 0; b < kBlocks; ++b) transfer.Moved(512);
                if (n % 3 == 0) transfer.End(TransferOutcome::Done);
            }
            running.fetch_sub(1);
        });
    }
    // Reads while they run: ids ascend, and no entry's bytes ever go back or past its total.
    std::map<std::uint64_t, std::uint64_t> lastBytes;
    for (int reads = 0; reads < 100000 && running.load() > 0; ++reads) {
        const TransferList list = registry.Snapshot();
        for (std::size_t i = 0; i < list.transfers.size(); ++i) {
            const TransferSnapshot& s = list.transfers[i];
            if (i > 0) {
                ASSERT_LT(list.transfers[i - 1].id, s.id);
            }
            ASSERT_LE(s.bytes, std::uint64_t{kBlocks} * 512);
            ASSERT_GE(s.bytes, lastBytes[s.id]);
            lastBytes[s.id] = s.bytes;
        }
    }
    for (auto& thread : threads) thread.join();

    const TransferList list = registry.Snapshot();
    ASSERT_EQ(list.transfers.size(), std::size_t{kThreads * kTransfers});
    int done = 0;
    for (const TransferSnapshot& s : list.transfers) {
        EXPECT_EQ(s.bytes, std::uint64_t{kBlocks} * 512);
        EXPECT_NE(s.outcome, TransferOutcome::Running);
        if (s.outcome == TransferOutcome::Done) ++done;
    }
    EXPECT_EQ(done, kThreads * ((kTransfers + 2) / 3));
}

}  // namespace
}  // namespace revuzada
