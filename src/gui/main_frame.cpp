/*
 * The main window built from the language pack: a vertical splitter with the log view above the
 * transfers panel, a menu bar and a tray menu whose actions carry command ids that OnCommand
 * routes, a status bar that a timer refreshes from the transfer registry, and a tray icon to which
 * minimising hides the window. SetStateFile restores the window geometry, splitter state and
 * column headers from an INI state file, and SaveState writes them back when the window closes. A
 * settings dialog's result flows through ApplyPreferences: changed keys go to the settings file,
 * each change is logged, and listener settings go to the reconfigurer, whose success updates the
 * stored settings and the status bar.
 */
#include "gui/main_frame.h"

#include <QCloseEvent>
#include <QCursor>
#include <QLabel>
#include <QStatusBar>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QScreen>
#include <QSettings>
#include <QMenu>
#include <QMessageBox>
#include <QMenuBar>
#include <QPixmap>
#include <QSplitter>
#include <QStyle>

#include <unistd.h>

#include <array>
#include <cerrno>

#include "app/app.h"
#include "app/locations.h"
#include "app/options.h"
#include "app/serve_dir.h"
#include "gui/preferences_dlg.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "gui/log_view.h"
#include "gui/transfer_table.h"
#include "log/catalogue.h"
#include "log/format.h"
#include "gui/transfers_panel.h"
#include "pack/language_pack.h"
#include "version.h"

