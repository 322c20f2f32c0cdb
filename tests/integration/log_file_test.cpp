// The log file of the built program: complete when the program is killed outright, one
// well-formed line per event whatever bytes a client puts in a name, renamed at its size with
// no line lost, and a flood of one line counted.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "support/server_process.h"
#include "support/tftp_client.h"

namespace revuzada::test {
namespace {

constexpr std::size_t kPrefix = 22;  // "[YYYY-MM-DD hh:mm:ss] "

class LogFile : public ::testing::Test {
protected:
    void SetUp() override {
        ServerProcess::Install(dir.path(), {.ini = "[lang]\nrc=rc_en.dll\n"});
        std::filesystem::create_directory(served);
        auto args = ServerProcess::HeadlessArgs(port, FreeUdpPort());
        args.insert(args.end(), {"--serve-dir", served.string()});
        server.emplace(dir.path(), args);
        ASSERT_TRUE(server->WaitForStdout("Local IPv4")) << server->Stderr();
    }

    TempDir dir;
    std::filesystem::path served = dir.path() / "served";
    std::uint16_t port = FreeUdpPort();
    std::optional<ServerProcess> server;
};

std::vector<std::string> SortedLines(const std::string& text, const std::string& end) {
    auto lines = SplitLines(text, end);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Whether `text` is well-formed UTF-8 holding none of the characters that end a line or reorder
// text (C0 and C1 controls, U+2028, U+2029, U+202A-U+202E, U+2066-U+2069) besides CR LF.
bool PlainUtf8Lines(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80    ? 1
                                   : lead >= 0xF8 ? 0
                                   : lead >= 0xF0 ? 4
                                   : lead >= 0xE0 ? 3
                                   : lead >= 0xC0 ? 2
                                                  : 0;
        if (length == 0 || i + length > text.size()) return false;
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            c = c << 6 | (next & 0x3F);
        }
        const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < least[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        const bool lineEnd = text.compare(i, 2, "\r\n") == 0;
        if (lineEnd) {
            i += 2;
            continue;
        }
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
            (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))
            return false;
        i += length;
    }
    return true;
}

TEST_F(LogFile, KilledOutrightItHoldsEveryEventLoggedBefore) {
    constexpr std::size_t kEvents = 16;
    for (std::size_t i = 0; i < kEvents; ++i) {
        const auto missing = Download(port, "missing-" + std::to_string(i) + ".bin");
        ASSERT_TRUE(missing.errorCode) << missing.failure;
    }
    ASSERT_TRUE(server->WaitForStdoutCount("Cannot open file", kEvents));

    // Nothing stops the program: its buffer reaches the file within a second or so. The wait
    // is bounded well beyond that for a loaded machine; the file must not need a stop.
    const auto start = std::chrono::steady_clock::now();
    while (Count(server->LogFile(), "Cannot open file") < kEvents &&
           std::chrono::steady_clock::now() - start < 10s)
        std::this_thread::sleep_for(50ms);
    server->Signal(SIGKILL);
    EXPECT_EQ(server->WaitExit(5s), 128 + SIGKILL);

    // Every line printed is in the file exactly once, each ending in CR LF.
    const std::string log = server->LogFile();
    EXPECT_EQ(Count(log, "Cannot open file"), kEvents);
    EXPECT_EQ(Count(log, "New TFTP request from 127.0.0.1"), kEvents);
    EXPECT_EQ(SortedLines(log, "\r\n"), SortedLines(server->Stdout(), "\n"));
}

TEST_F(LogFile, NameWithBadUtf8AndALineSeparatorIsOneEscapedLine) {
    // Invalid bytes, then a line separator and a right-to-left override that would show
    // "nib.exe" as "exe.bin" and start what looks like a line of its own.
    const std::string name = "bad\xFF\xC0\xAF" "name\xE2\x80\xA8[2001-02-03 04:05:06] FORGED\xE2\x80\xAE" "nib.exe";
    const auto missing = Download(port, name);
    ASSERT_TRUE(missing.errorCode) << missing.failure;
    ASSERT_TRUE(server->WaitForStdout("FORGED"));
    server->Signal(SIGTERM);
    ASSERT_EQ(server->WaitExit(5s), 0);

    const std::string log = server->LogFile();
    EXPECT_TRUE(PlainUtf8Lines(log));
    EXPECT_EQ(Count(log, "FORGED"), 1u);
    const std::string escaped =
        "Cannot open file " + served.string() +
        "/bad\\xFF\\xC0\\xAFname\\xE2\\x80\\xA8[2001-02-03 04:05:06] FORGED\\xE2\\x80\\xAEnib.exe\r\n";
    const auto at = log.find(escaped);
    ASSERT_NE(at, std::string::npos) << log;
    // The line starts with its own time stamp, right after the previous line's end.
    ASSERT_GE(at, kPrefix + 2);
    EXPECT_EQ(log.compare(at - kPrefix - 2, 3, "\r\n["), 0) << log;
    EXPECT_EQ(SortedLines(log, "\r\n"), SortedLines(server->Stdout(), "\n"));
}

// A small rotation size: the log is renamed many times over, and the files read oldest first
// hold every line printed, once each. A flood of one junk datagram is one line and a count,
// the count printed within about a second with no other line to bring it out.
TEST(LogFileRotation, EveryLineIsInTheFilesAndAJunkFloodIsCounted) {
    TempDir dir;
    ServerProcess::Install(dir.path(), {.ini = "[lang]\nrc=rc_en.dll\n"});
    const std::filesystem::path served = dir.path() / "served";
    std::filesystem::create_directory(served);
    const std::uint16_t port = FreeUdpPort();
    const std::uint16_t notifyPort = FreeUdpPort();
    auto args = ServerProcess::HeadlessArgs(port, notifyPort);
    args.insert(args.end(), {"--serve-dir", served.string(), "--log-max-kib", "1", "--log-keep", "100"});
    ServerProcess server(dir.path(), args);
    ASSERT_TRUE(server.WaitForStdout("Local IPv4")) << server.Stderr();

    constexpr std::size_t kMissing = 40;  // two lines each, some 6 KB in all
    for (std::size_t i = 0; i < kMissing; ++i) {
        const auto missing = Download(port, "missing-" + std::to_string(i) + ".bin");
        ASSERT_TRUE(missing.errorCode) << missing.failure;
    }
    const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(notifyPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    constexpr int kJunk = 300;
    for (int i = 0; i < kJunk; ++i)
        ::sendto(sock, "junk", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ::close(sock);
    EXPECT_TRUE(server.WaitForStdout("more times: Ignored an unrecognised notification datagram", 5s))
        << server.Stdout();
    server.Signal(SIGTERM);
    ASSERT_EQ(server.WaitExit(5s), 0);

    std::string logged;
    int renamed = 0;
    for (int n = 100; n >= 1; --n) {
        const auto name = dir.path() / ("revuzada.log." + std::to_string(n));
        if (!std::filesystem::exists(name)) continue;
        const std::string file = ReadFile(name);
        EXPECT_GE(file.size(), 1024u) << name;
        EXPECT_TRUE(file.ends_with("\r\n")) << name;
        logged += file;
        ++renamed;
    }
    logged += server.LogFile();
    EXPECT_GE(renamed, 4);
    EXPECT_EQ(SortedLines(logged, "\r\n"), SortedLines(server.Stdout(), "\n"));
    EXPECT_EQ(Count(logged, "Cannot open file"), kMissing);
    // Every junk datagram that arrived is counted; a few lines hold them all.
    const auto lines = SplitLines(logged, "\r\n");
    std::size_t junkLines = 0;
    unsigned counted = 0;
    for (const std::string& line : lines) {
        const std::string message = line.substr(kPrefix);
        unsigned more = 0;
        if (message == "Ignored an unrecognised notification datagram") {
            ++junkLines;
            ++counted;
        } else if (std::sscanf(message.c_str(), "Repeated %u more times: Ignored an", &more) == 1) {
            ++junkLines;
            counted += more;
        }
    }
    EXPECT_LE(counted, static_cast<unsigned>(kJunk));
    EXPECT_GE(counted, static_cast<unsigned>(kJunk) / 2);  // loopback may drop some
    EXPECT_LE(junkLines, 6u);
}

}  // namespace
}  // namespace revuzada::test
