#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "log/catalogue.h"
#include "log/log.h"
#include "pack/language_pack.h"
#include "platform/files.h"
#include "support/server_process.h"

namespace revuzada {
namespace {

using test::Count;
using test::ReadFile;
using test::SplitLines;
using test::TempDir;

class EventLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetLogForTest();
        LanguagePack pack;
        pack.strings[IDS_LOG_FILE_FAILED] = "log file %s failed: %d";
        pack.strings[IDS_LOG_REPEATED] = "%u more: %s";
        pack.strings[IDS_LOG_REPEATED_PAIR] = "%u more: %s | %s";
        pack.strings[IDS_LOG_ROTATE_FAILED] = "cannot rename %s: %d";
        InstallLanguagePack(pack);
        logPath = (dir.path() / "server.log").string();
    }
    void TearDown() override { ResetLogForTest(); }

    TempDir dir;
    std::string logPath;
};

TEST(BuildLogLine, PrefixIsTwentyTwoCharactersAndMessageFollows) {
    struct tm t {};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 9;
    t.tm_min = 3;
    t.tm_sec = 7;
    EXPECT_EQ(BuildLogLine(t, "hello"), "[2024-01-05 09:03:07] hello");
    EXPECT_EQ(BuildLogLine(t, ""), "[2024-01-05 09:03:07] ");
    EXPECT_EQ(BuildLogLine(t, "").size(), kLogPrefixLength);
}

TEST(BuildLogLine, OneLineWhateverTheMessageHolds) {
    struct tm t {};
    const std::string line = BuildLogLine(t, std::string("a\r\nb\x1b[2J\x7f", 10));
    EXPECT_EQ(line.substr(kLogPrefixLength), "a\\x0D\\x0Ab\\x1B[2J\\x7F");
}

