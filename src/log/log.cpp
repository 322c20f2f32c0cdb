#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "log/catalogue.h"
#include "pack/language_pack.h"

namespace revuzada {

namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::rep kBufferEmpty = -1;

std::atomic<LogClock> g_clock{nullptr};

Clock::time_point Now() {
    const LogClock clock = g_clock.load(std::memory_order_relaxed);
    return clock ? clock() : Clock::now();
}

struct EventLog {
    std::mutex lock;
    // Read without the lock on every line, written under it.
    std::atomic<bool> attached{false};  // lines are kept from AttachLog on
    std::atomic<bool> echo{false};
    bool viewAlive = true;      // lines go to the list until the view is detached
    int file = -1;
    std::string path;           // of the open file
    LogRotation rotation;
    std::uint64_t fileSize = 0;  // bytes in the open file
    int rotateError = 0;        // why the file could not be renamed; reported once
    bool rotateReported = false;
    std::string buffer;         // lines not yet written to the file, each ending in CR LF
    // When the oldest line of the buffer was logged (time since the clock's epoch), or
    // kBufferEmpty. Written under the lock; read without it by the periodic write-out check.
    std::atomic<Clock::rep> bufferSince{kBufferEmpty};
    std::vector<std::string> lines;
    std::uint64_t epoch = 0;
    std::function<void()> observer;
    // The messages of the last two lines kept, newest last (the last `recentKept` count), and the
    // lines counted since instead of kept: repeats of the newest alone (`period` 1), or of the
    // two in turn (`period` 2: a flood whose datagrams each log two lines). `lastCounted` is
    // the last line counted, whole, kept should a pair's turn end halfway.
    std::string recent[2];
    int recentKept = 0;
    int period = 0;
    std::uint64_t repeats = 0;
    std::string lastCounted;
    std::atomic<Clock::rep> repeatsSince{kBufferEmpty};
};

// Never destroyed: detached transfer threads may still log while the process ends.
EventLog& Log() {
    static EventLog* log = new EventLog;
    return *log;
}

// Writes the whole of `bytes` to `fd` in as few calls as it takes (one, as a rule); a failed
// write drops the rest, so a full disk cannot make the buffer grow without end. Returns the
// bytes written.
std::size_t WriteOut(int fd, std::string_view bytes) {
    std::size_t written = 0;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.remove_prefix(static_cast<std::size_t>(n));
        written += static_cast<std::size_t>(n);
    }
    return written;
}

// Renames the file to `<path>.1` (the older ones up by one, the oldest replaced) and opens a
// new one. On failure the old file stays open and takes the lines: none is lost.
bool RotateLocked(EventLog& log) {
    const auto numbered = [&log](int n) { return log.path + "." + std::to_string(n); };
    for (int n = log.rotation.keep - 1; n >= 1; --n) ::rename(numbered(n).c_str(), numbered(n + 1).c_str());
    if (::rename(log.path.c_str(), numbered(1).c_str()) != 0) {
        log.rotateError = errno;
        return false;
    }
    const int fresh = ::open(log.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fresh < 0) {
        log.rotateError = errno;
        // The open file goes back to its name, so that the next try does not move it on.
        ::rename(numbered(1).c_str(), log.path.c_str());
        return false;
    }
    ::close(log.file);
    log.file = fresh;
    log.fileSize = 0;
    return true;
}

// Writes `bytes` (whole lines) to the file, renaming it first whenever it has reached its
// size: a file ends with the line that brought it to the size.
void WriteToFileLocked(EventLog& log, std::string_view bytes) {
    bool mayRotate = true;  // one failed rename is enough for this write-out
    while (!bytes.empty()) {
        if (mayRotate && log.fileSize >= log.rotation.maxBytes) mayRotate = RotateLocked(log);
        std::string_view part = bytes;
        if (mayRotate && log.fileSize + bytes.size() >= log.rotation.maxBytes) {
            const auto end = bytes.find('\n', log.rotation.maxBytes - log.fileSize - 1);
            if (end != std::string_view::npos) part = bytes.substr(0, end + 1);
        }
        log.fileSize += WriteOut(log.file, part);
        bytes.remove_prefix(part.size());
    }
}

