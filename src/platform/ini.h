#pragma once

#include <optional>
#include <string>
#include <vector>

namespace revuzada {

constexpr std::size_t kIniValueLimit = 259;
// The largest INI file read; a larger one is read as unreadable.
constexpr std::size_t kMaxIniBytes = 1024 * 1024;

// One value of an INI file. Section and key match without regard to case; the default comes
// back when the file, the section or the key is missing; a key present with an empty value
// gives ""; a value is cut to kIniValueLimit characters.
std::string ReadIniString(const std::string& path, const std::string& section,
                          const std::string& key, const std::string& fallback);

// The text of an INI file, or "" when it is missing or unreadable.
std::string ReadIniText(const std::string& path);

// A value present in the text (possibly empty), or nullopt when the section or key is missing.
std::optional<std::string> FindIniValue(const std::string& text, const std::string& section,
                                        const std::string& key);

// The same rules, on the text of a file.
std::string ReadIniStringFromText(const std::string& text, const std::string& section,
                                  const std::string& key, const std::string& fallback);

// One key to change in a section: a new value, or nullopt to remove the key.
struct IniChange {
    std::string key;
    std::optional<std::string> value;
};

// The text of an INI file with `changes` made in `section`, everything else kept byte for
// byte: comments, blank lines, other sections, unknown keys, the order of lines and their
// endings (CR LF where the file has them). A key present is changed in place on its first line
// in the section (the one the reader takes; later copies are removed, so the value read is the
// value written); a new key goes after the section's last setting, and a missing section is
// added at the end. Keys match without regard to case, as when reading.
std::string UpdateIniText(const std::string& text, const std::string& section,
                          const std::vector<IniChange>& changes);

// Writes `text` to `path` through a temporary file beside it, renamed over the old one, so
// that the file is whole at every moment. A link is followed: the file it names is replaced
// and the link stays. The file keeps its permission bits (new: 0644 less the umask). False
// (errno set) when it could not be written.
bool ReplaceFile(const std::string& path, const std::string& text);

}  // namespace revuzada