// Bytes that do not form UTF-8 and characters that end a line or reorder text are written as
// escapes of their bytes; every other character stays as it is.
TEST(BuildLogLine, EscapesWhatIsNotPlainUtf8Text) {
    struct Case {
        const char* what;
        std::string message;
        std::string logged;
    };
    const Case cases[] = {
        {"ASCII and controls", "a\tb\x7f", "a\\x09b\\x7F"},
        {"two-byte character", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"three-byte character", "\xE6\x97\xA5", "\xE6\x97\xA5"},
        {"four-byte character", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"last code point U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"U+D7FF and U+E000 around the surrogates", "\xED\x9F\xBF\xEE\x80\x80", "\xED\x9F\xBF\xEE\x80\x80"},
        {"U+00A0 after the C1 controls", "\xC2\xA0", "\xC2\xA0"},
        {"U+2027 and U+202F around the separators", "\xE2\x80\xA7\xE2\x80\xAF", "\xE2\x80\xA7\xE2\x80\xAF"},
        {"U+2065 and U+206A around the isolates", "\xE2\x81\xA5\xE2\x81\xAA", "\xE2\x81\xA5\xE2\x81\xAA"},
        {"U+0085 next line", "a\xC2\x85" "b", "a\\xC2\\x85b"},
        {"C1 controls U+0080 and U+009B", "\xC2\x80\xC2\x9B", "\\xC2\\x80\\xC2\\x9B"},
        {"U+2028 line separator", "a\xE2\x80\xA8" "b", "a\\xE2\\x80\\xA8b"},
        {"U+2029 paragraph separator", "\xE2\x80\xA9", "\\xE2\\x80\\xA9"},
        {"U+202A and U+202E embedding and override", "\xE2\x80\xAA\xE2\x80\xAE", "\\xE2\\x80\\xAA\\xE2\\x80\\xAE"},
        {"U+2066 and U+2069 isolates", "\xE2\x81\xA6\xE2\x81\xA9", "\\xE2\\x81\\xA6\\xE2\\x81\\xA9"},
        {"overlong two-byte '/'", "\xC0\xAF", "\\xC0\\xAF"},
        {"overlong three-byte '/'", "\xE0\x80\xAF", "\\xE0\\x80\\xAF"},
        {"overlong four-byte '/'", "\xF0\x80\x80\xAF", "\\xF0\\x80\\x80\\xAF"},
        {"surrogate U+D800", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"U+110000", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"lead byte past U+10FFFF", "\xF5\x80\x80\x80", "\\xF5\\x80\\x80\\x80"},
        {"bytes FE and FF", "\xFE\xFF", "\\xFE\\xFF"},
        {"stray continuation bytes", "a\x80\xBF" "b", "a\\x80\\xBFb"},
        {"sequence cut short by ASCII", "\xE6\x97" "a", "\\xE6\\x97a"},
        {"sequence cut short by a lead byte", "\xE6\xE6\x97\xA5", "\\xE6\xE6\x97\xA5"},
        {"sequence cut short by the end", "x\xF0\x9F\x98", "x\\xF0\\x9F\\x98"},
    };
    struct tm t {};
    for (const Case& c : cases)
        EXPECT_EQ(BuildLogLine(t, c.message).substr(kLogPrefixLength), c.logged) << c.what;
}

TEST(BuildLogLine, MessageIsCutToItsLimitWithoutSplittingACharacter) {
    struct tm t {};
    EXPECT_EQ(BuildLogLine(t, std::string(1001, 'x')).size(), 1023u);
    EXPECT_EQ(BuildLogLine(t, std::string(5000, 'x')).size(), 1023u);
    // 3-byte characters: 333 fit in 999 bytes, the 334th would pass 1001.
    std::string chinese;
    for (int i = 0; i < 400; ++i) chinese += "\xE6\x97\xA5";
    EXPECT_EQ(BuildLogLine(t, chinese).size(), kLogPrefixLength + 999);
    // An escape is never cut in half.
    const std::string line = BuildLogLine(t, std::string(999, 'x') + "\n");
    EXPECT_EQ(line.size(), kLogPrefixLength + 999);
    // Nor are the escapes of one character: U+2028 takes 12 bytes, whole or not at all.
    const std::string separator = "\xE2\x80\xA8";
    EXPECT_EQ(BuildLogLine(t, std::string(989, 'x') + separator).size(), kLogPrefixLength + 1001);
    EXPECT_EQ(BuildLogLine(t, std::string(990, 'x') + separator).size(), kLogPrefixLength + 990);
}

TEST_F(EventLogTest, LinesBeforeAttachingGoNowhere) {
    LogEvent("early %d", 1);
    FlushLogFile();  // before attaching: touches nothing
    AttachLog(logPath);
    LogEvent("late");
    const auto lines = LogListLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(kLogPrefixLength), "late");
}

TEST_F(EventLogTest, ListOverflowEmptiesTheListAndTheFileHasEveryLineOnceInOrderWithCrLf) {
    AttachLog(logPath);
    for (int i = 0; i < 2049; ++i) LogEvent("line %d", i);
    EXPECT_EQ(LogListLines().size(), 2049u);  // 2049 lines fit

    LogEvent("line %d", 2049);  // the next one empties the list first
    const auto lines = LogListLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(kLogPrefixLength), "line 2049");

    CloseLogFile();
    const std::string file = ReadFile(logPath);
    std::size_t pos = 0;
    for (int i = 0; i < 2050; ++i) {
        const std::string want = "] line " + std::to_string(i) + "\r\n";
        const auto at = file.find(want, pos);
        ASSERT_NE(at, std::string::npos) << i;
        pos = at + want.size();
    }
    EXPECT_EQ(pos, file.size());
}

TEST_F(EventLogTest, ClearEmptiesOnlyTheListThenDetachLeavesLinesToTheFileUntilItCloses) {
    AttachLog(logPath);
    LogEvent("cleared");
    ClearLogList();
    EXPECT_TRUE(LogListLines().empty());
    LogEvent("kept");
    DetachLogView();
    LogEvent("after view");  // to the file alone
    EXPECT_TRUE(LogListLines().empty());
    CloseLogFile();
    LogEvent("after close");  // nowhere
    const std::string file = ReadFile(logPath);
    EXPECT_EQ(Count(file, "] cleared\r\n"), 1u);
    EXPECT_EQ(Count(file, "] kept\r\n"), 1u);
    EXPECT_EQ(Count(file, "] after view\r\n"), 1u);
    EXPECT_LT(file.find("] cleared"), file.find("] kept"));
    EXPECT_LT(file.find("] kept"), file.find("] after view"));
    EXPECT_EQ(file.find("after close"), std::string::npos);
}

