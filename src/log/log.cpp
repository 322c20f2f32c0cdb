#include "log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>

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
    std::string buffer;         // lines not yet written to the file, each ending in CR LF
    // When the oldest line of the buffer was logged (time since the clock's epoch), or
    // kBufferEmpty. Written under the lock; read without it by the periodic write-out check.
    std::atomic<Clock::rep> bufferSince{kBufferEmpty};
    std::vector<std::string> lines;
    std::uint64_t epoch = 0;
    std::function<void()> observer;
};

// Never destroyed: detached transfer threads may still log while the process ends.
EventLog& Log() {
    static EventLog* log = new EventLog;
    return *log;
}

// Writes the whole of `bytes` to `fd` in as few calls as it takes (one, as a rule); a failed
// write drops the rest, so a full disk cannot make the buffer grow without end.
void WriteOut(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void WriteOutLocked(EventLog& log) {
    if (log.file >= 0 && !log.buffer.empty()) WriteOut(log.file, log.buffer);
    log.buffer.clear();
    log.bufferSince.store(kBufferEmpty, std::memory_order_relaxed);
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

}  // namespace

void AttachLog(const std::string& logFilePath) {
    EventLog& log = Log();
    int openError = 0;
    {
        std::lock_guard guard(log.lock);
        CloseLocked(log);
        log.file = ::open(logFilePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (log.file < 0) openError = errno;
        log.buffer.reserve(kLogFileWriteOutBytes + kLogPrefixLength + kLogMessageLimit + 2);
        log.attached = true;  // a view already gone stays gone: lines then go to the file alone
    }
    if (openError) LogEvent(LoadText(IDS_LOG_FILE_FAILED), logFilePath, openError);
}

void LogText(std::string_view format, std::span<const FormatArg> args) {
    EventLog& log = Log();
    if (!log.attached.load(std::memory_order_acquire)) return;
    std::string line = CurrentPrefix();
    AppendLogMessage(line, FormatText(format, args, 2 * kLogMessageLimit));

    if (log.echo.load(std::memory_order_relaxed)) {
        // The line and its end in one write: on stdout at once, never held in a buffer. Not
        // under the lock: one write of a line this short is never interleaved with another's,
        // on a pipe, a file or a terminal, and threads need not queue behind each other's.
        line += '\n';
        WriteOut(STDOUT_FILENO, line);
        line.pop_back();
    }
    const Clock::rep now = Now().time_since_epoch().count();
    std::lock_guard guard(log.lock);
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

void FlushLogFile() {
    EventLog& log = Log();
    std::lock_guard guard(log.lock);
    WriteOutLocked(log);
}

std::chrono::milliseconds FlushLogFileIfDue() {
    EventLog& log = Log();
    const auto age = [&log](Clock::rep now) -> std::optional<Clock::duration> {
        const Clock::rep since = log.bufferSince.load(std::memory_order_relaxed);
        if (since == kBufferEmpty) return std::nullopt;
        return Clock::duration(now - since);
    };
    // Checked without the lock first: a listener calls this for every datagram it takes.
    const Clock::rep now = Now().time_since_epoch().count();
    auto waited = age(now);
    if (!waited) return kLogFileWriteOutAge;
    if (*waited < kLogFileWriteOutAge)
        return std::chrono::ceil<std::chrono::milliseconds>(kLogFileWriteOutAge - *waited);
    std::lock_guard guard(log.lock);
    waited = age(now);  // written out by another thread since
    if (waited && *waited >= kLogFileWriteOutAge) WriteOutLocked(log);
    return kLogFileWriteOutAge;
}

void ClearLogList() {
    EventLog& log = Log();
    std::lock_guard guard(log.lock);
    EmptyLocked(log);
    Notify(log);
}

void DetachLogView() {
    EventLog& log = Log();
    std::lock_guard guard(log.lock);
    WriteOutLocked(log);
    if (!log.viewAlive) return;
    EmptyLocked(log);
    log.viewAlive = false;
    log.observer = nullptr;
}

void CloseLogFile() {
    EventLog& log = Log();
    std::lock_guard guard(log.lock);
    CloseLocked(log);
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
    g_clock = nullptr;
}

void SetLogClockForTest(LogClock clock) { g_clock = clock; }

}  // namespace revuzada
