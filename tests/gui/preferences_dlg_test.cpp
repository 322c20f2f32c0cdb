// The settings dialog: a row for every setting of the file on its page in either pack, values
// through the file and back (comments and unknown keys kept), bad values holding OK back with
// the error beside the field, and the served directory for this run or for later ones.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <algorithm>

#include <unistd.h>

#include <QMessageBox>

#include "app/app.h"
#include "app/serve_dir.h"
#include "gui/log_view.h"
#include "gui/main_frame.h"
#include "gui/preferences_dlg.h"
#include "gui/settings_dlg.h"
#include "gui_fixture.h"
#include "log/catalogue.h"
#include "support/tftp_client.h"
#include "tftp/transfer_registry.h"
#include "tftp/udp.h"

namespace revuzada::test {
namespace {

class PreferencesTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        served = dir.path().string() + "/";
        fs::create_directory(dir.path() / "fw");
        SetServeDir(served);
        configFile = (dir.path() / "cfg" / "revuzada.ini").string();
        defaults.serveDir = served;
        defaults.logFile = served + "revuzada.log";
        defaults.imageFile = served + "fwpack.img";
        defaults.packDir = served;
        defaults.configFile = configFile;
        current = defaults;
    }
    std::unique_ptr<CPreferencesDlg> Open() {
        auto dialog = CPreferencesDlg::Create(current, defaults, nullptr);
        if (dialog) dialog->show();
        return dialog;
    }
    // The options the settings file now gives.
    Options FromFile() {
        const auto parsed = ParseOptions({}, ReadFile(configFile));
        EXPECT_TRUE(parsed.options) << parsed.error;
        return parsed.options.value_or(Options{});
    }
    static const Setting& SettingOf(std::string_view key) {
        for (const Setting* s : FileSettings())
            if (s->iniKey == key) return *s;
        throw std::runtime_error("no setting " + std::string(key));
    }

    std::string served;
    std::string configFile;
    Options defaults;
    Options current;
};

TEST_F(PreferencesTest, EverySettingOfTheFileHasARowOnItsPageInEitherPack) {
    for (const char* name : {"rc_en.json", "rc_cn.json"}) {
        SCOPED_TRACE(name);
        InstallLanguagePack(PackFromSource(name));
        auto dialog = Open();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle().toStdString(), CurrentPack().Dialog(IDD_PREFERENCES)->caption);
        ASSERT_EQ(dialog->pages()->count(), 4);
        for (int page = 0; page < 4; ++page)
            EXPECT_EQ(dialog->pages()->tabText(page).toStdString(), LoadText(IDS_PAGE_FILES + page));
        for (const Setting* s : FileSettings()) {
            SCOPED_TRACE(s->iniKey);
            QWidget* field = dialog->Field(s->iniKey);
            ASSERT_NE(field, nullptr);
            // On its page, showing the value in force; a switch is a check box.
            EXPECT_EQ(dialog->pages()->indexOf(field->parentWidget()), static_cast<int>(PageOf(s->iniKey)));
            EXPECT_EQ(qobject_cast<QCheckBox*>(field) != nullptr, s->kind == Setting::Kind::Switch);
            EXPECT_EQ(dialog->Value(s->iniKey).toStdString(), SettingText(*s, current));
            EXPECT_TRUE(dialog->Error(s->iniKey)->text().isEmpty());
        }
        EXPECT_TRUE(dialog->OkButton()->isEnabled());
        EXPECT_EQ(PageOf("a_key_added_later"), PreferencesPage::Transfers);
    }
}