// The clock of the log's buffer, moved by hand.
std::atomic<std::chrono::steady_clock::rep> g_fakeNow{0};
std::chrono::steady_clock::time_point FakeNow() {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(g_fakeNow.load()));
}
void SetFakeNow(std::chrono::milliseconds since) {
    g_fakeNow = std::chrono::duration_cast<std::chrono::steady_clock::duration>(since).count();
}

// Lines reach the file through a buffer: a line waits there until it is a second old (written
// out by the periodic check or by a later line), until the buffer is large, or until a stop.
TEST_F(EventLogTest, BufferedLinesReachTheFileOnceTheOldestIsASecondOldOrAtAStop) {
    using namespace std::chrono_literals;
    SetLogClockForTest(&FakeNow);
    SetFakeNow(0ms);
    AttachLog(logPath);
    EXPECT_EQ(FlushLogFileIfDue(), 1000ms);  // nothing buffered: nothing due within a second

    LogEvent("a");
    SetFakeNow(400ms);
    LogEvent("b");
    EXPECT_EQ(FlushLogFileIfDue(), 600ms);  // due when "a" is a second old
    SetFakeNow(999ms);
    EXPECT_EQ(FlushLogFileIfDue(), 1ms);
    EXPECT_EQ(ReadFile(logPath), "");
    SetFakeNow(1000ms);
    EXPECT_EQ(FlushLogFileIfDue(), 1000ms);
    EXPECT_EQ(Count(ReadFile(logPath), "\r\n"), 2u);

    // The age counts from the oldest line in the buffer, not from the last write-out.
    SetFakeNow(5000ms);
    LogEvent("c");
    EXPECT_EQ(FlushLogFileIfDue(), 1000ms);
    SetFakeNow(6000ms);
    LogEvent("d");  // finds "c" a second old and writes both out itself
    EXPECT_EQ(Count(ReadFile(logPath), "\r\n"), 4u);

    // A large buffer is written out at once, whatever its age: the file grows by all of it.
    const std::size_t before = ReadFile(logPath).size();
    const std::string message(994, 'l');
    const std::size_t lineSize = kLogPrefixLength + message.size() + 6 + 2;
    std::size_t logged = 0;
    while (ReadFile(logPath).size() == before && logged < 200) {
        LogEvent("%s %05d", message, static_cast<int>(logged));  // repeats would be counted instead
        ++logged;
    }
    const std::size_t grown = ReadFile(logPath).size() - before;
    EXPECT_GE(grown, kLogFileWriteOutBytes);
    EXPECT_EQ(grown, logged * lineSize);

    // Every stop writes out what is buffered.
    LogEvent("e");
    FlushLogFile();
    EXPECT_NE(ReadFile(logPath).find("] e\r\n"), std::string::npos);
    LogEvent("f");
    DetachLogView();
    EXPECT_NE(ReadFile(logPath).find("] f\r\n"), std::string::npos);
    LogEvent("g");
    CloseLogFile();
    const std::string file = ReadFile(logPath);
    EXPECT_NE(file.find("] g\r\n"), std::string::npos);
    EXPECT_EQ(Count(file, "\r\n"), 4u + logged + 3u);
}

