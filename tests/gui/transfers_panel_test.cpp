// The transfers panel: the table's rows over scripted reads of the registry, the formatting of
// its cells, and the panel over real transfer threads driven step by step by a test client.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <QAbstractItemModelTester>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMessageBox>
#include <QSignalSpy>
#include <QStyle>
#include <cstring>

#include "app/serve_dir.h"
#include "gui/transfer_table.h"
#include "gui/transfers_panel.h"
#include "gui_fixture.h"
#include "log/catalogue.h"
#include "support/tftp_client.h"
#include "tftp/listener.h"
#include "tftp/transfer_slots.h"

namespace revuzada::test {
namespace {

using Clock = std::chrono::steady_clock;
// Tests the transfers table model, the formatting helpers behind its cells, and the panel that
// shows it. The first tests feed the model scripted registry reads and check that each read turns
// into row insertions, removals and changes, never a reset. Later tests run real transfer threads
// against a test client on loopback and follow their rows until they end and go. The fixture
// points the served directory at a fresh folder and restores the global registry's limits
// afterwards. kStart is an arbitrary fixed origin, so every time in a scripted read is an exact
// offset from it.
constexpr Clock::time_point kStart{std::chrono::hours(1)};

TransferSnapshot Entry(std::uint64_t id, std::uint64_t bytes, TransferOutcome outcome = TransferOutcome::Running) {
    TransferSnapshot t;
    t.id = id;
    t.clientAddress = "10.0.0." + std::to_string(id);
    t.clientPort = static_cast<std::uint16_t>(1000 + id);
    t.path = "/srv/file" + std::to_string(id) + ".bin";
    t.bytes = bytes;
    t.total = 10000;
    t.start = kStart;
    t.end = kStart + std::chrono::seconds(2);
    t.outcome = outcome;
    return t;
}

// Reads are spaced 200 ms apart, so tick 3 is read at kStart plus 600 ms.
TransferList Read(int tick, std::vector<TransferSnapshot> entries) {
    return {kStart + std::chrono::milliseconds(200 * tick), std::move(entries)};
}

// The ids in row order, to check where rows sit after an update.
std::vector<std::uint64_t> Ids(const TransferTableModel& model) {
    std::vector<std::uint64_t> ids;
    for (int r = 0; r < model.rowCount(); ++r) ids.push_back(model.At(r).id);
    return ids;
}

// The row spans of each signal of a kind, as [first, last].
std::vector<std::pair<int, int>> Spans(const QSignalSpy& spy, bool changed = false) {
    std::vector<std::pair<int, int>> spans;
    for (const QList<QVariant>& args : spy) {
        // dataChanged carries the top-left and bottom-right indexes, while rowsInserted and
        // rowsRemoved carry the parent, then the first and last rows.
        if (changed)
            spans.emplace_back(args[0].toModelIndex().row(), args[1].toModelIndex().row());
        else
            spans.emplace_back(args[1].toInt(), args[2].toInt());
    }
    return spans;
}

using SpanList = std::vector<std::pair<int, int>>;

class TransferTable : public GuiTest {};  // texts from the English pack

TEST_F(TransferTable, FollowsTheRegistryRowByRowWithoutEverResetting) {
    TransferTableModel model;
    // The tester checks the model's consistency on every signal it emits, and Fatal mode aborts
    // the test at the first breach.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // The reset spy is left out on purpose, so the final check counts resets over the whole test.
    auto clear = [&] {
        inserted.clear();
        removed.clear();
        changed.clear();
    };

    // Three new rows arrive in one insertion covering rows 0 to 2.
    model.Apply(Read(0, {Entry(1, 0), Entry(2, 0), Entry(3, 0)}));
    EXPECT_EQ(Spans(inserted), (SpanList{{0, 2}}));
    clear();

    // Progress on 1, 2 ends, 3 stands still, 4 is new.
    model.Apply(Read(1, {Entry(1, 512), Entry(2, 10000, TransferOutcome::Done), Entry(3, 0), Entry(4, 0)}));
    // Id 4 is appended as row 3. Rows 0 to 2 all change in one span: 1 moved, 2 ended, and 3 is
    // still running, so its elapsed time moved.
    EXPECT_EQ(Spans(inserted), (SpanList{{3, 3}}));
    EXPECT_EQ(Spans(changed, true), (SpanList{{0, 2}}));
    EXPECT_TRUE(removed.isEmpty());
    clear();

    // An ended row that has not changed is not repainted; running ones are (their time moves).
    QItemSelectionModel selection(&model);
    // Selecting id 3, at row 2, lets the later removal show whether the selection follows its
    // transfer.
    selection.select(model.index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    model.Apply(Read(2, {Entry(1, 1024), Entry(2, 10000, TransferOutcome::Done), Entry(3, 0), Entry(4, 0)}));
    // Row 1, id 2, is Done and unchanged, so it is skipped, splitting the changed rows into two
    // spans.
    EXPECT_EQ(Spans(changed, true), (SpanList{{0, 0}, {2, 3}}));
    clear();

    // 2 expires while 6 and 7 start: one removal, one insertion of both.
    model.Apply(Read(3, {Entry(1, 1536), Entry(3, 0), Entry(4, 0), Entry(6, 0), Entry(7, 0)}));
    // Id 2 leaves from row 1, and 6 and 7 are appended together as rows 3 and 4.
    EXPECT_EQ(Spans(removed), (SpanList{{1, 1}}));
    EXPECT_EQ(Spans(inserted), (SpanList{{3, 4}}));
    EXPECT_EQ(Ids(model), (std::vector<std::uint64_t>{1, 3, 4, 6, 7}));
    // The selection went with its transfer.
    ASSERT_EQ(selection.selectedRows().size(), 1);
    // Id 3 now sits at row 1. The selection model moved it only because the model sent a row
    // removal rather than a reset.
    EXPECT_EQ(model.At(selection.selectedRows()[0].row()).id, 3u);
    clear();

    // Everything goes at once, in one span.
    model.Apply(Read(4, {}));
    // All five rows leave in one span, and still no reset.
    EXPECT_EQ(Spans(removed), (SpanList{{0, 4}}));
    EXPECT_EQ(reset.count(), 0);
}

TEST_F(TransferTable, CellsShowProgressRateTimeAndOutcome) {
    TransferTableModel model;
    TransferSnapshot upload = Entry(1, 0);
    upload.direction = TransferDirection::Upload;
    // Clearing the optional total makes this an upload of unknown size.
    upload.total.reset();
    TransferSnapshot download = Entry(2, 0);
    download.total = 3 * 1024 * 1024;
    // Both entries start at kStart with no bytes, download first, so the download is row 0 and the
    // upload row 1.
    model.Apply(Read(0, {download, upload}));  // both just started
    // One second later: 1 MiB each way.
    download.bytes = upload.bytes = 1024 * 1024;
    model.Apply({kStart + std::chrono::seconds(1), {download, upload}});
    auto cell = [&](int row, int column, int role = Qt::DisplayRole) {
        return model.data(model.index(row, column), role);
    };
    EXPECT_EQ(cell(0, TransferTableModel::Client).toString(), "10.0.0.2:1002");
    EXPECT_EQ(cell(0, TransferTableModel::File).toString(), "file2.bin");
    // 1 MiB of 3 MiB is 33.3 percent, shown as 33.
    EXPECT_EQ(cell(0, TransferTableModel::Progress).toString(), "33%");
    EXPECT_EQ(cell(0, TransferTableModel::Progress, TransferTableModel::PercentRole).toInt(), 33);
    EXPECT_EQ(cell(1, TransferTableModel::Progress).toString(), "1.0 MiB");  // no total: bytes
    // With no total, the percent role gives -1 and the cell shows bytes instead.
    EXPECT_EQ(cell(1, TransferTableModel::Progress, TransferTableModel::PercentRole).toInt(), -1);
    EXPECT_EQ(cell(0, TransferTableModel::Bytes).toString(), "1.0 MiB");
    EXPECT_EQ(cell(0, TransferTableModel::Elapsed).toString(), "0:01");
    // The first read saw nothing moving yet; the rate is smoothed over the reads.
    EXPECT_EQ(cell(0, TransferTableModel::Rate).toString(), "512.0 KiB/s");
    EXPECT_EQ(cell(0, TransferTableModel::State).toString(), "Running");
    // A running state has no foreground colour of its own.
    EXPECT_FALSE(cell(0, TransferTableModel::State, Qt::ForegroundRole).isValid());
    EXPECT_EQ(cell(0, TransferTableModel::Client, Qt::ToolTipRole).toString(), "Download");
    EXPECT_EQ(cell(1, TransferTableModel::Client, Qt::ToolTipRole).toString(), "Upload");
    // The client cell carries an icon, and its tooltip names the direction.
    EXPECT_FALSE(cell(0, TransferTableModel::Client, Qt::DecorationRole).value<QIcon>().isNull());

    // Ended: the average over the whole transfer, the time it took, the outcome in colour.
    download.bytes = 3 * 1024 * 1024;
    download.outcome = TransferOutcome::Done;
    download.end = kStart + std::chrono::seconds(2);
    upload.outcome = TransferOutcome::Abandoned;
    upload.end = kStart + std::chrono::seconds(65);
    // The read comes at 70 s, but ended rows measure up to their end time: 3 MiB over 2 s is 1.5
    // MiB/s, and the upload's 65 s shows as 1:05.
    model.Apply({kStart + std::chrono::seconds(70), {download, upload}});
    EXPECT_EQ(cell(0, TransferTableModel::Rate).toString(), "1.5 MiB/s");
    EXPECT_EQ(cell(0, TransferTableModel::Elapsed).toString(), "0:02");
    EXPECT_EQ(cell(0, TransferTableModel::Progress).toString(), "100%");
    EXPECT_EQ(cell(0, TransferTableModel::State).toString(), "Done");
    EXPECT_EQ(cell(1, TransferTableModel::Elapsed).toString(), "1:05");
    EXPECT_EQ(cell(1, TransferTableModel::State).toString(), "Abandoned");
    EXPECT_NE(cell(0, TransferTableModel::State, Qt::ForegroundRole).value<QColor>(),
              cell(1, TransferTableModel::State, Qt::ForegroundRole).value<QColor>());

    // Every heading from the pack.
    for (int c = 0; c < TransferTableModel::ColumnCount; ++c)
        EXPECT_EQ(model.headerData(c, Qt::Horizontal, Qt::DisplayRole).toString().toStdString(),
                  LoadText(IDS_TRANSFERS_CLIENT + c));
}

// Every column is wide enough for what it shows in practice, in either pack: a fast rate, a
// long elapsed time, every state, its heading; the file column takes what is left.
TEST_F(TransferTable, ColumnsFitTheirWidestTextsInEitherPack) {
    // Both packs are checked, because translated texts and fonts change the widths.
    for (const char* name : {"rc_en.json", "rc_cn.json"}) {
        SCOPED_TRACE(name);
        InstallLanguagePack(PackFromSource(name));
        TransferRegistry registry;
        TransfersPanel panel(registry);
        panel.resize(1000, 200);
        panel.show();
        const QFontMetrics fm = panel.fontMetrics();
        // Padding for the focus frame margin plus one pixel on each side of the text.
        const int margins = 2 * (panel.style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 1);
        auto fits = [&](int column, const QString& text, int extra = 0) {
            const int need = fm.horizontalAdvance(text) + margins + extra;
            EXPECT_GE(panel.header()->sectionSize(column), need)
                << "column " << column << ": '" << text.toStdString() << "'";
        };
        // The rate is checked at two sizes, the larger one being the widest the MiB unit reaches.
        fits(TransferTableModel::Rate, FormatRate(150.3 * 1024 * 1024));
        fits(TransferTableModel::Rate, FormatRate(1023.9 * 1024 * 1024));
        fits(TransferTableModel::Bytes, FormatBytes(1023ull * 1024 * 1024 * 1024));
        fits(TransferTableModel::Progress, FormatBytes(1023ull * 1024 * 1024), 6);
        // 99 hours and 3599 seconds gives the widest elapsed text, 99:59:59.
        fits(TransferTableModel::Elapsed, FormatElapsed(std::chrono::hours(99) + std::chrono::seconds(3599)));
        // The client cell also holds the direction icon, so its width counts too.
        fits(TransferTableModel::Client, "192.168.100.200:65535", panel.iconSize().width());
        for (auto outcome : {TransferOutcome::Running, TransferOutcome::Done, TransferOutcome::Failed,
                             TransferOutcome::Abandoned, TransferOutcome::Refused})
            fits(TransferTableModel::State, OutcomeText(outcome));
        const QFontMetrics heading = panel.header()->fontMetrics();
        for (int c = 0; c < TransferTableModel::ColumnCount; ++c)
            EXPECT_GE(panel.header()->sectionSize(c),
                      heading.horizontalAdvance(panel.table()->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString()) + margins);
        // The file column stretches over the rest of the width.
        int total = 0;
        for (int c = 0; c < TransferTableModel::ColumnCount; ++c) total += panel.header()->sectionSize(c);
        // The sections together fill the viewport exactly, which holds only if the file column
        // stretches.
        EXPECT_EQ(total, panel.viewport()->width());
    }
}

TEST(TransferFormat, BytesTimesAndPercents) {
    struct BytesCase {
        std::uint64_t bytes;
        const char* shown;
    };
    // 1048575 bytes shows as 1023.9 KiB and 30.68 MiB as 30.6 MiB, so the tenths are cut off, not
    // rounded. The largest 64-bit count stays in TiB.
    for (const BytesCase c : {BytesCase{0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"},
                              {1024 * 1024 - 1, "1023.9 KiB"}, {1024 * 1024, "1.0 MiB"},
                              {30u * 1024 * 1024 + 700 * 1024, "30.6 MiB"},
                              {5ull << 40, "5.0 TiB"}, {~0ull, "16777216.0 TiB"}})
        EXPECT_EQ(FormatBytes(c.bytes).toStdString(), c.shown) << c.bytes;
    // Negative and infinite rates both show as 0 B/s.
    EXPECT_EQ(FormatRate(-5).toStdString(), "0 B/s");
    EXPECT_EQ(FormatRate(std::numeric_limits<double>::infinity()).toStdString(), "0 B/s");
    // 2048.7 B/s is just over 2 KiB/s, so it shows 2.0.
    EXPECT_EQ(FormatRate(2048.7).toStdString(), "2.0 KiB/s");

    using std::chrono::seconds;
    EXPECT_EQ(FormatElapsed(seconds(0)).toStdString(), "0:00");
    EXPECT_EQ(FormatElapsed(seconds(59)).toStdString(), "0:59");
    EXPECT_EQ(FormatElapsed(seconds(3599)).toStdString(), "59:59");
    EXPECT_EQ(FormatElapsed(seconds(3600 + 62)).toStdString(), "1:01:02");
    // A negative duration shows as zero.
    EXPECT_EQ(FormatElapsed(-seconds(3)).toStdString(), "0:00");

    TransferSnapshot t = Entry(1, 9996);
    // 9996 of 10000 is 99.96 percent. It stays 99 and does not round up, so 100 means finished.
    EXPECT_EQ(PercentDone(t), 99);  // 99.96 is not yet done
    t.bytes = 20000;                // never past the end
    EXPECT_EQ(PercentDone(t), 100);
    // A zero total gives 0 while running, and 100 once the outcome is Done.
    t.total = 0;
    EXPECT_EQ(PercentDone(t), 0);
    t.outcome = TransferOutcome::Done;
    EXPECT_EQ(PercentDone(t), 100);
    t.total = ~0ull;
    t.bytes = ~0ull - 1;
    // Multiplying bytes this large by 100 would overflow 64 bits, yet the result is still 99.
    EXPECT_EQ(PercentDone(t), 99);  // no overflow on huge sizes
    t.total.reset();
    // An unknown total gives no percent at all.
    EXPECT_EQ(PercentDone(t), std::nullopt);
}

// The panel over the process's registry, with transfer threads serving requests from a test
// client as the listener would hand them over.
class TransfersPanelTest : public GuiTest {
protected:
    // Each test serves from a fresh folder under the fixture's directory. The serve directory is
    // given with a trailing slash.
    void SetUp() override {
        GuiTest::SetUp();
        std::filesystem::create_directory(served);
        SetServeDir(served.string() + "/");
    }
    void TearDown() override {
        // The limits are reset to their defaults on the global registry, so one test's linger time
        // does not carry into the next.
        TransferRegistry::Global().SetLimits({});
        GuiTest::TearDown();
    }

    // Builds the request as the listener hands it over: sent from the client's loopback port,
    // holding the datagram and its length, with a new UDP socket for the transfer.
    static void Request(const UdpPeer& client, const std::string& datagram, TransferLimits limits) {
        auto request = std::make_unique<TftpRequest>();
        request->sender = Endpoint(IpAddress::V4(htonl(INADDR_LOOPBACK)), client.port());
        std::memcpy(request->datagram.data(), datagram.data(), datagram.size());
        request->length = datagram.size();
        request->socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Never destroyed: the threads give their slots back after the test.
        static auto* clientSlots = new TransferSlots(1000, 1000);
        // The client's slot is taken before the thread starts, in the same order the listener
        // uses.
        ASSERT_TRUE(clientSlots->TryTake(ClientKeyOf(request->sender.address())));
        ASSERT_TRUE(StartTransferThread(request, limits, *clientSlots));
    }

    // The panel's row for the transfer of `client`, or -1.
    static int RowOf(const TransfersPanel& panel, const UdpPeer& client) {
        const TransferTableModel& table = *panel.table();
        for (int r = 0; r < table.rowCount(); ++r)
            if (table.At(r).clientPort == client.port()) return r;
        return -1;
    }

    static QVariant Cell(const TransfersPanel& panel, int row, int column, int role = Qt::DisplayRole) {
        return panel.table()->data(panel.table()->index(row, column), role);
    }

    // The folder that SetUp creates and passes to SetServeDir.
    std::filesystem::path served = dir.path() / "served";
};

TEST_F(TransfersPanelTest, ASlowDownloadsRowAppearsItsBarMovesItEndsDoneAndGoes) {
    // Ended rows leave the registry half a second after they end, so the last wait below can see
    // the row go.
    TransferRegistry::Global().SetLimits({.linger = std::chrono::milliseconds(500)});
    // 2148 bytes make four full 512-byte blocks and a last block of 100 bytes, five blocks in all.
    constexpr std::size_t kSize = 4 * 512 + 100;
    WriteFile(served / "image.bin", PatternBytes(kSize));
    TransfersPanel panel(TransferRegistry::Global());
    panel.resize(700, 200);
    panel.show();
    EXPECT_TRUE(panel.Refreshing());

    UdpPeer client;
    Request(client, RequestPacket(1, "image.bin"), {5, 2});
    std::vector<int> percents;
    std::string received;
    for (std::uint16_t block = 1; block <= 5; ++block) {
        std::uint16_t tid = 0;
        // tid receives the port the transfer sent from, which the ACK below goes back to.
        const auto data = client.Receive(std::chrono::seconds(5), &tid);
        ASSERT_TRUE(data) << "no block " << block;
        // Drops the 4-byte DATA header, keeping only the payload.
        received += data->substr(4);
        // The client holds its ACK until the panel has shown the block.
        ASSERT_TRUE(WaitFor([&] {
            const int row = RowOf(panel, client);
            // The wait passes only once the panel's row shows every byte received so far, so each
            // step's percent is fixed before the ACK lets the next block go.
            return row >= 0 && panel.table()->At(row).bytes == received.size();
        })) << "block " << block;
        const int row = RowOf(panel, client);
        EXPECT_EQ(Cell(panel, row, TransferTableModel::State).toString(), "Running");
        EXPECT_EQ(Cell(panel, row, TransferTableModel::File).toString(), "image.bin");
        percents.push_back(Cell(panel, row, TransferTableModel::Progress, TransferTableModel::PercentRole).toInt());
        panel.grab();  // the bar is painted, whatever it shows
        client.SendTo(tid, AckPacket(block));
    }
    // 512, 1024, 1536, 2048 and 2148 of 2148 bytes, truncated to whole percents.
    EXPECT_EQ(percents, (std::vector<int>{23, 47, 71, 95, 100}));
    EXPECT_TRUE(received == PatternBytes(kSize));

    // After the last ACK the transfer ends on its own, and the wait covers the thread finishing.
    ASSERT_TRUE(WaitFor([&] {
        const int row = RowOf(panel, client);
        return row >= 0 && panel.table()->At(row).outcome != TransferOutcome::Running;
    }));
    const int row = RowOf(panel, client);
    EXPECT_EQ(Cell(panel, row, TransferTableModel::State).toString(), "Done");
    EXPECT_EQ(Cell(panel, row, TransferTableModel::State, Qt::ForegroundRole).value<QColor>(),
              TransferTableModel::OutcomeColour(TransferOutcome::Done));
    // Once the linger time has passed, the row is removed.
    ASSERT_TRUE(WaitFor([&] { return RowOf(panel, client) < 0; }));
}

TEST_F(TransfersPanelTest, SilentRefusedAndForbiddenRequestsEndWithTheirOutcomes) {
    // A long linger keeps every ended row on screen while the checks below run.
    TransferRegistry::Global().SetLimits({.linger = std::chrono::seconds(30)});
    WriteFile(served / "quiet.bin", PatternBytes(3000));
    TransfersPanel panel(TransferRegistry::Global());
    panel.resize(900, 200);  // wide enough for the file column, which the double click hits
    panel.show();

    UdpPeer silent, missing, forbidden, upload;
    // Opcode 1 is a read and 2 a write. The silent client never answers, so one block goes out and
    // the transfer is given up.
    Request(silent, RequestPacket(1, "quiet.bin"), {1, 0});  // given up after one second
    Request(missing, RequestPacket(1, "missing.bin"), {5, 2});
    // A write to a path that climbs out of the served folder, with markup and a newline in it. Its
    // tooltip reads Upload.
    Request(forbidden, RequestPacket(2, "../<b>x</b>\n"), {5, 2});
    Request(upload, RequestPacket(2, "up.bin"), {1, 0});
    auto ended = [&](const UdpPeer& client) {
        const int row = RowOf(panel, client);
        return row >= 0 && panel.table()->At(row).outcome != TransferOutcome::Running;
    };
    // Up to ten seconds, since the silent transfer waits out its timeout.
    ASSERT_TRUE(WaitFor([&] { return ended(silent) && ended(missing) && ended(forbidden) && ended(upload); }, 10000));
    EXPECT_EQ(Cell(panel, RowOf(panel, silent), TransferTableModel::State).toString(), "Abandoned");
    EXPECT_EQ(Cell(panel, RowOf(panel, silent), TransferTableModel::Bytes).toString(), "512 B");
    EXPECT_EQ(Cell(panel, RowOf(panel, missing), TransferTableModel::State).toString(), "Refused");
    EXPECT_EQ(Cell(panel, RowOf(panel, missing), TransferTableModel::File).toString(), "missing.bin");
    EXPECT_EQ(Cell(panel, RowOf(panel, forbidden), TransferTableModel::State).toString(), "Refused");
    EXPECT_EQ(Cell(panel, RowOf(panel, forbidden), TransferTableModel::Client, Qt::ToolTipRole).toString(), "Upload");
    // An upload of unknown size that never got a block.
    EXPECT_EQ(Cell(panel, RowOf(panel, upload), TransferTableModel::State).toString(), "Abandoned");
    // The upload never got a block and has no known size, so Progress shows bytes: 0 B.
    EXPECT_EQ(Cell(panel, RowOf(panel, upload), TransferTableModel::Progress).toString(), "0 B");

    // A double click shows the whole path and the client; the client's name stays plain text.
    const int row = RowOf(panel, forbidden);
    QString text;
    Qt::TextFormat format = Qt::AutoText;
    // The handler reads the message box's text and format, then closes it, so the double click
    // does not block the test.
    OnceModal([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr);
        text = box->text();
        format = box->textFormat();
        box->accept();
    });
    const QRect cell = panel.visualRect(panel.table()->index(row, TransferTableModel::File));
    // A single click comes first, then the double click, both on the centre of the file cell.
    QTest::mouseClick(panel.viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    QTest::mouseDClick(panel.viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    EXPECT_EQ(format, Qt::PlainText);
    // The newline shows as \x0A and the tags stay as literal text, because the box is plain text.
    EXPECT_EQ(text.toStdString(),
              "Path: ../<b>x</b>\\x0A\n"
              "Client: 127.0.0.1:" + std::to_string(forbidden.port()) + "\n"
              "Direction: Upload\n"
              "Bytes moved: 0 (0 B)\n"
              "State: Refused");
    const std::string silentDetails = panel.DetailsText(RowOf(panel, silent)).toStdString();
    EXPECT_NE(silentDetails.find("Path: " + served.string() + "/quiet.bin\n"), std::string::npos);
    // A served file's details give its full path and its size: 3000 bytes is 2.93 KiB, shown as
    // 2.9.
    EXPECT_NE(silentDetails.find("File size: 3000 (2.9 KiB)\n"), std::string::npos);

    // Hidden, it reads nothing.
    panel.hide();
    // Hiding the panel stops its reads of the registry.
    EXPECT_FALSE(panel.Refreshing());
}

}  // namespace
}  // namespace revuzada::test
