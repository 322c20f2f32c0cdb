#include "tftp/loop_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace revuzada {
namespace {

using namespace std::chrono_literals;
using Socket = LoopSocket<asio::io_context::executor_type>;

// A socket's owner as a transfer is: every wake-up empties the socket before it waits again.
struct Reader : std::enable_shared_from_this<Reader> {
    explicit Reader(asio::io_context& io) : socket(io) {}

    void Wait() { socket.WaitReadable(wait, shared_from_this()); }

    void OnReadable(const asio::error_code& error) {
        last = error;
        if (ended) *ended = error;
        if (error) return;
        char buffer[64];
        ssize_t n;
        while ((n = ::recv(socket.native_handle(), buffer, sizeof buffer, MSG_DONTWAIT)) >= 0)
            got.emplace_back(buffer, static_cast<std::size_t>(n));
        if (got.size() >= wanted) return socket.get_executor().context().stop();
        if (betweenEmptyAndWait) betweenEmptyAndWait();
        Wait();
    }

    Socket socket;
    ReadableWait<Reader> wait;
    std::vector<std::string> got;
    std::size_t wanted = 0;
    std::function<void()> betweenEmptyAndWait;
    asio::error_code last;
    asio::error_code* ended = nullptr;  // outlives the reader
};

class LoopSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        reader = std::make_shared<Reader>(io);
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
        reader->socket.assign(asio::ip::udp::v4(), fd);
        reader->socket.non_blocking(true);
        peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(peer, 0);
        ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    void TearDown() override {
        if (peer >= 0) ::close(peer);
    }

    void Send(const std::string& text) {
        ASSERT_EQ(::send(peer, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    }

    asio::io_context io{1};
    std::shared_ptr<Reader> reader;
    int peer = -1;
};

// Datagrams that come before the first wait, while a wait is queued, and between the receive
// that empties the socket and the next wait, one at a time and two together: each wakes the
// owner, none waits for a later one.
TEST_F(LoopSocketTest, EveryDatagramWakesTheOwnerWheneverItComes) {
    const std::vector<std::string> sent = {"a1", "a2", "b", "c", "d1", "d2", "e", "f"};
    reader->wanted = sent.size();
    std::size_t next = 0;
    Send(sent[next++]);
    Send(sent[next++]);  // before the first wait
    int turn = 0;
    reader->betweenEmptyAndWait = [&] {
        if (next >= sent.size()) return;
        switch (turn++ % 3) {
        case 0:  // before the wait is queued
            Send(sent[next++]);
            break;
        case 1:  // once it is queued: the loop runs this after the owner's handler
            asio::post(io, [&] { Send(sent[next++]); });
            break;
        case 2:  // two at once, while it is queued
            asio::post(io, [&] {
                Send(sent[next++]);
                if (next < sent.size()) Send(sent[next++]);
            });
            break;
        }
    };
    reader->Wait();
    io.run_for(5s);  // stopped by the reader once it has every datagram
    EXPECT_EQ(reader->got, sent);
    EXPECT_FALSE(reader->last);
}

TEST_F(LoopSocketTest, ClosingTheSocketEndsTheWaitAndLetsTheOwnerGo) {
    asio::error_code ended;
    reader->ended = &ended;
    reader->wanted = 1;  // never comes
    reader->Wait();
    Reader* const raw = reader.get();
    asio::post(io, [raw] { raw->socket.close(); });
    const std::weak_ptr<Reader> watched = reader;
    reader.reset();
    ASSERT_FALSE(watched.expired()) << "the queued wait keeps its owner";
    io.run_for(2s);  // returns once no work is left
    EXPECT_EQ(ended, asio::error::operation_aborted);
    EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace revuzada