// The line of `message` logged now, by this thread.
std::string StampedLine(std::string_view message);

void WriteOutLocked(EventLog& log) {
    if (log.file >= 0 && !log.buffer.empty()) WriteToFileLocked(log, log.buffer);
    log.buffer.clear();
    log.bufferSince.store(kBufferEmpty, std::memory_order_relaxed);
    if (log.rotateError && !log.rotateReported) {
        // Into the file at the next write-out, after the lines that could not start a new file.
        log.rotateReported = true;
        const std::string line = StampedLine(
            FormatText(LoadText(IDS_LOG_ROTATE_FAILED), std::array<FormatArg, 2>{log.path, log.rotateError},
                       2 * kLogMessageLimit));
        log.buffer = line + "\r\n";
        log.bufferSince.store(Now().time_since_epoch().count(), std::memory_order_relaxed);
        // Rare enough to be printed under the lock; the list shows it too.
        if (log.echo.load(std::memory_order_relaxed)) WriteOut(STDOUT_FILENO, line + "\n");
        if (log.viewAlive) {
            log.lines.push_back(line);
            if (log.observer) log.observer();
        }
    }
}

void CloseLocked(EventLog& log) {
    WriteOutLocked(log);
    if (log.file >= 0) ::close(log.file);
    log.file = -1;
}

void EmptyLocked(EventLog& log) {
    log.lines.clear();
    ++log.epoch;
}

void Notify(EventLog& log) {
    if (log.observer) log.observer();
}

// The time stamp of a line logged now. Each thread keeps the one of the current second, so
// the local time is worked out once a second, not once a line.
const std::string& CurrentPrefix() {
    thread_local std::time_t second = -1;
    thread_local std::string prefix;
    const std::time_t now = std::time(nullptr);
    if (now != second) {
        struct tm local {};
        localtime_r(&now, &local);
        prefix = LogPrefix(local);
        second = now;
    }
    return prefix;
}

std::string StampedLine(std::string_view message) {
    std::string line = CurrentPrefix();
    AppendLogMessage(line, message);
    return line;
}

// Keeps one line: into the file's buffer (written out when due), the list while there is a
// view, and `echo` (printed by the caller once the lock is released) in headless mode.
void KeepLocked(EventLog& log, std::string&& line, Clock::rep now, std::string& echo) {
    if (log.echo.load(std::memory_order_relaxed)) {
        echo += line;
        echo += '\n';
    }
    if (log.file >= 0) {
        // The buffer takes the lines in the order the list does: the file holds them in that
        // order. A line that finds the buffer due writes it out itself.
        if (log.buffer.empty()) log.bufferSince.store(now, std::memory_order_relaxed);
        log.buffer += line;
        log.buffer += "\r\n";
        const Clock::rep since = log.bufferSince.load(std::memory_order_relaxed);
        if (log.buffer.size() >= kLogFileWriteOutBytes ||
            Clock::duration(now - since) >= kLogFileWriteOutAge)
            WriteOutLocked(log);
    }
    if (!log.viewAlive) return;
    if (log.lines.size() > kLogListEmptyAbove) EmptyLocked(log);  // its lines are in the file
    log.lines.push_back(std::move(line));
    Notify(log);
}

// Remembers the message of a line kept, for telling repeats.
void RememberLocked(EventLog& log, std::string_view message) {
    log.recent[0].swap(log.recent[1]);
    log.recent[1].assign(message);
    log.recentKept = std::min(log.recentKept + 1, 2);
}

// Keeps a line and remembers its message.
void KeepMessageLocked(EventLog& log, std::string&& line, Clock::rep now, std::string& echo) {
    RememberLocked(log, std::string_view(line).substr(kLogPrefixLength));
    KeepLocked(log, std::move(line), now, echo);
}

