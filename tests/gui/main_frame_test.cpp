// The main window: geometry and title, the menu bar from the pack, minimise to the tray and
// back, the tray menu, the about box, a pack that lacks resources, and closing while logging.
#include <arpa/inet.h>

#include <QAction>
#include <QStatusBar>
#include <QFileInfo>
#include <QHeaderView>
#include <QScreen>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSplitter>
#include <QSignalSpy>
#include <atomic>
#include <memory>

#include "app/app.h"
#include "gui/desktop.h"
#include "gui/log_view.h"
#include "gui/main_frame.h"
#include "gui/settings_dlg.h"
#include "gui/transfer_table.h"
#include "gui/transfers_panel.h"
#include "gui_fixture.h"
#include "log/catalogue.h"
#include "tftp/transfer_registry.h"
#include "version.h"

namespace revuzada::test {
namespace {

// Puts a tray test in place for the life of a scope.
class ScopedTray {
public:
    // Installs a tray test that always answers the given value and keeps the one it replaced. The
    // destructor puts the earlier one back, so one test's choice does not reach the next.
    explicit ScopedTray(bool available)
        : previous_(SetTrayAvailability([available] { return available; })) {}
    ~ScopedTray() { SetTrayAvailability(previous_); }

private:
    TrayAvailability previous_;
};

// One menu entry reduced to its command id and text, with a separator as {0, "-"}. A QMenu and a
// pack's MenuPopup can then be compared with ==.
struct ItemSeen {
    int id;
    std::string text;
    bool operator==(const ItemSeen&) const = default;
};

// The command id is read from the action's data, the same place ChooseInPopup and the tests use to
// find items.
std::vector<ItemSeen> ItemsOf(const QMenu* menu) {
    std::vector<ItemSeen> items;
    for (const QAction* action : menu->actions())
        items.push_back(action->isSeparator() ? ItemSeen{0, "-"}
                                              : ItemSeen{action->data().toInt(),
                                                         action->text().toStdString()});
    return items;
}

std::vector<ItemSeen> ItemsOf(const MenuPopup& popup) {
    std::vector<ItemSeen> items;
    for (const MenuItem& item : popup.items)
        items.push_back(item.separator ? ItemSeen{0, "-"} : ItemSeen{item.id, item.text});
    return items;
}

// Chooses the item with this command id in the open popup menu.
void ChooseInPopup(int id) {
    // Queued through WhenModal so it runs once the popup opened by the caller's next call is
    // active. Return on the active action chooses it. If no item has the id, the failure is
    // recorded and the menu closed, so the caller's call still returns.
    WhenModal([id] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        for (QAction* action : menu->actions())
            if (!action->isSeparator() && action->data().toInt() == id) {
                menu->setActiveAction(action);
                QTest::keyClick(menu, Qt::Key_Return);
                return;
            }
        ADD_FAILURE() << "no item " << id;
        menu->close();
    });
}

// Fixture for the main window tests. Each test creates its own frame, and TearDown destroys it
// before the base fixture's teardown.
class MainFrameTest : public GuiTest {
protected:
    void TearDown() override {
        frame.reset();
        GuiTest::TearDown();
    }
    std::unique_ptr<CMainFrame> frame;
};

TEST_F(MainFrameTest, OpensTitledAtTheTopLeftLargeEnoughForALogLineWithIconAndTray) {
    frame = CreateMainWindow();
    EXPECT_TRUE(frame->isVisible());
    EXPECT_EQ(frame->windowTitle(), "Morvane QUARDEX Server");
    // The window frame's top left corner at the screen's; 1100 x 700 inside it, as far as the
    // screen has room.
    EXPECT_EQ(frame->frameGeometry().topLeft(), QPoint(0, 0));
    const QSize room = frame->screen()->availableGeometry().size();
    // The size is 1100 x 700, cut down to the available room less 40 on each axis. With 1920 x
    // 1040 free the size stays 1100 x 700; with 1024 x 728 free it becomes 984 x 688.
    EXPECT_EQ(frame->size(), QSize(1100, 700).boundedTo(room - QSize(40, 40)));
    EXPECT_TRUE(frame->screen()->availableGeometry().contains(frame->frameGeometry()));
    // 1140 is 1100 + 40: only where the full width fits is the whole log column required to be in
    // sight.
    if (room.width() >= 1140) {  // a whole log line is in sight
        EXPECT_GE(frame->view()->viewport()->width(), CRevuzadaView::kColumnWidth);
    }
    // The log above the transfers panel.
    EXPECT_EQ(frame->centralWidget(), frame->splitter());
    EXPECT_EQ(frame->splitter()->widget(0), frame->view());
    EXPECT_EQ(frame->splitter()->widget(1), frame->transfers());
    EXPECT_FALSE(frame->windowIcon().isNull());
    ASSERT_NE(frame->trayIcon(), nullptr);
    EXPECT_EQ(frame->trayIcon()->toolTip(), "vizovudoza");
    // The same cache key means the tray shows the very icon of the window.
    EXPECT_EQ(frame->trayIcon()->icon().cacheKey(), frame->windowIcon().cacheKey());
}

TEST_F(MainFrameTest, KeepsSizePositionSplitterAndColumnsInItsStateFile) {
    // The cfg folder does not exist yet; the check after closing shows the frame creates it.
    const QString file = QString::fromStdString((dir.path() / "cfg" / "window.ini").string());
    frame = CreateMainWindow(file);
    frame->setGeometry(20, 30, 700, 500);
    // The new geometry may take effect only after window-system events, so the test waits before
    // reading sizes back.
    ASSERT_TRUE(WaitFor([&] { return frame->size() == QSize(700, 500); }));
    frame->splitter()->setSizes({300, 120});
    frame->transfers()->header()->resizeSection(TransferTableModel::Client, 222);
    frame->view()->header()->resizeSection(0, 1234);
    const QRect geometry = frame->geometry();
    const QList<int> sizes = frame->splitter()->sizes();
    // The frame is closed and destroyed before the file is checked and read back by a second
    // frame.
    frame->close();
    frame.reset();
    ASSERT_TRUE(QFileInfo::exists(file));  // its folder made where missing

    frame = CreateMainWindow(file);
    EXPECT_EQ(frame->geometry(), geometry);
    EXPECT_EQ(frame->splitter()->sizes(), sizes);
    EXPECT_EQ(frame->transfers()->header()->sectionSize(TransferTableModel::Client), 222);
    EXPECT_EQ(frame->view()->header()->sectionSize(0), 1234);
    frame.reset();

    // A file that holds nothing of use leaves the first run's layout.
    const QString junk = QString::fromStdString((dir.path() / "junk.ini").string());
    // Neither value has the form the frame reads back. The frame must then keep the first run's
    // layout: top left corner, and the client column at its content width.
    WriteFile(junk.toStdString(), "[window]\ngeometry=@ByteArray(xyz)\nsplitter=3\n");
    frame = CreateMainWindow(junk);
    EXPECT_EQ(frame->frameGeometry().topLeft(), QPoint(0, 0));
    EXPECT_EQ(frame->transfers()->header()->sectionSize(TransferTableModel::Client),
              frame->transfers()->ContentWidth(TransferTableModel::Client));
}

sockaddr_in Client(int n) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(4000 + n));
    a.sin_addr.s_addr = htonl(0x0A000000u + static_cast<std::uint32_t>(n));  // 10.0.0.n
    return a;
}