// Every setting through the dialog into a file with comments and keys of its own, and back:
// the file then gives each value, holds only keys that differ from the defaults, and keeps
// everything else as it was.
TEST_F(PreferencesTest, EverySettingRoundTripsThroughTheFileKeepingItsComments) {
    const std::string fw = (dir.path() / "fw").string() + "/";
    struct Value { std::string_view key; std::string text; };
    const std::vector<Value> values = {
        {"tftp_port", "1069"}, {"notify_port", "1978"}, {"bind", "127.0.0.1, ::1"},
        {"serve_dir", fw}, {"timeout", "9"}, {"retries", "0"}, {"max_transfers", "12"},
        {"max_transfers_per_client", "3"}, {"io_threads", "2"}, {"options", "1"}, {"max_blksize", "1400"},
        {"max_windowsize", "8"}, {"log_max_kib", "512"}, {"log_keep", "2"},
        {"allow", "10.0.0.0/8, fd00::/64"}, {"read_only", "1"}, {"port_range", "40000-40009"},
        {"log_file", fw + "x.log"}, {"image", fw + "img.bin"}, {"pack_dir", fw},
    };
    // Every setting of the table is in the list above.
    for (const Setting* s : FileSettings())
        EXPECT_TRUE(std::any_of(values.begin(), values.end(), [&](const Value& v) { return v.key == s->iniKey; }))
            << s->iniKey;

    const std::string original =
        "; my settings\r\n[lang]\r\nrc=rc_en.dll\r\n\r\n[tftp]\r\n; the office network\r\n"
        "max_transfers=50\r\nmy_own_key=kept\r\n\r\n[mine]\r\nretries=77\r\n";
    fs::create_directories(dir.path() / "cfg");
    WriteFile(configFile, original);
    current.maxTransfers = 50;

    CMainFrame frame(TransferRegistry::Global());
    frame.SetSettings(current, defaults);
    auto dialog = Open();
    dialog->KeepServeDir()->setChecked(true);
    for (const Value& v : values) dialog->SetValue(v.key, QString::fromStdString(v.text));
    ASSERT_TRUE(dialog->OkButton()->isEnabled()) << dialog->WholeError()->text().toStdString();
    ASSERT_TRUE(frame.ApplyPreferences(*dialog));

    const std::string file = ReadFile(configFile);
    const Options read = FromFile();
    for (const Value& v : values)
        EXPECT_EQ(SettingText(SettingOf(v.key), read), v.text) << v.key;
    for (const char* kept : {"; my settings\r\n", "[lang]\r\nrc=rc_en.dll\r\n", "; the office network\r\n",
                             "my_own_key=kept\r\n", "[mine]\r\nretries=77\r\n"})
        EXPECT_NE(file.find(kept), std::string::npos) << kept;
    EXPECT_EQ(file.find('\n'), file.find("\r\n") + 1);  // its line endings kept
    EXPECT_EQ(ServeDir(), fw);  // served at once
    dialog.reset();

    // Opened again over what the file gives, it shows every value; back to the defaults, each
    // key leaves the file.
    current = read;
    current.configFile = configFile;
    dialog = Open();
    for (const Value& v : values) EXPECT_EQ(dialog->Value(v.key).toStdString(), v.text) << v.key;
    dialog->KeepServeDir()->setChecked(true);
    for (const Setting* s : FileSettings())
        dialog->SetValue(s->iniKey, QString::fromStdString(SettingText(*s, defaults)));
    frame.SetSettings(current, defaults);
    ASSERT_TRUE(frame.ApplyPreferences(*dialog));
    EXPECT_EQ(ReadFile(configFile),
              "; my settings\r\n[lang]\r\nrc=rc_en.dll\r\n\r\n[tftp]\r\n; the office network\r\n"
              "my_own_key=kept\r\n\r\n[mine]\r\nretries=77\r\n");

    // An untouched dialog writes nothing; a file that is not there is made with its folder.
    fs::remove_all(dir.path() / "cfg");
    dialog = Open();
    ASSERT_TRUE(frame.ApplyPreferences(*dialog));
    EXPECT_FALSE(fs::exists(configFile));
    dialog->SetValue("max_windowsize", "32");
    ASSERT_TRUE(frame.ApplyPreferences(*dialog));
    EXPECT_EQ(ReadFile(configFile), "[tftp]\nmax_windowsize=32\n");
}

