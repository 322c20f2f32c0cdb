/*
 * Turns transfer snapshots into text for a table view and keeps a table model in step with the
 * latest list. Free functions format byte counts, rates, elapsed times and percentages.
 * TransferTableModel keeps one Row per transfer, holding its last snapshot, a rate estimate and
 * the time it was last seen. Apply merges each new TransferList into rows_ by transfer id, which
 * needs both to be in ascending id order: it removes rows that are gone, updates kept ones,
 * inserts new ones, then signals changed spans. The list's own time, kept in now_, drives rates
 * and the elapsed time of running transfers.
 */
#include "gui/transfer_table.h"

#include <QApplication>
#include <QStyle>
#include <algorithm>
#include <cmath>

#include "log/catalogue.h"
#include "pack/language_pack.h"

namespace revuzada {

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

QString PackText(int id) { return QString::fromUtf8(LoadText(id)); }

// Returns the text after the last '/', e.g. "/srv/fw/a.bin" gives "a.bin"; a path with no '/' is
// returned whole.
QString FileNameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return QString::fromStdString(slash == std::string::npos ? path : path.substr(slash + 1));
}

bool Ended(const TransferSnapshot& t) { return t.outcome != TransferOutcome::Running; }

}  // namespace

QString FormatBytes(std::uint64_t bytes) {
    // Below 1024, shows exact bytes; above that, divides by 1024 until the value is below 1024 or
    // the unit is TiB, the largest.
    if (bytes < 1024) return QStringLiteral("%1 B").arg(bytes);
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    // Truncates to one decimal instead of rounding, so 1048575 bytes (1023.999 KiB) shows as
    // 1023.9 KiB rather than 1024.0 KiB.
    const double tenths = std::floor(value * 10) / 10;
    return QStringLiteral("%1 %2").arg(tenths, 0, 'f', 1).arg(QLatin1String(kUnits[unit]));
}

QString FormatRate(double bytesPerSecond) {
    // NaN, infinity, zero and negative rates all show as 0 B/s; the cast drops any fraction of a
    // byte.
    const double clamped = std::isfinite(bytesPerSecond) && bytesPerSecond > 0 ? bytesPerSecond : 0;
    return FormatBytes(static_cast<std::uint64_t>(clamped)) + QStringLiteral("/s");
}