// The status bar says what is served, and its counts and the tray tooltip follow the registry,
// in either pack.
TEST_F(MainFrameTest, StatusBarAndTrayTooltipFollowTheRegistry) {
    for (const char* name : {"rc_en.json", "rc_cn.json"}) {
        SCOPED_TRACE(name);
        InstallLanguagePack(PackFromSource(name));
        // Exact English texts are checked only for rc_en.json. For the other pack only the numbers
        // and the pack's own strings are checked.
        const bool en = std::string(name) == "rc_en.json";
        TransferRegistry registry;
        frame = std::make_unique<CMainFrame>(registry);
        frame->show();
        // Bind addresses, TFTP port, notification port and the options switch, as the status texts
        // checked below show.
        frame->SetServing({{"127.0.0.1", "::1"}, 16969, 19978, true});
        const QString listen = frame->listenStatus()->text();
        EXPECT_TRUE(listen.contains("127.0.0.1, ::1") && listen.contains("16969") &&
                    listen.contains("19978")) << listen.toStdString();
        if (en) {
            EXPECT_EQ(listen, "TFTP on 127.0.0.1, ::1 port 16969, notifications port 19978");
            EXPECT_EQ(frame->optionsStatus()->text(), "Options on");
            EXPECT_EQ(frame->transfersStatus()->text(), "Transfers: 0 running, 0 done, 0 failed");
            EXPECT_EQ(frame->todayStatus()->text(), "Today: 0 B");
        }
        // With no addresses, the status uses the pack's all-interfaces text. With the options
        // switch off, it uses the options-off text.
        frame->SetServing({{}, 69, 9978, false});
        EXPECT_TRUE(frame->listenStatus()->text().contains(QString::fromUtf8(LoadText(IDS_STATUS_ALL_INTERFACES))));
        EXPECT_EQ(frame->optionsStatus()->text().toStdString(), LoadText(IDS_STATUS_OPTIONS_OFF));
        // No transfers yet, so the tooltip is only its first line.
        EXPECT_EQ(frame->trayIcon()->toolTip(), "vizovudoza");

        std::vector<std::unique_ptr<RegisteredTransfer>> running;
        // Ten downloads of 10240 bytes, each having moved 1024. That is 10% apiece and 10 × 1024
        // bytes, shown as 10.0 KiB for today.
        for (int n = 1; n <= 10; ++n) {
            running.push_back(std::make_unique<RegisteredTransfer>(
                registry, Client(n), "/srv/fw" + std::to_string(n) + ".img",
                TransferDirection::Download, std::optional<std::uint64_t>(10240)));
            running.back()->Moved(1024);
        }
        // The timer reads the registry again, also with no call from here.
        ASSERT_TRUE(WaitFor([&] { return frame->transfersStatus()->text().contains("10"); }));
        const QStringList tip = frame->trayIcon()->toolTip().split('\n');
        // The lines are the title, the running count, kTrayTipTransfers transfer lines, and a last
        // line counting the transfers left out, here "and 2 more".
        ASSERT_EQ(tip.size(), 1 + 1 + CMainFrame::kTrayTipTransfers + 1);
        EXPECT_EQ(tip[0], "vizovudoza");
        EXPECT_TRUE(tip[1].contains("10"));
        EXPECT_TRUE(tip.last().contains("2"));
        // The first listed transfer: direction text, the file name without its directory, the
        // client's address and port, and the percentage.
        EXPECT_EQ(tip[2], DirectionText(TransferDirection::Download) + " fw1.img 10.0.0.1:4001 (10%)");
        if (en) {
            EXPECT_EQ(frame->transfersStatus()->text(), "Transfers: 10 running, 0 done, 0 failed");
            EXPECT_EQ(frame->todayStatus()->text(), "Today: 10.0 KiB");
            EXPECT_EQ(tip[1], "Transfers running: 10");
            EXPECT_EQ(tip.last(), "and 2 more");
        }

        for (int n = 0; n < 7; ++n) running[static_cast<std::size_t>(n)]->End(TransferOutcome::Done);
        // Abandoned counts as failed. Together with the tenth, ended by resize, that gives 2
        // failed.
        running[7]->End(TransferOutcome::Abandoned);
        running.resize(9);  // the tenth ends as failed as it goes
        running[0]->Moved(1024);  // ended: no more bytes count
        // Updates the texts at once instead of waiting for the timer.
        frame->RefreshStatus();
        if (en) {
            EXPECT_EQ(frame->transfersStatus()->text(), "Transfers: 1 running, 7 done, 2 failed");
            // Only the ninth transfer, fw9.img from Client(9), is still running.
            EXPECT_EQ(frame->trayIcon()->toolTip(),
                      "vizovudoza\nTransfers running: 1\nDownload fw9.img 10.0.0.9:4009 (10%)");
        } else {
            EXPECT_EQ(frame->trayIcon()->toolTip().split('\n').size(), 3);
        }
        // Destroying the last running transfer brings the tooltip back to its title alone.
        running.clear();
        frame->RefreshStatus();
        EXPECT_EQ(frame->trayIcon()->toolTip(), "vizovudoza");
        frame.reset();
    }
}

