// The load client: N transfers (or notification queries) at a time from one thread, each in
// lock-step with its server, or with the block size and window it grants when options are
// asked for, every byte checked. One epoll loop drives all of them, so the client adds as
// little work as it can to the CPU it shares with the server.

#include "load_client.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <thread>

namespace bench {

bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& into) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    into.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

namespace {

constexpr std::array<std::uint8_t, 4> kNotifyMagic = {'N', 'Q', 'V', 'Z'};
constexpr std::size_t kNotifySize = 20;
constexpr auto kScanEvery = std::chrono::milliseconds(20);  // deadline checks

struct Slot {
    int fd = -1;
    bool busy = false;
    int index = 0;            // which transfer of the run
    std::uint16_t tid = 0;    // the server's port for this transfer (network order); 0 before
    std::uint16_t block = 0;  // get: DATA block expected; put: block waiting for its ACK
    std::size_t offset = 0;   // bytes moved so far
    std::size_t lastData = 0; // put: payload length of the DATA outstanding
    bool dataSent = false;    // put: past ACK 0 (block numbers wrap, so 0 alone cannot tell)
    bool mismatch = false;
    std::array<std::uint8_t, kMaxPacket> last{};  // the packet a time-out sends again
    std::size_t lastLength = 0;
    Where lastTo{};
    Clock::time_point deadline;
    int retriesUsed = 0;
    // With options: blocks counted from 1 in 64 bits, the wire carrying the low 16 bits.
    std::size_t blockSize = kBlock;
    std::uint64_t window = 1;
    bool oack = false;
    std::uint64_t held = 0;        // get: blocks 1..held received in order; put: acknowledged
    std::uint64_t acked = 0;       // get: the block our last ACK named
    std::uint64_t sent = 0;        // put: the highest block sent
    std::uint64_t finalBlock = 0;  // put: the last (short) block
    bool gapReported = false;      // get: a gap was reported since the last block in order
    bool ackPending = false;       // get with an ACK delay: an ACK waits to go out
    bool finishAfterAck = false;   // ... and it is the final one: the transfer ends once it is sent
};

// A field of /proc/PID/status ("Threads", "VmHWM"), as a number; -1 when it cannot be read.
long StatusField(int pid, const char* field) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    std::FILE* f = std::fopen(path, "r");
    if (!f) return -1;
    char line[256];
    long value = -1;
    const std::size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
            value = std::strtol(line + n + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return value;
}

class Runner {
public:
    explicit Runner(const ClientOptions& o) : o_(o), server_(Where::Of(o.host, o.port)) {}

    bool Prepare(std::string& error) {
        if (o_.op == "get" || o_.op == "put") {
            if (!ReadWholeFile(o_.contentPath, content_)) {
                error = "cannot read " + o_.contentPath;
                return false;
            }
        }
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        slots_.resize(static_cast<std::size_t>(std::max(1, std::min(o_.concurrency, o_.count))));
        return epoll_ >= 0;
    }

