#pragma once
// The application object: start-up and shutdown of the services around the stop flag.

#include <atomic>
#include <memory>
#include <string>

#include "app/locations.h"
#include "app/options.h"
#include "platform/bounded_thread.h"

namespace revuzada {

struct ServicePorts;

constexpr const char* kInstanceGuardName = "vizovudoza";
constexpr const char* kWindowTitle = "Morvane QUARDEX Server";

class CRevuzadaApp {
public:
    explicit CRevuzadaApp(Options options);

    // Options whose locations are empty get those of the portable layout.
    // Loads the language pack named in the settings file and takes the single-instance guard.
    // False when start-up ends here; the reason has been shown.
    bool InitInstance();

    // Clears the stop flag and starts the TFTP request listener, then the notification listener.
    void StartListeners();

    // Applies `next` to the listeners (ports, addresses, limits, options, access, log file):
    // opens the new ports first, then stops both listeners and starts them anew over them;
    // transfers under way go on as they were. Where a new port is one the listeners hold (the
    // same port on other addresses) they are stopped first. When a port cannot be opened the
    // listeners keep their earlier settings and ports, and `failure` says which port (the
    // pack's text) and why. Locations other than the log file apply at the next start.
    bool Reconfigure(const Options& next, std::string* failure);

    // Sets the stop flag and waits up to 10 seconds for each listener, then writes out what the
    // log file still buffers. Returns the exit status.
    int ExitInstance();

    const Options& options() const { return options_; }
    const std::string& executablePath() const { return executablePath_; }
    const std::string& executableDirectory() const { return executableDir_; }
    // The layout the locations came from, for the first log lines.
    void SetLayout(Layout layout) { layout_ = layout; }
    Layout layout() const { return layout_; }

    std::atomic<int> m_bStop{0};

private:
    void StartListenersOver(std::shared_ptr<const ServicePorts> tftp,
                            std::shared_ptr<const ServicePorts> notify);
    void StopForRestart();
    bool announced_ = false;

    Options options_;
    std::string executablePath_;
    std::string executableDir_;
    Layout layout_ = Layout::Portable;
    BoundedThread m_hTftpThread;
    BoundedThread m_hNotifyThread;
};

// Where the settings file names the language pack: [lang] rc, a file name in the packs' folder.
inline constexpr const char* kLanguageSection = "lang";
inline constexpr const char* kLanguageKey = "rc";

// The pack file the settings file names (default rc_cn.dll).
std::string LanguagePackName(const std::string& settingsFile);

// The pack path: LanguagePackName appended unchanged to the packs' folder (ending in '/').
std::string LanguagePackPath(const std::string& packDir, const std::string& settingsFile);

// Headless run: log lines echoed on stdout, until SIGINT or SIGTERM. Returns the exit status.
int RunHeadless(CRevuzadaApp& app);

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts afterwards, so that
// one thread can take them in order; ignores SIGPIPE and SIGXFSZ.
void PrepareProcessSignals();

}  // namespace revuzada
