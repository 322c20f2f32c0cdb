// IPv6 beside IPv4, and control over who may use the server: allowed networks, read-only
// serving and the transfer port range, against the built program with real clients.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/transfer_fixture.h"

namespace revuzada::test {
namespace {

// A TFTP ERROR packet: opcode 5, error code 2, the text and its closing NUL, 4 + 16 + 1 = 21
// bytes. The length has to be given because the literal starts with NUL bytes, and without it the
// string would end at the first one.
const std::string kAccessViolation = std::string("\0\5\0\2Access violation\0", 21);
// The refusal for a full server: opcode 5, error code 0, then the 35-character text and a NUL, 4 +
// 35 + 1 = 40 bytes.
const std::string kBusy = std::string("\0\5\0\0Too many transfers; try again later\0", 40);

// Checks for IPv6 by binding a UDP socket to ::1 with port 0. It returns false if either the
// socket or the bind fails, and closes the socket in both cases.
bool HasIpv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Builds a 20-byte datagram: the four-byte mark, then the type as a little-endian 32-bit field,
// then zeros. The value field and the trailing 8 bytes are therefore 0.
std::string NotifyDatagram(std::uint8_t type) {
    std::string d = "NQVZ";
    d += std::string{static_cast<char>(type), 0, 0, 0};
    d.resize(20, '\0');
    return d;
}

// The brackets are needed for an IPv6 literal in a URL. The single quotes stop the shell from
// reading them as a glob pattern.
std::string V6Url(std::uint16_t port, const std::string& name) {
    return "'tftp://[::1]:" + std::to_string(port) + "/" + name + "'";
}

// Runs its tests only where ::1 can be bound. Each test starts its own server process, listening
// on both address families unless told otherwise.
class Ipv6Access : public Transfers {
protected:
    void SetUp() override {
        // The skip happens before the base SetUp, so a machine without IPv6 has nothing installed
        // or started.
        if (!HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
        Transfers::SetUp();
    }

    // Starts the program on both families (no --bind unless `extra` has one) and waits for the
    // address line `ready`.
    void StartOn(std::vector<std::string> extra, const std::string& ready = "Local IPv4") {
        // The argument list is built here rather than from HeadlessArgs, so the program gets no
        // --bind unless `extra` supplies one.
        std::vector<std::string> args = {"--headless", "--tftp-port", std::to_string(port),
                                         "--notify-port", std::to_string(notifyPort),
                                         "--serve-dir", served.string(), "--timeout", "1",
                                         "--retries", "2"};
        args.insert(args.end(), extra.begin(), extra.end());
        server.emplace(dir.path(), args);
        // If the ready line never appears, both output streams are printed to show why.
        ASSERT_TRUE(server->WaitForStdout(ready)) << server->Stdout() << server->Stderr();
    }

    // Resetting the process lets a later StartOn in the same test emplace a new server on the same
    // ports.
    void Stop() {
        server->Signal(SIGTERM);
        EXPECT_EQ(server->WaitExit(3s), 0);
        server.reset();
    }

    // What `peer` hears back for a read request of `name`, or "" for nothing within `wait`.
    static std::string Answer(UdpPeer& peer, std::uint16_t to, const std::string& request,
                              std::chrono::milliseconds wait = 2s, std::uint16_t* from = nullptr) {
        // Sends one datagram and returns the first reply. value_or turns a timeout into "", so ""
        // always means silence within `wait`.
        peer.SendTo(to, request);
        return peer.Receive(wait, from).value_or("");
    }

    // A free UDP port for the notification listener, taken when the fixture is built.
    std::uint16_t notifyPort = FreeUdpPort();
};

TEST_F(Ipv6Access, RealClientsOverIpv6AndIpv4AgainstTheDefault) {
    StartOn({"--options"});
    const std::string content = PatternBytes(300000, 6);
    WriteFile(served / "image.bin", content);
    const std::string p = std::to_string(port);
    const auto out = dir.path() / "out.bin";
    struct Client {
        const char* name;
        std::string command;
    };
    // Every client writes to the same `out` file. The remove at the top of the loop keeps a client
    // that wrote nothing from passing on the previous client's file.
    const Client downloads[] = {
        {"curl", "curl -s -o " + out.string() + " " + V6Url(port, "image.bin")},
        {"curl, no options", "curl -s --tftp-no-options -o " + out.string() + " " + V6Url(port, "image.bin")},
        {"curl, blksize 1400", "curl -s --tftp-blksize 1400 -o " + out.string() + " " + V6Url(port, "image.bin")},
        {"tftp-hpa -6", "tftp -6 ::1 " + p + " -m binary -c get image.bin " + out.string()},
        {"atftp", "atftp -g -r image.bin -l " + out.string() + " ::1 " + p + " 2>/dev/null"},
        {"atftp, blksize", "atftp --option 'blksize 1428' -g -r image.bin -l " + out.string() + " ::1 " + p + " 2>/dev/null"},
        {"curl over IPv4", "curl -s -o " + out.string() + " " + Url(port, "image.bin")},
    };
    for (const Client& c : downloads) {
        std::filesystem::remove(out);
        // ASSERT stops at the first client whose command fails, naming it.
        ASSERT_EQ(Shell(c.command), 0) << c.name;
        EXPECT_TRUE(ReadFile(out) == content) << c.name;
    }
    WriteFile(dir.path() / "up.bin", content);
    ASSERT_EQ(Shell("curl -s -T " + (dir.path() / "up.bin").string() + " " + V6Url(port, "up6.bin")), 0);
    EXPECT_TRUE(ReadFile(served / "up6.bin") == content);
    ASSERT_EQ(Shell("curl -s --tftp-no-options -T " + (dir.path() / "up.bin").string() + " " +
                    V6Url(port, "up6-plain.bin")), 0);
    EXPECT_TRUE(ReadFile(served / "up6-plain.bin") == content);

    EXPECT_TRUE(LogShows("New TFTP request from ::1", 8));
    EXPECT_TRUE(LogShows("New TFTP request from 127.0.0.1"));
    // A dual-stack socket reports IPv4 peers as ::ffff:-mapped addresses. This check requires the
    // plain IPv4 form in the log.
    EXPECT_EQ(server->Stdout().find("::ffff:"), std::string::npos) << "an IPv4 client is named as such";
}

TEST_F(Ipv6Access, ABoundAddressServesItsFamilyAlone) {
    WriteFile(served / "f.bin", "twelve bytes");
    const std::string rrq = RequestPacket(1, "f.bin");
    // The whole file, 12 bytes, fits in DATA block 1. It is shorter than 512 bytes, so that one
    // packet is also the last.
    const std::string data = std::string("\0\3\0\1", 4) + "twelve bytes";
    {
        StartOn({"--bind", "::1"}, "Local IPv6 address: ::1");
        UdpPeer v6("::1"), v4;
        EXPECT_EQ(Answer(v6, port, rrq), data);
        // A 500 ms wait is enough to show that no answer is coming, and it keeps the test short.
        EXPECT_EQ(Answer(v4, port, rrq, 500ms), "") << "--bind ::1 serves no IPv4 client";
        EXPECT_EQ(server->Stdout().find("Local IPv4"), std::string::npos);
        Stop();
    }
    {
        StartOn({"--bind", "127.0.0.1"}, "Local IPv4 address: 127.0.0.1");
        UdpPeer v6("::1"), v4;
        EXPECT_EQ(Answer(v4, port, rrq), data);
        EXPECT_EQ(Answer(v6, port, rrq, 500ms), "") << "--bind 127.0.0.1 serves no IPv6 client";
        EXPECT_EQ(server->Stdout().find("Local IPv6"), std::string::npos);
        Stop();
    }
    {
        // Ready is judged by the IPv6 address line, so both bindings are checked before the
        // clients ask.
        StartOn({"--bind", "127.0.0.1", "--bind", "::1"}, "Local IPv6 address: ::1");
        UdpPeer v6("::1"), v4;
        EXPECT_EQ(Answer(v4, port, rrq), data);
        EXPECT_EQ(Answer(v6, port, rrq), data);
    }
}

TEST_F(Ipv6Access, NotificationsAreAnsweredOverIpv6AsOverIpv4) {
    WriteFile(dir.path() / "fwpack.img", "image");
    StartOn({});
    UdpPeer v6("::1"), v4;
    std::uint16_t from6 = 0, from4 = 0;
    // The notification listener opens its ports beside the request listener: ask until it
    // answers, a bounded number of times.
    std::string over6;
    // Up to 10 tries of 500 ms each, at most about 5 s, to cover the listener opening after the
    // request listener.
    for (int i = 0; i < 10 && over6.empty(); ++i) over6 = Answer(v6, notifyPort, NotifyDatagram(0), 500ms, &from6);
    // Asked once only, with a longer wait, after IPv6 has already been answered.
    const std::string over4 = Answer(v4, notifyPort, NotifyDatagram(0), 2s, &from4);
    ASSERT_FALSE(over6.empty());
    EXPECT_EQ(over6, over4) << "the same bytes";
    // The reply comes from the notification port itself, not from a port of its own as a
    // transfer's DATA does.
    EXPECT_EQ(from6, notifyPort);
    EXPECT_TRUE(LogShows("Device ::1 asked for the firmware image; answered"));
    EXPECT_TRUE(LogShows("Device 127.0.0.1 asked for the firmware image; answered"));
    // Type 7 gets no reply check; only its log line is awaited.
    v6.SendTo(notifyPort, NotifyDatagram(7));
    EXPECT_TRUE(LogShows("Device ::1: notification type 7"));
}

// Who is served with --allow: each client by the networks, on both ports.
TEST_F(Ipv6Access, AllowedNetworksServeTheirClientsAndRefuseTheRest) {
    WriteFile(served / "f.bin", "twelve bytes");
    WriteFile(dir.path() / "fwpack.img", "image");
    StartOn({"--allow", "127.0.0.2/32", "--allow", "::1/128"});
    const std::string data = std::string("\0\3\0\1", 4) + "twelve bytes";
    struct Case {
        const char* client;
        std::string datagram;
        std::string answer;  // "" for none
    };
    const Case cases[] = {
        {"127.0.0.2", RequestPacket(1, "f.bin"), data},
        {"::1", RequestPacket(1, "f.bin"), data},
        {"127.0.0.1", RequestPacket(1, "f.bin"), kAccessViolation},
        {"127.0.0.1", RequestPacket(2, "new.bin"), kAccessViolation},
        {"127.0.0.1", AckPacket(1), ""},          // not a request: no answer at all
        {"127.0.0.1", std::string("\0", 1), ""},
        {"127.0.0.3", RequestPacket(1, "f.bin"), kAccessViolation},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.client);
        UdpPeer peer(c.client);
        // Cases that expect silence wait only 400 ms.
        EXPECT_EQ(Answer(peer, port, c.datagram, c.answer.empty() ? 400ms : 2s), c.answer);
    }
    EXPECT_FALSE(std::filesystem::exists(served / "new.bin"));
    // One line at once, then at most one a second with the number refused meanwhile: the
    // three refusals are all counted, the first line names the first client, the last the last.
    EXPECT_TRUE(LogShows("1 requests refused: not in the allowed networks (the last from 127.0.0.1)"));
    EXPECT_TRUE(LogShows("not in the allowed networks (the last from 127.0.0.3)"));
    // Adds up the number after "] " on every refusal line, for example 1 from the first line plus
    // 2 from a later one, 3 in all.
    unsigned refused = 0;
    for (const std::string& line : SplitLines(server->Stdout())) {
        const auto at = line.find("] ");
        if (at != std::string::npos && line.find("requests refused: not in the allowed networks") != std::string::npos)
            refused += static_cast<unsigned>(std::stoul(line.substr(at + 2)));
    }
    EXPECT_EQ(refused, 3u);
    EXPECT_EQ(Count(server->Stdout(), "Malformed TFTP request from 127.0.0.1"), 0u);

