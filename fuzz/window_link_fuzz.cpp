// A whole windowed download, our sender to our receiver, through a link whose every fault the
// input decides: each datagram, either way, is lost, passed once or twice, each copy after its
// own delay (so that datagrams overtake each other). When the input runs out the link turns
// clean.
//
// Checks: the transfer never livelocks. While faults go on it moves on or ends by its
// time-outs and retries; once the link is clean it ends within a bound of datagrams and time
// (a few windows and a few time-outs). A download that ends complete delivered every byte
// in order; one that ends otherwise did so by running out of retries.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <queue>
#include <vector>

#include "fuzz_check.h"
#include "log/catalogue.h"
#include "tftp/packet.h"
#include "tftp/window_transfer.h"

using namespace revuzada;
using namespace std::chrono_literals;

namespace {

using Time = TransferClock::time_point;
using Bytes = std::vector<std::uint8_t>;

struct InFlight {
    Time at;
    std::uint64_t order;
    bool toClient;
    Bytes bytes;
    bool operator>(const InFlight& o) const { return at != o.at ? at > o.at : order > o.order; }
};

class Link {
public:
    explicit Link(FuzzedDataProvider& in) : in_(in) {}
    void Send(bool toClient, Bytes bytes, Time now) {
        ++sent;
        int copies = 1;
        if (in_.remaining_bytes() > 0) {
            const auto fate = in_.ConsumeIntegral<std::uint8_t>();
            copies = fate < 20 ? 0 : fate < 40 ? 2 : 1;
        }
        for (int c = 0; c < copies; ++c) {
            const auto delay = in_.remaining_bytes() > 0
                                   ? std::chrono::microseconds(in_.ConsumeIntegralInRange(50, 4000))
                                   : std::chrono::microseconds(200);
            queue_.push({now + delay, order_++, toClient, bytes});
        }
    }
    bool clean() const { return in_.remaining_bytes() == 0; }
    bool empty() const { return queue_.empty(); }
    Time next() const { return queue_.top().at; }
    InFlight Take() {
        InFlight top = queue_.top();
        queue_.pop();
        return top;
    }
    std::uint64_t sent = 0;

private:
    FuzzedDataProvider& in_;
    std::priority_queue<InFlight, std::vector<InFlight>, std::greater<>> queue_;
    std::uint64_t order_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    WindowSettings s;
    s.blockSize = in.ConsumeIntegralInRange<std::uint16_t>(8, 64);
    s.windowSize = in.ConsumeIntegralInRange<std::uint16_t>(1, 24);
    s.retries = in.ConsumeIntegralInRange(1, 5);
    s.timeout = std::chrono::seconds(in.ConsumeIntegralInRange(1, 3));
    s.linger = 2 * s.timeout;
    const std::uint64_t blocks = in.ConsumeIntegralInRange<std::uint64_t>(0, 120);
    Bytes file(blocks * s.blockSize + in.ConsumeIntegralInRange<std::size_t>(0, s.blockSize - 1));
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 31 + 7);

    Link link(in);
    WindowedReadTransfer server(s, file.size());
    WindowedWriteTransfer client(s);
    Bytes stored;
    bool serverOver = false, clientOver = false;
    int serverEnd = -1;
    Time now = Time{} + 24h;

    auto serverStep = [&](const WindowStep& step) {
        if (step.action == WindowStep::Do::End) {
            serverOver = true;
            serverEnd = step.logId;
        } else if (step.action == WindowStep::Do::SendBlocks) {
            for (std::uint64_t i = step.first; i <= step.last; ++i) {
                const auto header = DataHeader(i);
                Bytes packet(header.begin(), header.end());
                const auto from = file.begin() + static_cast<std::ptrdiff_t>(server.BlockOffset(i));
                packet.insert(packet.end(), from, from + static_cast<std::ptrdiff_t>(server.BlockLength(i)));
                link.Send(true, std::move(packet), now);
            }
        }
    };
    auto clientStep = [&](WindowStep step, const Bytes& datagram) {
        if (step.action == WindowStep::Do::Store) {
            FUZZ_CHECK(step.first == client.stored() + 1);
            stored.insert(stored.end(), datagram.begin() + 4, datagram.end());
            step = client.Stored(now);
        }
        if (step.action == WindowStep::Do::End) clientOver = true;
        if (step.action == WindowStep::Do::SendAck || step.action == WindowStep::Do::Complete)
            link.Send(false, Bytes(client.Ack().begin(), client.Ack().end()), now);
    };

    serverStep(server.Start(now));
    client.Start(now);  // its ACK 0 stands for the request the server has
    Time cleanSince{};
    std::uint64_t sentWhenClean = 0;
    for (int events = 0; !(serverOver && clientOver); ++events) {
        FUZZ_CHECK(events < 2'000'000);
        if (link.clean() && cleanSince == Time{}) {
            cleanSince = now;
            sentWhenClean = link.sent;
        }
        Time next = Time::max();
        if (!serverOver) next = std::min(next, server.Deadline());
        if (!clientOver) next = std::min(next, client.Deadline());
        if (!link.empty() && link.next() <= next) {
            InFlight d = link.Take();
            now = std::max(now, d.at);
            if (d.toClient && !clientOver) clientStep(client.OnDatagram(d.bytes, now), d.bytes);
            if (!d.toClient && !serverOver) serverStep(server.OnDatagram(d.bytes, now));
            continue;
        }
        FUZZ_CHECK(next != Time::max());
        now = std::max(now, next);
        if (!serverOver && server.Deadline() <= now) serverStep(server.OnTimeout(now));
        if (!clientOver && client.Deadline() <= now) clientStep(client.OnTimeout(now), {});
    }
    if (cleanSince == Time{}) {
        cleanSince = now;
        sentWhenClean = link.sent;
    }

    // Once the link is clean: at most what is left, a window per retry of each side and a few
    // resends on the round trip, and the time-outs of both sides' retries and the receiver's
    // wait after its final ACK.
    const std::uint64_t window = s.windowSize;
    const std::uint64_t total = server.finalBlock();
    FUZZ_CHECK(link.sent - sentWhenClean <= 2 * total + (2 * s.retries + 24) * (window + 1) + 8);
    FUZZ_CHECK(now - cleanSince <= (2 * s.retries + 5) * s.timeout + 2s + total * 2ms);
    if (serverEnd == IDS_TRANSFER_DONE) {
        FUZZ_CHECK(stored == file);
    } else {
        FUZZ_CHECK(serverEnd == IDS_TRANSFER_TIMEOUT);
    }
    return 0;
}
