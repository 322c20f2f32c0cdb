/*
 * Works out where the program's files live. DetectLayout looks beside the executable for a pack or
 * settings file and otherwise picks the installed layout by program kind. DefaultLocations then
 * builds each path from that layout, reading the XDG variables through the lookup it is given, so
 * tests can pass their own environment. SettingsFileInForce lets the command line replace the
 * layout's settings file before any setting is read. MakeDirectories creates a folder path one
 * level at a time.
 */
#include "app/locations.h"

#include "platform/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace revuzada {

namespace {

// Any one of these, found as a regular file in the executable's folder, makes the layout portable.
const char* const kPortableMarks[] = {"rc_cn.dll", "rc_en.dll", "revuzada.ini"};

// Appends '/' unless it already ends in one, so an empty string becomes "/".
std::string WithSlash(std::string dir) {
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

// An XDG base directory: the variable when it holds an absolute path (a relative one is
// ignored, as the XDG base directory rules ask), else `fallback` under $HOME.
std::string XdgDir(const EnvironmentLookup& env, const char* variable, const char* fallback) {
    const std::string value = env(variable);
    // A relative or empty value falls through to the $HOME fallback.
    if (!value.empty() && value.front() == '/') return WithSlash(value);
    std::string home = env("HOME");
    // Without HOME the fallbacks go under /tmp, e.g. XDG_STATE_HOME unset gives
    // "/tmp/.local/state/".
    if (home.empty()) home = "/tmp";
    return WithSlash(home) + fallback;
}

}  // namespace

std::string_view LayoutName(Layout layout) {
    switch (layout) {
    case Layout::Portable: return "portable";
    case Layout::User: return "user";
    case Layout::System: return "system";
    }
    // Reached only for a value outside the enum's three members.
    return "portable";
}

EnvironmentLookup ProcessEnvironment() {
    return [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value ? value : "");
    };
}

Layout DetectLayout(const std::string& executableDir, ProgramKind program) {
    for (const char* name : kPortableMarks) {
        // stat follows symbolic links, and S_ISREG keeps a folder that happens to carry a mark's
        // name from counting.
        struct stat st {};
        if (::stat((executableDir + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return Layout::Portable;
    }
    // No mark found: the installed layout, chosen only by which program is running.
    return program == ProgramKind::Service ? Layout::System : Layout::User;
}

Locations DefaultLocations(Layout layout, const std::string& executableDir,
                           const EnvironmentLookup& env) {
    Locations l;
    l.layout = layout;
    switch (layout) {
    case Layout::Portable:
        l.settingsFile = executableDir + "revuzada.ini";
        l.packDir = executableDir;
        l.logFile = executableDir + "revuzada.log";
        l.imageFile = executableDir + "fwpack.img";
        l.serveDir = executableDir;
        break;
    case Layout::User: {
        // Example: XDG_DATA_HOME unset and HOME=/home/u give "/home/u/.local/share/revuzada/",
        // shared by the image and the served folder.
        const std::string data = XdgDir(env, "XDG_DATA_HOME", ".local/share/") + "revuzada/";
        l.settingsFile = XdgDir(env, "XDG_CONFIG_HOME", ".config/") + "revuzada/revuzada.ini";
        l.packDir = executableDir + "../share/revuzada/";
        l.logFile = XdgDir(env, "XDG_STATE_HOME", ".local/state/") + "revuzada/revuzada.log";
        l.imageFile = data + "fwpack.img";
        l.serveDir = data;
        break;
    }
    case Layout::System:
        l.settingsFile = "/etc/revuzada/revuzada.ini";
        l.packDir = executableDir + "../share/revuzada/";
        l.logFile = "/var/log/revuzada/revuzada.log";
        l.imageFile = "/var/lib/revuzada/fwpack.img";
        l.serveDir = "/srv/tftp/";
        break;
    }
    // "/usr/bin/../share/revuzada/" reads better as "/usr/share/revuzada/".
    if (auto packs = AbsoluteDirectory(l.packDir)) l.packDir = *packs;
    // When AbsoluteDirectory yields nothing, packDir keeps the unresolved path with its "..".
    return l;
}

std::string SettingsFileInForce(const std::vector<std::string>& args, const Locations& defaults) {
    std::string file = defaults.settingsFile;
    // Every argument is scanned, so the last --config wins; a trailing "--config" with no value
    // after it is ignored.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--config" && i + 1 < args.size())
            file = args[++i];
        else if (args[i].rfind("--config=", 0) == 0)
            file = args[i].substr(9);
    }
    return file;
}

bool MakeDirectories(const std::string& dir) {
    if (dir.empty()) return false;
    // Each prefix ending just before a '/', and then the whole string, is made in turn; starting
    // at 1 skips the empty prefix of an absolute path. Example "/var/lib/x" makes "/var",
    // "/var/lib", then "/var/lib/x".
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        const std::string part = dir.substr(0, pos);
        // EEXIST is accepted for any existing entry, even a file, so the final stat decides.
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    // True only when the full path now exists and is a directory.
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace revuzada
