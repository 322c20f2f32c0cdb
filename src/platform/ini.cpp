/*
 * Reads and rewrites INI text. FindIniValue walks the lines, tracks whether the current section
 * matches, and returns the first matching key; the read helpers add a fallback and a size-capped
 * file read. UpdateIniText splits the text into IniLine records that keep each line's exact text
 * and ending, applies the changes to them and joins them again, so lines it does not touch come
 * out unchanged. ReplaceFile then writes the result through a temporary file that is renamed over
 * the old one.
 */
#include "platform/ini.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string_view>

#include "platform/files.h"

namespace revuzada {

namespace {

std::string_view Trim(std::string_view s) {
    // Only these blanks are trimmed, so the '\r' of a CR LF ending goes with them.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::optional<std::string> FindIniValue(const std::string& text, const std::string& section,
                                        const std::string& key) {
    bool inSection = false;
    std::string_view rest(text);
    // A section that appears twice is read both times; the first matching key in text order wins.
    while (!rest.empty()) {
        const auto eol = rest.find('\n');
        std::string_view line = Trim(rest.substr(0, eol));
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            const auto close = line.find(']');
            // A header with no ']' ends the wanted section, so its lines are skipped until a
            // matching header comes. "[]" gives an empty name, because close - 1 is 0.
            inSection = close != std::string_view::npos &&
                        SameIgnoringCase(Trim(line.substr(1, close - 1)), section);
            continue;
        }
        if (!inSection) continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos || !SameIgnoringCase(Trim(line.substr(0, eq)), key))
            continue;
        std::string_view value = Trim(line.substr(eq + 1));
        // A matching pair of either quote is removed, so "\"a b\"" gives a b. A lone quote, or two
        // different ones, stay in the value.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // The cut applies after the quotes are removed, so it counts only the value's own
        // characters.
        return std::string(value.substr(0, kIniValueLimit));
    }
    return std::nullopt;
}

std::string ReadIniStringFromText(const std::string& text, const std::string& section,
                                  const std::string& key, const std::string& fallback) {
    return FindIniValue(text, section, key).value_or(fallback);
}

std::string ReadIniText(const std::string& path) {
    return ReadRegularFile(path, kMaxIniBytes).value_or(std::string());
}

std::string ReadIniString(const std::string& path, const std::string& section,
                          const std::string& key, const std::string& fallback) {
    auto text = ReadRegularFile(path, kMaxIniBytes);
    if (!text) return fallback;
    return ReadIniStringFromText(*text, section, key, fallback);
}

