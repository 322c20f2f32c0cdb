/*
 * Tests for parsing TFTP request datagrams, negotiating their options against server caps, and
 * deriving a block-size cap from an MTU. Each test runs a table of cases under SCOPED_TRACE, so a
 * failure names its case. Parse feeds raw bytes to ParseRequest, and Negotiate gets fresh
 * OptionLimits per case. Listed and OackListed flatten option lists and OACK packets into
 * "name=value" strings, so a whole answer is compared in one line.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tftp/negotiation.h"
#include "tftp/packet.h"

namespace revuzada {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Outcome = Negotiation::Outcome;

// The cases build datagrams with std::string literals ending in "s" so that embedded zero bytes
// survive; here the string's bytes are viewed as an unsigned byte span.
ParsedRequest Parse(const std::string& bytes) {
    return ParseRequest({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// "name=value name=value" for comparing option lists in one line.
std::string Listed(const std::vector<RequestOption>& options) {
    std::string s;
    // The space goes only between entries, so empty names or values still show: pairs ""/"" and
    // "windowsize"/"" list as "= windowsize=".
    for (const auto& o : options) s += (s.empty() ? "" : " ") + o.name + "=" + o.value;
    return s;
}

TEST(ParseRequest, ReadsTheModeAndOptionPairsWithinTheReceivedBytes) {
    using namespace std::string_literals;
    struct Case {
        const char* what;
        std::string datagram;
        const char* mode;
        const char* options;
    };
    // A pair is kept only when both its name and value end in a zero. A trailing partial field is
    // dropped without failing the parse: "timeout\0 5\0 blk" keeps timeout=5 and loses "blk". An
    // unterminated mode gives an empty mode, yet the kind is still Ok.
    const Case cases[] = {
        {"no options", "\0\1f\0octet\0"s, "octet", ""},
        {"two pairs", "\0\1f\0octet\0blksize\0" "1468\0tsize\0" "0\0"s, "octet", "blksize=1468 tsize=0"},
        {"kept as written", "\0\2f\0NetASCII\0BlkSize\0 12x\0"s, "NetASCII", "BlkSize= 12x"},
        {"empty name and value", "\0\1f\0octet\0\0\0windowsize\0\0"s, "octet", "= windowsize="},
        {"a name without a value", "\0\1f\0octet\0blksize\0" "1468\0tsize\0"s, "octet", "blksize=1468"},
        {"an unterminated value", "\0\1f\0octet\0blksize\0" "1468"s, "octet", ""},
        {"an unterminated name", "\0\1f\0octet\0timeout\0" "5\0blk"s, "octet", "timeout=5"},
        {"an unterminated mode", "\0\1f\0oct"s, "", ""},
        {"no mode at all", "\0\1f\0"s, "", ""},
        {"repeated names are all kept", "\0\1f\0octet\0a\0" "1\0a\0" "2\0"s, "octet", "a=1 a=2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ParsedRequest r = Parse(c.datagram);
        ASSERT_EQ(r.kind, ParsedRequest::Kind::Ok);
        EXPECT_EQ(r.name, "f");
        EXPECT_EQ(r.mode, c.mode);
        EXPECT_EQ(Listed(r.options), c.options);
    }
}

RequestOption Opt(const char* name, const char* value) { return {name, value}; }

// The OACK as "name=value ..." after checking its framing: opcode 6, then zero-terminated
// fields in pairs, nothing after the last zero.
std::string OackListed(const Bytes& oack) {
    EXPECT_GE(oack.size(), 2u);
    EXPECT_EQ(ReadU16(oack.data()), kOack);
    EXPECT_EQ(oack.back(), 0);
    // Starts with one open field; each zero closes it and opens the next. For 00 06 'a' 00 '1' 00,
    // the fields are "a", "1" and a trailing "".
    std::vector<std::string> fields(1);
    for (std::size_t i = 2; i < oack.size(); ++i) {
        if (oack[i] == 0) fields.emplace_back();
        else fields.back() += static_cast<char>(oack[i]);
    }
    // Drops the empty field opened by the final terminating zero.
    fields.pop_back();
    EXPECT_EQ(fields.size() % 2, 0u);
    std::string s;
    // The i + 1 bound skips an unpaired last field instead of reading past the vector; the odd
    // count has already been reported above.
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2)
        s += (s.empty() ? "" : " ") + fields[i] + "=" + fields[i + 1];
    return s;
}

// When nothing is accepted, the expected parameters are the protocol defaults: block 512, window
// 1, no timeout, no tsize.
TEST(Negotiate, AnswersEachOptionByItsRules) {
    struct Case {
        const char* what;
        std::vector<RequestOption> options;
        TransferDirection direction;
        const char* oack;  // "" when nothing is accepted
        std::uint16_t blockSize, windowSize;
        int timeout;            // 0: none
        long long tsize;        // -1: none
    };
    const auto R = TransferDirection::Download;
    const auto W = TransferDirection::Upload;
    // Caps: block size 1468, window 64; the file is 100000 bytes; 10^6 bytes are free.
    const Case cases[] = {
        {"a boot loader's request", {Opt("blksize", "1468"), Opt("tsize", "0"), Opt("timeout", "5")}, R,
         "blksize=1468 tsize=100000 timeout=5", 1468, 1, 5, 100000},
        {"client's spelling, its order", {Opt("TSize", "0"), Opt("BLKSIZE", "1024")}, R,
         "TSize=100000 BLKSIZE=1024", 1024, 1, 0, 100000},
        {"blksize and windowsize lowered to the caps", {Opt("blksize", "65464"), Opt("windowsize", "65535")}, R,
         "blksize=1468 windowsize=64", 1468, 64, 0, -1},
        {"smallest values", {Opt("blksize", "8"), Opt("windowsize", "1"), Opt("timeout", "1")}, R,
         "blksize=8 windowsize=1 timeout=1", 8, 1, 1, -1},
        {"out of range: left out", {Opt("blksize", "7"), Opt("windowsize", "0"), Opt("timeout", "0")}, R, "", 512, 1, 0, -1},
        {"above range: left out", {Opt("blksize", "65465"), Opt("windowsize", "65536"), Opt("timeout", "256")}, R, "", 512, 1, 0, -1},
        {"not digits: left out",
         {Opt("blksize", "+1468"), Opt("timeout", " 5"), Opt("windowsize", "8x"), Opt("tsize", "enable")}, R, "", 512, 1, 0, -1},
        {"empty values: left out", {Opt("blksize", ""), Opt("tsize", "")}, R, "", 512, 1, 0, -1},
        {"leading zeros are digits", {Opt("blksize", "0001024")}, R, "blksize=1024", 1024, 1, 0, -1},
        {"overflowing digits: left out", {Opt("windowsize", "18446744073709551632")}, R, "", 512, 1, 0, -1},
        {"unknown and empty names: left out", {Opt("rollover", "0"), Opt("", "5"), Opt("blksize2", "1024"), Opt("multicast", "")}, R,
         "", 512, 1, 0, -1},
        {"the first of a repeated name counts", {Opt("blksize", "1024"), Opt("BLKSIZE", "512"), Opt("blksize", "800")}, R,
         "blksize=1024", 1024, 1, 0, -1},
        {"even when the first is invalid", {Opt("timeout", "0"), Opt("timeout", "5")}, R, "", 512, 1, 0, -1},
        {"a write's tsize is echoed", {Opt("tsize", "999999"), Opt("blksize", "1468")}, W,
         "tsize=999999 blksize=1468", 1468, 1, 0, 999999},
        {"a write's tsize of exactly the free space", {Opt("tsize", "1000000")}, W, "tsize=1000000", 512, 1, 0, 1000000},
        {"windowsize on a write", {Opt("windowsize", "16")}, W, "windowsize=16", 512, 16, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Rebuilt on each pass, so no case sees another's limits. The fields are: options enabled,
        // block cap, window cap, file size, free bytes.
        OptionLimits limits{true, 1468, 64, 100000, 1000000};
        const Negotiation n = Negotiate(c.options, c.direction, limits);
        // A non-empty expected OACK string means an Oack outcome is required.
        if (*c.oack) {
            ASSERT_EQ(n.outcome, Outcome::Oack);
            EXPECT_EQ(OackListed(n.oack), c.oack);
        } else {
            EXPECT_EQ(n.outcome, Outcome::Plain);
            EXPECT_TRUE(n.oack.empty());
        }
        EXPECT_EQ(n.parameters.blockSize, c.blockSize);
        EXPECT_EQ(n.parameters.windowSize, c.windowSize);
        // Maps absent optionals to the table's sentinels: 0 for timeout, -1 for tsize.
        EXPECT_EQ(n.parameters.timeoutSeconds.value_or(0), c.timeout);
        EXPECT_EQ(n.parameters.transferSize ? static_cast<long long>(*n.parameters.transferSize) : -1, c.tsize);
    }
}

TEST(Negotiate, SizesOfFilesAndFreeSpace) {
    const std::vector<RequestOption> tsize{Opt("tsize", "0"), Opt("blksize", "1024")};
    // File size and free space begin unknown; each step below sets or clears one.
    OptionLimits limits{true, 1468, 64, {}, {}};

    // A download of an empty file names no size: some clients take "tsize 0" for an error.
    limits.fileSize = 0;
    // Even with tsize dropped, blksize alone still makes an OACK.
    Negotiation n = Negotiate(tsize, TransferDirection::Download, limits);
    EXPECT_EQ(OackListed(n.oack), "blksize=1024");
    EXPECT_FALSE(n.parameters.transferSize);

    // Sizes past 4 GiB are given whole.
    limits.fileSize = 0x1'2345'6789ULL;
    n = Negotiate(tsize, TransferDirection::Download, limits);
    EXPECT_EQ(OackListed(n.oack), "tsize=4886718345 blksize=1024");

    // An upload larger than the free space is refused outright, whatever else was asked.
    limits.freeBytes = 1000;
    // Both values exceed the 1000 free bytes, and the second is the largest 64-bit value, which
    // still parses. The asked size stays in transferSize either way.
    for (const char* size : {"1001", "18446744073709551615"}) {
        n = Negotiate({{Opt("blksize", "1024"), Opt("tsize", size)}}, TransferDirection::Upload, limits);
        EXPECT_EQ(n.outcome, Outcome::TooLarge) << size;
        EXPECT_TRUE(n.oack.empty());
        EXPECT_EQ(std::to_string(n.parameters.transferSize.value_or(0)), size) << "for the log line";
    }
    // A size too large to be a number is left out like any bad value, not refused.
    n = Negotiate({{Opt("tsize", "18446744073709551616")}}, TransferDirection::Upload, limits);
    EXPECT_EQ(n.outcome, Outcome::Plain);
    // Free space unknown: the size is echoed unchecked.
    limits.freeBytes.reset();
    n = Negotiate({{Opt("tsize", "5000000")}}, TransferDirection::Upload, limits);
    EXPECT_EQ(OackListed(n.oack), "tsize=5000000");
}

TEST(Negotiate, OffOrOutOfRangeCaps) {
    const std::vector<RequestOption> options{Opt("blksize", "65464"), Opt("windowsize", "65535"),
                                             Opt("tsize", "99999999")};
    // Off: no answer, and no refusal either, as if nothing had been asked.
    OptionLimits off{false, 1468, 64, 10, 10};
    const Negotiation plain = Negotiate(options, TransferDirection::Upload, off);
    EXPECT_EQ(plain.outcome, Outcome::Plain);
    EXPECT_EQ(plain.parameters.blockSize, 512);

    // Caps outside the protocol's ranges are taken into them.
    OptionLimits wild{true, 0, 0, 10, {}};
    const Negotiation n = Negotiate(options, TransferDirection::Download, wild);
    EXPECT_EQ(OackListed(n.oack), "blksize=8 windowsize=1 tsize=10");
}

TEST(BlockSizeCapForMtu, KeepsBlocksUnfragmentedWithinTheProtocolRange) {
    // For IPv4 the cap is the MTU less 32 bytes (20 IP, 8 UDP and 4 TFTP header): 1500 gives 1468
    // and 576 gives 544. Results are then clamped to 8..65464, so 65536 gives 65464 and 20 gives
    // 8. An unknown MTU falls back to 512.
    EXPECT_EQ(BlockSizeCapForMtu(1500), 1468);
    EXPECT_EQ(BlockSizeCapForMtu(65536), 65464);  // loopback
    EXPECT_EQ(BlockSizeCapForMtu(576), 544);
    EXPECT_EQ(BlockSizeCapForMtu(20), 8);
    EXPECT_EQ(BlockSizeCapForMtu(std::nullopt), 512);
    // IPv6: a header of 40 bytes, not 20.
    EXPECT_EQ(BlockSizeCapForMtu(1500, true), 1448);
    EXPECT_EQ(BlockSizeCapForMtu(1280, true), 1228);  // the least MTU of IPv6
    EXPECT_EQ(BlockSizeCapForMtu(65536, true), 65464);
    EXPECT_EQ(BlockSizeCapForMtu(std::nullopt, true), 512);
}

}  // namespace
}  // namespace revuzada