TEST_F(PreferencesTest, ABadValueKeepsOkDisabledWithItsErrorBesideTheField) {
    struct Bad { std::string_view key; const char* text; };
    const Bad bad[] = {
        {"tftp_port", "0"}, {"tftp_port", "65536"}, {"notify_port", "x"}, {"bind", "1.2.3.4, nowhere"},
        {"serve_dir", "/no/such/dir"}, {"timeout", "0"}, {"retries", "101"}, {"max_transfers", ""},
        {"max_transfers_per_client", "-1"}, {"max_blksize", "7"}, {"max_windowsize", "65536"},
        {"log_max_kib", "1e3"}, {"log_keep", "0"}, {"allow", "10.0.0.0/33"},
        {"port_range", "2-1"}, {"log_file", ""}, {"pack_dir", "/no/such/dir"},
    };
    auto dialog = Open();
    for (const Bad& b : bad) {
        SCOPED_TRACE(std::string(b.key) + "=" + b.text);
        const QString good = dialog->Value(b.key);
        dialog->SetValue(b.key, b.text);
        EXPECT_FALSE(dialog->OkButton()->isEnabled());
        EXPECT_FALSE(dialog->Valid());
        // The reader's own message, beside this field and no other.
        const auto expected = CheckSetting(SettingOf(b.key), b.text);
        ASSERT_TRUE(expected);
        EXPECT_EQ(dialog->Error(b.key)->text().toStdString(), *expected);
        for (const Setting* s : FileSettings()) {
            if (s->iniKey != b.key) {
                EXPECT_TRUE(dialog->Error(s->iniKey)->text().isEmpty()) << s->iniKey;
            }
        }
        dialog->SetValue(b.key, good);
        EXPECT_TRUE(dialog->OkButton()->isEnabled());
        EXPECT_TRUE(dialog->Error(b.key)->text().isEmpty());
    }
    // Empty where empty is the default: every interface, every client, any port, the MTU's size.
    for (const char* key : {"bind", "allow", "port_range", "max_blksize"}) {
        dialog->SetValue(key, "");
        EXPECT_TRUE(dialog->OkButton()->isEnabled()) << key;
    }
    // What only the whole can tell: the two ports the same.
    dialog->SetValue("notify_port", dialog->Value("tftp_port"));
    EXPECT_FALSE(dialog->OkButton()->isEnabled());
    EXPECT_FALSE(dialog->WholeError()->text().isEmpty());
    dialog->SetValue("notify_port", "9978");
    EXPECT_TRUE(dialog->OkButton()->isEnabled());
    EXPECT_TRUE(dialog->WholeError()->text().isEmpty());
}

TEST_F(PreferencesTest, TheServedDirectoryIsForThisRunOnlyUnlessKept) {
    const std::string fw = (dir.path() / "fw").string();
    CMainFrame frame(TransferRegistry::Global());
    frame.SetSettings(current, defaults);
    auto dialog = Open();
    EXPECT_FALSE(dialog->KeepServeDir()->isChecked());
    auto previous = SetFolderChooser([&](QWidget*, const QString&, const QString&) {
        return QString::fromStdString(fw);
    });
    dialog->OnBrowse();
    SetFolderChooser(previous);
    EXPECT_EQ(dialog->Value("serve_dir").toStdString(), fw + "/");
    ASSERT_TRUE(frame.ApplyPreferences(*dialog));
    EXPECT_EQ(ServeDir(), fw + "/");
    EXPECT_FALSE(fs::exists(configFile));  // for this run only

    dialog->KeepServeDir()->setChecked(true);
    ASSERT_TRUE(frame.ApplyPreferences(*dialog));
    EXPECT_EQ(ReadFile(configFile), "[tftp]\nserve_dir=" + fw + "/\n");
    EXPECT_NE(LogFileAfterClose().find("Setting serve_dir changed from \"" + served + "\" to \"" + fw + "/\""),
              std::string::npos);
}

