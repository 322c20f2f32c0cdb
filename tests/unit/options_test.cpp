#include <gtest/gtest.h>

#include "app/options.h"
#include "support/server_process.h"

namespace revuzada {
namespace {

TEST(ParseOptions, DefaultsAndValues) {
    auto none = ParseOptions({});
    ASSERT_TRUE(none.options);
    EXPECT_FALSE(none.options->headless);
    EXPECT_EQ(none.options->tftpPort, 69);
    EXPECT_EQ(none.options->notifyPort, 9978);
    EXPECT_EQ(none.options->timeoutSeconds, 5);
    EXPECT_EQ(none.options->retries, 5);
    EXPECT_TRUE(none.options->serveDir.empty());

    test::TempDir dir;
    auto all = ParseOptions({"--headless", "--tftp-port", "16969", "--notify-port=19978",
                             "--serve-dir", dir.path().string(), "--timeout", "2",
                             "--retries", "0", "--bind", "127.0.0.1"});
    ASSERT_TRUE(all.options) << all.error;
    EXPECT_TRUE(all.options->headless);
    EXPECT_EQ(all.options->tftpPort, 16969);
    EXPECT_EQ(all.options->notifyPort, 19978);
    EXPECT_EQ(all.options->serveDir, dir.path().string() + "/");
    EXPECT_EQ(all.options->timeoutSeconds, 2);
    EXPECT_EQ(all.options->retries, 0);
    EXPECT_EQ(all.options->bindAddress, htonl(INADDR_LOOPBACK));
}

TEST(ParseOptions, RefusesBadValuesWithAReason) {
    const std::vector<std::vector<std::string>> bad = {
        {"--tftp-port", "0"},      {"--tftp-port", "65536"},  {"--tftp-port", "12x"},
        {"--notify-port"},         {"--timeout", "0"},        {"--timeout", "-1"},
        {"--retries", "many"},     {"--serve-dir", "/no/such/dir"},
        {"--bind", "localhost"},   {"--verbose"},             {"--headless=yes"},
        {"--tftp-port", "5000", "--notify-port", "5000"},
    };
    for (const auto& args : bad) {
        auto parsed = ParseOptions(args);
        EXPECT_FALSE(parsed.options) << args[0];
        EXPECT_FALSE(parsed.error.empty());
    }
}

TEST(ParseOptions, TransferLimitsFromTheIniFileAndTheCommandLine) {
    const std::string ini = "[lang]\nrc=rc_en.dll\n[TFTP]\nmax_transfers = 300\nmax_transfers_per_client=8\n";
    auto fromFile = ParseOptions({}, ini);
    ASSERT_TRUE(fromFile.options) << fromFile.error;
    EXPECT_EQ(fromFile.options->maxTransfers, 300);
    EXPECT_EQ(fromFile.options->maxTransfersPerClient, 8);

    auto commandLineWins = ParseOptions({"--max-transfers=20"}, ini);
    ASSERT_TRUE(commandLineWins.options);
    EXPECT_EQ(commandLineWins.options->maxTransfers, 20);
    EXPECT_EQ(commandLineWins.options->maxTransfersPerClient, 8);

    auto defaults = ParseOptions({}, "[lang]\nrc=rc_en.dll\n");
    EXPECT_EQ(defaults.options->maxTransfers, 1000);
    EXPECT_EQ(defaults.options->maxTransfersPerClient, 64);

    for (const char* bad : {"[tftp]\nmax_transfers=0\n", "[tftp]\nmax_transfers=many\n",
                            "[tftp]\nmax_transfers_per_client=\n"}) {
        auto parsed = ParseOptions({}, bad);
        EXPECT_FALSE(parsed.options) << bad;
        EXPECT_NE(parsed.error.find("revuzada.ini [tftp]"), std::string::npos) << parsed.error;
    }
    EXPECT_FALSE(ParseOptions({"--max-transfers-per-client", "0"}).options);
}

TEST(ParseOptions, LogRotationFromTheIniFileAndTheCommandLineWithinItsRange) {
    auto defaults = ParseOptions({});
    EXPECT_EQ(defaults.options->logMaxKib, 16384);
    EXPECT_EQ(defaults.options->logKeep, 4);

    const std::string ini = "[tftp]\nlog_max_kib=64\nlog_keep=100\n";
    auto fromFile = ParseOptions({}, ini);
    ASSERT_TRUE(fromFile.options) << fromFile.error;
    EXPECT_EQ(fromFile.options->logMaxKib, 64);
    EXPECT_EQ(fromFile.options->logKeep, 100);
    auto commandLineWins = ParseOptions({"--log-max-kib", "4194304", "--log-keep=1"}, ini);
    ASSERT_TRUE(commandLineWins.options) << commandLineWins.error;
    EXPECT_EQ(commandLineWins.options->logMaxKib, 4194304);
    EXPECT_EQ(commandLineWins.options->logKeep, 1);

    const std::vector<std::vector<std::string>> bad = {
        {"--log-max-kib", "0"}, {"--log-max-kib", "4194305"}, {"--log-max-kib", "16M"},
        {"--log-keep", "0"},    {"--log-keep", "101"},        {"--log-keep"},
    };
    for (const auto& args : bad) EXPECT_FALSE(ParseOptions(args).options) << args[0] << " " << args.back();
    EXPECT_FALSE(ParseOptions({}, "[tftp]\nlog_keep=-1\n").options);
}

// Every setting is described where users look: in --help and in the README's table.
TEST(Settings, AppearInTheHelpAndTheReadme) {
    const std::string usage = UsageText("revuzada");
    const std::string readme = test::ReadFile(REVUZADA_SOURCE_DIR "/README.md");
    for (const Setting& s : Settings()) {
        std::string shown(s.flag);
        if (!s.valueName.empty()) shown += " " + std::string(s.valueName);
        EXPECT_NE(usage.find(shown), std::string::npos) << shown;
        if (s.flag != "--help") {
            EXPECT_NE(readme.find("| `" + shown + "` |"), std::string::npos) << shown;
        }
        if (!s.iniKey.empty()) {
            EXPECT_NE(readme.find(std::string(s.iniKey)), std::string::npos) << s.iniKey;
        }
    }
}

}  // namespace
}  // namespace revuzada