// Many threads log while the list overflows, is cleared and is detached: the file holds every
// line exactly once, each thread's in the order it logged them, and the lines still shown in
// the order the file has them.
TEST_F(EventLogTest, ManyThreadsOverflowClearAndDetachLeaveEveryLineOnceInOrderInTheFile) {
    constexpr int kThreads = 8;
    constexpr int kLines = 1500;  // per thread and phase: the list overflows several times
    AttachLog(logPath);
    const auto logFromThreads = [](const char* phase, const std::function<void()>& meanwhile) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t, phase] {
                for (int i = 0; i < kLines; ++i) LogEvent("%s %d %d", phase, t, i);
            });
        meanwhile();
        for (auto& thread : threads) thread.join();
    };
    logFromThreads("shown", [] {
        for (int i = 0; i < 50; ++i) {
            ClearLogList();
            std::this_thread::yield();
        }
    });
    const std::vector<std::string> shown = LogListLines();
    FlushLogFile();
    const std::string afterFirst = ReadFile(logPath);
    std::string tail;
    for (const std::string& line : shown) tail += line + "\r\n";
    EXPECT_TRUE(afterFirst.ends_with(tail)) << shown.size() << " lines still shown";

    logFromThreads("detached", [] { DetachLogView(); });
    CloseLogFile();

    std::istringstream file(ReadFile(logPath));
    std::map<std::string, std::vector<int>> next;  // per phase, each thread's next index
    next["shown"].assign(kThreads, 0);
    next["detached"].assign(kThreads, 0);
    std::string line;
    while (std::getline(file, line)) {
        ASSERT_TRUE(line.ends_with('\r')) << line;
        char phase[16] = {};
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str() + kLogPrefixLength, "%15s %d %d", phase, &t, &i), 3) << line;
        ASSERT_TRUE(next.count(phase) && t >= 0 && t < kThreads) << line;
        ASSERT_EQ(i, next[phase][static_cast<std::size_t>(t)]++) << line;
    }
    for (const auto& [phase, counts] : next)
        for (int t = 0; t < kThreads; ++t) EXPECT_EQ(counts[static_cast<std::size_t>(t)], kLines) << phase << t;
}

TEST_F(EventLogTest, AppendsAcrossRuns) {
    test::WriteFile(logPath, "earlier run\r\n");
    AttachLog(logPath);
    LogEvent("this run");
    DetachLogView();
    CloseLogFile();
    const std::string file = ReadFile(logPath);
    EXPECT_EQ(file.rfind("earlier run\r\n", 0), 0u);
    EXPECT_NE(file.find("] this run\r\n"), std::string::npos);
}

TEST_F(EventLogTest, UnopenableLogFileIsReportedOnceAndTheListWorks) {
    const std::string missing = (dir.path() / "no-such-dir" / "x.log").string();
    AttachLog(missing);
    LogEvent("next");
    for (int i = 0; i < 2100; ++i) LogEvent("more");  // overflow with no file: nothing breaks
    DetachLogView();
    CloseLogFile();
    ResetLogForTest();
    AttachLog(missing);
    LogEvent("next");
    const auto lines = LogListLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(kLogPrefixLength), "log file " + missing + " failed: 2");
    EXPECT_EQ(lines[1].substr(kLogPrefixLength), "next");
}

TEST_F(EventLogTest, MirrorSeesAppendsAndResets) {
    AttachLog(logPath);
    int notified = 0;
    SetLogListObserver([&] { ++notified; });
    LogEvent("a");
    LogEvent("b");
    auto first = ReadLogList(~0ull, 0);
    EXPECT_TRUE(first.reset);
    ASSERT_EQ(first.lines.size(), 2u);
    LogEvent("c");
    auto second = ReadLogList(first.epoch, 2);
    EXPECT_FALSE(second.reset);
    ASSERT_EQ(second.lines.size(), 1u);
    ClearLogList();
    auto third = ReadLogList(second.epoch, 3);
    EXPECT_TRUE(third.reset);
    EXPECT_TRUE(third.lines.empty());
    EXPECT_EQ(notified, 4);
}

TEST_F(EventLogTest, ViewGoneBeforeAttachingLeavesLinesToTheFile) {
    // The window can close before the TFTP listener attaches the log: its lines must still
    // reach the file, not a list that nobody will ever write out.
    DetachLogView();
    AttachLog(logPath);
    LogEvent("after the view");
    EXPECT_TRUE(LogListLines().empty());
    CloseLogFile();
    EXPECT_NE(ReadFile(logPath).find("] after the view\r\n"), std::string::npos);
}

