// The log view mirrors the event log's list: lines from workers in order and in batches, the
// clear command, the overflow at 2049 lines, and the log file holding every line when it goes.
#include <QApplication>
#include <QDialog>
#include <QHeaderView>
#include <QImage>
#include <QScrollBar>
#include <QSignalSpy>
#include <memory>

#include "gui/log_view.h"
#include "gui/settings_dlg.h"
#include "gui_fixture.h"

namespace revuzada::test {
namespace {

// Fixture that gives each test a fresh CRevuzadaView on top of GuiTest's setup. The view is 600 x
// 300 and already shown, so visualRect and viewport grabs give real geometry.
class LogViewTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        view = std::make_unique<CRevuzadaView>();
        view->resize(600, 300);
        view->show();
    }
    // The view is reset before GuiTest::TearDown so it goes first. Tests that already reset it
    // themselves leave a null pointer, and reset on that does nothing.
    void TearDown() override {
        view.reset();
        GuiTest::TearDown();
    }

    // Copies each row's text in model order, row 0 first, so the whole view can be compared with
    // LogListLines() in one expectation.
    std::vector<std::string> Rows() const {
        std::vector<std::string> rows;
        for (int i = 0; i < view->RowCount(); ++i) rows.push_back(view->RowText(i).toStdString());
        return rows;
    }
    // Tells whether the view has scrolled to the newest line: the centre of the last row's cell
    // must lie inside the visible viewport rectangle. The tests call it only once rows have
    // arrived.
    bool LastRowInView() const {
        const QModelIndex last = view->model()->index(view->RowCount() - 1, 0);
        return view->viewport()->rect().contains(view->visualRect(last).center());
    }

    std::unique_ptr<CRevuzadaView> view;
};

TEST_F(LogViewTest, LinesFromWorkersArriveInListOrderAsOneBatchAndTheNewestIsInView) {
    // Counts rowsInserted signals, so the test can check that all 600 lines came in through one
    // insertion and not one per line.
    QSignalSpy inserted(view->model(), &QAbstractItemModel::rowsInserted);
    // Four workers log while the GUI thread is busy: all their lines come in one batch.
    std::vector<std::thread> workers;
    // 4 workers of 150 lines each give the 600 rows waited for below.
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([t] {
            for (int i = 0; i < 150; ++i) LogEvent("worker %d line %d", t, i);
        });
    // All workers are joined before WaitFor gives the GUI thread a turn, so every line is already
    // logged when the view first takes lines. That is what the single rowsInserted count below
    // depends on.
    for (auto& worker : workers) worker.join();

    ASSERT_TRUE(WaitFor([&] { return view->RowCount() == 600; }));
    // The view must match the event log's list line for line, order included.
    EXPECT_EQ(Rows(), LogListLines());
    EXPECT_EQ(inserted.count(), 1);
    EXPECT_TRUE(LastRowInView());

    // Each worker's lines in the order it logged them.
    std::vector<int> next(4, 0);
    for (const std::string& row : Rows()) {
        int t = -1, i = -1;
        // Both the worker and the line number must be read from the row's message. Otherwise the
        // whole row is printed with the failure.
        ASSERT_EQ(std::sscanf(Message(row).c_str(), "worker %d line %d", &t, &i), 2) << row;
        EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++);
    }

    // A later batch appends below and scrolls again.
    LogFromWorker("later", 3);
    // 600 rows plus the 3 lines "later 0" to "later 2", so the newest sits at index 602.
    ASSERT_TRUE(WaitFor([&] { return view->RowCount() == 603; }));
    EXPECT_EQ(Message(view->RowText(602)), "later 2");
    EXPECT_TRUE(LastRowInView());
}

TEST_F(LogViewTest, ClearEmptiesTheListForGoodAndTheNextLineIsRowZero) {
    view->OnEditClear();  // clearing an empty list changes nothing
    EXPECT_EQ(view->RowCount(), 0);

    LogFromWorker("cleared", 3);
    ASSERT_TRUE(WaitFor([&] { return view->RowCount() == 3; }));
    // The command route must report ID_EDIT_CLEAR as handled and empty both the view and the event
    // log's list at once.
    EXPECT_TRUE(view->OnCommand(ID_EDIT_CLEAR));
    EXPECT_EQ(view->RowCount(), 0);
    EXPECT_TRUE(LogListLines().empty());

    // After a clear, numbering of rows starts again at 0, not at the old count of 3.
    LogFromWorker("kept", 1);
    ASSERT_TRUE(WaitFor([&] { return view->RowCount() == 1; }));
    EXPECT_EQ(Message(view->RowText(0)), "kept 0");

    view.reset();
    // Clearing empties the view alone: the file holds the cleared lines too, once each.
    const std::string file = LogFileAfterClose();
    for (const char* line : {"] cleared 0\r\n", "] cleared 1\r\n", "] cleared 2\r\n", "] kept 0\r\n"})
        EXPECT_EQ(Count(file, line), 1u) << line;
    EXPECT_LT(file.find("] cleared 2"), file.find("] kept 0"));
}