// A server on 127.0.0.1: a new TFTP port takes over from the old one, which is released, while
// a download that began on the old one goes on to its end; a port that cannot be opened leaves
// the listener where it was and says so in a message box.
TEST_F(PreferencesTest, APortChangeMovesTheListenerAndRunningTransfersGoOn) {
    const std::string image = PatternBytes(3 * 512 + 10);
    WriteFile(dir.path() / "image.bin", image);
    const std::uint16_t first = FreeUdpPort(), notify = FreeUdpPort();
    const auto parsed = ParseOptions({"--bind", "127.0.0.1", "--tftp-port", std::to_string(first),
                                      "--notify-port", std::to_string(notify), "--serve-dir", served,
                                      "--log-file", logPath, "--image", served + "fwpack.img",
                                      "--pack-dir", served, "--config", configFile});
    ASSERT_TRUE(parsed.options) << parsed.error;
    CRevuzadaApp app(*parsed.options);
    app.StartListeners();
    CMainFrame frame(TransferRegistry::Global());
    frame.SetSettings(app.options(), defaults);
    frame.SetServing(ServingInfoOf(app.options()));
    frame.SetReconfigurer([&](const Options& next, std::string* failure) { return app.Reconfigure(next, failure); });

    // A download on the first port, its first block not yet acknowledged.
    UdpPeer client;
    std::optional<std::string> block;
    std::uint16_t tid = 0;
    for (int i = 0; i < 50 && !block; ++i) {  // until the listener is up
        client.SendTo(first, RequestPacket(1, "image.bin"));
        block = client.Receive(std::chrono::milliseconds(200), &tid);
    }
    ASSERT_TRUE(block);

    current = app.options();
    const std::uint16_t second = FreeUdpPort();
    auto dialog = Open();
    dialog->SetValue("tftp_port", QString::number(second));
    dialog->SetValue("max_transfers", "7");
    ASSERT_TRUE(frame.ApplyPreferences(*dialog));
    EXPECT_EQ(app.options().tftpPort, second);
    EXPECT_EQ(app.options().maxTransfers, 7);
    EXPECT_TRUE(frame.listenStatus()->text().contains(QString::number(second)));
    // The first port is free again; the second one serves.
    const int probe = OpenUdpPort(first, false, *IpAddress::Parse("127.0.0.1"));
    EXPECT_GE(probe, 0);
    TransferResult other = Download(second, "image.bin");
    EXPECT_TRUE(other.ok);
    EXPECT_EQ(other.data, image);

    // The download that began before goes on to its end.
    std::string received = block->substr(4);
    for (std::uint16_t n = 1; n <= 4; ++n) {
        client.SendTo(tid, AckPacket(n));
        if (n == 4) break;
        const auto data = client.Receive(std::chrono::seconds(5));
        ASSERT_TRUE(data) << "no block " << n + 1;
        received += data->substr(4);
    }
    EXPECT_EQ(received, image);

    // A port another socket holds: the listener stays on the second port, and a box says so.
    QString boxText;
    OnceModal([&](QWidget* modal) {
        if (auto* box = qobject_cast<QMessageBox*>(modal)) boxText = box->text();
        static_cast<QDialog*>(modal)->accept();
    });
    current = app.options();
    dialog = Open();
    dialog->SetValue("tftp_port", QString::number(first));
    EXPECT_FALSE(frame.ApplyPreferences(*dialog));
    EXPECT_TRUE(boxText.contains(QString::fromUtf8(LoadText(IDS_TFTP_PORT_FAILED)))) << boxText.toStdString();
    EXPECT_EQ(app.options().tftpPort, second);
    other = Download(second, "image.bin");
    EXPECT_TRUE(other.ok);
    ::close(probe);

    // The same port on other addresses: the listeners let it go first, then take it anew.
    current = app.options();
    dialog = Open();
    dialog->SetValue("bind", "127.0.0.1, ::1");
    ASSERT_TRUE(frame.ApplyPreferences(*dialog));
    other = Download(second, "image.bin");
    EXPECT_TRUE(other.ok);

    // A lower limit counts the transfers that began before it: one running, one allowed.
    UdpPeer held;
    held.SendTo(second, RequestPacket(1, "image.bin"));
    block = held.Receive(std::chrono::seconds(2), &tid);
    ASSERT_TRUE(block);
    current = app.options();
    dialog = Open();
    dialog->SetValue("max_transfers", "1");
    ASSERT_TRUE(frame.ApplyPreferences(*dialog));
    other = Download(second, "image.bin");
    EXPECT_EQ(other.errorText, "Too many transfers; try again later");
    for (std::uint16_t n = 1; n <= 4; ++n) {
        held.SendTo(tid, AckPacket(n));
        if (n < 4) {
            ASSERT_TRUE(held.Receive(std::chrono::seconds(5))) << "no block " << n + 1;
        }
    }
    other = Download(second, "image.bin");
    for (int i = 0; i < 20 && !other.ok; ++i) other = Download(second, "image.bin");  // once its last ACK is in
    EXPECT_TRUE(other.ok);
    app.ExitInstance();

    const std::string log = LogFileAfterClose();
    EXPECT_NE(log.find("Setting tftp_port changed from \"" + std::to_string(first) + "\" to \"" +
                       std::to_string(second) + "\""), std::string::npos);
    EXPECT_NE(log.find("The listeners keep their earlier settings"), std::string::npos);
    EXPECT_NE(log.find("Setting bind changed"), std::string::npos);
}