// Stdout is this process's for the test's length: fd 1 goes to a file, then back.
class StdoutToFile {
public:
    explicit StdoutToFile(const std::string& path) {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    ~StdoutToFile() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }

private:
    int saved_;
};

TEST_F(EventLogTest, EchoedLinesFromManyThreadsArriveWholeAndInEachThreadsOrder) {
    const std::string echoPath = (dir.path() / "stdout.txt").string();
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    AttachLog(logPath);
    const std::time_t before = std::time(nullptr);
    {
        StdoutToFile redirect(echoPath);
        SetLogEcho(true);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < kLines; ++i) LogEvent("worker %d line %d of a transfer", t, i);
            });
        }
        for (auto& thread : threads) thread.join();
        SetLogEcho(false);
    }
    const std::time_t after = std::time(nullptr);

    // Every line whole, stamped with a second of the run, each thread's lines in its order.
    std::istringstream echoed(ReadFile(echoPath));
    std::map<int, int> next;
    std::string line;
    int count = 0;
    while (std::getline(echoed, line)) {
        ++count;
        ASSERT_GE(line.size(), kLogPrefixLength) << line;
        bool stampedInRun = false;
        for (std::time_t second = before; second <= after; ++second) {
            struct tm local {};
            localtime_r(&second, &local);
            stampedInRun |= line.compare(0, kLogPrefixLength, BuildLogLine(local, "")) == 0;
        }
        EXPECT_TRUE(stampedInRun) << line;
        int worker = -1, index = -1;
        char tail[32] = {};
        ASSERT_EQ(std::sscanf(line.c_str() + kLogPrefixLength, "worker %d line %d of a %31s", &worker, &index, tail), 3)
            << line;
        EXPECT_STREQ(tail, "transfer");
        EXPECT_EQ(index, next[worker]++) << line;
    }
    EXPECT_EQ(count, kThreads * kLines);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << t;
}

// The messages of a log file's lines, without their time stamps; each line must end in CR LF.
std::vector<std::string> Messages(const std::string& file) {
    std::vector<std::string> messages;
    EXPECT_TRUE(file.empty() || file.ends_with("\r\n")) << "a line cut at the end of the file";
    for (const std::string& line : SplitLines(file, "\r\n")) {
        EXPECT_GE(line.size(), kLogPrefixLength) << line;
        messages.push_back(line.substr(std::min(line.size(), kLogPrefixLength)));
    }
    return messages;
}

