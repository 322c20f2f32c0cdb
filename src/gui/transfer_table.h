#pragma once
// The rows of the transfers panel: a copy of the transfer registry as last read, one row per
// transfer in the order they started, with what the panel shows of each.

#include <QAbstractTableModel>
#include <QColor>
#include <QIcon>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "tftp/transfer_registry.h"

namespace revuzada {

// "0 B" to "1023 B", then KiB, MiB, GiB with one decimal, cut rather than rounded (so a file
// one byte short of 1 MiB never shows as "1024.0 KiB").
QString FormatBytes(std::uint64_t bytes);
QString FormatRate(double bytesPerSecond);  // FormatBytes of it, then "/s"
// "m:ss", or "h:mm:ss" from one hour on.
QString FormatElapsed(std::chrono::steady_clock::duration elapsed);
// Whole percent, cut rather than rounded; nullopt when the total is unknown.
std::optional<int> PercentDone(const TransferSnapshot& transfer);

class TransferTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Client, File, Progress, Bytes, Rate, Elapsed, State, ColumnCount };
    enum Role {
        IdRole = Qt::UserRole,  // the registry's id
        PercentRole,            // int 0-100, or -1 when the total is unknown
        BytesRole,              // bytes moved
        OutcomeRole,            // int of TransferOutcome
    };
    static QColor OutcomeColour(TransferOutcome outcome);

    explicit TransferTableModel(QObject* parent = nullptr);

    // Takes a new read of the registry: rows of transfers that went are removed, new ones
    // inserted and changed ones updated, each by its own signal; never a reset, so a selection
    // survives.
    void Apply(const TransferList& list);

    const TransferSnapshot& At(int row) const { return rows_[static_cast<std::size_t>(row)].transfer; }
    double RateAt(int row) const { return rows_[static_cast<std::size_t>(row)].rate; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    struct Row {
        TransferSnapshot transfer;
        double rate = 0;  // bytes per second: smoothed while running, the average once ended
        std::chrono::steady_clock::time_point seen;  // when `transfer` was read
    };
    void Update(Row& row, const TransferSnapshot& now);
    QVariant Display(const Row& row, int column) const;

    std::vector<Row> rows_;  // by id
    std::chrono::steady_clock::time_point now_;
    QIcon download_;
    QIcon upload_;
};

// Text of the outcome from the language pack.
QString OutcomeText(TransferOutcome outcome);
QString DirectionText(TransferDirection direction);

}  // namespace revuzada