// Keeps the line that counts the repeats, if there are any. It names the message (or the two
// messages in turn), so it reads the same wherever it is printed. The next line is kept in
// full whatever it says. Of a pair whose last turn was cut short, the line counted last is
// kept as it came.
void KeepRepeatsLocked(EventLog& log, Clock::rep now, std::string& echo) {
    if (log.repeats == 0) return;
    const std::uint64_t turns = log.period == 2 ? log.repeats / 2 : log.repeats;
    const bool halfTurn = log.period == 2 && log.repeats % 2 != 0;
    log.repeats = 0;
    log.repeatsSince.store(kBufferEmpty, std::memory_order_relaxed);
    if (turns > 0) {
        const std::uint32_t count = static_cast<std::uint32_t>(std::min<std::uint64_t>(turns, UINT32_MAX));
        std::string text;
        if (log.period == 2) {
            const FormatArg args[] = {count, std::string_view(log.recent[0]), std::string_view(log.recent[1])};
            text = FormatText(LoadText(IDS_LOG_REPEATED_PAIR), args, 2 * kLogMessageLimit);
        } else {
            const FormatArg args[] = {count, std::string_view(log.recent[1])};
            text = FormatText(LoadText(IDS_LOG_REPEATED), args, 2 * kLogMessageLimit);
        }
        log.recentKept = 0;
        KeepLocked(log, StampedLine(text), now, echo);
    }
    if (halfTurn) KeepMessageLocked(log, std::move(log.lastCounted), now, echo);
}

// Prints what was kept for stdout: the line and its end in one write, at once, never held in a
// buffer. Not under the lock: one write of a line this short is never interleaved with
// another's, on a pipe, a file or a terminal, and threads need not queue behind each other's.
void Echo(const std::string& echo) {
    if (!echo.empty()) WriteOut(STDOUT_FILENO, echo);
}

// A stop: the count of repeats is kept, and the buffer written out.
void StopLocked(EventLog& log, std::string& echo) {
    KeepRepeatsLocked(log, Now().time_since_epoch().count(), echo);
    WriteOutLocked(log);
}

}  // namespace