// A file that reaches its size is renamed to .1 (older ones up by one, those beyond the kept
// count gone) and the next line starts a new one. Where the files are cut does not depend on
// how the lines were buffered: a write-out of many lines is cut at the same line ends.
TEST_F(EventLogTest, RotationCutsAfterTheLineThatReachesTheSizeAndKeepsTheNewestFiles) {
    constexpr std::size_t kLine = kLogPrefixLength + 8 + 2;  // "line NNN" and CR LF
    struct Case {
        const char* what;
        std::uint64_t maxBytes;
        int keep;
        std::size_t earlierLines;  // in the file before attaching
        int lines;
        bool flushEachLine;
        std::vector<std::pair<int, int>> files;  // first and last line index: .keep ... .1, current
    };
    const Case cases[] = {
        {"size a whole number of lines", 10 * kLine, 4, 0, 25, true, {{0, 9}, {10, 19}, {20, 24}}},
        {"same in one write-out", 10 * kLine, 4, 0, 25, false, {{0, 9}, {10, 19}, {20, 24}}},
        {"size one byte short of ten lines", 10 * kLine - 1, 4, 0, 25, true, {{0, 9}, {10, 19}, {20, 24}}},
        {"size one byte over ten lines", 10 * kLine + 1, 4, 0, 25, false, {{0, 10}, {11, 21}, {22, 24}}},
        {"full file waits for the next line", 10 * kLine, 4, 0, 20, true, {{0, 9}, {10, 19}}},
        {"oldest beyond the kept count gone", 10 * kLine, 2, 0, 45, true, {{20, 29}, {30, 39}, {40, 44}}},
        {"same in one write-out", 10 * kLine, 2, 0, 45, false, {{20, 29}, {30, 39}, {40, 44}}},
        {"keep one", 10 * kLine, 1, 0, 45, true, {{30, 39}, {40, 44}}},
        {"a line larger than the size", 1, 3, 0, 3, false, {{0, 0}, {1, 1}, {2, 2}}},
        {"an earlier run's full file is renamed first", 10 * kLine, 4, 10, 5, true, {{-10, -1}, {0, 4}}},
        {"an earlier run's lines count", 10 * kLine, 4, 4, 10, true, {{-4, 5}, {6, 9}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetLogForTest();
        TempDir caseDir;
        const std::string path = (caseDir.path() / "r.log").string();
        // Earlier lines are numbered below zero, as long as this run's ("line -01").
        const auto message = [](int i) {
            char text[24];
            std::snprintf(text, sizeof text, "line %03d", i);
            return std::string(text);
        };
        std::string earlier;
        for (int i = -static_cast<int>(c.earlierLines); i < 0; ++i)
            earlier += "[2000-01-01 00:00:00] " + message(i) + "\r\n";
        if (c.earlierLines) test::WriteFile(path, earlier);
        AttachLog(path, {c.maxBytes, c.keep});
        for (int i = 0; i < c.lines; ++i) {
            LogEvent("%s", message(i));
            if (c.flushEachLine) FlushLogFile();
        }
        CloseLogFile();

        std::vector<std::string> names;
        for (int n = c.keep; n >= 1; --n) names.push_back(path + "." + std::to_string(n));
        names.push_back(path);
        std::vector<std::pair<int, int>> found;
        for (const std::string& name : names) {
            if (!std::filesystem::exists(name)) continue;
            const std::string file = ReadFile(name);
            const auto messages = Messages(file);
            ASSERT_FALSE(messages.empty()) << name;
            const int first = std::stoi(messages.front().substr(5));
            for (std::size_t k = 0; k < messages.size(); ++k)  // whole, in order, each once
                EXPECT_EQ(messages[k], message(first + static_cast<int>(k))) << name;
            found.emplace_back(first, first + static_cast<int>(messages.size()) - 1);
            // A renamed file ends with the line that brought it to the size.
            if (name != path) {
                EXPECT_TRUE(file.size() >= c.maxBytes && file.size() - kLine < c.maxBytes) << name << " " << file.size();
            }
        }
        EXPECT_EQ(found, c.files);
        EXPECT_FALSE(std::filesystem::exists(path + "." + std::to_string(c.keep + 1)));
    }
}

TEST_F(EventLogTest, AFileThatCannotBeRenamedGoesOnGrowingAndSaysSoOnce) {
    std::filesystem::create_directory(logPath + ".1");  // a directory where .1 would go
    test::WriteFile(logPath + ".1/x", "x");
    AttachLog(logPath, {100, 1});
    for (int i = 0; i < 10; ++i) {
        LogEvent("line %d of a file that outgrows its size", i);
        FlushLogFile();
    }
    CloseLogFile();
    const std::string file = ReadFile(logPath);
    EXPECT_EQ(Messages(file).size(), 11u);
    EXPECT_EQ(Count(file, "] cannot rename " + logPath + ": "), 1u);
    EXPECT_EQ(Count(file, " of a file that outgrows its size\r\n"), 10u);
}

// A line whose message repeats the previous one is counted instead of kept; the count is kept
// before the next different line, a second after the first repeat, or at a stop. The file,
// stdout and the list hold the same lines.
TEST_F(EventLogTest, RepeatsAreCountedUntilADifferentLineASecondOrAStop) {
    enum class Do { Log, Tick, Flush, Detach, Close };
    struct Step {
        int atMs;
        Do what;
        const char* message = "";
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {"back-to-back repeats",
         {{0, Do::Log, "a"}, {10, Do::Log, "a"}, {20, Do::Log, "a"}, {30, Do::Log, "b"}},
         {"a", "2 more: a", "b"}},
        {"lines that differ",
         {{0, Do::Log, "a"}, {1, Do::Log, "b"}, {2, Do::Log, "a"}, {3, Do::Log, "a "}, {4, Do::Log, "A"}},
         {"a", "b", "a", "a ", "A"}},
        {"each message its own count",
         {{0, Do::Log, "a"}, {1, Do::Log, "a"}, {2, Do::Log, "b"}, {3, Do::Log, "b"}, {4, Do::Log, "a"}},
         {"a", "1 more: a", "b", "1 more: b", "a"}},
        {"the check a second after the first repeat, then the line in full again",
         {{0, Do::Log, "a"}, {100, Do::Log, "a"}, {1099, Do::Tick}, {1100, Do::Tick},
          {1200, Do::Log, "a"}, {1300, Do::Log, "a"}, {1400, Do::Flush}},
         {"a", "1 more: a", "a", "1 more: a"}},
        {"a repeat a second after the first one counts as a new line",
         {{0, Do::Log, "a"}, {500, Do::Log, "a"}, {1499, Do::Log, "a"}, {1500, Do::Log, "a"},
          {1600, Do::Log, "b"}},
         {"a", "2 more: a", "a", "b"}},
        {"a repeat long after the line, counted from its own time",
         {{0, Do::Log, "a"}, {5000, Do::Log, "a"}, {5999, Do::Tick}, {6000, Do::Tick}},
         {"a", "1 more: a"}},
        {"a stop keeps the count, and what follows is kept in full",
         {{0, Do::Log, "a"}, {1, Do::Log, "a"}, {2, Do::Flush}, {3, Do::Log, "a"}},
         {"a", "1 more: a", "a"}},
        {"closing the window keeps the count",
         {{0, Do::Log, "a"}, {1, Do::Log, "a"}, {2, Do::Log, "a"}, {3, Do::Detach}},
         {"a", "2 more: a"}},
        {"closing the file keeps the count",
         {{0, Do::Log, "a"}, {1, Do::Log, "a"}, {2, Do::Close}},
         {"a", "1 more: a"}},
        // A flood whose datagrams each log two lines, such as a request and why it is refused.
        {"two lines in turn, counted by turns",
         {{0, Do::Log, "a"}, {1, Do::Log, "b"}, {2, Do::Log, "a"}, {3, Do::Log, "b"}, {4, Do::Log, "a"},
          {5, Do::Log, "b"}, {6, Do::Log, "c"}},
         {"a", "b", "2 more: a | b", "c"}},
        {"a turn cut short keeps its line, and a repeat of it is counted",
         {{0, Do::Log, "a"}, {1, Do::Log, "b"}, {2, Do::Log, "a"}, {3, Do::Log, "b"}, {4, Do::Log, "a"},
          {5, Do::Log, "a"}, {6, Do::Log, "c"}},
         {"a", "b", "1 more: a | b", "a", "1 more: a", "c"}},
        {"no whole turn: the line is kept as it came",
         {{0, Do::Log, "a"}, {1, Do::Log, "b"}, {2, Do::Log, "a"}, {3, Do::Log, "c"}, {4, Do::Log, "a"}, {5, Do::Close}},
         {"a", "b", "a", "c", "a"}},
        {"a pair's count a second after its first repeat, and at a stop",
         {{0, Do::Log, "a"}, {1, Do::Log, "b"}, {2, Do::Log, "a"}, {3, Do::Log, "b"}, {1002, Do::Tick},
          {1003, Do::Log, "a"}, {1004, Do::Log, "b"}, {1005, Do::Log, "a"}, {1006, Do::Flush}},
         {"a", "b", "1 more: a | b", "a", "b", "a"}},
    };
    using namespace std::chrono_literals;
    const std::string echoPath = (dir.path() / "stdout.txt").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetLogForTest();
        std::filesystem::remove(logPath);
        SetLogClockForTest(&FakeNow);
        SetFakeNow(0ms);
        AttachLog(logPath);
        std::vector<std::string> shown;
        {
            StdoutToFile redirect(echoPath);
            SetLogEcho(true);
            for (const Step& step : c.steps) {
                SetFakeNow(std::chrono::milliseconds(step.atMs));
                switch (step.what) {
                case Do::Log: LogEvent("%s", step.message); break;
                case Do::Tick: FlushLogFileIfDue(); break;
                case Do::Flush: FlushLogFile(); break;
                case Do::Detach: DetachLogView(); break;
                case Do::Close: CloseLogFile(); break;
                }
                if (step.what != Do::Detach) shown = LogListLines();  // the view's last rows
            }
            CloseLogFile();
            SetLogEcho(false);
        }
        EXPECT_EQ(Messages(ReadFile(logPath)), c.kept);
        std::vector<std::string> printed;
        for (const std::string& line : SplitLines(ReadFile(echoPath), "\n")) printed.push_back(line.substr(kLogPrefixLength));
        EXPECT_EQ(printed, c.kept);
        std::vector<std::string> listed;
        for (const std::string& line : shown) listed.push_back(line.substr(kLogPrefixLength));
        if (c.steps.back().what != Do::Detach) {
            EXPECT_EQ(listed, c.kept);
        }
    }
}

// The listener waits as long as this says: the count of repeats is kept (and written out) at
// most a second after the first repeat, even when the buffer fell due in between.
TEST_F(EventLogTest, PeriodicCheckWakesForTheCountOfRepeatsAsForTheBuffer) {
    using namespace std::chrono_literals;
    SetLogClockForTest(&FakeNow);
    SetFakeNow(0ms);
    AttachLog(logPath);
    LogEvent("a");
    SetFakeNow(300ms);
    LogEvent("a");
    EXPECT_EQ(FlushLogFileIfDue(), 700ms);  // the buffer first
    SetFakeNow(1000ms);
    EXPECT_EQ(FlushLogFileIfDue(), 300ms);  // written out; the count is due next
    EXPECT_EQ(Messages(ReadFile(logPath)), std::vector<std::string>{"a"});
    SetFakeNow(1300ms);
    EXPECT_EQ(FlushLogFileIfDue(), 1000ms);
    EXPECT_EQ(Messages(ReadFile(logPath)), (std::vector<std::string>{"a", "1 more: a"}));
}

// Threads that log one message over and over between lines of their own: no line is lost or
// doubled, no two lines in a row of the file carry one message, and every repeat is counted.
TEST_F(EventLogTest, RepeatsFromManyThreadsAreAllCounted) {
    constexpr int kThreads = 6;
    constexpr int kRepeats = 2000;
    AttachLog(logPath);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kRepeats; ++i) {
                LogEvent("flood");
                if (i % 100 == 0) LogEvent("thread %d line %d", t, i);
            }
        });
    for (auto& thread : threads) thread.join();
    CloseLogFile();
    const auto messages = Messages(ReadFile(logPath));
    std::uint64_t floods = 0, own = 0;
    for (std::size_t k = 0; k < messages.size(); ++k) {
        if (k > 0) {
            EXPECT_NE(messages[k], messages[k - 1]) << k;
        }
        unsigned more = 0;
        if (messages[k] == "flood")
            ++floods;
        else if (std::sscanf(messages[k].c_str(), "%u more: flood", &more) == 1)
            floods += more;
        else
            ++own;
    }
    EXPECT_EQ(floods, static_cast<std::uint64_t>(kThreads) * kRepeats);
    EXPECT_EQ(own, static_cast<std::uint64_t>(kThreads) * (kRepeats / 100));
}

TEST(LogFilePath, ReplacesOnlyTheFileNamesExtension) {
    EXPECT_EQ(LogFilePathFor("/srv/t.exe"), "/srv/t.log");
    EXPECT_EQ(LogFilePathFor("/a.b/t.x.exe"), "/a.b/t.x.log");
    EXPECT_EQ(LogFilePathFor("/opt/revuzada"), "/opt/revuzada.log");
    EXPECT_EQ(LogFilePathFor("/a.b/revuzada"), "/a.b/revuzada.log");
}

}  // namespace
}  // namespace revuzada
