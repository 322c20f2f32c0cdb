#pragma once
// The transfers panel: one row per transfer of the registry, with its progress bar, read again
// by a timer at most five times a second while the panel is shown (never on a signal per
// block); hidden, it reads nothing. Ended transfers keep their row, the outcome in colour, for
// as long as the registry keeps them. A double click shows the whole path and the client.

#include <QStyledItemDelegate>
#include <QTimer>
#include <QTreeView>

#include "gui/transfer_table.h"

namespace revuzada {

// Paints the progress column as a bar: filled to the percent when the total is known, else a
// block that moves along as bytes arrive (and stands still when they stop).
class ProgressDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
};

class TransfersPanel : public QTreeView {
    Q_OBJECT
public:
    static constexpr int kRefreshMs = 200;

    explicit TransfersPanel(TransferRegistry& registry, QWidget* parent = nullptr);

    TransferTableModel* table() const { return model_; }
    bool Refreshing() const { return timer_.isActive(); }
    // Reads the registry once.
    void Refresh();
    // Shows or hides the panel at the user's word (View > Transfers).
    void SetShown(bool shown);

    // The width column `column` needs for the widest text it shows in practice (a rate of
    // "1023.9 MiB/s", every state of the pack, its heading), padding included.
    int ContentWidth(int column) const;
    // Every column at its content's width, the file column taking the room left over.
    void FitColumns();

    // The details of a row in a message box, modal.
    void ShowDetails(int row);
    // The text of that box: one line each for path, client, direction, bytes, size, state.
    QString DetailsText(int row) const;

signals:
    void shownChanged(bool shown);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    TransferRegistry& registry_;
    TransferTableModel* model_;
    QTimer timer_;
};

}  // namespace revuzada