    // The notification port: an outsider is logged, not answered.
    UdpPeer outsider("127.0.0.1"), device("::1");
    // Once the device has been answered the port is known to be open, so the outsider's silence
    // means refusal and not a listener still starting.
    std::string answered;  // the port is open once the device is answered
    for (int i = 0; i < 10 && answered.empty(); ++i) answered = Answer(device, notifyPort, NotifyDatagram(0), 500ms);
    EXPECT_FALSE(answered.empty());
    EXPECT_EQ(Answer(outsider, notifyPort, NotifyDatagram(0), 400ms), "");
    EXPECT_TRUE(LogShows("1 notifications ignored: not in the allowed networks (the last from 127.0.0.1)"));
    EXPECT_EQ(Count(server->Stdout(), "Device 127.0.0.1"), 0u);
}

TEST_F(Ipv6Access, ReadOnlyRefusesEveryUploadAndServesDownloads) {
    WriteFile(served / "f.bin", "twelve bytes");
    WriteFile(served / "kept.bin", "old");
    StartOn({"--read-only", "--options"});
    UdpPeer v4, v6("::1");
    EXPECT_EQ(Answer(v4, port, RequestPacket(2, "new.bin")), kAccessViolation);
    // An upload over IPv6 with a tsize option, naming a file that exists, is refused in the same
    // way.
    EXPECT_EQ(Answer(v6, port, RequestPacket(2, "kept.bin", TftpOptions{{"tsize", "3"}})), kAccessViolation);
    EXPECT_TRUE(LogShows("1 uploads refused: the server is read-only (the last from 127.0.0.1)"));
    EXPECT_TRUE(LogShows("1 uploads refused: the server is read-only (the last from ::1)"));
    EXPECT_FALSE(std::filesystem::exists(served / "new.bin"));
    EXPECT_EQ(ReadFile(served / "kept.bin"), "old");
    // curl must exit non-zero, and nothing may be created under its name.
    EXPECT_NE(Shell("curl -s -T " + (served / "f.bin").string() + " " + V6Url(port, "curl.bin")), 0);
    EXPECT_FALSE(std::filesystem::exists(served / "curl.bin"));
    EXPECT_EQ(Download(port, "f.bin").data, "twelve bytes");
}

// Every transfer socket takes its port from the range; with none free a request is told to
// come back later. The families have ports of their own.
TEST_F(Ipv6Access, TransfersTakeTheirPortsFromTheRange) {
    // The range holds a single port, so only one IPv4 transfer can run at a time.
    const std::uint16_t only = FreeUdpPort();
    // 600 bytes split into DATA 1 of 512 bytes and DATA 2 of 88 bytes. The 4 + 88 check below
    // depends on this.
    WriteFile(served / "two.bin", std::string(600, 'x'));
    StartOn({"--port-range", std::to_string(only) + "-" + std::to_string(only)});
    UdpPeer holder, waiting("127.0.0.2"), v6("::1");
    std::uint16_t from = 0;
    const std::string first = Answer(holder, port, RequestPacket(1, "two.bin"), 2s, &from);
    ASSERT_EQ(first.substr(0, 4), std::string("\0\3\0\1", 4));
    EXPECT_EQ(from, only) << "the transfer's port is the range's";
    EXPECT_EQ(Answer(waiting, port, RequestPacket(1, "two.bin")), kBusy) << "no port of the range is free";
    EXPECT_TRUE(LogShows("1 requests refused: limit"));

    std::uint16_t from6 = 0;
    // The IPv6 transfer is given the same port number as the IPv4 one: the check on from6 requires
    // it.
    EXPECT_EQ(Answer(v6, port, RequestPacket(1, "two.bin"), 2s, &from6).substr(0, 4), std::string("\0\3\0\1", 4));
    EXPECT_EQ(from6, only) << "an IPv6 transfer may use the port an IPv4 one holds";

    // The first transfer ends; its port is free again.
    holder.SendTo(from, AckPacket(1));
    ASSERT_EQ(holder.Receive(2s).value_or("").size(), 4u + 88u);
    holder.SendTo(from, AckPacket(2));
    ASSERT_TRUE(LogShows("Transfer of " + served.string() + "/two.bin complete"));
    std::string again;
    // Up to 20 tries, 100 ms apart while the answer is still kBusy.
    for (int i = 0; i < 20 && again.substr(0, 4) != std::string("\0\3\0\1", 4); ++i) {
        again = Answer(waiting, port, RequestPacket(1, "two.bin"), 2s, &from);
        if (again == kBusy) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(again.substr(0, 4), std::string("\0\3\0\1", 4));
    EXPECT_EQ(from, only);
}

}  // namespace
}  // namespace revuzada::test
