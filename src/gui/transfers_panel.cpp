#include "gui/transfers_panel.h"

#include <QApplication>
#include <QHeaderView>
#include <QMessageBox>
#include <QPainter>
#include <QShowEvent>

#include "gui/log_view.h"
#include "log/catalogue.h"
#include "log/format.h"
#include "pack/language_pack.h"

namespace revuzada {

namespace {

// The widest text each column shows in practice; the file column takes the room left over.
// The client column fits an IPv4 client with its port; a longer IPv6 one is cut in the middle
// (the whole of it is in the row's details).
const char* const kWidestText[TransferTableModel::ColumnCount] = {
    "255.255.255.255:65535", "", "1023.9 MiB", "1023.9 MiB", "1023.9 MiB/s", "99:59:59", ""};
constexpr int kMinFileWidth = 140;
constexpr int kCellPadding = 16;  // the style's margins on either side of a cell's text
constexpr std::uint64_t kBusyStep = 8192;  // bytes per pixel the busy block moves

// A catalogue text with one string argument, formatted as data, never as a format.
QString Line(int id, const QString& value) {
    const std::string text = value.toStdString();
    const FormatArg args[] = {FormatArg(text)};
    return QString::fromStdString(FormatText(LoadText(id), args));
}

}  // namespace

void ProgressDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    if (index.column() != TransferTableModel::Progress) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    // The cell's background (and selection) as for any other, without its text.
    QStyleOptionViewItem cell = option;
    initStyleOption(&cell, index);
    cell.text.clear();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &cell, painter, widget);

    const QRect bar = option.rect.adjusted(3, 3, -3, -3);
    if (bar.width() < 4 || bar.height() < 4) return;
    const int percent = index.data(TransferTableModel::PercentRole).toInt();
    const auto outcome =
        static_cast<TransferOutcome>(index.data(TransferTableModel::OutcomeRole).toInt());
    const QPalette& palette = option.palette;

    QRect fill = bar.adjusted(1, 1, -1, -1);
    if (percent >= 0) {
        fill.setWidth(fill.width() * percent / 100);
    } else if (outcome == TransferOutcome::Running) {
        // Back and forth, one pixel per kBusyStep bytes.
        const int block = std::max(8, fill.width() / 4);
        const int travel = std::max(1, fill.width() - block);
        const auto bytes = index.data(TransferTableModel::BytesRole).toULongLong();
        const int step = static_cast<int>(bytes / kBusyStep % static_cast<std::uint64_t>(2 * travel));
        fill = QRect(fill.left() + (step < travel ? step : 2 * travel - step), fill.top(), block,
                     fill.height());
    } else if (outcome != TransferOutcome::Done) {
        fill.setWidth(0);  // an ended upload of unknown size: full only when it is done
    }
    const bool busy = percent < 0 && outcome == TransferOutcome::Running;
    QColor colour = outcome == TransferOutcome::Running ? palette.color(QPalette::Highlight)
                                                        : TransferTableModel::OutcomeColour(outcome);
    if (busy) {
        // The moving block is a light tint, so that the byte count over it reads in the
        // ordinary text colour wherever the block stands.
        const QColor base = palette.color(QPalette::Base);
        colour = QColor((colour.red() + 2 * base.red()) / 3, (colour.green() + 2 * base.green()) / 3,
                        (colour.blue() + 2 * base.blue()) / 3);
    }

    painter->save();
    painter->setPen(palette.color(QPalette::Mid));
    painter->setBrush(palette.color(QPalette::Base));
    painter->drawRect(bar.adjusted(0, 0, -1, -1));
    if (fill.width() > 0) painter->fillRect(fill, colour);
    // The text in the bar's colours: light over the fill, dark over the rest.
    const QString text = index.data(Qt::DisplayRole).toString();
    painter->setClipRect(bar);
    painter->setPen(palette.color(QPalette::Text));
    painter->drawText(bar, Qt::AlignCenter, text);
    if (fill.width() > 0 && !busy) {
        painter->setClipRect(fill);
        painter->setPen(palette.color(QPalette::HighlightedText));
        painter->drawText(bar, Qt::AlignCenter, text);
    }
    painter->restore();
}

