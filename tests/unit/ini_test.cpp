/*
 * Tests the INI helpers: reading one value from text or from a file with a default, rewriting one
 * section's keys while leaving the rest of the text as it was, and replacing a file on disk. The
 * updater tests read their own output back with FindIniValue, so the writer and the reader must
 * agree on case, blanks and duplicate keys. ReplaceFile must leave no ".new" file behind, must
 * write through a symbolic link to the real file and must keep that file's permission bits.
 */
#include <gtest/gtest.h>

#include "platform/ini.h"
#include "support/server_process.h"

namespace revuzada {
namespace {

// The rules shown: section and key names ignore case; blanks and CR around the value are trimmed;
// enclosing double quotes are removed; lines starting with ';' are skipped; the first of duplicate
// keys wins; a key counts only inside its own section. A missing section or key gives the default,
// while an empty value gives an empty string, not the default.
TEST(ReadIniString, FollowsTheProfileRules) {
    struct Case { const char* text; const char* expected; };
    const Case cases[] = {
        {"[lang]\nrc=rc_en.dll\n", "rc_en.dll"},
        {"[LANG]\r\nRC = rc_en.dll \r\n", "rc_en.dll"},               // case, blanks, CR LF
        {"[other]\nrc=x.dll\n", "rc_cn.dll"},                           // section missing
        {"[lang]\nlanguage=x.dll\n", "rc_cn.dll"},                      // key missing
        {"[lang]\nrc=\n", ""},                                          // empty value
        {"[lang]\nrc=\"quoted.dll\"\n", "quoted.dll"},
        {"; comment\n[lang]\n;rc=no.dll\nrc=yes.dll\nrc=second.dll\n", "yes.dll"},
        {"[lang]\n[next]\nrc=x.dll\n", "rc_cn.dll"},                    // key in a later section
        {"", "rc_cn.dll"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReadIniStringFromText(c.text, "lang", "rc", "rc_cn.dll"), c.expected) << c.text;
}

TEST(ReadIniString, CutsLongValuesAndDefaultsWithoutAFile) {
    const std::string value(400, 'v');
    // Worked example: a 400-character value is cut to its first 259 characters.
    EXPECT_EQ(ReadIniStringFromText("[lang]\nrc=" + value + "\n", "lang", "rc", ""),
              std::string(259, 'v'));
    test::TempDir dir;
    EXPECT_EQ(ReadIniString((dir.path() / "none.ini").string(), "lang", "rc", "d"), "d");
    // A directory in place of the file is treated like a missing file and gives the default.
    EXPECT_EQ(ReadIniString(dir.path().string(), "lang", "rc", "d"), "d");  // a directory
}

// The updater changes only what it is asked to: comments, blank lines, other sections, unknown
// keys, the case of a key, the line endings all stay; what the reader then finds is what was
// written.
TEST(UpdateIniText, ChangesOnlyTheKeysGivenAndKeepsTheRest) {
    struct Case {
        const char* what;
        std::string text;
        // A change whose value is std::nullopt removes the key; any other change sets it.
        std::vector<IniChange> changes;
        std::string expected;
    };
    // Worked example for the first row: "  Max_Transfers = 200" becomes "  Max_Transfers =300", so
    // the indent, the key's case and the text up to '=' stay and only the value is replaced. The
    // new key "options" goes right after "unknown_key=kept", the section's last setting, before
    // the blank line and the comment, and it takes the file's CR LF ending. The "max_transfers"
    // under [other] is left alone.
    const Case cases[] = {
        {"in place, a new key after the section's last setting, comments and CR LF kept",
         "; Revuzada\r\n[lang]\r\nrc=rc_en.dll\r\n\r\n[TFTP]\r\n; limits\r\n  Max_Transfers = 200\r\n"
         "unknown_key=kept\r\n\r\n; the end\r\n[other]\r\nmax_transfers=5\r\n",
         {{"max_transfers", "300"}, {"options", "1"}, {"read_only", std::nullopt}},
         "; Revuzada\r\n[lang]\r\nrc=rc_en.dll\r\n\r\n[TFTP]\r\n; limits\r\n  Max_Transfers =300\r\n"
         "unknown_key=kept\r\noptions=1\r\n\r\n; the end\r\n[other]\r\nmax_transfers=5\r\n"},
        {"a missing section goes at the end, the last line ended first",
         "[lang]\nrc=rc_en.dll", {{"timeout", "9"}, {"retries", "2"}},
         "[lang]\nrc=rc_en.dll\n\n[tftp]\ntimeout=9\nretries=2\n"},
        {"an empty file", "", {{"timeout", "9"}}, "[tftp]\ntimeout=9\n"},
        {"a section of nothing but its header", "[tftp]", {{"timeout", "9"}},
         "[tftp]\ntimeout=9\n"},
        {"removed keys, the new one after the last setting left; a commented key stays",
         "[tftp]\n;read_only=1\nretries=1\nread_only=1\nRead_Only = 0\n", 
         {{"read_only", std::nullopt}, {"options", "1"}},
         "[tftp]\n;read_only=1\nretries=1\noptions=1\n"},
        {"a key twice (also in a second copy of the section): the first changed, the rest gone",
         "[tftp]\nretries=1\nretries=4\n[x]\nretries=7\n[tftp]\nretries=2\n",
         {{"retries", "3"}}, "[tftp]\nretries=3\n[x]\nretries=7\n[tftp]\n"},
        {"a value is one line", "[tftp]\n", {{"allow", "10.0.0.0/8\r\n[lang]\nrc=evil"}},
         "[tftp]\nallow=10.0.0.0/8  [lang] rc=evil\n"},
        {"nothing to do", "; only\n[tftp]\nx=1", {{"gone", std::nullopt}}, "; only\n[tftp]\nx=1"},
    };
    // Besides the exact text, every row is read back to check that the reader sees what the
    // updater meant to write.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string updated = UpdateIniText(c.text, "tftp", c.changes);
        EXPECT_EQ(updated, c.expected);
        for (const IniChange& change : c.changes) {
            const auto read = FindIniValue(updated, "tftp", change.key);
            if (!change.value) {
                EXPECT_EQ(read, std::nullopt);
            } else if (change.value->find('\n') == std::string::npos) {
                EXPECT_EQ(read, change.value);
            }
        }
        // The value in [lang] must not change; in the one-line row this shows that
        // "[lang]\nrc=evil" did not become a new section.
        EXPECT_EQ(FindIniValue(updated, "lang", "rc"), FindIniValue(c.text, "lang", "rc"));
    }
}

// A second write must replace the first completely and remove its temporary ".new" file; a missing
// folder makes it fail with errno set to ENOENT.
TEST(ReplaceFile, WritesTheWholeTextInPlaceOfTheOld) {
    test::TempDir dir;
    const std::string path = (dir.path() / "revuzada.ini").string();
    ASSERT_TRUE(ReplaceFile(path, "[tftp]\nretries=1\n"));
    ASSERT_TRUE(ReplaceFile(path, "[tftp]\nretries=2\n"));
    EXPECT_EQ(test::ReadFile(path), "[tftp]\nretries=2\n");
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));
    EXPECT_FALSE(ReplaceFile((dir.path() / "missing" / "revuzada.ini").string(), "x"));
    // Reads errno right after the failing call, before anything else can change it.
    EXPECT_EQ(errno, ENOENT);
}

// A settings file kept elsewhere and linked in (a dotfiles folder, /etc) stays where it is,
// and one the user made private stays private.
TEST(ReplaceFile, FollowsALinkAndKeepsThePermissionBits) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    const fs::path real = dir.path() / "kept" / "revuzada.ini";
    const fs::path link = dir.path() / "revuzada.ini";
    fs::create_directory(real.parent_path());
    ASSERT_TRUE(ReplaceFile(real.string(), "old\n"));
    // The file is made readable and writable by its owner only, so that a rewrite which reset its
    // bits would show.
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(real, link);

    ASSERT_TRUE(ReplaceFile(link.string(), "new\n"));
    // The link must still be a link and not a regular file put in its place.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(test::ReadFile(real.string()), "new\n");
    // Masked with perms::all so that only the permission bits are compared.
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(real.string() + ".new"));
}

}  // namespace
}  // namespace revuzada