TEST_F(PreferencesTest, FileSettingsOpensItWhereTheSettingsAreKnown) {
    CMainFrame frame(TransferRegistry::Global());
    frame.SetSettings(current, defaults);
    std::string opened;
    OnceModal([&](QWidget* modal) {
        opened = modal->metaObject()->className();
        static_cast<QDialog*>(modal)->reject();
    });
    frame.OnCommand(ID_SETTINGS);
    EXPECT_EQ(opened, "revuzada::CPreferencesDlg");
}

// The language is one of the packs in the pack folder, each by its own language's name; the
// choice goes to [lang] of the settings file, the rest of the file as it was, for the next start.
TEST_F(PreferencesTest, TheLanguageIsAPackOfThePackFolderKeptForTheNextStart) {
    fs::copy_file(REVUZADA_SOURCE_DIR "/res/rc_en.json", dir.path() / "rc_en.dll");
    fs::copy_file(REVUZADA_SOURCE_DIR "/res/rc_cn.json", dir.path() / "rc_cn.dll");
    fs::create_directories(dir.path() / "cfg");
    const std::string original = "; mine\n[lang]\nrc=rc_en.dll\n\n[tftp]\nmy_own_key=kept\n";
    WriteFile(configFile, original);

    CMainFrame frame(TransferRegistry::Global());
    frame.SetSettings(current, defaults);
    auto dialog = Open();
    QComboBox* language = dialog->Language();
    ASSERT_NE(language, nullptr);
    ASSERT_EQ(language->count(), 2);
    EXPECT_EQ(language->itemText(0).toStdString(), "\u7b80\u4f53\u4e2d\u6587");  // rc_cn.dll
    EXPECT_EQ(language->itemText(1).toStdString(), "English");
    EXPECT_EQ(language->currentData().toString().toStdString(), "rc_en.dll");
    EXPECT_EQ(dialog->pages()->indexOf(language->parentWidget()), static_cast<int>(PreferencesPage::Files));
    EXPECT_EQ(dialog->LanguageChange(), std::nullopt);

    language->setCurrentIndex(language->findData(QStringLiteral("rc_cn.dll")));
    ASSERT_TRUE(frame.ApplyPreferences(*dialog));
    std::string expected = original;
    expected.replace(expected.find("rc_en.dll"), 9, "rc_cn.dll");
    EXPECT_EQ(ReadFile(configFile), expected);
    FlushLogFile();
    const std::string log = ReadFile(logPath);
    EXPECT_NE(log.find("Setting rc changed from \"rc_en.dll\" to \"rc_cn.dll\""), std::string::npos) << log;
    EXPECT_NE(log.find("Setting rc takes effect at the next start"), std::string::npos) << log;
}

}  // namespace
}  // namespace revuzada::test
