/*
 * Tests two parsers of TFTP input. ParseRequest reads a request's opcode and file name without
 * reading past the bytes received. ServedRelativePath maps a requested name to a path, turning
 * backslashes into slashes and refusing any name with a '..' component.
 */
#include <gtest/gtest.h>

#include <string>

#include "tftp/packet.h"

namespace revuzada {
namespace {

TEST(ParseRequest, ReadsOpcodeAndNameWithinTheReceivedBytes) {
    auto parse = [](std::string bytes) {
        // Each string is built with an explicit length because the packets contain NUL bytes.
        return ParseRequest({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    };
    using K = ParsedRequest::Kind;
    EXPECT_EQ(parse(std::string("\0\1file.bin\0octet\0", 17)).kind, K::Ok);
    EXPECT_EQ(parse(std::string("\0\1file.bin\0octet\0", 17)).name, "file.bin");
    EXPECT_EQ(parse(std::string("\0\2up\0", 5)).name, "up");
    EXPECT_EQ(parse(std::string("\0\1\0", 3)).name, "");
    // Two bytes hold an opcode but no name terminator, which counts as unterminated rather than
    // too short.
    EXPECT_EQ(parse(std::string("\0\1", 2)).kind, K::Unterminated);
    EXPECT_EQ(parse(std::string("\0\1no-zero", 9)).kind, K::Unterminated);
    EXPECT_EQ(parse(std::string("\0", 1)).kind, K::TooShort);
    EXPECT_EQ(parse("").kind, K::TooShort);
    const auto other = parse(std::string("\xFF\xFFxx", 4));
    EXPECT_EQ(other.kind, K::OtherOpcode);
    // The opcode bytes FF FF are reported as -1.
    EXPECT_EQ(other.opcode, -1);
    EXPECT_EQ(parse(std::string("\0\4\0\1", 4)).opcode, 4);
}

TEST(ServedRelativePath, RefusesEveryDotDotComponent) {
    const char* refused[] = {"..", "../etc/passwd", "a/../../x", "sub/../x", "..\\x",
                             "a\\..\\b", "/..", "x/.."};
    for (const char* name : refused) EXPECT_FALSE(ServedRelativePath(name)) << name;
    struct Ok { const char* name; const char* path; };
    // Only whole '..' components are refused: '...', '..a' and './x' pass unchanged, and a leading
    // slash is kept.
    const Ok allowed[] = {{"file.bin", "file.bin"},   {"sub\\dir\\f", "sub/dir/f"},
                          {"/etc/passwd", "/etc/passwd"}, {"...", "..."},
                          {"..a/b..", "..a/b.."},       {"./x", "./x"},
                          {"", ""}};
    for (const Ok& ok : allowed) EXPECT_EQ(ServedRelativePath(ok.name), ok.path) << ok.name;
}

}  // namespace
}  // namespace revuzada