    ClientResult Run() {
        ClientResult r;
        r.op = o_.op;
        r.count = o_.count;
        const auto start = Clock::now();
        const auto hardStop = start + std::chrono::milliseconds(static_cast<long>(o_.maxSeconds * 1000));
        auto nextScan = start + kScanEvery;
        auto nextSample = start;
        for (Slot& s : slots_) free_.push_back(&s);
        StartWaiting();
        std::array<epoll_event, 64> events;
        std::vector<std::uint8_t> buffer(65536);
        while (finished_ < o_.count) {
            if (o_.serverPid > 0 && Clock::now() >= nextSample) {
                nextSample = Clock::now() + std::chrono::milliseconds(50);
                r.serverPeakThreads = std::max(r.serverPeakThreads, StatusField(o_.serverPid, "Threads"));
            }
            int waitMs = static_cast<int>(kScanEvery.count());
            if (!delayed_.empty()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(delayed_.front().due - Clock::now());
                waitMs = std::clamp(static_cast<int>(left.count()), 0, waitMs);
            }
            const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), waitMs);
            for (int i = 0; i < n; ++i) {
                Slot& s = *static_cast<Slot*>(events[static_cast<std::size_t>(i)].data.ptr);
                Where from;
                from.length = sizeof from.a;
                const ssize_t got = ::recvfrom(s.fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                               from.raw(), &from.length);
                if (got < 0) continue;
                OnDatagram(s, buffer.data(), static_cast<std::size_t>(got), from);
            }
            SendDueAcks();
            StartWaiting();
            const auto now = Clock::now();
            if (now >= hardStop) break;
            if (n == 0 || now >= nextScan) {
                nextScan = now + kScanEvery;
                for (Slot& s : slots_) {
                    if (s.busy && now >= s.deadline) OnTimeout(s);
                }
            }
        }
        const auto end = Clock::now();
        // What is still running when the time is up counts as failed.
        stopping_ = true;
        for (Slot& s : slots_) {
            if (s.busy) Finish(s, false);
        }
        failures_ += static_cast<std::uint64_t>(o_.count - started_);
        if (o_.op == "put" && !o_.checkDir.empty()) VerifyUploads();
        r.seconds = Seconds(end - start);
        r.ok = ok_;
        r.failures = failures_;
        r.bytes = bytes_;
        r.blocks = blocks_;
        r.resends = resends_;
        r.oacks = oacks_;
        r.blksize = grantedBlock_;
        r.windowsize = grantedWindow_;
        if (o_.serverPid > 0) {
            r.serverPeakThreads = std::max(r.serverPeakThreads, StatusField(o_.serverPid, "Threads"));
            r.serverPeakKib = StatusField(o_.serverPid, "VmHWM");
        }
        return r;
    }

    ~Runner() {
        for (Slot& s : slots_) {
            if (s.fd >= 0) ::close(s.fd);
        }
        if (epoll_ >= 0) ::close(epoll_);
    }

