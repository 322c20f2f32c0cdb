/*
 * Entry point shared by the window program and the service program. It resolves the layout and
 * default locations first, because the settings file in force must be known before the options can
 * be parsed over its text. It answers --version and --help without starting anything, then forces
 * headless for the service, prepares signals, and runs either the desktop or the headless loop,
 * ending through EndProcess.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/locations.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/process.h"

#ifdef REVUZADA_HAVE_GUI
#include "gui/desktop.h"
#endif

namespace {
// The same main() builds the window program and the service program (the core alone, always
// headless, with the system's locations once installed).
#ifdef REVUZADA_SERVICE_PROGRAM
constexpr revuzada::ProgramKind kProgram = revuzada::ProgramKind::Service;
constexpr const char* kProgramName = "revuzada-server";
#else
constexpr revuzada::ProgramKind kProgram = revuzada::ProgramKind::Window;
constexpr const char* kProgramName = "revuzada";
#endif
}  // namespace

int main(int argc, char** argv) {
    using namespace revuzada;
    // argv[0] can be absent when argc is 0; the program's own name stands in for messages.
    const std::string program = argc > 0 ? argv[0] : kProgramName;
    const std::vector<std::string> args(argv + 1, argv + argc);

    const std::string executableDir = DirectoryOf(ExecutablePath());
    const Layout layout = DetectLayout(executableDir, kProgram);
    const Locations defaults = DefaultLocations(layout, executableDir, ProcessEnvironment());
    const std::string settingsFile =
        AbsoluteFilePath(SettingsFileInForce(args, defaults)).value_or(defaults.settingsFile);
    auto parsed = ParseOptions(args, ReadIniText(settingsFile));
    if (!parsed.options) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program.c_str(), parsed.error.c_str(),
                     program.c_str());
        // Exit status 2 for a command line or settings file that does not parse.
        return 2;
    }
    Options& options = *parsed.options;
    // Overrides any --config value with the absolute path actually read, before the defaults fill
    // the remaining empty locations.
    options.configFile = settingsFile;
    ApplyDefaultLocations(options, defaults);
    if (options.version) {
        std::fputs(VersionText(kProgramName).c_str(), stdout);
        return 0;
    }
    if (options.help) {
        // The help lists the locations after defaults are applied, so overrides show as in force.
        const Locations inForce{layout,          options.configFile, options.packDir,
                                options.logFile, options.imageFile,  options.serveDir};
        std::fputs(UsageText(program, &inForce, kProgram).c_str(), stdout);
        return 0;
    }
    // Set after --help so the service's usage text is unaffected.
    if (kProgram == ProgramKind::Service) options.headless = true;

    // Must come before the app is built, so every thread it later starts inherits the blocked
    // signals.
    PrepareProcessSignals();
    CRevuzadaApp app(options);
    app.SetLayout(layout);
    int status = 0;
#ifdef REVUZADA_HAVE_GUI
    if (!app.options().headless && DesktopAvailable()) {
        status = RunDesktop(app, argc, argv);
        EndProcess(status);
    }
#endif
    // Reached with headless off when the desktop path was not taken, e.g. a build without the GUI
    // or no desktop found.
    if (!app.options().headless)
        std::fprintf(stderr, "%s: no desktop available, running headless\n", program.c_str());
    // When InitInstance refuses, status stays 0.
    if (app.InitInstance()) status = RunHeadless(app);
    // Transfers may still be running: end without tearing down what they use.
    EndProcess(status);
}