TEST_F(MainFrameTest, MenuBarAndTrayMenuComeFromMenu128OfEitherPack) {
    for (const char* name : {"rc_en.json", "rc_cn.json"}) {
        SCOPED_TRACE(name);
        InstallLanguagePack(PackFromSource(name));
        // Menu IDR_MAINFRAME of the installed pack: the menu bar must have one entry per popup,
        // with the same text and the same items.
        const auto& popups = *CurrentPack().Menu(IDR_MAINFRAME);
        frame = std::make_unique<CMainFrame>();
        const QList<QAction*> bar = frame->menuBar()->actions();
        ASSERT_EQ(bar.size(), static_cast<qsizetype>(popups.size()));
        for (std::size_t i = 0; i < popups.size(); ++i) {
            EXPECT_EQ(bar[static_cast<qsizetype>(i)]->text().toStdString(), popups[i].text);
            EXPECT_EQ(ItemsOf(bar[static_cast<qsizetype>(i)]->menu()), ItemsOf(popups[i]));
        }
        auto tray = frame->CreateTrayMenu();
        ASSERT_NE(tray, nullptr);
        // The tray menu repeats the first popup exactly.
        EXPECT_EQ(ItemsOf(tray.get()), ItemsOf(popups.front()));
    }
}

TEST_F(MainFrameTest, MenuBarItemsSendTheirCommands) {
    frame = CreateMainWindow();
    QMenu* file = frame->menuBar()->actions().front()->menu();
    // Looks up an item of the first menu by command id and returns nullptr when there is none.
    auto item = [&](int id) {
        for (QAction* action : file->actions())
            if (action->data().toInt() == id) return action;
        return static_cast<QAction*>(nullptr);
    };

    LogFromWorker("line", 2);
    ASSERT_TRUE(WaitFor([&] { return frame->view()->RowCount() == 2; }));
    // The clear acts at once: no event processing is needed before the row count is 0.
    item(ID_EDIT_CLEAR)->trigger();
    EXPECT_EQ(frame->view()->RowCount(), 0);
    EXPECT_TRUE(LogListLines().empty());

    QString opened;
    // The handler is queued before the trigger, since the dialog's modal loop blocks until it is
    // closed. It records the dialog's class and rejects it.
    WhenModal([&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog) return;
        opened = dialog->metaObject()->className();
        dialog->reject();
    });
    item(ID_SETTINGS)->trigger();
    EXPECT_EQ(opened, "revuzada::CSettingsDlg");

    WhenModal([&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog) return;
        opened = dialog->metaObject()->className();
        dialog->reject();
    });
    item(ID_APP_ABOUT)->trigger();
    EXPECT_EQ(opened, "revuzada::CAboutDlg");

    // Exit must emit closed once and hide the frame.
    QSignalSpy closed(frame.get(), &CMainFrame::closed);
    item(ID_APP_EXIT)->trigger();
    EXPECT_EQ(closed.count(), 1);
    EXPECT_FALSE(frame->isVisible());
}

