#pragma once
// What one log line holds: its time stamp, then the message as text that can neither end the
// line, start another one, nor reorder what a viewer shows.
//
// A message carries bytes from clients (requested names, error texts). Whatever does not read
// as plain text is written as \xNN escapes of its bytes: control characters (C0, DEL and C1,
// with U+0085 next line), the line and paragraph separators U+2028 and U+2029, the direction
// embeddings, overrides and isolates (U+202A-U+202E, U+2066-U+2069), and every byte that is
// not part of a well-formed UTF-8 sequence (overlong forms, surrogates, code points over
// U+10FFFF, stray continuation bytes, sequences cut short). So every line is valid UTF-8.

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace revuzada {

constexpr std::size_t kLogPrefixLength = 22;    // "[YYYY-MM-DD hh:mm:ss] "
constexpr std::size_t kLogMessageLimit = 1001;  // bytes of message after the prefix

// The prefix of a line logged at the given local time.
std::string LogPrefix(const struct tm& localTime);

// Formats the prefix and message of one line for the given local time: the message is escaped
// as above and cut to kLogMessageLimit bytes, never inside a character or an escape.
std::string BuildLogLine(const struct tm& localTime, std::string_view message);

// Appends `message` to `line` as BuildLogLine does after the prefix. A zero byte ends it.
void AppendLogMessage(std::string& line, std::string_view message);

}  // namespace revuzada
