/*
 * Tests UploadFile and TemporaryUploadName. UploadFile resolves a requested name beneath a served
 * directory, and its upload replaces the target only on Commit. The fixture builds a served tree
 * with links that point inside and outside it, plus a FIFO. The tests compare sorted snapshots of
 * the whole tree, so any leftover temporary file or created entry shows up as a difference.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "support/server_process.h"
#include "tftp/upload_file.h"

namespace revuzada {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

// Views a string's bytes without copying. The span stays valid only while the string lives, which
// holds because each caller passes a temporary used within the same full expression.
std::span<const std::uint8_t> Bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Lists every path under dir, relative and sorted, so two snapshots compare equal only when
// nothing was added or removed. Directory links are listed but not descended into.
std::vector<std::string> Tree(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        names.push_back(fs::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

class UploadFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(served / "sub");
        WriteFile(served / "old.bin", "old content");
        WriteFile(dir.path() / "outside.txt", "outside");
        // Links that leave the served directory, by absolute path or by climbing with ../, must
        // resolve as Outside. Links that stay within it, such as sub/to-old and sub-link, must
        // resolve as Ready.
        fs::create_symlink(dir.path() / "outside.txt", served / "to-outside");
        fs::create_symlink(dir.path(), served / "dir-outside");
        fs::create_symlink("../old.bin", served / "sub" / "to-old");
        fs::create_symlink("../../outside.txt", served / "sub" / "relative-out");
        fs::create_symlink("sub", served / "sub-link");
        ::mkfifo((served / "fifo").c_str(), 0644);
    }
    std::string Root() const { return served.string() + "/"; }

    test::TempDir dir;
    // Declared after dir so that it is initialised from dir's path. The order of these members
    // matters.
    fs::path served = dir.path() / "served";
};

TEST_F(UploadFileTest, ResolvesTargetsBeneathTheServedDirectoryOnly) {
    using S = UploadFile::Status;
    struct Case { const char* name; S status; int error; };
    // Errors follow errno: EXDEV for a target that escapes the root, ENOENT for a missing parent
    // and EISDIR for a directory, including a trailing slash and the empty name. EINVAL is for the
    // FIFO and ENOTDIR for a file used as a directory.
    const Case cases[] = {
        {"new.bin", S::Ready, 0},
        {"/sub/new.bin", S::Ready, 0},
        {"old.bin", S::Ready, 0},
        {"sub/to-old", S::Ready, 0},
        {"sub-link/new.bin", S::Ready, 0},
        {"to-outside", S::Outside, EXDEV},
        {"dir-outside/new.bin", S::Outside, EXDEV},
        {"sub/relative-out", S::Outside, EXDEV},
        {"missing/new.bin", S::Failed, ENOENT},
        {"sub", S::Failed, EISDIR},
        {"sub/", S::Failed, EISDIR},
        {"", S::Failed, EISDIR},
        {"fifo", S::Failed, EINVAL},
        {"old.bin/x", S::Failed, ENOTDIR},
    };
    // Taken before any case resolves, so the final comparison shows that resolving alone creates
    // nothing.
    const auto before = Tree(dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UploadFile upload(Root(), c.name);
        EXPECT_EQ(upload.status(), c.status);
        if (c.status != S::Ready) {
            EXPECT_EQ(upload.error(), c.error);
        }
    }
    EXPECT_EQ(Tree(dir.path()), before) << "resolving creates nothing";
    EXPECT_EQ(ReadFile(dir.path() / "outside.txt"), "outside");
}

TEST_F(UploadFileTest, ReplacesTheTargetOnlyWhenCommitted) {
    // A descriptor opened before the upload. Reading it afterwards still yields the old content,
    // so the target must be replaced by a new file rather than rewritten in place.
    const int reader = ::open((served / "old.bin").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    ::chmod((served / "old.bin").c_str(), 0640);
    const auto before = Tree(dir.path());
    {
        UploadFile upload(Root(), "old.bin");
        ASSERT_EQ(upload.status(), UploadFile::Status::Ready);
        ASSERT_TRUE(upload.Write(Bytes("new ")));
        ASSERT_TRUE(upload.Write(Bytes("content")));
        EXPECT_EQ(ReadFile(served / "old.bin"), "old content") << "untouched until the end";
        EXPECT_EQ(Tree(dir.path()), before) << "nothing visible meanwhile";
        ASSERT_TRUE(upload.Commit());
    }
    EXPECT_EQ(ReadFile(served / "old.bin"), "new content");
    // The 0640 mode set before the upload must survive on the replacing file.
    EXPECT_EQ(fs::status(served / "old.bin").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    char buf[32] = {};
    EXPECT_EQ(::read(reader, buf, sizeof buf), 11) << "an open reader keeps the old file";
    EXPECT_STREQ(buf, "old content");
    ::close(reader);
    EXPECT_EQ(Tree(dir.path()), before);

    {   // through a link inside: the file it names is replaced, the link stays
        UploadFile upload(Root(), "sub/to-old");
        // Committed with nothing written, so the target becomes empty. The replacement lands on
        // old.bin, the file the link names, while the link itself stays.
        ASSERT_TRUE(upload.Commit());
    }
    EXPECT_TRUE(fs::is_symlink(served / "sub" / "to-old"));
    EXPECT_EQ(ReadFile(served / "old.bin"), "");
    EXPECT_EQ(Tree(dir.path()), before);
}

TEST_F(UploadFileTest, AnUploadNotCommittedLeavesNoTrace) {
    const auto before = Tree(dir.path());
    // Each UploadFile is destroyed at the end of its iteration without Commit. The tree and the
    // old content must then be exactly as before.
    for (const char* name : {"old.bin", "brand-new.bin", "sub/new.bin"}) {
        UploadFile upload(Root(), name);
        ASSERT_EQ(upload.status(), UploadFile::Status::Ready) << name;
        ASSERT_TRUE(upload.Write(Bytes("partial")));
    }
    EXPECT_EQ(Tree(dir.path()), before);
    EXPECT_EQ(ReadFile(served / "old.bin"), "old content");
}

TEST(TemporaryUploadName, CannotBeAskedForAndStaysAFileName) {
    // Two calls with the same name must differ, so the temporary name is not fixed by the request.
    // The leading dot and the backslash set it apart from any name a client can ask for.
    const std::string a = TemporaryUploadName("fw.bin"), b = TemporaryUploadName("fw.bin");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.front(), '.');
    EXPECT_NE(a.find('\\'), std::string::npos) << "a requested name never holds a backslash";
    EXPECT_EQ(a.find('/'), std::string::npos);
    // Even from a 255-character name, the result stays within 255 characters, the usual limit for
    // a single path component.
    EXPECT_LE(TemporaryUploadName(std::string(255, 'x')).size(), 255u);
}

}  // namespace
}  // namespace revuzada
