#include "app/app.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>

#include "log/catalogue.h"
#include "log/log.h"
#include "notify/handler.h"
#include "notify/listener.h"
#include "pack/language_pack.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/instance_guard.h"
#include "platform/message_box.h"
#include "platform/process.h"
#include "tftp/listener.h"
#include "tftp/udp.h"
#include "version.h"

namespace revuzada {

namespace {
constexpr auto kListenerWait = std::chrono::seconds(10);
}

std::string LanguagePackName(const std::string& settingsFile) {
    return ReadIniString(settingsFile, kLanguageSection, kLanguageKey, "rc_cn.dll");
}

std::string LanguagePackPath(const std::string& packDir, const std::string& settingsFile) {
    return packDir + LanguagePackName(settingsFile);
}

CRevuzadaApp::CRevuzadaApp(Options options)
    : options_(std::move(options)),
      executablePath_(ExecutablePath()),
      executableDir_(DirectoryOf(executablePath_)) {
    ApplyDefaultLocations(options_,
                          DefaultLocations(Layout::Portable, executableDir_, ProcessEnvironment()));
}

bool CRevuzadaApp::InitInstance() {
    const std::string packPath = LanguagePackPath(options_.packDir, options_.configFile);
    auto pack = LoadLanguagePack(packPath);
    if (!pack) {
        ShowMessageBox("can't load " + packPath, "revuzada");
        return false;
    }
    InstallLanguagePack(std::move(*pack));

    // Tests run instances side by side under names of their own.
    const char* guardName = std::getenv("REVUZADA_INSTANCE_NAME");
    if (!AcquireInstanceGuard(guardName && *guardName ? guardName : kInstanceGuardName)) {
        ShowMessageBox(std::string(LoadText(IDS_ALREADY_RUNNING)), "revuzada");
        return false;
    }
    return true;
}

void CRevuzadaApp::StartListeners() { StartListenersOver(nullptr, nullptr); }

void CRevuzadaApp::StartListenersOver(std::shared_ptr<const ServicePorts> tftpPorts,
                                      std::shared_ptr<const ServicePorts> notifyPorts) {
    m_bStop.store(0);
    TftpListenerConfig tftp;
    tftp.port = options_.tftpPort;
    tftp.addresses = options_.bindAddresses;
    tftp.access = {options_.allowed, options_.readOnly};
    tftp.transferPorts = options_.portRange;
    tftp.logRotation = {static_cast<std::uint64_t>(options_.logMaxKib) * 1024, options_.logKeep};
    tftp.serveDir = options_.serveDir;
    tftp.logFilePath = options_.logFile;
    // The folders of an installed layout may not exist yet on a first run.
    MakeDirectories(DirectoryOf(options_.logFile));
    MakeDirectories(options_.serveDir);
    if (!announced_) tftp.announce = [options = options_, layout = layout_] {
        LogEvent(LoadText(IDS_RUN_LAYOUT), kRevuzadaVersion, LayoutName(layout), options.configFile);
        LogEvent(LoadText(IDS_RUN_PACKS_LOG), options.packDir, options.logFile);
        LogEvent(LoadText(IDS_RUN_SERVE_IMAGE), options.serveDir, options.imageFile);
    };
    tftp.limits = {options_.timeoutSeconds, options_.retries, options_.options,
                   options_.maxBlksize, options_.maxWindowsize};
    tftp.maxTransfers = options_.maxTransfers;
    tftp.maxTransfersPerClient = options_.maxTransfersPerClient;
    tftp.ioThreads = options_.ioThreads;
    // A download holds a socket and a file, an upload a socket, a file and its directory.
    RaiseDescriptorLimit(3 * static_cast<std::uint64_t>(options_.maxTransfers) + 64);
    tftp.ports = std::move(tftpPorts);
    announced_ = true;
    m_hTftpThread.Start([this, tftp] { TftpListenThread(m_bStop, tftp); });

    NotifyListenerConfig notify;
    notify.port = options_.notifyPort;
    notify.addresses = options_.bindAddresses;
    notify.allowed = options_.allowed;
    // The image is looked for at its own location, never relative to the served directory.
    notify.imagePath = options_.imageFile;
    notify.ports = std::move(notifyPorts);
    m_hNotifyThread.Start([this, notify] { NotifyListenThread(m_bStop, notify); });
}

void CRevuzadaApp::StopForRestart() {
    m_bStop.store(kStopForRestart);
    m_hTftpThread.WaitFor(kListenerWait);
    m_hNotifyThread.WaitFor(kListenerWait);
}

bool CRevuzadaApp::Reconfigure(const Options& next, std::string* failure) {
    std::optional<ServicePorts> tftp, notify;
    int failedText = 0, error = 0;
    auto open = [&] {
        tftp = OpenServicePorts(static_cast<std::uint16_t>(next.tftpPort), next.bindAddresses);
        if (!tftp) {
            failedText = IDS_TFTP_PORT_FAILED;
            error = errno;
            return false;
        }
        notify = OpenServicePorts(static_cast<std::uint16_t>(next.notifyPort), next.bindAddresses);
        if (!notify) {
            failedText = IDS_NOTIFY_PORT_FAILED;
            error = errno;
            for (const int fd : tftp->sockets) ::close(fd);
            tftp.reset();
            return false;
        }
        return true;
    };
    // Why a port could not be opened, for the caller to show.
    auto fail = [&] {
        if (failure) *failure = std::string(LoadText(failedText)) + " (" + std::strerror(error) + ")";
        return false;
    };
    bool stopped = false;
    if (!open()) {
        const auto held = [&](int port) {
            return port == options_.tftpPort || port == options_.notifyPort;
        };
        if (error != EADDRINUSE || !(held(next.tftpPort) || held(next.notifyPort))) return fail();
        // A port the listeners hold: free once they have stopped.
        StopForRestart();
        stopped = true;
        if (!open()) {
            StartListeners();  // the earlier ports again
            return fail();
        }
    }
    if (!stopped) StopForRestart();
    // The locations are those of the start but for the log file, which the listener opens.
    Options applied = next;
    applied.configFile = options_.configFile;
    applied.packDir = options_.packDir;
    applied.headless = options_.headless;
    options_ = applied;
    StartListenersOver(std::make_shared<const ServicePorts>(std::move(*tftp)),
                       std::make_shared<const ServicePorts>(std::move(*notify)));
    return true;
}

int CRevuzadaApp::ExitInstance() {
    m_bStop.store(1);
    m_hTftpThread.WaitFor(kListenerWait);
    m_hNotifyThread.WaitFor(kListenerWait);
    // The TFTP listener closes the log file as it ends; should it not have ended in time,
    // what is buffered still reaches the file.
    FlushLogFile();
    return 0;
}

void PrepareProcessSignals() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    // A shell starts background jobs with SIGINT ignored; this program stops on it all the same.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int RunHeadless(CRevuzadaApp& app) {
    SetLogEcho(true);
    DetachLogView();  // no view to keep the list for: lines go to stdout and the file alone
    app.StartListeners();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    return app.ExitInstance();
}

}  // namespace revuzada