namespace revuzada {

namespace {

bool DefaultTrayAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

// A function-local static, built on first call, so SetTrayAvailability and TrayAvailable share one
// instance whatever the order of static initialisation.
TrayAvailability& Tray() {
    static TrayAvailability available = DefaultTrayAvailable;
    return available;
}

// The items of one popup of a pack menu; each action carries its command id.
void AddItems(QMenu* menu, const MenuPopup& popup) {
    // Separators get no action; each other item becomes an action whose data holds its id, which
    // OnCommand and the tray handler read back with toInt().
    for (const MenuItem& item : popup.items) {
        if (item.separator) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(QString::fromStdString(item.text));
        action->setData(item.id);
    }
}

}  // namespace

TrayAvailability SetTrayAvailability(TrayAvailability available) {
    // The moved-from static is overwritten on the next line; an empty function tests false there,
    // so passing {} puts DefaultTrayAvailable back.
    TrayAvailability previous = std::move(Tray());
    Tray() = available ? std::move(available) : TrayAvailability(DefaultTrayAvailable);
    return previous;
}

bool TrayAvailable() { return Tray()(); }

QIcon LoadPackIcon(int id) {
    const std::string* bytes = CurrentPack().Icon(id);
    if (!bytes) return {};
    QPixmap pixmap;
    // A null icon results both when the pack has no bytes for the id and when QPixmap cannot
    // decode them; callers test isNull().
    if (!pixmap.loadFromData(reinterpret_cast<const uchar*>(bytes->data()),
                             static_cast<uint>(bytes->size())))
        return {};
    return QIcon(pixmap);
}

std::unique_ptr<CAboutDlg> CAboutDlg::Create(QWidget* parent) {
    const DialogTemplate* found = CurrentPack().Dialog(IDD_ABOUTBOX);
    if (!found) return nullptr;
    // The pack's texts hold "%s" where the build's version goes, the one --version prints.
    DialogTemplate dialog = *found;
    // Only static controls are searched, and only the first "%s" in each is replaced, so "Version
    // %s" becomes "Version " plus kRevuzadaVersion; the pack's own template stays untouched
    // because this is a copy.
    for (DialogControl& control : dialog.controls) {
        if (control.type != "static") continue;
        if (auto at = control.text.find("%s"); at != std::string::npos)
            control.text.replace(at, 2, kRevuzadaVersion);
    }
    // The constructor is private (inherited in the private section), so std::make_unique cannot
    // reach it and new is used here.
    return std::unique_ptr<CAboutDlg>(new CAboutDlg(dialog, parent));
}

CMainFrame::CMainFrame() : CMainFrame(TransferRegistry::Global()) {}

// Members are built in declaration order, so splitter_ exists before view_ and transfers_ take it
// as parent; reordering the header's fields would hand them an unbuilt splitter.
CMainFrame::CMainFrame(TransferRegistry& transfers)
    : registry_(transfers),
      splitter_(new QSplitter(Qt::Vertical, this)),
      view_(new CRevuzadaView(splitter_)),
      transfers_(new TransfersPanel(transfers, splitter_)) {
    // The log above, as large as before; the panel takes what the user gives it.
    splitter_->setChildrenCollapsible(false);
    // Index 0 is the view, index 1 the panel, in the order they were parented; extra height is
    // split 3:2 between them.
    splitter_->setStretchFactor(0, 3);
    splitter_->setStretchFactor(1, 2);
    setCentralWidget(splitter_);

    const std::vector<MenuPopup>* menu = CurrentPack().Menu(IDR_MAINFRAME);
    if (menu && !menu->empty()) {
        for (const MenuPopup& popup : *menu) {
            QMenu* submenu = menuBar()->addMenu(QString::fromStdString(popup.text));
            AddItems(submenu, popup);
            connect(submenu, &QMenu::triggered, this,
                    [this](QAction* action) { OnCommand(action->data().toInt()); });
            for (QAction* action : submenu->actions()) {
                // Only View > Transfers is made checkable; its tick follows the panel's
                // shownChanged signal, so the tick tracks the panel however it is shown or hidden.
                if (action->data().toInt() != ID_VIEW_TRANSFERS) continue;
                action->setCheckable(true);
                action->setChecked(true);
                connect(transfers_, &TransfersPanel::shownChanged, action, &QAction::setChecked);
            }
        }
    }

    const QIcon icon = LoadPackIcon(IDR_MAINFRAME);
    if (!icon.isNull()) setWindowIcon(icon);

    // The labels must exist before SetServing and RefreshStatus run below, since both write to
    // them unconditionally.
    listenStatus_ = new QLabel(this);
    optionsStatus_ = new QLabel(this);
    transfersStatus_ = new QLabel(this);
    todayStatus_ = new QLabel(this);
    statusBar()->addWidget(listenStatus_);
    statusBar()->addWidget(optionsStatus_);
    statusBar()->addPermanentWidget(transfersStatus_);
    statusBar()->addPermanentWidget(todayStatus_);
    statusTimer_ = new QTimer(this);
    statusTimer_->setInterval(kStatusMs);
    connect(statusTimer_, &QTimer::timeout, this, &CMainFrame::RefreshStatus);

    // At the screen's top left corner; bounded by the screen, so that it opens whole there.
    move(0, 0);
    // With an available area of 1024x768 the bound is 984x728, so the window opens at 984x700.
    QSize size(kWidth, kHeight);
    if (const QScreen* where = screen())
        size = size.boundedTo(where->availableGeometry().size() -
                              QSize(kScreenMargin, kScreenMargin));
    resize(size);

    // A pack without the icon still gets a tray icon, or a hidden window could not come back.
    tray_ = new QSystemTrayIcon(
        icon.isNull() ? style()->standardIcon(QStyle::SP_ComputerIcon) : icon, this);
    connect(tray_, &QSystemTrayIcon::activated, this, &CMainFrame::OnTrayActivated);
    tray_->show();

    // serving_ is still default here (no addresses, ports 0, options off), so the bar shows every
    // interface and port 0 until a caller passes real values.
    SetServing(serving_);
    statusTimer_->start();
}

namespace {
constexpr const char* kGeometryKey = "window/geometry";
constexpr const char* kSplitterKey = "window/splitter";
constexpr const char* kLogHeaderKey = "window/log_columns";
constexpr const char* kTransfersHeaderKey = "window/transfer_columns";
}  // namespace

void CMainFrame::SetStateFile(const QString& path) {
    stateFile_ = path;
    // With an empty path nothing is kept; with a path whose file does not exist yet, nothing is
    // restored but SaveState still writes there on close.
    if (path.isEmpty() || !QFileInfo::exists(path)) return;
    QSettings state(path, QSettings::IniFormat);
    // Each part on its own: one that does not fit (another version's) leaves the default.
    restoreGeometry(state.value(kGeometryKey).toByteArray());
    splitter_->restoreState(state.value(kSplitterKey).toByteArray());
    view_->header()->restoreState(state.value(kLogHeaderKey).toByteArray());
    transfers_->header()->restoreState(state.value(kTransfersHeaderKey).toByteArray());
}

void CMainFrame::SaveState() const {
    if (stateFile_.isEmpty()) return;
    // The state file's directory is created first so QSettings can write into it; sync() writes at
    // once.
    QDir().mkpath(QFileInfo(stateFile_).absolutePath());
    QSettings state(stateFile_, QSettings::IniFormat);
    state.setValue(kGeometryKey, saveGeometry());
    state.setValue(kSplitterKey, splitter_->saveState());
    state.setValue(kLogHeaderKey, view_->header()->saveState());
    state.setValue(kTransfersHeaderKey, transfers_->header()->saveState());
    state.sync();
}

CMainFrame::~CMainFrame() {
    // Hidden here too, for a frame destroyed without a close event, so the icon does not outlive
    // the window.
    tray_->hide();
}

namespace {

// A catalogue text formatted with string arguments, as data, never as a format.
QString Formatted(int id, std::initializer_list<std::string> values) {
    // Each value becomes a FormatArg of its own and fills the catalogue text's placeholders in the
    // order given.
    std::vector<FormatArg> args;
    for (const std::string& value : values) args.emplace_back(value);
    return QString::fromStdString(FormatText(LoadText(id), args));
}

std::string Text(const QString& text) { return text.toStdString(); }

}  // namespace

ServingInfo ServingInfoOf(const Options& options) {
    ServingInfo info;
    for (const IpAddress& address : options.bindAddresses) info.addresses.push_back(address.ToString());
    info.tftpPort = options.tftpPort;
    info.notifyPort = options.notifyPort;
    info.options = options.options;
    return info;
}

void CMainFrame::SetServing(const ServingInfo& serving) {
    serving_ = serving;
    std::string addresses;
    for (const std::string& address : serving.addresses)
        addresses += (addresses.empty() ? "" : ", ") + address;
    if (addresses.empty()) addresses = LoadText(IDS_STATUS_ALL_INTERFACES);
    listenStatus_->setText(Formatted(IDS_STATUS_LISTEN, {addresses, std::to_string(serving.tftpPort),
                                                         std::to_string(serving.notifyPort)}));
    optionsStatus_->setText(QString::fromUtf8(
        LoadText(serving.options ? IDS_STATUS_OPTIONS_ON : IDS_STATUS_OPTIONS_OFF)));
    RefreshStatus();
}

void CMainFrame::RefreshStatus() {
    // The counts are read once, so every label and the tooltip agree within one refresh.
    const TransferCounts counts = registry_.Counts();
    transfersStatus_->setText(Formatted(IDS_STATUS_TRANSFERS, {std::to_string(counts.running),
                                                               std::to_string(counts.done),
                                                               std::to_string(counts.failed)}));
    todayStatus_->setText(Formatted(IDS_STATUS_TODAY, {Text(FormatBytes(counts.bytesToday))}));

    // The tray tooltip: its name, then the transfers running, the first few by name.
    QStringList tip{QString::fromLatin1(kTrayTip)};
    // Each named transfer shows its direction, the file name after the last '/', the client
    // endpoint, and the percent when PercentDone knows it, else the bytes so far; with 10 running
    // and 8 named, a last line tells of 2 more.
    if (counts.running > 0) {
        tip << Formatted(IDS_TRAY_RUNNING, {std::to_string(counts.running)});
        const std::vector<TransferSnapshot> named = registry_.Running(kTrayTipTransfers);
        for (const TransferSnapshot& t : named) {
            const std::optional<int> percent = PercentDone(t);
            const std::size_t slash = t.path.rfind('/');
            tip << QStringLiteral("%1 %2 %3 (%4)")
                       .arg(DirectionText(t.direction),
                            QString::fromStdString(slash == std::string::npos ? t.path : t.path.substr(slash + 1)),
                            QString::fromStdString(EndpointText(t.clientAddress, t.clientPort)),
                            percent ? QStringLiteral("%1%").arg(*percent) : FormatBytes(t.bytes));
        }
        if (counts.running > named.size())
            tip << Formatted(IDS_TRAY_MORE, {std::to_string(counts.running - named.size())});
    }
    const QString text = tip.join(QLatin1Char('\n'));
    // Set only when it differs, so the timer's refresh every kStatusMs does not touch an unchanged
    // tooltip.
    if (tray_ && tray_->toolTip() != text) tray_->setToolTip(text);
}

void CMainFrame::SetSettings(const Options& current, const Options& defaults) {
    // A non-null settings_ is what lets ID_SETTINGS reach OnPreferences and lets ApplyPreferences
    // act.
    settings_ = std::make_unique<Options>(current);
    defaults_ = std::make_unique<Options>(defaults);
}

void CMainFrame::OnPreferences() {
    if (!settings_) return;
    Options current = *settings_;
    // The served directory may have been changed elsewhere since settings_ was stored, so the
    // dialog starts from the one in force.
    current.serveDir = ServeDir();  // as the served-directory dialog may have left it
    auto dialog = CPreferencesDlg::Create(current, *defaults_, this);
    if (!dialog) return;
    if (dialog->exec() == QDialog::Accepted) ApplyPreferences(*dialog);
}

bool CMainFrame::ApplyPreferences(const CPreferencesDlg& dialog) {
    // An invalid dialog changes nothing: no file write, no log line, no reconfiguration.
    if (!settings_ || !dialog.Valid()) return false;
    const Options edited = dialog.Edited();
    bool saved = true;
    const std::vector<IniChange> fileChanges = dialog.FileChanges();
    const std::optional<std::string> language = dialog.LanguageChange();
    if (!fileChanges.empty() || language) {
        const std::string& path = settings_->configFile;
        // A file there that cannot be read is never written over: what it holds would be lost.
        std::optional<std::string> text = std::string();
        int error = 0;
        if (::access(path.c_str(), F_OK) == 0) {
            // errno is cleared first so a read failure that sets none is reported as EIO rather
            // than a stale value.
            errno = 0;
            text = ReadRegularFile(path, kMaxIniBytes);
            if (!text) error = errno ? errno : EIO;
        }
        if (text) {
            MakeDirectories(DirectoryOf(path));
            std::string updated = UpdateIniText(*text, std::string(kSettingsSection), fileChanges);
            // The language goes to its own section, applied after the settings section's changes.
            if (language) updated = UpdateIniText(updated, kLanguageSection, {{kLanguageKey, *language}});
            saved = ReplaceFile(path, updated);
            if (!saved) error = errno;
        } else {
            saved = false;
        }
        if (saved) LogEvent(LoadText(IDS_SETTINGS_SAVED), path);
        else LogEvent(LoadText(IDS_SETTINGS_SAVE_FAILED), path, error);
    }
    std::vector<std::string> forListeners;
    // A serve_dir change applies at once; pack_dir, io_threads and, with no reconfigurer, every
    // key are logged as waiting for the next start; the rest are gathered for the listeners.
    for (const CPreferencesDlg::Change& change : dialog.Changes()) {
        LogEvent(LoadText(IDS_SETTING_CHANGED), change.key, change.before, change.after);
        if (change.key == "serve_dir") SetServeDir(edited.serveDir);  // at once, as ever
        else if (change.key == "pack_dir" || change.key == "io_threads" || !reconfigure_)
            LogEvent(LoadText(IDS_SETTING_NEXT_START), change.key);
        else forListeners.push_back(change.key);
    }
    if (language) {
        LogEvent(LoadText(IDS_SETTING_CHANGED), std::string(kLanguageKey), dialog.InitialLanguage(), *language);
        LogEvent(LoadText(IDS_SETTING_NEXT_START), std::string(kLanguageKey));
    }
    // The served directory is stored whatever follows, since SetServeDir already applied it.
    settings_->serveDir = edited.serveDir;
    if (forListeners.empty()) return saved;

    // Everything else the listeners take: they start anew over the new settings, transfers
    // under way going on; a port that cannot be opened leaves them as they were.
    // (The dialog keeps the settings file and the headless switch; a new packs' folder waits
    // for the next start.)
    Options next = edited;
    next.packDir = settings_->packDir;
    std::string failure;
    // On success the stored settings and status bar take the new values; on failure the earlier
    // listener settings stay in settings_, a warning is shown, and false returns even if the file
    // was saved.
    if (reconfigure_(next, &failure)) {
        *settings_ = next;
        SetServing(ServingInfoOf(next));
        return saved;
    }
    LogEvent(LoadText(IDS_SETTINGS_NOT_APPLIED), failure);
    QMessageBox box(QMessageBox::Warning, windowTitle(),
                    QString::fromStdString(FormatText(LoadText(IDS_SETTINGS_NOT_APPLIED),
                                                      std::array{FormatArg(failure)})),
                    QMessageBox::Ok, this);
    // Plain text, so markup-like characters in the failure text are shown as they are.
    box.setTextFormat(Qt::PlainText);
    box.exec();
    return false;
}

void CMainFrame::OnCommand(int id) {
    // Without settings or without the pack's dialog 131, ID_SETTINGS falls through to the view,
    // which has its own handler.
    if (id == ID_SETTINGS && settings_ && CurrentPack().Dialog(IDD_PREFERENCES)) {
        OnPreferences();
        return;
    }
    if (view_->OnCommand(id)) return;
    switch (id) {
        case ID_APP_EXIT:
            close();
            break;
        case ID_APP_ABOUT:
            OnAppAbout();
            break;
        case ID_VIEW_TRANSFERS:
            OnViewTransfers();
            break;
        default:
            // New and open have no document to work on here; unknown ids do nothing.
            break;
    }
}

void CMainFrame::OnAppAbout() {
    if (auto about = CAboutDlg::Create(this)) about->exec();
}

// A hidden panel is shown and a shown one hidden.
void CMainFrame::OnViewTransfers() { transfers_->SetShown(transfers_->isHidden()); }

std::unique_ptr<QMenu> CMainFrame::CreateTrayMenu() {
    const std::vector<MenuPopup>* menu = CurrentPack().Menu(IDR_MAINFRAME);
    // The tray menu reuses the first popup of the same pack menu as the menu bar.
    if (!menu || menu->empty()) return nullptr;
    auto popup = std::make_unique<QMenu>(this);
    AddItems(popup.get(), menu->front());
    return popup;
}

void CMainFrame::OnTrayActivated(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick) {
        RestoreFromTray();
    } else if (reason == QSystemTrayIcon::Context) {
        std::unique_ptr<QMenu> popup = CreateTrayMenu();
        if (!popup) return;
        // Routed once the menu has closed, like a command of the menu bar.
        if (QAction* chosen = popup->exec(QCursor::pos())) OnCommand(chosen->data().toInt());
    }
}

