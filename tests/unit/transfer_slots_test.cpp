/*
 * Tests of TransferSlots, which counts running transfers against a limit for each client and a
 * limit for all clients together, and of RefusalCounter, which gathers refusals into at most one
 * count a second. The slot tests take and release slots by ClientKey and check active(). One case
 * spreads many threads over a few keys, and one groups IPv6 addresses by their /64.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <thread>
#include <vector>

#include "tftp/transfer_slots.h"
#include "support/tftp_client.h"

namespace revuzada {
namespace {

// Turns an address literal into the key that slots are counted by. Every literal passed here
// parses.
ClientKey Key(const char* address) { return ClientKeyOf(*IpAddress::Parse(address)); }

TEST(TransferSlots, LimitsEachClientAndAllTogether) {
    // The first argument acts as the limit for all clients (5) and the second as each client's
    // limit (3). Once a holds 3 and b holds 2, c finds 5 of 5 taken.
    TransferSlots slots(5, 3);
    const ClientKey a = Key("10.0.0.1"), b = Key("10.0.0.2"), c = Key("10.0.0.3");
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(slots.TryTake(a));
    EXPECT_FALSE(slots.TryTake(a)) << "a's own limit";
    EXPECT_TRUE(slots.TryTake(b));
    EXPECT_TRUE(slots.TryTake(b));
    EXPECT_FALSE(slots.TryTake(c)) << "the limit of all";
    slots.Release(a);
    EXPECT_TRUE(slots.TryTake(c));
    EXPECT_EQ(slots.active(), 5);
    slots.Release(Key("10.9.9.9"));  // holds none: changes nothing
    EXPECT_EQ(slots.active(), 5);
}

// A listener started anew with other limits keeps counting the transfers still running.
TEST(TransferSlots, NewLimitsCountTheSlotsAlreadyTaken) {
    TransferSlots slots(3, 3);
    const ClientKey a = Key("10.0.0.1"), b = Key("10.0.0.2");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(slots.TryTake(a));
    // The limits drop to 2 in all and 1 each while a still holds 3. The count carries over, so b
    // is refused until a is down to 1. Then b gets the single slot its new limit allows.
    slots.SetLimits(2, 1);
    EXPECT_FALSE(slots.TryTake(b)) << "three running, two allowed";
    slots.Release(a);
    slots.Release(a);
    EXPECT_TRUE(slots.TryTake(b));
    EXPECT_FALSE(slots.TryTake(b)) << "b's own new limit";
    slots.SetLimits(10, 5);
    EXPECT_TRUE(slots.TryTake(a));
    // a holds 1 left from its 3 plus the new one, and b holds 1, which makes 3.
    EXPECT_EQ(slots.active(), 3);
}

// One IPv6 host may use many addresses of its /64: they share its limit.
TEST(TransferSlots, CountsAnIpv6ClientByItsSlash64) {
    TransferSlots slots(10, 2);
    EXPECT_TRUE(slots.TryTake(Key("2001:db8:1:2::1")));
    EXPECT_TRUE(slots.TryTake(Key("2001:db8:1:2::2")));
    EXPECT_FALSE(slots.TryTake(Key("2001:db8:1:2:ffff::3"))) << "the same /64";
    EXPECT_TRUE(slots.TryTake(Key("2001:db8:1:3::1"))) << "another /64";
    EXPECT_TRUE(slots.TryTake(Key("10.0.0.1")));
    // The release uses an address never used to take, but it lies in the same /64, so the count
    // drops from 4 to 3. The next take in that /64 then succeeds.
    slots.Release(Key("2001:db8:1:2::9"));
    EXPECT_TRUE(slots.TryTake(Key("2001:db8:1:2::5")));
    EXPECT_EQ(slots.active(), 4);
}

TEST(TransferSlots, BalanceUnderManyThreads) {
    TransferSlots slots(1000, 64);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Eight threads share three consecutive IPv4 keys (t % 3), so they contend on
            // per-client counts as well as the total. Each successful take is paired with a
            // release, so the count must come back to zero.
            const ClientKey client = ClientKeyOf(IpAddress::V4(htonl(0x0A000000u + static_cast<unsigned>(t % 3))));
            for (int i = 0; i < 2000; ++i)
                if (slots.TryTake(client)) slots.Release(client);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(slots.active(), 0);
}

TEST(RefusalCounter, AtMostOneLineASecondWithEveryRefusalCounted) {
    using namespace std::chrono_literals;
    RefusalCounter counter;
    const auto t0 = RefusalCounter::Clock::time_point() + 10s;
    EXPECT_EQ(counter.TakeDue(t0), 0u) << "nothing refused";
    counter.Refused();
    EXPECT_EQ(counter.TakeDue(t0), 1u) << "the first line at once";
    for (int i = 0; i < 40; ++i) counter.Refused();
    // After a line, refusals wait out the second: none are due at 500 ms, all 40 come out together
    // at 1 s, and with none since, nothing is due at 5 s.
    EXPECT_EQ(counter.TakeDue(t0 + 500ms), 0u);
    EXPECT_EQ(counter.TakeDue(t0 + 1s), 40u);
    EXPECT_EQ(counter.TakeDue(t0 + 5s), 0u);
}

}  // namespace
}  // namespace revuzada
