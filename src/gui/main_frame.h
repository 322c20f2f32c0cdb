#pragma once
// The main window: the log view under a menu bar built from menu 128 of the language pack, the
// transfers panel below the log (View > Transfers shows or hides it), and a tray icon for as
// long as the window exists. Minimising hides the window to the tray where
// the desktop has one; a double click on the icon brings it back, a right click opens the first
// popup of menu 128 at the pointer.

#include <QMainWindow>
#include <QString>
#include <QTimer>
#include <string>
#include <vector>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>

#include "gui/pack_dialog.h"
#include "tftp/transfer_registry.h"

class QLabel;
class QMenu;
class QSplitter;

namespace revuzada {

class CRevuzadaView;
class TransfersPanel;
struct Options;

// What the status bar says of the listeners.
struct ServingInfo {
    std::vector<std::string> addresses;  // as given; empty: every interface
    int tftpPort = 0;
    int notifyPort = 0;
    bool options = false;
};
ServingInfo ServingInfoOf(const Options& options);

constexpr int IDR_MAINFRAME = 128;
constexpr int IDD_ABOUTBOX = 100;
constexpr int ID_APP_ABOUT = 57664;
constexpr int ID_APP_EXIT = 57665;
constexpr int ID_FILE_NEW = 57600;
constexpr int ID_FILE_OPEN = 57601;
constexpr int ID_VIEW_TRANSFERS = 32772;
constexpr const char* kTrayTip = "vizovudoza";

// Whether the desktop offers a tray; by default QSystemTrayIcon::isSystemTrayAvailable().
using TrayAvailability = std::function<bool()>;
// Replaces the tray test (an empty one restores the default); returns the one in place before.
TrayAvailability SetTrayAvailability(TrayAvailability available);
bool TrayAvailable();

// Icon `id` of the language pack; a null icon when the pack has none or it is not an image.
QIcon LoadPackIcon(int id);

// The about box: dialog 100 of the language pack, with nothing of its own.
class CAboutDlg : public CPackDialog {
    Q_OBJECT
public:
    // nullptr when the pack has no dialog 100.
    static std::unique_ptr<CAboutDlg> Create(QWidget* parent);

private:
    using CPackDialog::CPackDialog;
};

class CMainFrame : public QMainWindow {
    Q_OBJECT
public:
    // The first run's size, large enough for a whole log line; bounded by the screen.
    static constexpr int kWidth = 1100;
    static constexpr int kHeight = 700;
    static constexpr int kScreenMargin = 40;  // kept free of the screen's available area

    CMainFrame();  // over the process's transfer registry
    explicit CMainFrame(TransferRegistry& transfers);
    ~CMainFrame() override;

    // The file that keeps the window's size, position, splitter and column widths between
    // runs (an INI file of its own). Restores what it holds, if anything; the window saves
    // into it when it closes. Empty: nothing is kept.
    void SetStateFile(const QString& path);
    const QString& stateFile() const { return stateFile_; }
    void SaveState() const;

    CRevuzadaView* view() const { return view_; }
    TransfersPanel* transfers() const { return transfers_; }
    QSplitter* splitter() const { return splitter_; }
    QSystemTrayIcon* trayIcon() const { return tray_; }

    // The status bar: the addresses and ports served, options on or off (SetServing), and the
    // registry's counts, read again every kStatusMs, also while the window is in the tray.
    static constexpr int kStatusMs = 1000;
    static constexpr int kTrayTipTransfers = 8;  // running transfers named in the tray tooltip
    void SetServing(const ServingInfo& serving);
    void RefreshStatus();
    QLabel* listenStatus() const { return listenStatus_; }
    QLabel* optionsStatus() const { return optionsStatus_; }
    QLabel* transfersStatus() const { return transfersStatus_; }
    QLabel* todayStatus() const { return todayStatus_; }

    // The settings in force and the layout's defaults: with them, File > Settings opens the
    // settings dialog (dialog 131) where the pack has it; without, the served-directory dialog.
    void SetSettings(const Options& current, const Options& defaults);
    const Options* settings() const { return settings_.get(); }
    void OnPreferences();
    // Applies new settings to the running listeners (CRevuzadaApp::Reconfigure); without one,
    // settings other than the served directory apply at the next start.
    using Reconfigurer = std::function<bool(const Options& next, std::string* failure)>;
    void SetReconfigurer(Reconfigurer reconfigure) { reconfigure_ = std::move(reconfigure); }
    // What OK of the settings dialog does: writes the changed keys to the settings file, logs
    // every change, and applies at once what can be. False when the file could not be written
    // (the log says why).
    bool ApplyPreferences(const class CPreferencesDlg& dialog);

    // Routes a menu command: to the view first, then the frame, then the application.
    void OnCommand(int id);
    void OnAppAbout();
    void OnViewTransfers();  // shows the transfers panel, or hides it
    void OnTrayActivated(QSystemTrayIcon::ActivationReason reason);

    // The tray menu: the first popup of menu 128, built afresh; nullptr when the pack has none.
    std::unique_ptr<QMenu> CreateTrayMenu();

signals:
    void closed();  // the user (or a stop signal) closed the window

protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void HideToTray();
    void RestoreFromTray();

    TransferRegistry& registry_;
    QSplitter* splitter_;
    CRevuzadaView* view_;
    TransfersPanel* transfers_;
    QSystemTrayIcon* tray_ = nullptr;
    QString stateFile_;
    std::unique_ptr<Options> settings_;
    std::unique_ptr<Options> defaults_;
    Reconfigurer reconfigure_;
    ServingInfo serving_;
    QLabel* listenStatus_;
    QLabel* optionsStatus_;
    QLabel* transfersStatus_;
    QLabel* todayStatus_;
    QTimer* statusTimer_;
    Qt::WindowStates restoreState_ = Qt::WindowNoState;
    bool hiding_ = false;
};

}  // namespace revuzada
