#pragma once
// Where the program's files live. A program whose language packs lie beside its executable (the
// build tree, an unpacked folder) keeps everything beside it: the portable layout. An installed
// program reads its packs from share/revuzada next to its bin folder and keeps the rest where a
// Linux user or administrator looks: the XDG folders for the window program, /etc, /var/log and
// /srv for the service program. Every location can be overridden (see options.h).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace revuzada {

enum class Layout { Portable, User, System };

// The layouts' names as shown in --help and the log: "portable", "user", "system".
std::string_view LayoutName(Layout layout);

// Which program is running: the window program (also headless) or the service program.
enum class ProgramKind { Window, Service };

struct Locations {
    Layout layout = Layout::Portable;
    std::string settingsFile;  // revuzada.ini
    std::string packDir;       // language packs; ends in '/'
    std::string logFile;       // revuzada.log
    std::string imageFile;     // fwpack.img
    std::string serveDir;      // default served directory; ends in '/'
};

// Reads an environment variable; empty when unset.
using EnvironmentLookup = std::function<std::string(const char* name)>;
EnvironmentLookup ProcessEnvironment();

// Portable when a language pack (rc_cn.dll, rc_en.dll) or revuzada.ini lies in `executableDir`,
// else installed: User for the window program, System for the service program.
Layout DetectLayout(const std::string& executableDir, ProgramKind program);

// The default locations of a layout. `executableDir` ends in '/'. User: $XDG_CONFIG_HOME,
// $XDG_STATE_HOME and $XDG_DATA_HOME, each falling back to its default under $HOME.
Locations DefaultLocations(Layout layout, const std::string& executableDir,
                           const EnvironmentLookup& env);

// The settings file in force: the value of --config on the command line (--config FILE or
// --config=FILE, the last one wins), else the layout's default. The one question the window
// and the service both ask before they read any setting.
std::string SettingsFileInForce(const std::vector<std::string>& args, const Locations& defaults);

// Creates `dir` and the folders above it that are missing (mode 0755). False when it could not.
bool MakeDirectories(const std::string& dir);

}  // namespace revuzada