QString FormatElapsed(Clock::duration elapsed) {
    // Counts whole seconds, with negative durations clamped to zero.
    const auto total = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    const std::int64_t hours = total / 3600, minutes = total / 60 % 60, seconds = total % 60;
    // Hours appear only from one hour up: 3725 s gives 1:02:05, while 65 s gives 1:05, with
    // minutes unpadded in the short form.
    if (hours > 0)
        return QStringLiteral("%1:%2:%3")
            .arg(hours)
            .arg(minutes, 2, 10, QLatin1Char('0'))
            .arg(seconds, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(minutes).arg(seconds, 2, 10, QLatin1Char('0'));
}

std::optional<int> PercentDone(const TransferSnapshot& t) {
    if (!t.total) return std::nullopt;
    // An empty file counts as 100 only once Done, otherwise 0, which avoids dividing by zero.
    if (*t.total == 0) return t.outcome == TransferOutcome::Done ? 100 : 0;
    // Clamped, so a transfer that moves more than its stated total stops at 100; the division
    // truncates, e.g. 1 byte of 3 gives 33.
    const std::uint64_t bytes = std::min(t.bytes, *t.total);
    // In 128 bits: bytes * 100 cannot overflow.
    return static_cast<int>(static_cast<unsigned __int128>(bytes) * 100 / *t.total);
}

QString OutcomeText(TransferOutcome outcome) {
    switch (outcome) {
        case TransferOutcome::Running: return PackText(IDS_STATE_RUNNING);
        case TransferOutcome::Done: return PackText(IDS_STATE_DONE);
        case TransferOutcome::Failed: return PackText(IDS_STATE_FAILED);
        case TransferOutcome::Abandoned: return PackText(IDS_STATE_ABANDONED);
        case TransferOutcome::Refused: return PackText(IDS_STATE_REFUSED);
    }
    return {};
}

QString DirectionText(TransferDirection direction) {
    return PackText(direction == TransferDirection::Download ? IDS_TRANSFER_DOWNLOAD
                                                             : IDS_TRANSFER_UPLOAD);
}

// Running gets a default-constructed colour; data asks for a colour only for ended transfers.
QColor TransferTableModel::OutcomeColour(TransferOutcome outcome) {
    switch (outcome) {
        case TransferOutcome::Done: return {0, 128, 0};
        case TransferOutcome::Failed: return {192, 0, 0};
        case TransferOutcome::Abandoned: return {176, 96, 0};
        case TransferOutcome::Refused: return {128, 0, 128};
        case TransferOutcome::Running: break;
    }
    return {};
}

// Fetches the direction icons once from the application style; every row shares them.
TransferTableModel::TransferTableModel(QObject* parent)
    : QAbstractTableModel(parent),
      download_(QApplication::style()->standardIcon(QStyle::SP_ArrowDown)),
      upload_(QApplication::style()->standardIcon(QStyle::SP_ArrowUp)) {}

// Must run after Apply has set now_ for this list, because the running rate is measured against
// it.
void TransferTableModel::Update(Row& row, const TransferSnapshot& now) {
    const TransferSnapshot& was = row.transfer;
    if (Ended(now)) {
        // An ended transfer's rate is its overall average, e.g. 1000000 bytes with start and end 4
        // s apart gives 250000 B/s; zero time gives 0.
        const double took = Seconds(now.end - now.start);
        row.rate = took > 0 ? static_cast<double>(now.bytes) / took : 0;
    } else {
        // A running transfer measures bytes gained since the row was last seen, counting a drop in
        // bytes as no gain, and averages that with the old rate. Each earlier reading weighs half
        // as much as the next, and no elapsed time leaves the rate as it was.
        const double dt = Seconds(now_ - row.seen);
        if (dt > 0) {
            const double recent = static_cast<double>(now.bytes - std::min(now.bytes, was.bytes)) / dt;
            row.rate = (row.rate + recent) / 2;  // smoothed over the last few reads
        }
    }
    row.transfer = now;
    row.seen = now_;
}

void TransferTableModel::Apply(const TransferList& list) {
    // Set first, because Update and the rate of inserted rows both read it.
    now_ = list.now;
    const std::vector<TransferSnapshot>& next = list.transfers;

    // Rows whose transfer has gone, removed in spans from the last.
    std::vector<bool> keep(rows_.size(), false);
    // A merge walk over two ascending id sequences: rows 3, 5, 7 against a list of 5, 8 keep only
    // the row with id 5.
    for (std::size_t i = 0, k = 0; i < rows_.size(); ++i) {
        while (k < next.size() && next[k].id < rows_[i].transfer.id) ++k;
        keep[i] = k < next.size() && next[k].id == rows_[i].transfer.id;
    }
    // Removes maximal runs of dropped rows starting from the end, so earlier indices stay valid.
    // In the example, row 2 goes first and then row 0, each inside its own begin/endRemoveRows
    // pair.
    for (int last = static_cast<int>(rows_.size()) - 1; last >= 0;) {
        if (keep[static_cast<std::size_t>(last)]) {
            --last;
            continue;
        }
        int first = last;
        while (first > 0 && !keep[static_cast<std::size_t>(first - 1)]) --first;
        beginRemoveRows(QModelIndex(), first, last);
        rows_.erase(rows_.begin() + first, rows_.begin() + last + 1);
        endRemoveRows();
        last = first - 1;
    }

    // Then the rest in step: a row there already is updated, a new transfer inserted where its
    // id belongs (a run of them at once).
    std::vector<bool> changed;
    std::size_t i = 0;
    for (std::size_t k = 0; k < next.size();) {
        if (i < rows_.size() && rows_[i].transfer.id == next[k].id) {
            Row& row = rows_[i];
            // A row that had already ended, with the same outcome and byte count, is left
            // unmarked; a running row is always marked, since its elapsed time and rate keep
            // moving.
            const bool same = Ended(row.transfer) && row.transfer.outcome == next[k].outcome &&
                              row.transfer.bytes == next[k].bytes;
            Update(row, next[k]);
            changed.resize(i + 1, false);
            changed[i] = !same;
            ++i;
            ++k;
            continue;
        }
        // Otherwise, gathers the run of list entries whose ids come before the current row (or
        // every remaining entry once the rows run out) and inserts them together at i.
        std::size_t end = k;
        while (end < next.size() && (i == rows_.size() || next[end].id < rows_[i].transfer.id)) ++end;
        const int first = static_cast<int>(i);
        beginInsertRows(QModelIndex(), first, first + static_cast<int>(end - k) - 1);
        std::vector<Row> fresh;
        for (std::size_t n = k; n < end; ++n) {
            Row row;
            row.transfer = next[n];
            // A new row's first rate is its average since start, measured to its end, or to now_
            // while it is still running.
            const double took = Seconds((Ended(next[n]) ? next[n].end : now_) - next[n].start);
            row.rate = took > 0 ? static_cast<double>(next[n].bytes) / took : 0;
            row.seen = now_;
            fresh.push_back(std::move(row));
        }
        rows_.insert(rows_.begin() + first, std::make_move_iterator(fresh.begin()),
                     std::make_move_iterator(fresh.end()));
        endInsertRows();
        changed.resize(i + (end - k), false);  // new rows are painted anyway
        i += end - k;
        k = end;
    }

    // One signal per run of changed rows.
    for (std::size_t first = 0; first < changed.size();) {
        if (!changed[first]) {
            ++first;
            continue;
        }
        // Groups changed flags into runs: false, true, true, false, true yields two signals, for
        // rows 1 to 2 and for row 4, each spanning every column.
        std::size_t last = first;
        while (last + 1 < changed.size() && changed[last + 1]) ++last;
        emit dataChanged(index(static_cast<int>(first), 0),
                         index(static_cast<int>(last), ColumnCount - 1));
        first = last + 1;
    }
}

int TransferTableModel::rowCount(const QModelIndex& parent) const {
    // A flat table: any valid parent has no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TransferTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TransferTableModel::Display(const Row& row, int column) const {
    const TransferSnapshot& t = row.transfer;
    switch (column) {
        case Client:
            return QString::fromStdString(EndpointText(t.clientAddress, t.clientPort));
        case File:
            return FileNameOf(t.path);
        case Progress: {
            if (t.outcome == TransferOutcome::Refused) return QString();  // nothing was to move
            const std::optional<int> percent = PercentDone(t);
            // A known total shows a percentage; otherwise the bytes moved so far.
            return percent ? QStringLiteral("%1%").arg(*percent) : FormatBytes(t.bytes);
        }
        case Bytes:
            return FormatBytes(t.bytes);
        case Rate:
            return t.outcome == TransferOutcome::Refused ? QString() : FormatRate(row.rate);
        case Elapsed:
            // Running transfers count up to the list's time; ended ones stop at their end.
            return FormatElapsed((Ended(t) ? t.end : now_) - t.start);
        case State:
            return OutcomeText(t.outcome);
    }
    return {};
}

QVariant TransferTableModel::data(const QModelIndex& index, int role) const {
    // A row index out of range returns an empty value.
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    const TransferSnapshot& t = row.transfer;
    switch (role) {
        case Qt::DisplayRole:
            return Display(row, index.column());
        case Qt::DecorationRole:
            // Only the client column carries the direction, as an icon and as a tooltip.
            if (index.column() == Client)
                return t.direction == TransferDirection::Download ? download_ : upload_;
            return {};
        case Qt::ToolTipRole:
            if (index.column() == Client) return DirectionText(t.direction);
            return {};
        case Qt::ForegroundRole:
            if (index.column() == State && Ended(t)) return OutcomeColour(t.outcome);
            return {};
        case Qt::TextAlignmentRole:
            // Byte, rate and elapsed columns align right; every other column aligns left.
            if (index.column() == Bytes || index.column() == Rate || index.column() == Elapsed)
                return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
            return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
        // The custom roles expose raw values; the percent role gives -1 where no percentage is
        // known.
        case IdRole:
            return QVariant::fromValue<qulonglong>(t.id);
        case PercentRole:
            return PercentDone(t).value_or(-1);
        case BytesRole:
            return QVariant::fromValue<qulonglong>(t.bytes);
        case OutcomeRole:
            return static_cast<int>(t.outcome);
        default:
            return {};
    }
}

QVariant TransferTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    // Headings in column order; this table must follow the column enumeration.
    static constexpr int kHeadings[ColumnCount] = {
        IDS_TRANSFERS_CLIENT, IDS_TRANSFERS_FILE,    IDS_TRANSFERS_PROGRESS, IDS_TRANSFERS_BYTES,
        IDS_TRANSFERS_RATE,   IDS_TRANSFERS_ELAPSED, IDS_TRANSFERS_STATE};
    if (section < 0 || section >= ColumnCount) return {};
    return PackText(kHeadings[section]);
}

Qt::ItemFlags TransferTableModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    // Rows can be selected but never edited.
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

}  // namespace revuzada