private:
    std::string UploadName(int index) const {
        return o_.count > 1 ? o_.name + "." + std::to_string(index) : o_.name;
    }

    // Free slots take the next transfers, while there are any to start.
    void StartWaiting() {
        while (!free_.empty() && started_ < o_.count) {
            Slot* s = free_.back();
            free_.pop_back();
            Begin(*s);
        }
    }

    bool OpenSocket(Slot& s) {
        s.fd = ::socket(server_.family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (s.fd < 0) return false;
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.ptr = &s;
        return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, s.fd, &e) == 0;
    }

    void Send(Slot& s, std::size_t length, const Where& to) {
        s.lastLength = length;
        s.lastTo = to;
        s.deadline = Clock::now() + std::chrono::milliseconds(o_.timeoutMs);
        ::sendto(s.fd, s.last.data(), length, 0, to.raw(), to.length);
    }

    bool Windowed() const { return o_.blksize > 0 || o_.windowsize > 0; }

    // The request into s.last, with the options asked for; its length.
    std::size_t Request(Slot& s, std::uint16_t opcode, const std::string& name) {
        std::size_t n = BuildRequest(s.last.data(), opcode, name);
        if (o_.blksize > 0) n = AppendOption(s.last.data(), n, "blksize", o_.blksize);
        if (o_.windowsize > 0) n = AppendOption(s.last.data(), n, "windowsize", o_.windowsize);
        return n;
    }

    Where Tid(const Slot& s) const {
        Where to = server_;
        to.setPort(s.tid);
        return to;
    }

    void Begin(Slot& s) {
        s.busy = true;
        s.index = started_++;
        s.tid = 0;
        s.offset = 0;
        s.mismatch = false;
        s.dataSent = false;
        s.retriesUsed = 0;
        s.blockSize = kBlock;
        s.window = 1;
        s.oack = false;
        s.held = s.acked = s.sent = s.finalBlock = 0;
        s.gapReported = false;
        s.ackPending = s.finishAfterAck = false;
        if (o_.op == "notify") {
            if (s.fd < 0 && !OpenSocket(s)) return Finish(s, false);
            s.last.fill(0);
            std::copy(kNotifyMagic.begin(), kNotifyMagic.end(), s.last.begin());
            return Send(s, kNotifySize, server_);
        }
        if (!OpenSocket(s)) return Finish(s, false);
        if (o_.op == "get") {
            s.block = 1;
            return Send(s, Request(s, kRrq, o_.name), server_);
        }
        s.block = 0;
        Send(s, Request(s, kWrq, UploadName(s.index)), server_);
    }

    void Finish(Slot& s, bool success) {
        s.busy = false;
        ++finished_;
        if (success) {
            ++ok_;
            grantedBlock_ = static_cast<unsigned>(s.blockSize);
            grantedWindow_ = static_cast<unsigned>(s.window);
            if (o_.op == "put") uploaded_.push_back(s.index);
        } else {
            ++failures_;
        }
        if (o_.op != "notify" || !success) {
            if (s.fd >= 0) ::close(s.fd);
            s.fd = -1;
        }
        if (!stopping_) free_.push_back(&s);
    }

    void OnTimeout(Slot& s) {
        if (s.retriesUsed >= o_.retries) return Finish(s, false);
        ++s.retriesUsed;
        ++resends_;
        if (Windowed() && o_.op == "put" && s.dataSent) return SendWindow(s, s.held + 1);
        if (Windowed() && o_.op == "get" && s.tid != 0) return Acknowledge(s);
        Send(s, s.lastLength, s.lastTo);
    }

    void OnDatagram(Slot& s, const std::uint8_t* p, std::size_t n, const Where& from) {
        if (!s.busy || !from.SameHost(server_)) return;
        if (o_.op == "notify") return OnNotifyReply(s, p, n, from);
        if (n < 4) return;
        if (s.tid == 0) s.tid = from.port();  // the first answer fixes the transfer's port
        if (from.port() != s.tid) return;      // another transfer's packet: not ours
        const std::uint16_t opcode = GetU16(p);
        if (opcode == kError) return Finish(s, false);
        if (Windowed()) return o_.op == "get" ? OnWindowedData(s, p, n, opcode) : OnWindowedAck(s, p, n, opcode);
        if (o_.op == "get") return OnData(s, p, n, opcode);
        OnAck(s, p, opcode);
    }

    // ACKs held back by --ack-after-ms, in the order they fall due (the delay is one for all).
    struct DelayedAck {
        Clock::time_point due;
        Slot* slot;
        int index;  // the transfer it belongs to: the slot may have moved on
    };

    void SendDueAcks() {
        const auto now = Clock::now();
        while (!delayed_.empty() && delayed_.front().due <= now) {
            const DelayedAck d = delayed_.front();
            delayed_.pop_front();
            Slot& s = *d.slot;
            if (!s.busy || s.index != d.index || !s.ackPending) continue;
            s.ackPending = false;
            Send(s, 4, Tid(s));
            if (s.finishAfterAck) Finish(s, !s.mismatch && s.offset == content_.size());
        }
    }

    void Pause() const { std::this_thread::sleep_for(std::chrono::microseconds(o_.ackDelayUs)); }

    void TakeOack(Slot& s, const std::uint8_t* p, std::size_t n) {
        const unsigned blksize = OackValue(p, n, "blksize");
        const unsigned windowsize = OackValue(p, n, "windowsize");
        if (blksize >= 8 && blksize <= 65464) s.blockSize = blksize;
        if (windowsize >= 1 && windowsize <= 65535) s.window = windowsize;
        s.oack = true;
        ++oacks_;
    }

    // get with options: ACK the last block held in order.
    void Acknowledge(Slot& s) {
        if (o_.ackDelayUs > 0) Pause();
        PutU16(s.last.data(), kAck);
        PutU16(s.last.data() + 2, static_cast<std::uint16_t>(s.held));
        s.acked = s.held;
        Send(s, 4, Tid(s));
    }

    // Acknowledges the last block of each window and the final block; a block after a gap is
    // not kept, and the gap is reported once by acknowledging the last block held in order.
    void OnWindowedData(Slot& s, const std::uint8_t* p, std::size_t n, std::uint16_t opcode) {
        if (opcode == kOack) {
            if (s.oack || s.held != 0) return;  // a repeat: our ACK 0 was lost; the time-out sends it
            TakeOack(s, p, n);
            return Acknowledge(s);
        }
        if (opcode != kData || n - 4 > s.blockSize) return;
        const auto expected = static_cast<std::uint16_t>(s.held + 1);
        const std::uint16_t block = GetU16(p + 2);
        if (block != expected) {
            const auto ahead = static_cast<std::uint16_t>(block - expected);
            if (ahead < s.window && !s.gapReported) {
                s.gapReported = true;
                ++resends_;
                Acknowledge(s);
            }
            return;  // an older block is a resend and brings nothing new
        }
        const std::size_t payload = n - 4;
        if (s.offset + payload > content_.size() ||
            std::memcmp(content_.data() + s.offset, p + 4, payload) != 0)
            s.mismatch = true;
        s.offset += payload;
        bytes_ += payload;
        ++blocks_;
        ++s.held;
        s.gapReported = false;
        s.retriesUsed = 0;
        const bool last = payload < s.blockSize;
        if (last || s.held - s.acked >= s.window) Acknowledge(s);
        if (last) Finish(s, !s.mismatch && s.offset == content_.size());
    }

    // put with options: blocks s.held + 1 .. `from` .. the window's end go out back to back.
    void SendWindow(Slot& s, std::uint64_t from) {
        const std::uint64_t to = std::min(s.held + s.window, s.finalBlock);
        const Where tid = Tid(s);
        for (std::uint64_t i = from; i <= to; ++i) {
            const std::size_t at = std::min<std::size_t>((i - 1) * s.blockSize, content_.size());
            const std::size_t length = std::min(s.blockSize, content_.size() - at);
            PutU16(packet_.data(), kData);
            PutU16(packet_.data() + 2, static_cast<std::uint16_t>(i));
            std::memcpy(packet_.data() + 4, content_.data() + at, length);
            ::sendto(s.fd, packet_.data(), 4 + length, 0, tid.raw(), tid.length);
        }
        s.sent = std::max(s.sent, to);
        s.deadline = Clock::now() + std::chrono::milliseconds(o_.timeoutMs);
    }

    // An ACK inside what was sent moves the window on to the block after it (after a gap that
    // resends the rest of the window); a repeated ACK sends nothing.
    void OnWindowedAck(Slot& s, const std::uint8_t* p, std::size_t n, std::uint16_t opcode) {
        if (!s.dataSent) {
            if (opcode == kOack) TakeOack(s, p, n);
            else if (opcode != kAck || GetU16(p + 2) != 0) return;
            s.dataSent = true;
            s.finalBlock = content_.size() / s.blockSize + 1;
            return SendWindow(s, 1);
        }
        if (opcode != kAck) return;
        const std::uint64_t distance = static_cast<std::uint16_t>(GetU16(p + 2) - static_cast<std::uint16_t>(s.held));
        if (distance == 0 || distance > s.sent - s.held) return;
        const std::size_t before = std::min<std::size_t>(s.held * s.blockSize, content_.size());
        s.held += distance;
        s.offset = std::min<std::size_t>(s.held * s.blockSize, content_.size());
        bytes_ += s.offset - before;
        blocks_ += distance;
        s.retriesUsed = 0;
        if (s.held == s.finalBlock) return Finish(s, true);
        SendWindow(s, s.held + 1);
    }

    void OnData(Slot& s, const std::uint8_t* p, std::size_t n, std::uint16_t opcode) {
        if (opcode != kData || n > kMaxPacket) return;
        const std::uint16_t block = GetU16(p + 2);
        if (block == static_cast<std::uint16_t>(s.block - 1)) {  // our ACK was lost: again
            if (s.ackPending) return;  // it has not gone out yet
            ++resends_;
            return Send(s, s.lastLength, s.lastTo);
        }
        if (block != s.block) return;
        const std::size_t payload = n - 4;
        if (s.offset + payload > content_.size() ||
            std::memcmp(content_.data() + s.offset, p + 4, payload) != 0)
            s.mismatch = true;
        s.offset += payload;
        bytes_ += payload;
        ++blocks_;
        PutU16(s.last.data(), kAck);
        PutU16(s.last.data() + 2, block);
        s.retriesUsed = 0;
        ++s.block;
        if (o_.ackAfterMs > 0) {
            // The ACK goes out later from the loop; meanwhile no time-out runs for this transfer.
            const auto due = Clock::now() + std::chrono::milliseconds(o_.ackAfterMs);
            s.ackPending = true;
            s.finishAfterAck = payload < kBlock;
            s.lastLength = 4;
            s.lastTo = Tid(s);
            s.deadline = due + std::chrono::milliseconds(o_.timeoutMs);
            delayed_.push_back({due, &s, s.index});
            return;
        }
        if (o_.ackDelayUs > 0) Pause();
        Send(s, 4, Tid(s));
        if (payload < kBlock) Finish(s, !s.mismatch && s.offset == content_.size());
    }

    void OnAck(Slot& s, const std::uint8_t* p, std::uint16_t opcode) {
        if (opcode != kAck || GetU16(p + 2) != s.block) return;  // repeated ACKs are ignored
        if (s.dataSent) {
            s.offset += s.lastData;
            bytes_ += s.lastData;
            ++blocks_;
            if (s.lastData < kBlock) return Finish(s, true);
        }
        ++s.block;
        s.dataSent = true;
        s.lastData = std::min(kBlock, content_.size() - s.offset);
        PutU16(s.last.data(), kData);
        PutU16(s.last.data() + 2, s.block);
        std::memcpy(s.last.data() + 4, content_.data() + s.offset, s.lastData);
        s.retriesUsed = 0;
        Send(s, 4 + s.lastData, Tid(s));
    }

    void OnNotifyReply(Slot& s, const std::uint8_t* p, std::size_t n, const Where& from) {
        if (from.port() != server_.port()) return;
        bool valid = n == kNotifySize;
        if (valid) {
            const bool present = std::equal(kNotifyMagic.begin(), kNotifyMagic.end(), p);
            valid = std::all_of(p + (present ? 4 : 0), p + kNotifySize,
                                [](std::uint8_t b) { return b == 0; });
        }
        ++blocks_;
        Finish(s, valid);
    }

    void VerifyUploads() {
        std::vector<std::uint8_t> stored;
        for (int index : uploaded_) {
            if (!ReadWholeFile(o_.checkDir + "/" + UploadName(index), stored) || stored != content_) {
                --ok_;
                ++failures_;
            }
        }
    }

    const ClientOptions& o_;
    Where server_;
    std::vector<std::uint8_t> content_;
    std::vector<Slot> slots_;
    std::vector<Slot*> free_;  // slots between transfers
    std::vector<int> uploaded_;
    std::deque<DelayedAck> delayed_;
    std::vector<std::uint8_t> packet_ = std::vector<std::uint8_t>(4 + 65464);  // put with options
    int epoll_ = -1;
    bool stopping_ = false;
    int started_ = 0;
    int finished_ = 0;
    std::uint64_t ok_ = 0, failures_ = 0, bytes_ = 0, blocks_ = 0, resends_ = 0, oacks_ = 0;
    unsigned grantedBlock_ = kBlock, grantedWindow_ = 1;
};

}  // namespace

bool RunClient(const ClientOptions& options, ClientResult& result, std::string& error) {
    Runner runner(options);
    if (!runner.Prepare(error)) return false;
    result = runner.Run();
    return true;
}

std::string ResultJson(const ClientResult& r) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "{\"op\": \"%s\", \"count\": %d, \"ok\": %llu, \"failures\": %llu, "
                  "\"bytes\": %llu, \"blocks\": %llu, \"resends\": %llu, \"seconds\": %.6f, "
                  "\"oacks\": %llu, \"blksize\": %u, \"windowsize\": %u, "
                  "\"server_threads\": %ld, \"server_hwm_kib\": %ld}",
                  r.op.c_str(), r.count, static_cast<unsigned long long>(r.ok),
                  static_cast<unsigned long long>(r.failures),
                  static_cast<unsigned long long>(r.bytes),
                  static_cast<unsigned long long>(r.blocks),
                  static_cast<unsigned long long>(r.resends), r.seconds,
                  static_cast<unsigned long long>(r.oacks), r.blksize, r.windowsize,
                  r.serverPeakThreads, r.serverPeakKib);
    return text;
}

}  // namespace bench
