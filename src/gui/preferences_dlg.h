#pragma once
// The settings dialog (dialog 131 of the language pack): every setting of the settings file,
// on pages, one row each with its field, its range and a line of explanation. The rows come
// from the table of settings (options.h): a setting added there shows up here by itself, on
// the page its key is listed for (or the transfers page) and with the pack's texts for its key
// (or its key and the table's help line). Each value is checked by the settings file's own
// reader as it is typed; the error stands beside the field, and OK is disabled while any value
// is bad.

#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/options.h"
#include "gui/pack_dialog.h"
#include "platform/ini.h"

class QLabel;
class QLineEdit;
class QCheckBox;
class QComboBox;
class QPushButton;
class QRadioButton;
class QTabWidget;

namespace revuzada {

constexpr int IDD_PREFERENCES = 131;
constexpr int IDC_PREF_PAGES = 1300;  // the pages take this control's place
constexpr int IDC_PREF_ERROR = 1301;  // an error of the whole (the two ports the same)

// The page of a setting, by its key.
enum class PreferencesPage { Files, Network, Transfers, Access };
PreferencesPage PageOf(std::string_view iniKey);

class CPreferencesDlg : public CPackDialog {
    Q_OBJECT
public:
    // Built from dialog 131 of the current pack over the settings in force (`current`) and
    // the defaults of the layout (`defaults`: what a key left out of the file means).
    // nullptr when the pack has no such dialog.
    static std::unique_ptr<CPreferencesDlg> Create(const Options& current, const Options& defaults,
                                                   QWidget* parent);

    QTabWidget* pages() const { return pages_; }
    // The field of a setting (a QLineEdit, or a QCheckBox for a switch), its error label.
    QWidget* Field(std::string_view iniKey) const;
    QLabel* Error(std::string_view iniKey) const;
    QLabel* WholeError() const;
    QPushButton* OkButton() const;
    QRadioButton* KeepServeDir() const { return keepServeDir_; }
    // The language pack to use: every pack (rc_*.dll) in the pack folder, by the name of its
    // language; the item's data is the pack's file name.
    QComboBox* Language() const { return language_; }
    // The pack file name chosen, when it differs from the one in the settings file.
    std::optional<std::string> LanguageChange() const;
    // The pack file name the settings file names ([lang] rc).
    const std::string& InitialLanguage() const { return initialLanguage_; }

    // Sets a field's text (a switch: "1" or "0") as the user would.
    void SetValue(std::string_view iniKey, const QString& text);
    QString Value(std::string_view iniKey) const;

    // Whether every value is good (and OK enabled).
    bool Valid() const { return valid_; }

    // After OK: the settings as edited (the settings in force with every changed value).
    Options Edited() const;
    // The keys to write to the settings file: those whose value changed, with the new value,
    // or nullopt when it is the default (the key leaves the file). A served directory for this
    // session only is not among them.
    std::vector<IniChange> FileChanges() const;
    // The keys whose value changed, with the old and new text, in table order.
    struct Change {
        std::string key;
        std::string before, after;
    };
    std::vector<Change> Changes() const;

    void OnBrowse();

private:
    struct Row {
        const Setting* setting = nullptr;
        std::string initial;     // its text in the settings in force
        std::string byDefault;   // its text when the key is left out
        QLineEdit* edit = nullptr;
        QCheckBox* check = nullptr;
        QLabel* error = nullptr;
    };

    CPreferencesDlg(const DialogTemplate& dialog, const Options& current, const Options& defaults,
                    QWidget* parent);
    void AddRow(QWidget* page, Row row);
    void AddLanguageRow(QWidget* page);
    std::string Text(const Row& row) const;
    // The fields not empty, as the settings file would hold them: what the reader checks.
    std::string RowsAsSettingsFile() const;
    void Validate();
    const Row* Find(std::string_view iniKey) const;

    Options current_;
    std::vector<Row> rows_;
    QTabWidget* pages_ = nullptr;
    QRadioButton* keepServeDir_ = nullptr;
    QComboBox* language_ = nullptr;
    std::string initialLanguage_;
    bool valid_ = true;
};

}  // namespace revuzada