TEST_F(MainFrameTest, ViewTransfersShowsAndHidesThePanelWhichReadsNothingWhileHidden) {
    ScopedTray tray(true);
    frame = CreateMainWindow();
    QAction* item = nullptr;
    for (QAction* popup : frame->menuBar()->actions())
        for (QAction* action : popup->menu()->actions())
            if (action->data().toInt() == ID_VIEW_TRANSFERS) item = action;
    ASSERT_NE(item, nullptr);
    TransfersPanel* panel = frame->transfers();
    // The panel reads the registry only while it is visible, so Refreshing follows visibility in
    // every step below.
    ASSERT_TRUE(WaitFor([&] { return panel->isVisible(); }));
    EXPECT_TRUE(panel->Refreshing());
    EXPECT_TRUE(item->isCheckable());
    EXPECT_TRUE(item->isChecked());

    // Triggering the checkable item hides the panel and stops its reads.
    item->trigger();
    EXPECT_FALSE(panel->isVisible());
    EXPECT_FALSE(panel->Refreshing());
    EXPECT_FALSE(item->isChecked());
    EXPECT_TRUE(frame->view()->isVisible());  // the log keeps the whole window

    frame->OnCommand(ID_VIEW_TRANSFERS);  // from anywhere, the check mark follows
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(panel->Refreshing());
    EXPECT_TRUE(item->isChecked());

    // In the tray the window is hidden, and so is the panel: no reads until it comes back.
    frame->showMinimized();
    // Minimising with a tray hides the window, and the panel with it.
    ASSERT_TRUE(WaitFor([&] { return !frame->isVisible(); }));
    EXPECT_FALSE(panel->Refreshing());
    // A double click on the tray icon brings the window back and the panel resumes reading.
    frame->OnTrayActivated(QSystemTrayIcon::DoubleClick);
    ASSERT_TRUE(WaitFor([&] { return frame->isVisible(); }));
    EXPECT_TRUE(panel->Refreshing());
}