TransfersPanel::TransfersPanel(TransferRegistry& registry, QWidget* parent)
    : QTreeView(parent), registry_(registry), model_(new TransferTableModel(this)) {
    setModel(model_);
    setItemDelegate(new ProgressDelegate(this));
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setAllColumnsShowFocus(true);
    setTextElideMode(Qt::ElideMiddle);  // a file name keeps its start and its extension

    QHeaderView* head = header();
    head->setStretchLastSection(false);
    head->setSectionsMovable(false);
    head->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    FitColumns();

    // The colours of the log view above it.
    QPalette colours = palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        colours.setColor(group, QPalette::Base, CRevuzadaView::kBackground);
        colours.setColor(group, QPalette::AlternateBase, CRevuzadaView::kBackground);
    }
    setPalette(colours);

    timer_.setInterval(kRefreshMs);
    connect(&timer_, &QTimer::timeout, this, &TransfersPanel::Refresh);
    connect(this, &QAbstractItemView::doubleClicked, this,
            [this](const QModelIndex& index) { ShowDetails(index.row()); });
}

int TransfersPanel::ContentWidth(int column) const {
    const QFontMetrics text = fontMetrics();
    const QFontMetrics bold = header()->fontMetrics();
    int width = bold.horizontalAdvance(
        model_->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString());
    QStringList samples;
    samples << QString::fromLatin1(kWidestText[column]);
    if (column == TransferTableModel::State)
        for (auto outcome : {TransferOutcome::Running, TransferOutcome::Done, TransferOutcome::Failed,
                             TransferOutcome::Abandoned, TransferOutcome::Refused})
            samples << OutcomeText(outcome);
    for (const QString& sample : samples) {
        int need = text.horizontalAdvance(sample);
        if (column == TransferTableModel::Client) need += iconSize().width() > 0 ? iconSize().width() + 4 : 20;
        if (column == TransferTableModel::Progress) need += 8;  // the bar's border and inset
        width = std::max(width, need);
    }
    if (column == TransferTableModel::File) width = std::max(width, kMinFileWidth);
    return width + kCellPadding;
}

void TransfersPanel::FitColumns() {
    QHeaderView* head = header();
    for (int c = 0; c < TransferTableModel::ColumnCount; ++c) {
        head->setSectionResizeMode(c, c == TransferTableModel::File ? QHeaderView::Stretch
                                                                    : QHeaderView::Interactive);
        head->resizeSection(c, ContentWidth(c));
    }
    head->setMinimumSectionSize(24);
}

void TransfersPanel::SetShown(bool shown) {
    setVisible(shown);
    emit shownChanged(shown);
}

void TransfersPanel::Refresh() { model_->Apply(registry_.Snapshot()); }

void TransfersPanel::showEvent(QShowEvent* event) {
    QTreeView::showEvent(event);
    Refresh();
    timer_.start();
}

void TransfersPanel::hideEvent(QHideEvent* event) {
    timer_.stop();
    QTreeView::hideEvent(event);
}

QString TransfersPanel::DetailsText(int row) const {
    if (row < 0 || row >= model_->rowCount()) return {};
    const TransferSnapshot& t = model_->At(row);
    QStringList lines;
    lines << Line(IDS_DETAIL_PATH, QString::fromStdString(t.path));
    lines << Line(IDS_DETAIL_CLIENT,
                  QString::fromStdString(EndpointText(t.clientAddress, t.clientPort)));
    lines << Line(IDS_DETAIL_DIRECTION, DirectionText(t.direction));
    lines << Line(IDS_DETAIL_BYTES, QStringLiteral("%1 (%2)").arg(t.bytes).arg(FormatBytes(t.bytes)));
    if (t.total)
        lines << Line(IDS_DETAIL_SIZE, QStringLiteral("%1 (%2)").arg(*t.total).arg(FormatBytes(*t.total)));
    lines << Line(IDS_DETAIL_STATE, OutcomeText(t.outcome));
    return lines.join(QLatin1Char('\n'));
}

void TransfersPanel::ShowDetails(int row) {
    const QString text = DetailsText(row);
    if (text.isEmpty()) return;
    QMessageBox box(QMessageBox::Information, QString::fromUtf8(LoadText(IDS_TRANSFER_DETAILS)),
                    text, QMessageBox::Ok, this);
    // A path is a client's text: never read as markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

}  // namespace revuzada