void CMainFrame::changeEvent(QEvent* event) {
    if (event->type() == QEvent::WindowStateChange) {
        const auto* change = static_cast<QWindowStateChangeEvent*>(event);
        const bool minimised = windowState() & Qt::WindowMinimized;
        // Acts only on the step into minimised; the state before it is kept without the minimised
        // and active flags, so a maximised window comes back maximised.
        if (minimised && !(change->oldState() & Qt::WindowMinimized)) {
            restoreState_ = change->oldState() & ~(Qt::WindowMinimized | Qt::WindowActive);
            // hiding_ stops a second hide being queued while one is pending; without a tray the
            // window simply stays minimised.
            if (!hiding_ && TrayAvailable()) {
                hiding_ = true;
                // Not from inside the state change itself.
                QMetaObject::invokeMethod(this, [this] { HideToTray(); }, Qt::QueuedConnection);
            }
        }
    }
    QMainWindow::changeEvent(event);
}

void CMainFrame::HideToTray() {
    // Cleared first so that a later minimise can queue a hide again, even when this one returns
    // early.
    hiding_ = false;
    if (!(windowState() & Qt::WindowMinimized)) return;  // restored meanwhile
    // The window keeps its minimised state while hidden: taking back the earlier state now
    // would have the platform map it again behind Qt's back.
    hide();
}

void CMainFrame::RestoreFromTray() {
    // The earlier state first, then shown: it comes back with its size and position, maximised
    // if it was, without passing through the minimised state on screen.
    if (windowState() & Qt::WindowMinimized) setWindowState(restoreState_);
    // Shown only if hidden, so a window merely minimised without the tray is not shown twice.
    if (!isVisible()) show();
    raise();
    activateWindow();
}

void CMainFrame::closeEvent(QCloseEvent* event) {
    // The state is saved before the close is accepted; closed is emitted last, and RunDesktop ends
    // the event loop on it through a queued connection.
    SaveState();
    event->accept();
    QMainWindow::closeEvent(event);
    tray_->hide();
    emit closed();
}

}  // namespace revuzada