void AttachLog(const std::string& logFilePath, LogRotation rotation) {
    EventLog& log = Log();
    int openError = 0;
    {
        std::lock_guard guard(log.lock);
        CloseLocked(log);
        log.file = ::open(logFilePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (log.file < 0) openError = errno;
        struct stat st {};
        log.fileSize = log.file >= 0 && ::fstat(log.file, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        log.path = logFilePath;
        log.rotation = rotation;
        log.rotation.keep = std::max(log.rotation.keep, 1);
        log.rotation.maxBytes = std::max<std::uint64_t>(log.rotation.maxBytes, 1);
        log.rotateError = 0;
        log.rotateReported = false;
        log.buffer.reserve(kLogFileWriteOutBytes + kLogPrefixLength + kLogMessageLimit + 2);
        log.attached = true;  // a view already gone stays gone: lines then go to the file alone
    }
    if (openError) LogEvent(LoadText(IDS_LOG_FILE_FAILED), logFilePath, openError);
}

void LogText(std::string_view format, std::span<const FormatArg> args) {
    EventLog& log = Log();
    if (!log.attached.load(std::memory_order_acquire)) return;
    // Escaped before the lock: repeats are told apart by the message as it would be kept.
    std::string line = StampedLine(FormatText(format, args, 2 * kLogMessageLimit));
    const std::string_view message = std::string_view(line).substr(kLogPrefixLength);
    std::string echo;
    {
        const Clock::rep now = Now().time_since_epoch().count();
        std::lock_guard guard(log.lock);
        // Repeats counted for a second are kept as a count first; this line then starts anew.
        if (log.repeats > 0 && Clock::duration(now - log.repeatsSince.load(std::memory_order_relaxed)) >=
                                   kLogRepeatReportAge)
            KeepRepeatsLocked(log, now, echo);
        // A line out of turn ends the count; it may then start one of its own.
        if (log.repeats > 0 && message != log.recent[log.period == 1 ? 1 : log.repeats % 2])
            KeepRepeatsLocked(log, now, echo);
        if (log.repeats == 0) {
            if (log.recentKept >= 1 && message == log.recent[1]) log.period = 1;
            else if (log.recentKept == 2 && message == log.recent[0]) log.period = 2;
            else log.period = 0;
        }
        if (log.period != 0) {
            if (log.repeats++ == 0) log.repeatsSince.store(now, std::memory_order_relaxed);
            if (log.period == 2) log.lastCounted = std::move(line);
        } else {
            KeepMessageLocked(log, std::move(line), now, echo);
        }
    }
    Echo(echo);
}

void FlushLogFile() {
    EventLog& log = Log();
    std::string echo;
    {
        std::lock_guard guard(log.lock);
        StopLocked(log, echo);
    }
    Echo(echo);
}

std::chrono::milliseconds FlushLogFileIfDue() {
    EventLog& log = Log();
    // How long until what waited since `since` (or nothing) is `limit` old; zero once it is.
    const auto until = [](Clock::rep now, const std::atomic<Clock::rep>& since, Clock::duration limit) {
        const Clock::rep from = since.load(std::memory_order_relaxed);
        if (from == kBufferEmpty) return Clock::duration(kLogFileWriteOutAge);
        return std::max(Clock::duration::zero(), limit - Clock::duration(now - from));
    };
    const auto untilEither = [&](Clock::rep now) {
        return std::min(until(now, log.bufferSince, kLogFileWriteOutAge),
                        until(now, log.repeatsSince, kLogRepeatReportAge));
    };
    // Checked without the lock first: a listener calls this for every datagram it takes.
    const Clock::rep now = Now().time_since_epoch().count();
    if (const auto wait = untilEither(now); wait > Clock::duration::zero())
        return std::chrono::ceil<std::chrono::milliseconds>(wait);
    std::string echo;
    {
        std::lock_guard guard(log.lock);
        // Either may have been done by another thread since.
        if (until(now, log.repeatsSince, kLogRepeatReportAge) == Clock::duration::zero()) {
            KeepRepeatsLocked(log, now, echo);
            WriteOutLocked(log);  // the count reaches the file within the second too
        }
        if (until(now, log.bufferSince, kLogFileWriteOutAge) == Clock::duration::zero()) WriteOutLocked(log);
    }
    Echo(echo);
    // What is left, such as repeats that came after the buffer's oldest line.
    return std::chrono::ceil<std::chrono::milliseconds>(untilEither(now));
}

void ClearLogList() {
    EventLog& log = Log();
    std::lock_guard guard(log.lock);
    EmptyLocked(log);
    Notify(log);
}

void DetachLogView() {
    EventLog& log = Log();
    std::string echo;
    {
        std::lock_guard guard(log.lock);
        StopLocked(log, echo);
        if (log.viewAlive) {
            EmptyLocked(log);
            log.viewAlive = false;
            log.observer = nullptr;
        }
    }
    Echo(echo);
}

void CloseLogFile() {
    EventLog& log = Log();
    std::string echo;
    {
        std::lock_guard guard(log.lock);
        StopLocked(log, echo);
        CloseLocked(log);
    }
    Echo(echo);
}

void SetLogEcho(bool echo) {
    EventLog& log = Log();
    std::lock_guard guard(log.lock);
    std::fflush(stdout);  // what was printed through stdio comes before the first line
    log.echo = echo;
}

void SetLogListObserver(std::function<void()> observer) {
    EventLog& log = Log();
    std::lock_guard guard(log.lock);
    log.observer = std::move(observer);
}

LogListDelta ReadLogList(std::uint64_t knownEpoch, std::size_t knownCount) {
    EventLog& log = Log();
    std::lock_guard guard(log.lock);
    LogListDelta delta;
    delta.epoch = log.epoch;
    std::size_t from = knownCount;
    if (knownEpoch != log.epoch || knownCount > log.lines.size()) {
        delta.reset = true;
        from = 0;
    }
    delta.lines.assign(log.lines.begin() + static_cast<std::ptrdiff_t>(from), log.lines.end());
    return delta;
}

std::vector<std::string> LogListLines() {
    EventLog& log = Log();
    std::lock_guard guard(log.lock);
    return log.lines;
}

void ResetLogForTest() {
    EventLog& log = Log();
    std::lock_guard guard(log.lock);
    CloseLocked(log);
    log.attached = false;
    log.viewAlive = true;
    log.echo = false;
    log.lines.clear();
    ++log.epoch;
    log.observer = nullptr;
    log.recentKept = 0;
    log.period = 0;
    log.repeats = 0;
    log.repeatsSince = kBufferEmpty;
    g_clock = nullptr;
}

void SetLogClockForTest(LogClock clock) { g_clock = clock; }

}  // namespace revuzada