TEST_F(MainFrameTest, AboutBoxIsDialog100AndItsOkButtonClosesIt) {
    frame = CreateMainWindow();
    QString caption;
    std::vector<std::string> labels;
    bool accepted = false;
    WhenModal([&] {
        auto* about = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
        ASSERT_NE(about, nullptr);
        caption = about->windowTitle();
        for (QLabel* label : about->findChildren<QLabel*>()) labels.push_back(label->text().toStdString());
        QObject::connect(about, &QDialog::accepted, [&] { accepted = true; });
        // The button with IDOK accepts the dialog, which the accepted connection records.
        about->ItemAs<QPushButton>(IDOK)->click();
    });
    frame->OnCommand(ID_APP_ABOUT);
    EXPECT_EQ(caption, "About Revuzada");
    EXPECT_EQ(labels, (std::vector<std::string>{std::string("Revuzada TFTP server, version ") + kRevuzadaVersion,
                                                 "TFTP (RFC 1350) and device notification server"}));
    EXPECT_TRUE(accepted);
}

// One run of the minimise test: whether a tray is reported, and whether the window is maximised
// first.
struct MinimiseCase {
    bool tray;
    bool maximised;
};

class MinimiseTest : public MainFrameTest, public ::testing::WithParamInterface<MinimiseCase> {};

