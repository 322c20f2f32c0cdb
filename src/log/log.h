#pragma once
// The event log: one time-stamped line per event. Every line goes to the log file as it is
// logged, through a buffer that is written out once its oldest line is a second old, when it
// grows large, and at every stop, so a process killed outright loses at most its last second
// of lines. Lines reach the file in the order they are kept, each exactly once.
//
// A flood of one event cannot bury the others: a line whose message repeats the previous
// line's is not kept; the repeats are counted, and one line saying how many came (and which
// message) is kept when a different line arrives, a second after the first repeat (then the
// next repeat is kept in full again and starts a new count), or at a stop, whichever comes
// first. So the file, stdout and the list hold the same lines.
//
// The file is bounded: once it holds LogRotation::maxBytes, it is renamed to `<path>.1` (older
// ones move up to `<path>.2` ... `<path>.<keep>`, the oldest beyond that is replaced) and a
// new file starts at the next line. A file is cut only between lines.
//
// While a view shows the log, the lines are also kept in the log list, under the log's lock;
// the GUI view mirrors it (ReadLogList) after being told of changes by the observer, so a
// worker never waits for the GUI thread. The list is only for the view: emptying it (on
// overflow or by the clear command) never touches the file.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "log/format.h"
#include "log/log_line.h"

namespace revuzada {

constexpr std::size_t kLogListEmptyAbove = 2048;  // the view's list over this many lines is emptied first
// How long a line may wait in the buffer before it is written to the file.
constexpr std::chrono::milliseconds kLogFileWriteOutAge{1000};
// A buffer this large is written out at once.
constexpr std::size_t kLogFileWriteOutBytes = 64 * 1024;

// How large the log file grows before it is renamed, and how many renamed files are kept.
struct LogRotation {
    std::uint64_t maxBytes = 16 * 1024 * 1024;
    int keep = 4;  // at least 1
};

// How long repeats of one line are counted before the count is kept.
constexpr std::chrono::milliseconds kLogRepeatReportAge{1000};

// Attaches the sink: from now on lines are kept. Opens (appends to) the log file at
// `logFilePath`; a file that cannot be opened is reported once as a log line and the list
// keeps working without it.
void AttachLog(const std::string& logFilePath, LogRotation rotation = {});

// Adds one line: the time stamp, then `format` applied to `args` (see FormatText).
// Dropped while the sink is not attached.
void LogText(std::string_view format, std::span<const FormatArg> args);

template <typename... Args>
void LogEvent(std::string_view format, const Args&... args) {
    const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
    LogText(format, std::span<const FormatArg>(list, sizeof...(Args)));
}

// Keeps the count of repeats, if any, and writes the buffered lines to the log file now (a
// stop). Does nothing before attaching.
void FlushLogFile();

// Writes the buffered lines to the log file if the oldest of them is kLogFileWriteOutAge old,
// and keeps the count of repeats (written out at once) once the first of them is
// kLogRepeatReportAge old. Returns how long until either is due, at most kLogFileWriteOutAge:
// a thread that calls this again within that time keeps both waits within their bounds.
std::chrono::milliseconds FlushLogFileIfDue();

// Empties the list without writing it (the view's clear command); the file is not touched.
void ClearLogList();

// The view is gone: the list is dropped and no longer kept, the buffer is written out (the
// window closing is a stop), and lines go on to the file alone. The observer is dropped
// before this returns.
void DetachLogView();

// Writes out the buffer and closes the log file (the TFTP listener's last act); later lines
// reach no file.
void CloseLogFile();

// Headless: every kept line is also printed on stdout, flushed at once.
void SetLogEcho(bool echo);

// Called under the log's lock after every change of the list; must only post a notification.
void SetLogListObserver(std::function<void()> observer);

// What a mirror of the list needs: the lines appended since its last read, or the whole list
// after it was emptied (the epoch changes whenever the list is emptied).
struct LogListDelta {
    std::uint64_t epoch = 0;
    bool reset = false;               // the mirror must drop its rows first
    std::vector<std::string> lines;   // rows to append
};
LogListDelta ReadLogList(std::uint64_t knownEpoch, std::size_t knownCount);

// Current lines of the list (for tests and diagnostics).
std::vector<std::string> LogListLines();

// Back to the detached state with an empty list, no file and the real clock (tests only).
void ResetLogForTest();

// The clock the buffer's ages are measured on (tests only; nullptr for the steady clock).
using LogClock = std::chrono::steady_clock::time_point (*)();
void SetLogClockForTest(LogClock clock);

}  // namespace revuzada