namespace {

// A line of the file with its ending, and what the reader makes of it.
struct IniLine {
    std::string text;     // without its ending
    std::string ending;   // "\n", "\r\n" or "" (the last line)
    bool header = false;  // a section's header
    bool opens = false;   // the header of the section being changed
    bool inSection = false;  // a line of the section being changed (its header excluded)
    std::string key;      // the key of a setting line, as written; empty for anything else
};

std::vector<IniLine> SplitIni(const std::string& text, const std::string& section) {
    std::vector<IniLine> lines;
    bool inSection = false;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t eol = text.find('\n', at);
        IniLine line;
        if (eol == std::string::npos) {
            line.text = text.substr(at);
            at = text.size();
        } else {
            line.text = text.substr(at, eol - at);
            line.ending = "\n";
            at = eol + 1;
        }
        // Moving the '\r' into the ending lets the text be edited while the CR LF is written back
        // as it was.
        if (!line.text.empty() && line.text.back() == '\r') {
            line.text.pop_back();
            line.ending = "\r" + line.ending;
        }
        const std::string_view content = Trim(line.text);
        if (!content.empty() && content.front() == '[') {
            const auto close = content.find(']');
            line.header = true;
            inSection = close != std::string_view::npos &&
                        SameIgnoringCase(Trim(content.substr(1, close - 1)), section);
            // Every header of the section is marked, a repeated one included; UpdateIniText
            // inserts only after the first.
            line.opens = inSection;
        } else {
            line.inSection = inSection;
            if (inSection && !content.empty() && content.front() != ';') {
                const auto eq = content.find('=');
                if (eq != std::string_view::npos) line.key = std::string(Trim(content.substr(0, eq)));
            }
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// A value as one line: line breaks would start lines of their own.
std::string OneLine(std::string value) {
    std::replace_if(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return value;
}

}  // namespace

std::string UpdateIniText(const std::string& text, const std::string& section,
                          const std::vector<IniChange>& changes) {
    std::vector<IniLine> lines = SplitIni(text, section);
    // New lines use CR LF when the file has it anywhere, and LF otherwise.
    const std::string newline = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    std::vector<bool> drop(lines.size(), false);
    std::vector<std::string> added;
    for (const IniChange& change : changes) {
        bool found = false;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            IniLine& line = lines[i];
            // Each change scans the section in all its appearances. The first hit is edited in
            // place; later hits are dropped, and when the value is nullopt every hit is dropped.
            if (!line.inSection || drop[i] || !SameIgnoringCase(line.key, change.key)) continue;
            if (found || !change.value) {
                drop[i] = true;  // a later copy, or the key removed
                continue;
            }
            found = true;
            // The key as written, with what stood before the '='; the new value after it.
            const std::size_t eq = line.text.find('=');
            // Only lines with '=' have a key, so eq is found. What stands before and including '='
            // is kept: "  Port = 80" set to 81 becomes "  Port =81".
            line.text = line.text.substr(0, eq + 1) + OneLine(*change.value);
        }
        // Removing a key that is absent adds nothing.
        if (!found && change.value) added.push_back(change.key + "=" + OneLine(*change.value));
    }

    // New keys after the last setting of the section's first appearance (or its header).
    std::optional<std::size_t> insertAfter;
    // Start at the first header of the section. The next loop moves to the last kept setting
    // before the next header: in "[a]\nx=1\n;c\n[b]" new keys go after x=1, ahead of the comment.
    for (std::size_t i = 0; i < lines.size() && !insertAfter; ++i)
        if (lines[i].opens) insertAfter = i;
    if (insertAfter)
        for (std::size_t i = *insertAfter + 1; i < lines.size() && !lines[i].header; ++i)
            if (!lines[i].key.empty() && !drop[i]) insertAfter = i;

    std::string out;
    auto emitAdded = [&] {
        for (const std::string& line : added) out += line + newline;
        added.clear();
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (drop[i]) continue;
        out += lines[i].text;
        // The last line gets an ending when something follows it.
        out += lines[i].ending.empty() && insertAfter && *insertAfter == i && !added.empty()
                   ? newline
                   : lines[i].ending;
        if (insertAfter && *insertAfter == i) emitAdded();
    }
    // Changes are left over only when the section was never found, so a new section is appended.
    if (!added.empty()) {
        if (!out.empty() && out.back() != '\n') out += newline;
        if (!out.empty()) out += newline;  // a blank line before the new section
        out += "[" + section + "]" + newline;
        emitAdded();
    }
    return out;
}

bool ReplaceFile(const std::string& linkOrPath, const std::string& text) {
    std::string path = linkOrPath;
    char resolved[PATH_MAX];
    // realpath puts the file where a link points. When it fails, as for a file that does not exist
    // yet, the path is used as given.
    if (::realpath(linkOrPath.c_str(), resolved) != nullptr) path = resolved;
    struct stat old {};
    const bool existed = ::stat(path.c_str(), &old) == 0;
    const std::string temporary = path + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // The old permission bits are carried over; a new file keeps the 0644 of open, less the umask.
    if (existed) ::fchmod(fd, old.st_mode & 07777);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A write cut short by a signal is retried; a partial write goes on from `done`.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = errno ? errno : EIO;
            ::close(fd);
            ::unlink(temporary.c_str());
            errno = error;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // The data reaches the disk before the rename makes it the file. The fsync error is saved
    // because close may overwrite errno.
    const bool synced = ::fsync(fd) == 0;
    const int syncError = errno;
    const bool closed = ::close(fd) == 0;
    if (!synced) errno = syncError;
    // The temporary file sits beside the target, so the rename stays on one file system and
    // replaces the old file in one step. On any failure the temporary file is removed and errno is
    // kept.
    if (!synced || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        return false;
    }
    return true;
}

}  // namespace revuzada