TEST_P(MinimiseTest, HidesToTheTrayWhereThereIsOneAndDoubleClickRestores) {
    const MinimiseCase c = GetParam();
    ScopedTray tray(c.tray);
    frame = CreateMainWindow();
    frame->setGeometry(40, 50, 500, 300);
    if (c.maximised) {
        frame->showMaximized();
        ASSERT_TRUE(WaitFor([&] { return frame->size() != QSize(500, 300); }));
    }
    // The restore geometry is kept to check that coming back from the tray keeps both it and the
    // maximised state.
    const QRect normal = frame->normalGeometry();
    const QRect before = frame->geometry();

    frame->showMinimized();
    // Events are processed twice so those posted while handling the first pass are handled too.
    QApplication::processEvents();
    QApplication::processEvents();
    if (!c.tray) {
        // No tray to come back from: minimised as usual, never lost.
        EXPECT_TRUE(frame->isVisible());
        EXPECT_TRUE(frame->isMinimized());
        return;
    }
    EXPECT_FALSE(frame->isVisible());
    EXPECT_TRUE(frame->trayIcon()->isVisible() || !QSystemTrayIcon::isSystemTrayAvailable());

    frame->OnTrayActivated(QSystemTrayIcon::Trigger);  // a single click does nothing
    EXPECT_FALSE(frame->isVisible());

    // A double click restores the window with its earlier state and geometry.
    frame->OnTrayActivated(QSystemTrayIcon::DoubleClick);
    ASSERT_TRUE(WaitFor([&] { return frame->isVisible(); }));
    EXPECT_FALSE(frame->isMinimized());
    EXPECT_EQ(frame->isMaximized(), c.maximised);
    EXPECT_EQ(frame->normalGeometry(), normal);
    EXPECT_EQ(frame->geometry(), before);

    frame->OnTrayActivated(QSystemTrayIcon::DoubleClick);  // while shown: stays shown
    EXPECT_TRUE(frame->isVisible());
    EXPECT_EQ(frame->isMaximized(), c.maximised);
}

// Three runs: tray with a normal window, tray with a maximised one, and no tray. The name
// generator turns each into a test name such as TrayMaximised.
INSTANTIATE_TEST_SUITE_P(, MinimiseTest,
                         ::testing::Values(MinimiseCase{true, false}, MinimiseCase{true, true},
                                           MinimiseCase{false, false}),
                         [](const auto& info) {
                             return std::string(info.param.tray ? "Tray" : "NoTray") +
                                    (info.param.maximised ? "Maximised" : "Normal");
                         });

TEST_F(MainFrameTest, TrayRightClickOpensTheFirstPopupAndRoutesTheChoice) {
    ScopedTray tray(true);
    frame = CreateMainWindow();
    LogFromWorker("line", 2);
    ASSERT_TRUE(WaitFor([&] { return frame->view()->RowCount() == 2; }));

    // Queued before the context activation that opens the popup, so it picks Clear in the menu the
    // right click shows.
    ChooseInPopup(ID_EDIT_CLEAR);
    frame->OnTrayActivated(QSystemTrayIcon::Context);
    EXPECT_EQ(frame->view()->RowCount(), 0);
    EXPECT_TRUE(LogListLines().empty());

    // Also while the window is hidden in the tray; exit closes it.
    frame->showMinimized();
    // The tray menu still works while the window is hidden in the tray.
    ASSERT_TRUE(WaitFor([&] { return !frame->isVisible(); }));
    QSignalSpy closed(frame.get(), &CMainFrame::closed);
    ChooseInPopup(ID_APP_EXIT);
    frame->OnTrayActivated(QSystemTrayIcon::Context);
    EXPECT_EQ(closed.count(), 1);
}

