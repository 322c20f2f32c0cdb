/*
 * Builds the tabbed settings dialog from the setting table and the current pack's texts, and keeps
 * checking what the user types. The constructor makes one page per entry of kPageTitles, adds a
 * Row for each setting on the page PageOf picks, puts the language row on the files page, and runs
 * Validate once; after that, every field's change signal runs Validate again. Validate checks each
 * field alone, then checks the whole set by feeding RowsAsSettingsFile to ParseOptions. Edited,
 * Changes and FileChanges all parse the same fields again, so they share the reader's
 * normalisation, and FileChanges also follows the served-directory radio choice.
 */
#include "gui/preferences_dlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "gui/settings_dlg.h"
#include "log/catalogue.h"
#include "log/format.h"
#include "pack/language_pack.h"
#include "app/app.h"

namespace revuzada {

namespace {

// TextsOf searches these entries in order; when a pack text for the label id is empty, AddRow
// falls back to the key itself and to the table's help line.
struct KeyTexts {
    std::string_view key;
    int label;  // the explanation is the next id
    PreferencesPage page;
};

// The pack's texts and the page of each key; a key not listed here still gets a row.
constexpr KeyTexts kKeyTexts[] = {
    {"serve_dir", IDS_PREF_SERVE_DIR, PreferencesPage::Files},
    {"log_file", IDS_PREF_LOG_FILE, PreferencesPage::Files},
    {"log_max_kib", IDS_PREF_LOG_MAX_KIB, PreferencesPage::Files},
    {"log_keep", IDS_PREF_LOG_KEEP, PreferencesPage::Files},
    {"image", IDS_PREF_IMAGE, PreferencesPage::Files},
    {"pack_dir", IDS_PREF_PACK_DIR, PreferencesPage::Files},
    {"tftp_port", IDS_PREF_TFTP_PORT, PreferencesPage::Network},
    {"notify_port", IDS_PREF_NOTIFY_PORT, PreferencesPage::Network},
    {"bind", IDS_PREF_BIND, PreferencesPage::Network},
    {"timeout", IDS_PREF_TIMEOUT, PreferencesPage::Transfers},
    {"retries", IDS_PREF_RETRIES, PreferencesPage::Transfers},
    {"max_transfers", IDS_PREF_MAX_TRANSFERS, PreferencesPage::Transfers},
    {"max_transfers_per_client", IDS_PREF_MAX_TRANSFERS_PER_CLIENT, PreferencesPage::Transfers},
    {"io_threads", IDS_PREF_IO_THREADS, PreferencesPage::Transfers},
    {"options", IDS_PREF_OPTIONS, PreferencesPage::Transfers},
    {"max_blksize", IDS_PREF_MAX_BLKSIZE, PreferencesPage::Transfers},
    {"max_windowsize", IDS_PREF_MAX_WINDOWSIZE, PreferencesPage::Transfers},
    {"allow", IDS_PREF_ALLOW, PreferencesPage::Access},
    {"read_only", IDS_PREF_READ_ONLY, PreferencesPage::Access},
    {"port_range", IDS_PREF_PORT_RANGE, PreferencesPage::Access},
};

// Linear search of kKeyTexts by key, first match; returns nullptr for a key not listed, a case
// both AddRow and PageOf handle.
const KeyTexts* TextsOf(std::string_view key) {
    for (const KeyTexts& texts : kKeyTexts)
        if (texts.key == key) return &texts;
    return nullptr;
}

QString PackText(int id) { return QString::fromUtf8(LoadText(id)); }

QString Local(const std::string& text) { return QString::fromUtf8(text.c_str()); }

// A row's line of explanation, under its field: a little smaller, in the placeholder colour.
QLabel* Explanation(const QString& text, QWidget* page) {
    auto* explanation = new QLabel(text, page);
    explanation->setWordWrap(true);
    QFont small = explanation->font();
    // Shrinks the inherited size to nine tenths, e.g. a 10 pt font becomes 9 pt.
    small.setPointSizeF(small.pointSizeF() * 0.9);
    explanation->setFont(small);
    explanation->setForegroundRole(QPalette::PlaceholderText);
    return explanation;
}

// Tab titles in PreferencesPage order: the constructor indexes the page list by the enum's value,
// so this order must stay Files, Network, Transfers, Access.
constexpr int kPageTitles[] = {IDS_PAGE_FILES, IDS_PAGE_NETWORK, IDS_PAGE_TRANSFERS,
                               IDS_PAGE_ACCESS};

}  // namespace

// A key missing from kKeyTexts lands on the transfers page.
PreferencesPage PageOf(std::string_view iniKey) {
    const KeyTexts* texts = TextsOf(iniKey);
    return texts ? texts->page : PreferencesPage::Transfers;
}

std::unique_ptr<CPreferencesDlg> CPreferencesDlg::Create(const Options& current,
                                                         const Options& defaults, QWidget* parent) {
    const DialogTemplate* dialog = CurrentPack().Dialog(IDD_PREFERENCES);
    if (!dialog) return nullptr;
    return std::unique_ptr<CPreferencesDlg>(new CPreferencesDlg(*dialog, current, defaults, parent));
}

CPreferencesDlg::CPreferencesDlg(const DialogTemplate& dialog, const Options& current,
                                 const Options& defaults, QWidget* parent)
    : CPackDialog(dialog, parent), current_(current) {
    pages_ = new QTabWidget(this);
    // The tab widget takes the placeholder control's rectangle and hides that control; without it,
    // the tabs sit 12 pixels in from the left, top and right edges and end 78 pixels above the
    // bottom.
    if (QWidget* place = Item(IDC_PREF_PAGES)) {
        pages_->setGeometry(place->geometry());
        place->hide();
    } else {
        pages_->setGeometry(12, 12, width() - 24, height() - 90);
    }
    // The error label for the whole dialog starts empty; Validate fills it only when the combined
    // check fails.
    if (auto* whole = qobject_cast<QLabel*>(Item(IDC_PREF_ERROR))) {
        whole->setStyleSheet(QStringLiteral("color: #c00000"));
        whole->setText({});
    }

    std::vector<QWidget*> pageWidgets;
    // Each page is a grid: label in column 0, field in column 1 (three parts of the spare width),
    // error in column 2 (one part, at least 150 pixels wide).
    for (const int title : kPageTitles) {
        auto* page = new QWidget;
        auto* grid = new QGridLayout(page);
        grid->setColumnStretch(1, 3);
        grid->setColumnStretch(2, 1);
        grid->setColumnMinimumWidth(2, 150);
        grid->setVerticalSpacing(2);
        pages_->addTab(page, PackText(title));
        pageWidgets.push_back(page);
    }
    // Rows follow FileSettings order. row.initial and row.byDefault render the same setting as
    // text, once from the settings in force and once from the defaults, and every later comparison
    // uses them.
    for (const Setting* setting : FileSettings()) {
        Row row;
        row.setting = setting;
        row.initial = SettingText(*setting, current);
        row.byDefault = SettingText(*setting, defaults);
        AddRow(pageWidgets[static_cast<std::size_t>(PageOf(setting->iniKey))], std::move(row));
    }
    // The language row is added after every settings row, so it is the last entry on the files
    // page.
    AddLanguageRow(pageWidgets[static_cast<std::size_t>(PreferencesPage::Files)]);
    // An empty stretching row after the last one keeps all rows packed at the top of each page.
    for (QWidget* page : pageWidgets)
        static_cast<QGridLayout*>(page->layout())->setRowStretch(
            static_cast<QGridLayout*>(page->layout())->rowCount(), 1);
    Validate();
}

void CPreferencesDlg::AddRow(QWidget* page, Row row) {
    auto* grid = static_cast<QGridLayout*>(page->layout());
    // Each row takes two grid lines from the current end, field then explanation; serve_dir takes
    // a third line for the keep choice.
    const int line = grid->rowCount();
    const Setting& s = *row.setting;
    const KeyTexts* texts = TextsOf(s.iniKey);
    QString label = texts ? PackText(texts->label) : QString();
    // Both texts are looked up only for listed keys; an empty result falls back to the key and to
    // the setting's own help.
    QString help = texts ? PackText(texts->label + 1) : QString();
    if (label.isEmpty()) label = Local(std::string(s.iniKey));
    if (help.isEmpty()) help = Local(std::string(s.help));
    // Number settings get their range appended to the explanation through the pack's range format,
    // with min and max as its two arguments.
    if (s.kind == Setting::Kind::Number) {
        const std::string min = std::to_string(s.min), max = std::to_string(s.max);
        const FormatArg args[] = {FormatArg(min), FormatArg(max)};
        help += QStringLiteral(" (") + Local(FormatText(LoadText(IDS_PREF_RANGE), args)) +
                QStringLiteral(")");
    }

    auto* name = new QLabel(label, page);
    grid->addWidget(name, line, 0);
    QWidget* field = nullptr;
    if (s.kind == Setting::Kind::Switch) {
        row.check = new QCheckBox(page);
        // A switch starts checked only when its current text is exactly "1".
        row.check->setChecked(row.initial == "1");
        connect(row.check, &QCheckBox::toggled, this, &CPreferencesDlg::Validate);
        field = row.check;
    } else {
        row.edit = new QLineEdit(Local(row.initial), page);
        // The placeholder shows the default text, so an empty field displays what leaving the key
        // out means.
        row.edit->setPlaceholderText(Local(row.byDefault));
        connect(row.edit, &QLineEdit::textChanged, this, &CPreferencesDlg::Validate);
        field = row.edit;
    }
    name->setBuddy(field);
    if (s.iniKey == "serve_dir") {
        auto* box = new QHBoxLayout;
        box->addWidget(field, 1);
        auto* browse = new QPushButton(PackText(IDS_PREF_BROWSE), page);
        // Keeps Browse from becoming the dialog's default button, which Enter in a field would
        // otherwise press.
        browse->setAutoDefault(false);
        connect(browse, &QPushButton::clicked, this, &CPreferencesDlg::OnBrowse);
        box->addWidget(browse);
        grid->addLayout(box, line, 1);
    } else {
        grid->addWidget(field, line, 1);
    }
    row.error = new QLabel(page);
    row.error->setWordWrap(true);
    row.error->setStyleSheet(QStringLiteral("color: #c00000"));
    // The error label spans both the field line and the explanation line, aligned to the top.
    grid->addWidget(row.error, line, 2, 2, 1, Qt::AlignTop);

    grid->addWidget(Explanation(help, page), line + 1, 1);

    if (s.iniKey == "serve_dir") {
        // The served directory: for this run alone (as the served-directory dialog does), or
        // kept in the settings file for later runs.
        auto* session = new QRadioButton(PackText(IDS_PREF_SESSION_ONLY), page);
        keepServeDir_ = new QRadioButton(PackText(IDS_PREF_KEEP), page);
        // Session-only is preselected, so FileChanges leaves serve_dir out of the file unless the
        // user picks keep.
        session->setChecked(true);
        auto* choice = new QHBoxLayout;
        choice->addWidget(session);
        choice->addWidget(keepServeDir_);
        choice->addStretch(1);
        grid->addLayout(choice, line + 2, 1);
    }
    // Stored only after its widgets are connected. Validate and every lookup go through rows_, so
    // a row is invisible to them until this point.
    rows_.push_back(std::move(row));
}

void CPreferencesDlg::AddLanguageRow(QWidget* page) {
    auto* grid = static_cast<QGridLayout*>(page->layout());
    const int line = grid->rowCount();
    // The combo box stores file names as item data, so this file name is what it compares against,
    // not a display name.
    initialLanguage_ = LanguagePackName(current_.configFile);
    language_ = new QComboBox(page);
    // One combo item per matching pack file, in file-name order.
    const QStringList packs =
        QDir(Local(current_.packDir)).entryList({QStringLiteral("rc_*.dll")}, QDir::Files, QDir::Name);
    for (const QString& file : packs) {
        // Each pack by the name of its own language; the file name where it has none.
        QString name = file;
        // A pack that fails to load, or has no language-name text, keeps its file name as display
        // text.
        if (const auto pack = LoadLanguagePack((QDir(Local(current_.packDir)).filePath(file)).toStdString())) {
            const std::string_view own = pack->Text(IDS_PACK_LANGUAGE);
            if (!own.empty()) name = QString::fromUtf8(own.data(), static_cast<qsizetype>(own.size()));
        }
        language_->addItem(name, file);
    }
    // The one the file names, also when it is not there (yet): choosing nothing keeps it.
    if (language_->findData(Local(initialLanguage_)) < 0)
        language_->addItem(Local(initialLanguage_), Local(initialLanguage_));
    // Selects the initial pack, which the step before guarantees is present.
    language_->setCurrentIndex(language_->findData(Local(initialLanguage_)));

    auto* name = new QLabel(PackText(IDS_PREF_LANGUAGE), page);
    name->setBuddy(language_);
    grid->addWidget(name, line, 0);
    grid->addWidget(language_, line, 1);
    grid->addWidget(Explanation(PackText(IDS_PREF_LANGUAGE_HELP), page), line + 1, 1);
}

// No change is reported when there is no combo box, when the selected item has empty data, or when
// it is the pack the file already names.
std::optional<std::string> CPreferencesDlg::LanguageChange() const {
    if (!language_) return std::nullopt;
    const std::string chosen = language_->currentData().toString().toStdString();
    if (chosen.empty() || chosen == initialLanguage_) return std::nullopt;
    return chosen;
}

std::string CPreferencesDlg::Text(const Row& row) const {
    // A switch reads as "1" or "0"; edits lose leading and trailing white space before any check
    // or save.
    if (row.check) return row.check->isChecked() ? "1" : "0";
    return row.edit->text().trimmed().toStdString();
}

// Linear search of rows_ by key, first match; nullptr when no row has that key.
const CPreferencesDlg::Row* CPreferencesDlg::Find(std::string_view iniKey) const {
    for (const Row& row : rows_)
        if (row.setting->iniKey == iniKey) return &row;
    return nullptr;
}

QWidget* CPreferencesDlg::Field(std::string_view iniKey) const {
    const Row* row = Find(iniKey);
    if (!row) return nullptr;
    return row->check ? static_cast<QWidget*>(row->check) : row->edit;
}

QLabel* CPreferencesDlg::Error(std::string_view iniKey) const {
    const Row* row = Find(iniKey);
    return row ? row->error : nullptr;
}

QLabel* CPreferencesDlg::WholeError() const { return qobject_cast<QLabel*>(Item(IDC_PREF_ERROR)); }

QPushButton* CPreferencesDlg::OkButton() const { return ItemAs<QPushButton>(IDOK); }

void CPreferencesDlg::SetValue(std::string_view iniKey, const QString& text) {
    const Row* row = Find(iniKey);
    if (!row) return;
    // Goes through the widget, so its change signal runs Validate just as a user edit would
    // whenever the value differs.
    if (row->check) row->check->setChecked(text == QLatin1String("1"));
    else row->edit->setText(text);
}

QString CPreferencesDlg::Value(std::string_view iniKey) const {
    const Row* row = Find(iniKey);
    return row ? Local(Text(*row)) : QString();
}

// Works in two passes: each field alone, then, only if every field passed, the whole set through
// the file reader.
void CPreferencesDlg::Validate() {
    bool valid = true;
    for (const Row& row : rows_) {
        const std::string text = Text(row);
        std::optional<std::string> error;
        // An empty field is the default where the default is empty (every interface, ...).
        if (!(text.empty() && row.byDefault.empty())) error = CheckSetting(*row.setting, text);
        row.error->setText(error ? Local(*error) : QString());
        row.error->setToolTip(error ? Local(*error) : QString());
        if (error) valid = false;
    }
    // What only the whole can tell (the two ports the same), by the reader of the file.
    QString whole;
    if (valid) {
        // The rows rendered as a settings file go through the same reader that loads the real
        // file, so its rules across settings apply here too.
        const ParsedOptions parsed = ParseOptions({}, RowsAsSettingsFile());
        if (!parsed.options) {
            whole = Local(parsed.error);
            valid = false;
        }
    }
    if (QLabel* label = WholeError()) label->setText(whole);
    // After each run, valid_ and the enabled state of OK agree.
    valid_ = valid;
    if (QPushButton* ok = OkButton()) ok->setEnabled(valid);
}

std::string CPreferencesDlg::RowsAsSettingsFile() const {
    // Only non-empty fields are written, so empty ones take the reader's defaults. For example,
    // tftp_port "6969" and bind "" yield the section header plus the single line tftp_port=6969.
    std::string file = "[" + std::string(kSettingsSection) + "]\n";
    for (const Row& row : rows_) {
        const std::string text = Text(row);
        if (!text.empty()) file += std::string(row.setting->iniKey) + "=" + text + "\n";
    }
    return file;
}

Options CPreferencesDlg::Edited() const {
    const ParsedOptions parsed = ParseOptions({}, RowsAsSettingsFile());
    // When the fields do not parse, the settings in force come back unchanged.
    if (!parsed.options) return current_;
    Options edited = *parsed.options;
    // What the file does not hold stays as it is.
    edited.headless = current_.headless;
    edited.configFile = current_.configFile;
    return edited;
}

std::vector<CPreferencesDlg::Change> CPreferencesDlg::Changes() const {
    // Values as the reader takes them: "/srv/fw" and "/srv/fw/" are one directory.
    const Options edited = Edited();
    std::vector<Change> changes;
    for (const Row& row : rows_) {
        // The new text comes from the parsed result, so a value that is only written differently
        // does not count as a change.
        const std::string text = SettingText(*row.setting, edited);
        if (text != row.initial)
            changes.push_back({std::string(row.setting->iniKey), row.initial, text});
    }
    return changes;
}

std::vector<IniChange> CPreferencesDlg::FileChanges() const {
    const Options edited = Edited();
    // False when there is no serve_dir row, since the radio button then does not exist.
    const bool keepServeDir = keepServeDir_ && keepServeDir_->isChecked();
    std::vector<IniChange> changes;
    for (const Row& row : rows_) {
        const std::string text = SettingText(*row.setting, edited);
        // serve_dir is written whenever keep is chosen, even when unchanged; any other key only
        // when its text differs from the starting text.
        if (row.setting->iniKey == "serve_dir") {
            if (!keepServeDir) continue;  // for this session only: the file keeps its own
        } else if (text == row.initial) {
            continue;
        }
        std::optional<std::string> value;
        // A value whose text equals the default becomes nullopt and removes the key; e.g. setting
        // a port back to its default text deletes its line instead of writing it.
        if (text != row.byDefault) value = text;
        changes.push_back({std::string(row.setting->iniKey), value});
    }
    return changes;
}

void CPreferencesDlg::OnBrowse() {
    const Row* row = Find("serve_dir");
    if (!row || !row->edit) return;
    // Starts in the field's current text. An empty answer means cancelled, and a path that is not
    // an existing directory is ignored.
    const QString chosen = ChooseFolder(this, PackText(IDS_BROWSE_TITLE), row->edit->text());
    if (chosen.isEmpty()) return;
    const QFileInfo info(chosen);
    if (!info.isDir()) return;
    // Stored absolute and cleaned, with one trailing '/': a chosen "/srv/fw/" and a chosen
    // "/srv/fw" both become "/srv/fw/".
    row->edit->setText(QDir::cleanPath(info.absoluteFilePath()) + QLatin1Char('/'));
}

}  // namespace revuzada
