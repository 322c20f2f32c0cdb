/*
 * Tests ParseOptions, which turns a list of command-line arguments plus optional ini text into an
 * options object or an error message. The tests check the defaults and the values taken from each
 * source, and that the command line overrides the ini file's [tftp] section. They also check that
 * each malformed or out-of-range value is refused with a reason that names its source. The Setting
 * table, read through FileSettings and Settings, must round-trip: SettingText renders a value as
 * ini text, CheckSetting accepts that text, and parsing it back gives the same text. Every flag
 * must also appear in the usage text and in the README.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "app/options.h"
#include "support/server_process.h"

namespace revuzada {
namespace {

TEST(ParseOptions, DefaultsAndValues) {
    // With no arguments and no ini text the parse yields the defaults; options tests false when
    // parsing fails, so ASSERT_TRUE guards the dereferences below.
    auto none = ParseOptions({});
    ASSERT_TRUE(none.options);
    EXPECT_FALSE(none.options->headless);
    EXPECT_EQ(none.options->tftpPort, 69);
    EXPECT_EQ(none.options->notifyPort, 9978);
    EXPECT_EQ(none.options->timeoutSeconds, 5);
    EXPECT_EQ(none.options->retries, 5);
    EXPECT_TRUE(none.options->serveDir.empty());

    // serve-dir must name an existing directory (the /no/such/dir case below is refused), so a
    // real temporary one is made.
    test::TempDir dir;
    // Both flag forms are accepted: the value as the next argument, and --flag=value as in
    // --notify-port=19978.
    auto all = ParseOptions({"--headless", "--tftp-port", "16969", "--notify-port=19978",
                             "--serve-dir", dir.path().string(), "--timeout", "2",
                             "--retries", "0", "--bind", "127.0.0.1"});
    ASSERT_TRUE(all.options) << all.error;
    EXPECT_TRUE(all.options->headless);
    EXPECT_EQ(all.options->tftpPort, 16969);
    EXPECT_EQ(all.options->notifyPort, 19978);
    // The parsed directory gets a trailing slash appended, so a path like /tmp/x is stored as
    // /tmp/x/.
    EXPECT_EQ(all.options->serveDir, dir.path().string() + "/");
    EXPECT_EQ(all.options->timeoutSeconds, 2);
    EXPECT_EQ(all.options->retries, 0);
    EXPECT_EQ(all.options->bindAddresses, std::vector<IpAddress>{IpAddress::V4(htonl(INADDR_LOOPBACK))});
}

TEST(ParseOptions, RefusesBadValuesWithAReason) {
    // Each case fails for its own reason: 0 and 65536 lie outside the port range, 12x has trailing
    // text, --notify-port lacks its value, a timeout must be positive, retries must be a number,
    // the directory must exist, --bind takes no host names, --verbose is unknown, --headless takes
    // no value, and the two ports may not be equal.
    const std::vector<std::vector<std::string>> bad = {
        {"--tftp-port", "0"},      {"--tftp-port", "65536"},  {"--tftp-port", "12x"},
        {"--notify-port"},         {"--timeout", "0"},        {"--timeout", "-1"},
        {"--retries", "many"},     {"--serve-dir", "/no/such/dir"},
        {"--bind", "localhost"},   {"--verbose"},             {"--headless=yes"},
        {"--tftp-port", "5000", "--notify-port", "5000"},
    };
    for (const auto& args : bad) {
        auto parsed = ParseOptions(args);
        // args[0] names the failing case in the message, and every refusal must carry a non-empty
        // reason.
        EXPECT_FALSE(parsed.options) << args[0];
        EXPECT_FALSE(parsed.error.empty());
    }
}

TEST(ParseOptions, TransferLimitsFromTheIniFileAndTheCommandLine) {
    // The section name matches whatever its case ([TFTP] here, [tftp] below), spaces around '='
    // are dropped, and keys in other sections such as [lang] do not count.
    const std::string ini = "[lang]\nrc=rc_en.dll\n[TFTP]\nmax_transfers = 300\nmax_transfers_per_client=8\n";
    auto fromFile = ParseOptions({}, ini);
    ASSERT_TRUE(fromFile.options) << fromFile.error;
    EXPECT_EQ(fromFile.options->maxTransfers, 300);
    EXPECT_EQ(fromFile.options->maxTransfersPerClient, 8);

    // A command-line value overrides only its own key; the per-client limit still comes from the
    // file.
    auto commandLineWins = ParseOptions({"--max-transfers=20"}, ini);
    ASSERT_TRUE(commandLineWins.options);
    EXPECT_EQ(commandLineWins.options->maxTransfers, 20);
    EXPECT_EQ(commandLineWins.options->maxTransfersPerClient, 8);

    // Ini text with no [tftp] section leaves the built-in limits.
    auto defaults = ParseOptions({}, "[lang]\nrc=rc_en.dll\n");
    EXPECT_EQ(defaults.options->maxTransfers, 10000);
    EXPECT_EQ(defaults.options->maxTransfersPerClient, 256);

    // Zero, a non-number and an empty value are all refused, and the reason names the file and
    // section so the user knows where to look.
    for (const char* bad : {"[tftp]\nmax_transfers=0\n", "[tftp]\nmax_transfers=many\n",
                            "[tftp]\nmax_transfers_per_client=\n"}) {
        auto parsed = ParseOptions({}, bad);
        EXPECT_FALSE(parsed.options) << bad;
        EXPECT_NE(parsed.error.find("revuzada.ini [tftp]"), std::string::npos) << parsed.error;
    }
    // The command line keeps the same lower bound of 1 as the file.
    EXPECT_FALSE(ParseOptions({"--max-transfers-per-client", "0"}).options);
}

TEST(ParseOptions, LogRotationFromTheIniFileAndTheCommandLineWithinItsRange) {
    auto defaults = ParseOptions({});
    // The default rotation size is 16384 KiB, that is 16 MiB, and four old logs are kept.
    EXPECT_EQ(defaults.options->logMaxKib, 16384);
    EXPECT_EQ(defaults.options->logKeep, 4);

    const std::string ini = "[tftp]\nlog_max_kib=64\nlog_keep=100\n";
    auto fromFile = ParseOptions({}, ini);
    ASSERT_TRUE(fromFile.options) << fromFile.error;
    EXPECT_EQ(fromFile.options->logMaxKib, 64);
    EXPECT_EQ(fromFile.options->logKeep, 100);
    // The edges of the ranges are accepted: 4194304 KiB as the top of the size range and 1 as the
    // bottom of the keep range (the ini's 100 is its top).
    auto commandLineWins = ParseOptions({"--log-max-kib", "4194304", "--log-keep=1"}, ini);
    ASSERT_TRUE(commandLineWins.options) << commandLineWins.error;
    EXPECT_EQ(commandLineWins.options->logMaxKib, 4194304);
    EXPECT_EQ(commandLineWins.options->logKeep, 1);

    // Each bound is tested one step past its edge: size 1 to 4194304 KiB, keep 1 to 100. A unit
    // suffix such as 16M and a missing value are refused too.
    const std::vector<std::vector<std::string>> bad = {
        {"--log-max-kib", "0"}, {"--log-max-kib", "4194305"}, {"--log-max-kib", "16M"},
        {"--log-keep", "0"},    {"--log-keep", "101"},        {"--log-keep"},
    };
    for (const auto& args : bad) EXPECT_FALSE(ParseOptions(args).options) << args[0] << " " << args.back();
    // The ini file is held to the same range as the command line.
    EXPECT_FALSE(ParseOptions({}, "[tftp]\nlog_keep=-1\n").options);
}

TEST(ParseOptions, IoThreadsFromTheIniFileAndTheCommandLineWithinItsRange) {
    EXPECT_EQ(ParseOptions({}).options->ioThreads, 0);  // one per core
    auto fromFile = ParseOptions({}, "[tftp]\nio_threads=3\n");
    ASSERT_TRUE(fromFile.options) << fromFile.error;
    EXPECT_EQ(fromFile.options->ioThreads, 3);
    auto commandLineWins = ParseOptions({"--io-threads", "256"}, "[tftp]\nio_threads=3\n");
    ASSERT_TRUE(commandLineWins.options) << commandLineWins.error;
    EXPECT_EQ(commandLineWins.options->ioThreads, 256);
    // A value that is given must lie in 1 to 256; the empty string shows that a given but empty
    // value is refused rather than read as unset.
    for (const char* bad : {"0", "257", "-1", "two", ""})
        EXPECT_FALSE(ParseOptions({"--io-threads", bad}).options) << bad;
    EXPECT_FALSE(ParseOptions({}, "[tftp]\nio_threads=0\n").options);
}

// Joins the rendered prefixes with single spaces and gives "" for an empty list, so each
// expectation can be a plain string.
std::string Joined(const std::vector<Prefix>& prefixes) {
    std::string text;
    for (const Prefix& p : prefixes) text += (text.empty() ? "" : " ") + p.ToString();
    return text;
}

// The same joining for addresses.
std::string Joined(const std::vector<IpAddress>& addresses) {
    std::string text;
    for (const IpAddress& a : addresses) text += (text.empty() ? "" : " ") + a.ToString();
    return text;
}

TEST(ParseOptions, AddressesNetworksReadOnlyAndPortRange) {
    // Each case gives arguments and [tftp] lines, then the expected bind list, allow list and port
    // range as joined text; empty text means unset.
    struct Case {
        std::vector<std::string> args;
        std::string ini;  // [tftp] lines
        std::string bind, allow, range;
        bool readOnly = false;
    };
    // Repeated --bind flags keep their order, a link-local address keeps its %zone, the ini list
    // may use commas or spaces, a bare host becomes a /32 network, read_only=1 matches
    // --read-only, and a one-port range such as 5000-5000 is allowed.
    const Case cases[] = {
        {{}, "", "", "", ""},
        {{"--bind", "::1", "--bind", "127.0.0.1"}, "", "::1 127.0.0.1", "", ""},
        {{"--bind=fe80::1%lo"}, "", "fe80::1%lo", "", ""},
        {{}, "bind = 127.0.0.1, ::1\n", "127.0.0.1 ::1", "", ""},
        {{"--bind", "::"}, "bind=127.0.0.1 ::1\n", "::", "", ""},  // the command line's list wins
        {{"--allow", "192.168.10.0/24", "--allow", "fd00:1::/64", "--allow", "10.0.0.7"}, "", "",
         "192.168.10.0/24 fd00:1::/64 10.0.0.7/32", ""},
        {{}, "allow=10.0.0.0/8,fd00::/8\n", "", "10.0.0.0/8 fd00::/8", ""},
        {{"--read-only"}, "", "", "", "", true},
        {{}, "read_only=1\n", "", "", "", true},
        {{"--port-range", "40000-40099"}, "", "", "", "40000-40099"},
        {{}, "port_range=5000-5000\n", "", "", "5000-5000"},
        {{"--port-range=6000-6001"}, "port_range=5000-5000\n", "", "", "6000-6001"},
    };
    for (const Case& c : cases) {
        // The section header is prepended, so each case lists only its own keys.
        const std::string ini = "[tftp]\n" + c.ini;
        SCOPED_TRACE(ini);
        const auto parsed = ParseOptions(c.args, ini);
        ASSERT_TRUE(parsed.options) << parsed.error;
        EXPECT_EQ(Joined(parsed.options->bindAddresses), c.bind);
        EXPECT_EQ(Joined(parsed.options->allowed), c.allow);
        // portRange is rendered only when it is set; otherwise it compares as "".
        EXPECT_EQ(parsed.options->portRange.empty() ? "" : parsed.options->portRange.ToString(), c.range);
        EXPECT_EQ(parsed.options->readOnly, c.readOnly);
    }
}

TEST(ParseOptions, RefusesBadAddressesNetworksAndRangesWithTheReason) {
    struct Case {
        std::vector<std::string> args;
        std::string ini;
        const char* reason;
    };
    const Case cases[] = {
        {{"--bind", "localhost"}, "", "not an IPv4 or IPv6 address"},
        {{"--bind", "fe80::1"}, "", "needs its zone"},
        {{"--bind", "::1%lo"}, "", "only a link-local"},
        {{"--bind", "127.0.0.1", "--bind", "300.0.0.1"}, "", "'300.0.0.1'"},
        {{}, "bind=127.0.0.1,,nothing\n", "'nothing'"},
        {{}, "bind=\n", "revuzada.ini [tftp] bind"},
        {{"--allow", "192.168.10.1/24"}, "", "host bits set"},
        {{"--allow", "10.0.0.0/33"}, "", "0 to 32"},
        {{"--allow", "fd00::/129"}, "", "0 to 128"},
        {{"--allow", "fd00::/"}, "", "0 to 128"},
        {{"--allow"}, "", "needs a value"},
        {{}, "allow=10.0.0.0/8 10.1.0.0/8\n", "revuzada.ini [tftp] allow: '10.1.0.0/8' has host bits"},
        {{"--read-only=1"}, "", "takes no value"},
        {{}, "read_only=yes\n", "0 or 1"},
        {{"--port-range", "5000"}, "", "LOW-HIGH"},
        {{"--port-range", "6000-5000"}, "", "LOW-HIGH"},
        {{"--port-range", "0-10"}, "", "LOW-HIGH"},
        {{"--port-range", "1-65536"}, "", "LOW-HIGH"},
        {{"--port-range", "-"}, "", "LOW-HIGH"},
        {{"--port-range", "1-2-3"}, "", "LOW-HIGH"},
        {{}, "port_range=10 - 20\n", "revuzada.ini [tftp] port_range"},
    };
    for (const Case& c : cases) {
        // The trace shows the last argument, or the ini text when there are no arguments.
        SCOPED_TRACE(c.args.empty() ? c.ini : c.args.back());
        const auto parsed = ParseOptions(c.args, "[tftp]\n" + c.ini);
        EXPECT_FALSE(parsed.options);
        EXPECT_NE(parsed.error.find(c.reason), std::string::npos) << parsed.error;
    }
}

// Every setting of the file reads back as the text the file would hold, and that text read
// from the file gives the same value; a value is checked by the same rules as on the command
// line.
TEST(Settings, ReadBackAsTheFileHoldsThemAndAreCheckedLikeTheCommandLine) {
    test::TempDir dir;
    const std::string d = dir.path().string();
    // Every file setting is given a value here, so each has non-empty text to render below.
    const auto parsed = ParseOptions(
        {"--tftp-port", "1069", "--notify-port", "1978", "--bind", "127.0.0.1", "--bind", "::1",
         "--serve-dir", d, "--timeout", "7", "--retries", "0", "--max-transfers", "10",
         "--max-transfers-per-client", "2", "--io-threads", "3", "--options", "--max-blksize", "1400",
         "--max-windowsize", "16", "--log-max-kib", "99", "--log-keep", "3", "--allow",
         "10.0.0.0/8", "--allow", "fd00::/64", "--read-only", "--port-range", "40000-40099",
         "--log-file", d + "/x.log", "--image", d + "/fw.img", "--pack-dir", d});
    ASSERT_TRUE(parsed.options) << parsed.error;
    std::string file = "[tftp]\n";
    // For each setting, SettingText renders the parsed value, CheckSetting must accept that text,
    // and a key=text line is appended to build a full ini file.
    for (const Setting* s : FileSettings()) {
        const std::string text = SettingText(*s, *parsed.options);
        EXPECT_FALSE(text.empty()) << s->iniKey;
        EXPECT_EQ(CheckSetting(*s, text), std::nullopt) << s->iniKey << "=" << text;
        file += std::string(s->iniKey) + "=" + text + "\n";
    }
    // Parsing that file alone must reproduce the text of every setting, which shows the round trip
    // works without the command line.
    const auto reread = ParseOptions({}, file);
    ASSERT_TRUE(reread.options) << reread.error;
    for (const Setting* s : FileSettings())
        EXPECT_EQ(SettingText(*s, *reread.options), SettingText(*s, *parsed.options)) << s->iniKey;
    // The first entry of FileSettings renders a default Options as 69, the default TFTP port
    // checked above.
    EXPECT_EQ(SettingText(*FileSettings()[0], Options{}), "69");
    // The two --bind values come back as two entries, so the rendered list must keep its
    // separator.
    EXPECT_EQ(reread.options->bindAddresses.size(), 2u);

    // Unset values read back empty: no bind address, no network, no range, the path's block size.
    for (const Setting* s : FileSettings()) {
        if (s->iniKey == "bind" || s->iniKey == "allow" || s->iniKey == "port_range" ||
            s->iniKey == "max_blksize" || s->iniKey == "io_threads") {
            EXPECT_EQ(SettingText(*s, Options{}), "") << s->iniKey;
        }
    }

    const std::vector<const Setting*> settings = FileSettings();
    struct Bad { std::string_view key; const char* value; const char* reason; };
    // Each bad value must fail CheckSetting with the given substring; the bind case shows that a
    // list is checked entry by entry and the bad entry is named.
    const Bad bad[] = {{"tftp_port", "0", "from 1 to 65535"}, {"retries", "x", "number"},
                       {"options", "2", "0 or 1"}, {"bind", "1.2.3.4, nowhere", "nowhere"},
                       {"port_range", "9-1", "LOW-HIGH"}, {"serve_dir", "/no/such/dir", "directory"}};
    for (const Bad& b : bad) {
        // Settings are found by ini key, and a missing key fails the test instead of skipping the
        // case.
        const auto it = std::find_if(settings.begin(), settings.end(),
                                     [&](const Setting* s) { return s->iniKey == b.key; });
        ASSERT_NE(it, settings.end()) << b.key;
        const auto error = CheckSetting(**it, b.value);
        ASSERT_TRUE(error) << b.key;
        EXPECT_NE(error->find(b.reason), std::string::npos) << *error;
    }
}

// Every setting is described where users look: in --help and in the README's table.
TEST(Settings, AppearInTheHelpAndTheReadme) {
    const std::string usage = UsageText("revuzada");
    // REVUZADA_SOURCE_DIR must expand to a string literal, since it is joined to the path by
    // literal concatenation.
    const std::string readme = test::ReadFile(REVUZADA_SOURCE_DIR "/README.md");
    for (const Setting& s : Settings()) {
        // A flag that takes a value is looked for as the flag, a space, then its value name.
        std::string shown(s.flag);
        if (!s.valueName.empty()) shown += " " + std::string(s.valueName);
        EXPECT_NE(usage.find(shown), std::string::npos) << shown;
        // --help is left out of the README table but must still appear in the usage text.
        if (s.flag != "--help") {
            EXPECT_NE(readme.find("| `" + shown + "` |"), std::string::npos) << shown;
        }
        if (!s.iniKey.empty()) {
            // An ini key only has to appear somewhere in the README, not in a particular row.
            EXPECT_NE(readme.find(std::string(s.iniKey)), std::string::npos) << s.iniKey;
        }
    }
}

}  // namespace
}  // namespace revuzada