TEST_F(MainFrameTest, APackWithoutMenuIconOrDialogsStillWorks) {
    LanguagePack bare = PackFromSource("rc_en.json");
    // The pack is stripped of every menu and dialog, and its main icon replaced by text that is
    // not an image.
    bare.menus.clear();
    bare.dialogs.clear();
    bare.icons[IDR_MAINFRAME] = "not an image";
    InstallLanguagePack(bare);

    frame = CreateMainWindow();
    EXPECT_EQ(frame->menuWidget(), nullptr);  // no menu bar at all
    EXPECT_FALSE(frame->trayIcon()->icon().isNull());  // a stand-in, so the tray still works
    EXPECT_EQ(frame->CreateTrayMenu(), nullptr);

    // Commands whose dialog is missing do nothing; a right click shows no menu.
    bool modalSeen = false;
    // Each call queues a handler that closes any modal dialog or popup and records that one
    // appeared. The test expects none.
    auto watch = [&] {
        WhenModal([&] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                modalSeen = true;
                modal->close();
            }
            if (QWidget* popup = QApplication::activePopupWidget()) {
                modalSeen = true;
                popup->close();
            }
        });
    };
    // 12345 is an id with no command at all. Each id gets its own watch, since a queued handler is
    // spent once it runs.
    for (int id : {ID_APP_ABOUT, ID_SETTINGS, ID_FILE_NEW, ID_FILE_OPEN, 12345}) {
        watch();
        frame->OnCommand(id);
        QApplication::processEvents();
    }
    watch();
    frame->OnTrayActivated(QSystemTrayIcon::Context);
    QApplication::processEvents();
    EXPECT_FALSE(modalSeen);

    // A pack with no icons at all: the default window icon.
    bare.icons.clear();
    // With no icons at all, the frame must use the application's window icon.
    InstallLanguagePack(bare);
    frame = CreateMainWindow();
    EXPECT_EQ(frame->windowIcon().cacheKey(), QApplication::windowIcon().cacheKey());
}

TEST_F(MainFrameTest, ClosingWhileFourWorkersLogLosesNoLineAndNeverBlocks) {
    frame = CreateMainWindow();
    constexpr int kThreads = 4;
    constexpr int kLimit = 100000;  // bounded: each worker stops here at the latest
    std::atomic<bool> stop{false};
    // logged[t] is stored after each LogEvent returns, so at the end it is the number of lines
    // worker t logged, which the file must hold.
    std::atomic<int> logged[kThreads] = {};
    std::vector<std::thread> workers;
    // Stops and joins the workers when an ASSERT leaves the test early. Destroying a joinable
    // std::thread would terminate the program.
    struct Joiner {
        std::atomic<bool>& stop;
        std::vector<std::thread>& workers;
        ~Joiner() {
            stop = true;
            for (auto& worker : workers)
                if (worker.joinable()) worker.join();
        }
    } joiner{stop, workers};
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < kLimit && !stop.load(); ++i) {
                LogEvent("w%d %d", t, i);
                logged[t].store(i + 1);
            }
        });

    // Once the view has taken lines, close as the program does: the window, then the view
    // goes, while the workers go on logging.
    ASSERT_TRUE(WaitFor([&] { return frame->view()->RowCount() > 0; }));
    // Same order as the program: close the window, detach the log view, then destroy the frame.
    frame->close();
    DetachLogView();
    frame.reset();
    // Workers keep logging for 20 ms after the view is gone, so lines written with no view
    // attached are tested too.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    for (auto& worker : workers) worker.join();

    // Every line of every worker is in the file exactly once, in the order it was logged.
    const std::string file = LogFileAfterClose();
    std::vector<int> next(kThreads, 0);
    // Walks the file one line at a time, each line ending in "\r\n"; a line without it fails.
    for (std::size_t pos = 0; pos < file.size();) {
        const std::size_t end = file.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        int t = -1, i = -1;
        // kLogPrefixLength skips each line's prefix to reach the message "w<t> <i>".
        ASSERT_EQ(std::sscanf(file.c_str() + pos + kLogPrefixLength, "w%d %d", &t, &i), 2);
        // Each worker's lines must appear in order with none missing or doubled. For example,
        // after "w1 0" and "w1 1" the next line of worker 1 must be "w1 2".
        ASSERT_EQ(i, next[static_cast<std::size_t>(t)]) << "worker " << t;
        ++next[static_cast<std::size_t>(t)];
        pos = end + 2;
    }
    // The count found in the file must equal the count the worker logged.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[static_cast<std::size_t>(t)], logged[t].load());
}

}  // namespace
}  // namespace revuzada::test
