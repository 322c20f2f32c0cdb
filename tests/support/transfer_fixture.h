#pragma once
// The built program serving a directory of a temporary folder on loopback, for tests of
// transfers with real clients and a raw one.

#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "support/server_process.h"
#include "support/tftp_client.h"

namespace revuzada::test {

class Transfers : public ::testing::Test {
protected:
    void SetUp() override {
        ServerProcess::Install(dir.path(), {.ini = "[lang]\nrc=rc_en.dll\n"});
        std::filesystem::create_directory(served);
        WriteFile(dir.path() / "secret.txt", "outside the served directory");
    }

    void Start(std::vector<std::string> extra = {}) {
        auto args = ServerProcess::HeadlessArgs(port, FreeUdpPort());
        args.insert(args.end(), {"--serve-dir", served.string(), "--timeout", "1", "--retries", "2"});
        args.insert(args.end(), extra.begin(), extra.end());
        server.emplace(dir.path(), args);
        ASSERT_TRUE(server->WaitForStdout("Local IPv4")) << server->Stderr();
    }

    // Waits until the log shows `what` `times` times.
    bool LogShows(const std::string& what, std::size_t times = 1, std::chrono::milliseconds limit = 5s) {
        return server->WaitForStdoutCount(what, times, limit);
    }

    void TearDown() override {
        if (!server) return;
        server->Signal(SIGTERM);
        EXPECT_EQ(server->WaitExit(3s), 0);
    }

    TempDir dir;
    std::filesystem::path served = dir.path() / "served";
    std::uint16_t port = FreeUdpPort();
    std::optional<ServerProcess> server;
};

inline std::string Url(std::uint16_t port, const std::string& name) {
    return "tftp://127.0.0.1:" + std::to_string(port) + "/" + name;
}

}  // namespace revuzada::test