// 2049 lines fill the view; the next line, "overflow 0", replaces every row, leaving 1.
TEST_F(LogViewTest, OverflowReplacesAllRowsByTheNextLine) {
    LogFromWorker("fill", 2049);
    ASSERT_TRUE(WaitFor([&] { return view->RowCount() == 2049; }));
    LogFromWorker("overflow", 1);
    ASSERT_TRUE(WaitFor([&] { return view->RowCount() == 1; }));
    EXPECT_EQ(Message(view->RowText(0)), "overflow 0");

    view.reset();
    const std::string file = LogFileAfterClose();
    // The file still holds the first and last of the 2049 fill lines, and the overflowing line
    // after them.
    EXPECT_NE(file.find("] fill 0\r\n"), std::string::npos);
    EXPECT_NE(file.find("] fill 2048\r\n"), std::string::npos);
    EXPECT_LT(file.find("] fill 2048\r\n"), file.find("] overflow 0\r\n"));
}

TEST_F(LogViewTest, OneColumnHeadedFromThePackThousandPixelsWideOnGrey) {
    view->resize(1400, 300);  // wider than the column: it stays 1000 pixels
    QApplication::processEvents();
    EXPECT_EQ(view->model()->columnCount(), 1);
    EXPECT_EQ(view->model()->headerData(0, Qt::Horizontal).toString(), "Log");
    // The column keeps its 1000 pixels even though the 1400-wide view has more room.
    EXPECT_EQ(view->header()->sectionSize(0), 1000);

    // Rows and the empty part below them on RGB(212, 208, 200).
    LogFromWorker("row", 2);
    ASSERT_TRUE(WaitFor([&] { return view->RowCount() == 2; }));
    const QImage shot = view->viewport()->grab().toImage();
    const QColor grey(212, 208, 200);
    // A point 5 pixels in from the bottom right lies below the two rows, in the empty part, which
    // must be grey too.
    EXPECT_EQ(shot.pixelColor(shot.width() - 5, shot.height() - 5), grey);
    const QRect row = view->visualRect(view->model()->index(1, 0));
    // x = 980 is still inside the 1000-pixel column but well past the end of the short "row 1"
    // text.
    EXPECT_EQ(shot.pixelColor(980, row.center().y()), grey);  // right of the short text
}

TEST_F(LogViewTest, OneSelectedRowAcrossTheRowStillShownWithoutFocus) {
    LogFromWorker("row", 3);
    ASSERT_TRUE(WaitFor([&] { return view->RowCount() == 3; }));
    auto* selection = view->selectionModel();
    // A plain click selects row 0. The Ctrl-click on row 2 must replace that selection rather than
    // add to it, leaving one selected row.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                      view->visualRect(view->model()->index(0, 0)).center());
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::ControlModifier,
                      view->visualRect(view->model()->index(2, 0)).center());
    ASSERT_EQ(selection->selectedRows().size(), 1);
    EXPECT_EQ(selection->selectedRows().front().row(), 2);

    // Without the focus, the row is still highlighted to its right end.
    view->clearFocus();
    QApplication::processEvents();
    const QImage shot = view->viewport()->grab().toImage();
    const QRect row = view->visualRect(view->model()->index(2, 0));
    const QColor highlight = view->palette().color(QPalette::Active, QPalette::Highlight);
    // The point 3 pixels in from the row's right end, clipped to the grabbed width, must carry the
    // active highlight colour even after focus has gone.
    EXPECT_EQ(shot.pixelColor(std::min(row.right(), shot.width()) - 3, row.center().y()), highlight);
    // The inactive highlight equals the active one, which is why the row looks the same without
    // focus.
    EXPECT_EQ(view->palette().color(QPalette::Inactive, QPalette::Highlight), highlight);
}

TEST_F(LogViewTest, AfterItGoesTheFileHoldsItsRowsOldestFirstAndLaterLines) {
    LogFromWorker("shown", 3);
    ASSERT_TRUE(WaitFor([&] { return view->RowCount() == 3; }));
    view.reset();
    // Logged after the view is destroyed; the line must still reach the file, after the three
    // shown ones.
    LogFromWorker("after", 1);
    const std::string file = LogFileAfterClose();
    const auto a = file.find("] shown 0\r\n"), b = file.find("] shown 1\r\n"),
               c = file.find("] shown 2\r\n"), d = file.find("] after 0\r\n");
    // Checked first so a missing first line fails here rather than in the ordering checks.
    ASSERT_NE(a, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_LT(c, d);
    EXPECT_NE(d, std::string::npos);
}

TEST_F(LogViewTest, NewLinesShowWhileTheSettingsDialogIsOpen) {
    bool dialogWasOpen = false, lineShown = false, lastInView = false;
    // The handler runs while the settings dialog's modal loop is active, so lines are logged and
    // waited for with the dialog still open.
    WhenModal([&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        dialogWasOpen = qobject_cast<CSettingsDlg*>(dialog) != nullptr;
        LogFromWorker("behind the dialog", 40);
        lineShown = WaitFor([&] { return view->RowCount() == 40; });
        lastInView = LastRowInView();
        // Rejecting the dialog ends its modal loop, which lets OnCommand return.
        if (dialog) dialog->reject();
    });
    EXPECT_TRUE(view->OnCommand(ID_SETTINGS));
    EXPECT_TRUE(dialogWasOpen);
    EXPECT_TRUE(lineShown);
    EXPECT_TRUE(lastInView);
}

}  // namespace
}  // namespace revuzada::test
