/*
 * Shows the emergency calls still waiting for an acknowledgement in a table, and turns clicks,
 * keys and screen reader actions on it into acknowledge requests. The tracker's changes reach the
 * model through update_rows, which drops the calls that are over and adds newer ones, or holds
 * them back while the pointer is over the rows. A timer renews the waits and follows the settings.
 * Requests pass through settled_presses, which leaves out rows that came or moved too recently. A
 * request does not remove its row: a later update does, once the tracker's state says so.
 */
#include "ui/active_alerts.h"

#include "alerting/alert_tracker.h"
#include "base/event_record.h"
#include "base/event_summary.h"
#include "notify/notification_settings.h"
#include "ui/dialogs.h"
#include "ui/fitted_label.h"
#include "ui/style.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QColor>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <unordered_map>

namespace olvane {
namespace {

// Beyond this many runs of rows gone at once, the view is reset rather than told of each run.
constexpr std::size_t FEW_RUNS = 32;
// Outside texts are cut for the list; the alert window and the history show them whole.
constexpr qsizetype SHORT_LIMIT = 64;
// Applies to the caller and the location; the time and the extension take the shorter limit. These
// limits also keep a row's joined text far below what its 16-bit offsets can hold.
constexpr qsizetype LONG_LIMIT = 200;
constexpr char EARLIER_RUN_ROW_COLOUR[] = "#fdf0d5";

QString acknowledge_text()
{
    return QStringLiteral("ACKNOWLEDGE");
}

QString row_keys_text()
{
    return QStringLiteral("Space or Return acknowledges the selected calls");
}

// The ACKNOWLEDGE of each row, painted as a button rather than made one: thousands of rows cost no widgets.
class AcknowledgeDelegate : public QStyledItemDelegate
{
public:
    // The callback gets a row number, not a call, so whoever receives it must look the row up at
    // once, before the rows can change.
    AcknowledgeDelegate(QObject* parent, std::function<void(int row)> pressed)
        : QStyledItemDelegate(parent), pressed_(std::move(pressed))
    {
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionButton button;
        // The button sits a little inside its cell: a cell of 100 by 30 pixels gets a button of 96
        // by 28.
        button.rect = option.rect.adjusted(2, 1, -2, -1);
        button.text = acknowledge_text();
        button.state =
            QStyle::State_Enabled | (pressed_row_ == index.row() ? QStyle::State_Sunken : QStyle::State_Raised);
        button.fontMetrics = option.fontMetrics;
        // The view's own style draws it, so it looks like the real buttons around it; the
        // application's style serves when the option names no widget.
        QStyle* style = option.widget ? option.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_PushButton, &button, painter, option.widget);
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override
    {
        // The extra width and height leave room for the button's frame around its text.
        return {option.fontMetrics.horizontalAdvance(acknowledge_text()) + 28, option.fontMetrics.height() + 10};
    }

    bool editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override
    {
        // A click is a left press and a left release inside the same row's cell. The press only
        // notes the row, and nothing is acknowledged until the release.
        if (event->type() == QEvent::MouseButtonPress) {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() == Qt::LeftButton && option.rect.contains(mouse->position().toPoint()))
                pressed_row_ = index.row();
            return false;
        }
        if (event->type() == QEvent::MouseButtonRelease) {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            const bool clicked = pressed_row_ == index.row() && mouse->button() == Qt::LeftButton &&
                                 option.rect.contains(mouse->position().toPoint());
            // Forgotten before the callback runs, since that may change the rows. It is also
            // forgotten when the release misses the cell, so a press dragged elsewhere does not
            // linger. Should the rows shift between press and release, the number can stand for
            // another call; acknowledge_row then finds the row not settled, because the shift
            // restarted its time.
            pressed_row_ = -1;
            if (clicked) {
                pressed_(index.row());
                return true;
            }
        }
        return false;
    }

private:
    std::function<void(int row)> pressed_;
    int pressed_row_ = -1;
};

QString acknowledge_action()
{
    return QStringLiteral("Acknowledge");
}

ActiveAlerts* list_of(const QTableView* view)
{
    // The constructor of ActiveAlerts makes the view its direct child, and this relies on it. A
    // table with any other parent gives null, which is how list_accessible tells this list from
    // the program's other tables.
    return view ? qobject_cast<ActiveAlerts*>(view->parent()) : nullptr;
}

// The heading of column, as the list's table gives it to a screen reader; null if there is none.
QAccessibleInterface* column_header(QTableView* view, int column);

// A column's heading ("User", "Waited"), which a screen reader reads with a cell of it.
class ListHeader : public QAccessibleInterface
{
public:
    // Made by ListAccessible::header and kept for the life of the table's interface.
    ListHeader(QTableView* view, int column) : view_(view), column_(column) {}

    // The view is tested first: a screen reader may still hold the heading after the view is gone,
    // and the QPointer is null by then.
    bool isValid() const override { return view_ && view_->model() && column_ < view_->model()->columnCount(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return view_ ? view_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(view_.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text kind) const override
    {
        if (!isValid() || kind != QAccessible::Name)
            return {};
        return view_->model()->headerData(column_, Qt::Horizontal).toString();
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override
    {
        if (!isValid())
            return {};
        const QHeaderView* header = view_->horizontalHeader();
        // The section's position already allows for sideways scrolling. It is relative to the
        // header's viewport, while a screen reader expects screen coordinates, hence the
        // translation.
        return QRect(header->sectionViewportPosition(column_), 0, header->sectionSize(column_), header->height())
            .translated(header->viewport()->mapToGlobal(QPoint(0, 0)));
    }
    QAccessible::Role role() const override { return QAccessible::ColumnHeader; }
    QAccessible::State state() const override { return {}; }

private:
    QPointer<QTableView> view_;
    int column_;
};

// One cell of the list for a screen reader: its text, place and selection, as Qt's own cells have them; a row's
// painted ACKNOWLEDGE reads as a button whose "Acknowledge" action is a press on it, through the same guard.
class ListCell : public QAccessibleInterface, public QAccessibleTableCellInterface, public QAccessibleActionInterface
{
public:
    // The index is stored as a persistent one: it follows its call when rows above come or go, and
    // turns invalid when the row is removed or the model reset.
    ListCell(QTableView* view, const QModelIndex& index) : view_(view), index_(index) {}

    bool isValid() const override { return view_ && index_.isValid(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return view_ ? view_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(view_.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text kind) const override
    {
        if (!isValid())
            return {};
        if (kind == QAccessible::Description)
            return index_.data(Qt::AccessibleDescriptionRole).toString();
        if (kind != QAccessible::Name)
            return {};
        // The ACKNOWLEDGE column has no display text because it is painted, so its name comes from
        // the accessible text. The other columns have no accessible text and fall back to what
        // they display.
        const QString spoken = index_.data(Qt::AccessibleTextRole).toString();
        return spoken.isEmpty() ? index_.data(Qt::DisplayRole).toString() : spoken;
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override
    {
        if (!isValid())
            return {};
        return view_->visualRect(index_).translated(view_->viewport()->mapToGlobal(QPoint(0, 0)));
    }
    QAccessible::Role role() const override { return is_acknowledge() ? QAccessible::Button : QAccessible::Cell; }
    QAccessible::State state() const override
    {
        QAccessible::State state;
        if (!isValid()) {
            // A cell whose row is gone answers as invalid, with no other state, instead of asking
            // the view about an index that no longer exists.
            state.invalid = true;
            return state;
        }
        state.selectable = true;
        state.selected = isSelected();
        state.focusable = true;
        // Keyboard focus belongs to the view as a whole, so the focused cell is the view's current
        // one, and only while the view has the focus.
        state.focused = view_->hasFocus() && view_->currentIndex() == QModelIndex(index_);
        // Rows scrolled out of sight are still children of the table, and are marked so that a
        // reader can tell them from the visible ones.
        if (!view_->viewport()->rect().intersects(view_->visualRect(index_)))
            state.offscreen = true;
        return state;
    }
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        // Each base class lies at its own address within the object. The cast to the exact base is
        // needed because the caller gets a bare void pointer and cannot adjust it.
        if (type == QAccessible::TableCellInterface)
            return static_cast<QAccessibleTableCellInterface*>(this);
        if (type == QAccessible::ActionInterface)
            return static_cast<QAccessibleActionInterface*>(this);
        return nullptr;
    }

    // Validity comes first, as the view may be gone by the time a reader asks.
    bool isSelected() const override { return isValid() && view_->selectionModel()->isSelected(index_); }
    int columnExtent() const override { return 1; }
    int rowExtent() const override { return 1; }
    QList<QAccessibleInterface*> columnHeaderCells() const override
    {
        // The heading comes from the table's interface, so all cells of a column share one object.
        // The list is empty when the view has no such interface.
        QAccessibleInterface* header = isValid() ? column_header(view_, index_.column()) : nullptr;
        return header ? QList<QAccessibleInterface*>{header} : QList<QAccessibleInterface*>{};
    }
    QList<QAccessibleInterface*> rowHeaderCells() const override { return {}; }
    int columnIndex() const override { return index_.column(); }
    int rowIndex() const override { return index_.row(); }
    QAccessibleInterface* table() const override { return parent(); }

    QStringList actionNames() const override
    {
        // One action for each cell: the painted button acknowledges its call, and the other cells
        // select or deselect their row.
        return {is_acknowledge() ? acknowledge_action() : QAccessibleActionInterface::toggleAction()};
    }
    QString localizedActionDescription(const QString& name) const override
    {
        if (name == acknowledge_action())
            return QStringLiteral("Acknowledges this call");
        return QAccessibleActionInterface::localizedActionDescription(name);
    }
    void doAction(const QString& name) override
    {
        if (!isValid())
            return;
        // Goes the same way as a mouse click, so a row that has only just appeared or moved is
        // refused here too. The column is checked as well as the name, since a caller may send any
        // name to any cell.
        if (name == acknowledge_action() && is_acknowledge()) {
            if (ActiveAlerts* list = list_of(view_))
                list->acknowledge_row(index_.row());
        } else if (name == QAccessibleActionInterface::toggleAction()) {
            // The Rows flag widens the change to the whole row, in keeping with the view's
            // selection by rows; a single selected cell would not count in selectedRows.
            view_->selectionModel()->select(
                index_, (isSelected() ? QItemSelectionModel::Deselect : QItemSelectionModel::Select) |
                            QItemSelectionModel::Rows);
        }
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

    // Tells cellAt whether a kept cell still stands where it was made, since its persistent index
    // may have moved with its call.
    bool at(int row, int column) const { return isValid() && index_.row() == row && index_.column() == column; }

private:
    bool is_acknowledge() const { return index_.column() == ActiveAlertsModel::ACKNOWLEDGE; }

    // Null once the view is destroyed, which makes isValid false; the methods that need the view
    // check that first.
    QPointer<QTableView> view_;
    QPersistentModelIndex index_;
};

// The list as a table of ListCells. Cells are made as a screen reader asks for them and let go at every change of
// the rows, so thousands of calls cost nothing until read.
class ListAccessible : public QAccessibleWidget, public QAccessibleTableInterface
{
public:
    explicit ListAccessible(QTableView* view) : QAccessibleWidget(view, QAccessible::Table) {}
    ~ListAccessible() override
    {
        // Qt holds the cells and headings by id, and does not know that they belong to this table,
        // so they are deleted here. An id may already have lost its interface, so each is looked
        // up before it is deleted.
        forget_cells();
        for (const auto& [column, id] : headers_) {
            static_cast<void>(column);
            if (QAccessible::accessibleInterface(id))
                QAccessible::deleteAccessibleInterface(id);
        }
    }
    Q_DISABLE_COPY_MOVE(ListAccessible)

    QAccessibleInterface* header(int column) const
    {
        if (column < 0 || column >= columnCount())
            return nullptr;
        // Headings are kept when the rows change, unlike the cells, because the columns stay the
        // same. Made on first request.
        if (const auto found = headers_.find(column); found != headers_.end())
            return QAccessible::accessibleInterface(found->second);
        auto* header = new ListHeader(view(), column);
        // Registering hands the object to Qt. Only the id is kept here, so a heading that Qt has
        // deleted is found as null and not as a dangling pointer.
        headers_[column] = QAccessible::registerAccessibleInterface(header);
        return header;
    }

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TableInterface)
            return static_cast<QAccessibleTableInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    // The children are the cells alone, counted row by row; headings are reached through the cells
    // and are not among them.
    int childCount() const override { return rowCount() * columnCount(); }
    QAccessibleInterface* child(int index) const override
    {
        const int columns = columnCount();
        // With six columns, child 14 is row 2, column 2, and indexOfChild gives 2 * 6 + 2 = 14
        // back. The test for no columns prevents a division by zero, and cellAt refuses an index
        // past the end.
        return index < 0 || columns == 0 ? nullptr : cellAt(index / columns, index % columns);
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        // The cast is needed because tableCellInterface is not const; nothing is changed through
        // it. A child that is not a cell, such as a heading, gives -1.
        const auto* cell = child ? const_cast<QAccessibleInterface*>(child)->tableCellInterface() : nullptr;
        return cell ? cell->rowIndex() * columnCount() + cell->columnIndex() : -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override
    {
        // The point comes in screen coordinates, while the view looks up indexes in those of its
        // viewport. A point beside the rows finds no index and gives null.
        const QModelIndex index = view()->indexAt(view()->viewport()->mapFromGlobal(QPoint(x, y)));
        return index.isValid() ? cellAt(index.row(), index.column()) : nullptr;
    }
    QAccessibleInterface* focusChild() const override
    {
        const QModelIndex current = view()->currentIndex();
        return current.isValid() ? cellAt(current.row(), current.column()) : nullptr;
    }

    QAccessibleInterface* caption() const override { return nullptr; }
    QAccessibleInterface* summary() const override { return nullptr; }
    QAccessibleInterface* cellAt(int row, int column) const override
    {
        if (row < 0 || column < 0 || row >= rowCount() || column >= columnCount())
            return nullptr;
        // The key is a place and not a call, the same number as the child index. After rows move,
        // a kept cell can therefore sit under the wrong key, which is why it is asked for its
        // place before it is used.
        const int key = row * columnCount() + column;
        if (const auto found = cells_.find(key); found != cells_.end()) {
            QAccessibleInterface* cell = QAccessible::accessibleInterface(found->second);
            if (cell && static_cast<ListCell*>(cell)->at(row, column))
                return cell;
            // Rows moved without the table being told (accessibility was off): a cell of another place.
            if (cell)
                QAccessible::deleteAccessibleInterface(found->second);
            // Erased by the iterator before the new cell is stored under the same key.
            cells_.erase(found);
        }
        auto* cell = new ListCell(view(), view()->model()->index(row, column));
        // Qt owns the cell from here on; the map remembers just its id, as for the headings.
        cells_[key] = QAccessible::registerAccessibleInterface(cell);
        return cell;
    }
    // Selection goes by whole rows, so each selected row counts with all its columns.
    int selectedCellCount() const override { return selectedRowCount() * columnCount(); }
    QList<QAccessibleInterface*> selectedCells() const override
    {
        QList<QAccessibleInterface*> cells;
        for (const int row : selectedRows()) {
            for (int column = 0; column < columnCount(); ++column)
                cells.append(cellAt(row, column));
        }
        return cells;
    }
    QString columnDescription(int column) const override
    {
        return view()->model()->headerData(column, Qt::Horizontal).toString();
    }
    QString rowDescription(int) const override { return {}; }
    int selectedColumnCount() const override { return 0; }
    int selectedRowCount() const override { return static_cast<int>(selectedRows().size()); }
    int columnCount() const override { return view()->model() ? view()->model()->columnCount() : 0; }
    int rowCount() const override { return view()->model() ? view()->model()->rowCount() : 0; }
    QList<int> selectedColumns() const override { return {}; }
    QList<int> selectedRows() const override
    {
        QList<int> rows;
        // Gives one index for each row selected in full, in the order of the selection; the sort
        // below puts the rows top down.
        for (const QModelIndex& index : view()->selectionModel()->selectedRows())
            rows.append(index.row());
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    bool isColumnSelected(int) const override { return false; }
    bool isRowSelected(int row) const override { return view()->selectionModel()->isRowSelected(row, QModelIndex()); }
    bool selectRow(int row) override { return change_row(row, QItemSelectionModel::Select); }
    bool selectColumn(int) override { return false; }
    bool unselectRow(int row) override { return change_row(row, QItemSelectionModel::Deselect); }
    bool unselectColumn(int) override { return false; }
    // Whatever the change was, all cells are dropped. Their keys are places, and making a few
    // again when asked costs less than working out which have moved.
    void modelChange(QAccessibleTableModelChangeEvent*) override { forget_cells(); }

private:
    bool change_row(int row, QItemSelectionModel::SelectionFlag how)
    {
        // The row comes from outside the program, from a screen reader, and may be out of date;
        // false tells it that nothing was done.
        if (row < 0 || row >= rowCount())
            return false;
        view()->selectionModel()->select(view()->model()->index(row, 0), how | QItemSelectionModel::Rows);
        return true;
    }
    // Holds because list_accessible makes this interface for nothing but a QTableView.
    QTableView* view() const { return static_cast<QTableView*>(widget()); }
    void forget_cells()
    {
        // The same lookup before deletion as in the destructor; clearing the map afterwards makes
        // a second call harmless.
        for (const auto& [key, id] : cells_) {
            static_cast<void>(key);
            if (QAccessible::accessibleInterface(id))
                QAccessible::deleteAccessibleInterface(id);
        }
        cells_.clear();
    }

    // Mutable because the table's const queries fill both maps as cells and headings are asked
    // for.
    mutable std::unordered_map<int, QAccessible::Id> cells_;
    mutable std::unordered_map<int, QAccessible::Id> headers_;
};

QAccessibleInterface* column_header(QTableView* view, int column)
{
    // Null when the view has no interface or one of another kind, so a cell then simply reports no
    // heading.
    auto* table = dynamic_cast<ListAccessible*>(QAccessible::queryAccessibleInterface(view));
    return table ? table->header(column) : nullptr;
}

QAccessibleInterface* list_accessible(const QString& class_name, QObject* object)
{
    // Qt offers every widget's class name to the factory. The name is tested before the cast, and
    // null leaves the object to Qt's own interfaces.
    if (class_name == QLatin1String("QTableView") && list_of(static_cast<QTableView*>(object)))
        return new ListAccessible(static_cast<QTableView*>(object));
    return nullptr;
}

} // namespace

QString waited_text(qint64 milliseconds)
{
    // A negative wait counts as zero, and parts of a second are dropped: 59,999 ms reads "59 s",
    // 65,000 ms "1 min 05 s", and 3,725,000 ms "1 h 02 min". From an hour on, the seconds are left
    // out.
    const qint64 seconds = std::max<qint64>(0, milliseconds / 1000);
    if (seconds < 60)
        return QStringLiteral("%1 s").arg(seconds);
    if (seconds < 3600)
        return QStringLiteral("%1 min %2 s").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1 h %2 min").arg(seconds / 3600).arg((seconds % 3600) / 60, 2, 10, QLatin1Char('0'));
}

void show_silence_state(QPushButton* button, qint64 left_ms)
{
    // Nothing left means the bell is not silenced, so the button offers the silence again. While a
    // silence runs, the button is disabled and serves as a label for its end.
    if (left_ms <= 0) {
        button->setText(QStringLiteral("Silence"));
        button->setEnabled(true);
        return;
    }
    // Rounded up to the minute the bell comes back in.
    const QDateTime until = QDateTime::currentDateTime().addMSecs(left_ms + 59'999);
    // The format cuts the seconds off, which with the added 59,999 ms rounds up: an end at
    // 10:01:30 reads 10:02, and one at exactly 10:02:00 reads 10:02 as well.
    button->setText(QStringLiteral("Silenced until ") + until.toString(QStringLiteral("h:mm AP")));
    button->setEnabled(false);
}

ActiveAlertsModel::ActiveAlertsModel(AlertTracker& tracker, QObject* parent)
    : QAbstractTableModel(parent), tracker_(tracker)
{
}

// Brings the rows in line with the tracker: first the calls that are over go, then the new ones
// come in on top. With hold_new set, rows are still removed, but new calls are merely counted.
void ActiveAlertsModel::update(bool hold_new)
{
    const std::map<quint64, AlertTracker::Alert>& alerts = tracker_.alerts();
    // Acknowledged: gone from the tracker, or its window closed without the tracker having heard yet.
    const auto live = [&alerts](quint64 key) {
        // A call that has not had a window stays as long as the tracker keeps it; one that had a
        // window stays only while that window is open.
        const auto found = alerts.find(key);
        return found != alerts.end() && (!found->second.had_window || found->second.window_open);
    };

    std::vector<std::pair<int, int>> runs; // first and last row of each run gone, top down
    for (std::size_t row = 0; row < rows_.size(); ++row) {
        if (live(rows_[row].key))
            continue;
        const int at = static_cast<int>(row);
        // Neighbouring rows join into one run: rows 2, 3, 4 and 7 gone give the runs 2 to 4 and 7
        // to 7, so the view is told twice and not four times.
        if (!runs.empty() && runs.back().second == at - 1)
            runs.back().second = at;
        else
            runs.emplace_back(at, at);
    }
    const qint64 now = tracker_.clock_ms();
    // Rows below a removed one slide up under the pointer. Noting the moment lets press() count
    // each row's time from here, so a click meant for the old row does not acknowledge the one
    // that took its place.
    if (!runs.empty())
        moved_ms_ = now;
    // 32 runs are still told one by one; 33 cause a reset. A reset also drops the view's
    // selection, which update_rows allows for.
    if (runs.size() > FEW_RUNS) {
        beginResetModel();
        std::erase_if(rows_, [&live](const Row& row) { return !live(row.key); });
        endResetModel();
    } else {
        // From the bottom, so the rows of the runs above stay where they are.
        for (auto run = runs.crbegin(); run != runs.crend(); ++run) {
            beginRemoveRows({}, run->first, run->second);
            // The run's last row is inclusive for the view but exclusive for erase, hence the
            // extra one. The rows must change between the begin and end calls, as Qt's model rules
            // demand.
            rows_.erase(rows_.begin() + run->first, rows_.begin() + run->second + 1);
            endRemoveRows();
        }
    }

    // Keys only grow, so every call not yet listed is newer than the newest row.
    held_ = 0;
    // Calls of this run and of an earlier one are gathered apart, because each group has its own
    // place in the list.
    std::vector<Row> added_live;
    std::vector<Row> added_earlier;
    quint64 newest = newest_key_;
    // The map is sorted by key, so the walk starts just past the newest listed call and does not
    // visit the older ones again.
    for (auto entry = alerts.upper_bound(newest_key_); entry != alerts.end(); ++entry) {
        if (!live(entry->first))
            continue;
        // A held call leaves newest_key_ as it is, so the next update meets it again and either
        // lists it or counts it afresh.
        if (hold_new) {
            ++held_;
            continue;
        }
        newest = entry->first;
        const PackedEvent& fields = entry->second.fields;
        // The fields are unpacked into a plain record because shown_value works on one; only the
        // three it is asked for are filled in.
        EventRecord shown;
        shown.user_name = fields.field(&EventRecord::user_name);
        shown.user_extension = fields.field(&EventRecord::user_extension);
        shown.location = fields.field(&EventRecord::location);
        // The time is cut before the marks are added, so even an overlong time cannot push "from
        // an earlier run" or "test" out of the row.
        QString time = display_prefix(fields.field(&EventRecord::received_at), SHORT_LIMIT);
        if (entry->second.earlier_run)
            time += QStringLiteral(", from an earlier run");
        if (entry->second.test)
            time += QStringLiteral(", test");
        const QString caller = display_prefix(shown_value(shown, &EventRecord::user_name), LONG_LIMIT);
        const QString extension = display_prefix(shown_value(shown, &EventRecord::user_extension), SHORT_LIMIT);
        const QString location = display_prefix(shown_value(shown, &EventRecord::location), LONG_LIMIT);
        Row row;
        row.key = entry->first;
        // All four texts share one string with three end offsets, so a row needs one allocation
        // for its text instead of four. Row::text cuts them apart again, so the order of joining
        // here must match it.
        row.texts.reserve(time.size() + caller.size() + extension.size() + location.size());
        row.texts += time;
        row.time_end = static_cast<quint16>(row.texts.size());
        row.texts += caller;
        row.caller_end = static_cast<quint16>(row.texts.size());
        row.texts += extension;
        row.extension_end = static_cast<quint16>(row.texts.size());
        row.texts += location;
        row.earlier_run = entry->second.earlier_run;
        // Two different times: the wait is counted from when the call came, while the guard
        // against hasty presses counts from when the row was listed. A call that was held can have
        // waited long and still be new under the pointer.
        row.arrived_ms = entry->second.came_ms;
        row.listed_ms = now;
        // Reported for listed calls only; a held one is not yet readable in the list.
        tracker_.shown(row.key, Surface::active_list);
        (row.earlier_run ? added_earlier : added_live).push_back(std::move(row));
    }
    if (!hold_new)
        newest_key_ = newest;
    const auto insert = [this](int at, std::vector<Row>& added) {
        if (added.empty())
            return;
        // The calls were gathered oldest first and go in reversed, so the newest stands on top:
        // keys 5, 6 and 7 become rows 7, 6, 5. The last row given to Qt is inclusive.
        beginInsertRows({}, at, at + static_cast<int>(added.size()) - 1);
        rows_.insert(rows_.begin() + at, std::make_move_iterator(added.rbegin()),
                     std::make_move_iterator(added.rend()));
        endInsertRows();
    };
    // Leaves moved_ms_ alone when nothing was added, so an update without changes does not make
    // the rows count as freshly moved.
    if (added_live.empty() && added_earlier.empty())
        return;
    moved_ms_ = now;
    insert(0, added_live);
    // Searched after the calls of this run are in, since those shift the earlier group down. New
    // calls of an earlier run go to the top of that group, or to the bottom of the list when there
    // is none yet.
    const auto first_earlier = std::find_if(rows_.begin(), rows_.end(), [](const Row& row) { return row.earlier_run; });
    insert(static_cast<int>(first_earlier - rows_.begin()), added_earlier);
}

Press ActiveAlertsModel::press(int row) const
{
    // The time of -1 marks a row that does not exist; settled() refuses it.
    if (row < 0 || row >= rowCount())
        return {0, -1};
    const Row& pressed = rows_[static_cast<std::size_t>(row)];
    // Counts from the later of the row's own listing and the last shift of any rows. Listed at
    // 1,000 ms, with another row removed at 5,000 and a press at 5,200, the row has stood still
    // for 200 ms, not 4,200.
    return {pressed.key, tracker_.clock_ms() - std::max(pressed.listed_ms, moved_ms_)};
}

bool ActiveAlertsModel::settled(int row) const
{
    // The missing row is ruled out before the time is judged, so its -1 never reaches the
    // tracker's rule.
    const Press pressed = press(row);
    return pressed.on_surface_ms >= 0 && AlertTracker::deliberate(pressed.on_surface_ms, SETTLE_MILLISECONDS);
}

void ActiveAlertsModel::clear()
{
    held_ = 0;
    // Going back to zero makes the next update walk the tracker's calls from the start, so a list
    // that is switched on again gets back the calls still open.
    newest_key_ = 0;
    if (rows_.empty())
        return;
    beginResetModel();
    rows_.clear();
    endResetModel();
}

void ActiveAlertsModel::refresh_waited(int first, int last)
{
    if (rows_.empty())
        return;
    // The empty list has already returned: with no rows the upper bound would be -1, below the
    // lower one, which std::clamp does not allow. Clamping last against first keeps the range in
    // order.
    first = std::clamp(first, 0, rowCount() - 1);
    last = std::clamp(last, first, rowCount() - 1);
    // Names just the waits and their displayed text, so the view need not repaint the other
    // columns on every tick.
    emit dataChanged(index(first, WAITED), index(last, WAITED), {Qt::DisplayRole});
}

int ActiveAlertsModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent is a cell, and cells of a table have no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ActiveAlertsModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : COLUMN_COUNT;
}

QString ActiveAlertsModel::Row::text(int column) const
{
    // With the texts "9:00", "Ann", "12" and "Lobby" the ends are 4, 7 and 9: the caller is 3
    // characters from 4, the extension 2 from 7, and the location all from 9.
    switch (column) {
    case TIME:
        return texts.left(time_end);
    case CALLER:
        return texts.mid(time_end, caller_end - time_end);
    case EXTENSION:
        return texts.mid(caller_end, extension_end - caller_end);
    case LOCATION:
        return texts.mid(extension_end);
    default:
        return QString();
    }
}

QVariant ActiveAlertsModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    // The painted button has no display text, so a screen reader gets its name here.
    if (role == Qt::AccessibleTextRole && index.column() == ACKNOWLEDGE)
        return acknowledge_text();
    // Besides the row's "Acknowledge" action, every cell says which keys acknowledge the selected calls.
    if (role == Qt::AccessibleDescriptionRole)
        return row_keys_text();
    // The calls of an earlier run read as one group.
    if (role == Qt::BackgroundRole && row.earlier_run && index.column() != ACKNOWLEDGE)
        return QColor(QLatin1String(EARLIER_RUN_ROW_COLOUR));
    // The tooltip gives the same text as the cell, which helps where a narrow column cuts it with
    // an ellipsis.
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole)
        return {};
    switch (index.column()) {
    case TIME:
    case CALLER:
    case EXTENSION:
    case LOCATION:
        return row.text(index.column());
    case WAITED:
        // Worked out whenever the view asks, not stored; refresh_waited is what makes the view ask
        // again.
        return waited_text(tracker_.clock_ms() - row.arrived_ms);
    default:
        return {};
    }
}

QVariant ActiveAlertsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case TIME:
        return QStringLiteral("Received");
    case CALLER:
        return QStringLiteral("User");
    case EXTENSION:
        return QStringLiteral("Extension");
    case LOCATION:
        return QStringLiteral("Location");
    case WAITED:
        return QStringLiteral("Waited");
    // The ACKNOWLEDGE column goes without a heading, as its buttons carry their own text.
    default:
        return QString();
    }
}

ActiveAlerts::ActiveAlerts(AlertTracker& tracker, std::shared_ptr<const SettingsHolder> settings, Dialogs& dialogs,
                           QWidget* parent)
    : QWidget(parent), tracker_(tracker), settings_(std::move(settings)), dialogs_(&dialogs)
{
    // Before the view is made: its accessible interface is made once, when first asked for.
    static const bool accessible_installed = [] {
        // Installed once for the whole program, however many lists are made, since the factory
        // serves every widget.
        QAccessible::installFactory(list_accessible);
        return true;
    }();
    Q_UNUSED(accessible_installed);
    setObjectName(QStringLiteral("active_alerts"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 0);
    layout->setSpacing(4);

    auto* heading_row = new QHBoxLayout();
    heading_row->setSpacing(8);
    heading_ = new QLabel(this);
    heading_->setObjectName(QStringLiteral("active_alerts_heading"));
    heading_->setTextFormat(Qt::PlainText);
    heading_->setFont(ui_font(11, true));
    heading_row->addWidget(heading_);
    silence_button_ = new QPushButton(QStringLiteral("Silence"), this);
    silence_button_->setObjectName(QStringLiteral("active_alerts_silence_button"));
    silence_button_->hide();
    heading_row->addWidget(silence_button_);
    heading_row->addStretch(1);
    acknowledge_selected_button_ = new QPushButton(QStringLiteral("Acknowledge Selected"), this);
    acknowledge_selected_button_->setObjectName(QStringLiteral("acknowledge_selected_button"));
    acknowledge_selected_button_->setEnabled(false);
    heading_row->addWidget(acknowledge_selected_button_);
    layout->addLayout(heading_row);
    new_calls_band_ = new QPushButton(this);
    new_calls_band_->setObjectName(QStringLiteral("active_alerts_new_calls"));
    new_calls_band_->setFont(ui_font(10, true));
    new_calls_band_->hide();
    layout->addWidget(new_calls_band_);

    // The model reads the tracker by reference, so the tracker must outlive this widget.
    model_ = new ActiveAlertsModel(tracker_, this);
    view_ = new QTableView(this);
    view_->setObjectName(QStringLiteral("active_alerts_view"));
    view_->setAccessibleName(QStringLiteral("Active alerts"));
    view_->setAccessibleDescription(row_keys_text());
    // Setting the model gives the view its selection model, so the connection to selectionModel()
    // further down must come after this.
    view_->setModel(model_);
    view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    view_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab leaves the list for the next control; the arrows move between rows.
    view_->setTabKeyNavigation(false);
    // Both are watched because key presses arrive at the view itself, while the pointer's leaving
    // is reported to its viewport.
    view_->installEventFilter(this);
    view_->viewport()->installEventFilter(this);
    view_->setWordWrap(false);
    view_->setTextElideMode(Qt::ElideRight);
    view_->setAlternatingRowColors(true);
    view_->verticalHeader()->hide();
    // One height for every row, so the view never measures thousands of them.
    view_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view_->verticalHeader()->setDefaultSectionSize(view_->fontMetrics().height() + 12);
    QHeaderView* columns = view_->horizontalHeader();
    columns->setSectionResizeMode(QHeaderView::Interactive);
    // The location takes up the width the other columns leave; those can be resized by hand.
    columns->setSectionResizeMode(ActiveAlertsModel::LOCATION, QHeaderView::Stretch);
    const int digit = view_->fontMetrics().horizontalAdvance(QLatin1Char('0'));
    // Wide enough for a time with its "from an earlier run" and test marks, which must never be cut.
    columns->resizeSection(ActiveAlertsModel::TIME,
                           std::max(digit * 24, view_->fontMetrics().horizontalAdvance(QStringLiteral(
                                                    "2025-12-28 12:59:59 PM, from an earlier run, test")) +
                                                    16));
    columns->resizeSection(ActiveAlertsModel::CALLER, digit * 20);
    columns->resizeSection(ActiveAlertsModel::EXTENSION, digit * 10);
    columns->resizeSection(ActiveAlertsModel::WAITED, digit * 12);
    columns->resizeSection(ActiveAlertsModel::ACKNOWLEDGE,
                           view_->fontMetrics().horizontalAdvance(acknowledge_text()) + 36);
    // The view does not take ownership of a column's delegate, so the delegate gets the view as
    // its parent.
    view_->setItemDelegateForColumn(ActiveAlertsModel::ACKNOWLEDGE,
                                    new AcknowledgeDelegate(view_, [this](int row) { acknowledge_row(row); }));
    layout->addWidget(view_, 1);

    connect(view_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { acknowledge_selected_button_->setEnabled(view_->selectionModel()->hasSelection()); });
    connect(acknowledge_selected_button_, &QPushButton::clicked, this, &ActiveAlerts::acknowledge_selected);
    connect(new_calls_band_, &QPushButton::clicked, this, &ActiveAlerts::show_held_calls);
    // Straight to the tracker; the button's new look comes back through silence_changed.
    connect(silence_button_, &QPushButton::clicked, &tracker_, &AlertTracker::silence);
    connect(&tracker_, &AlertTracker::unacknowledged_changed, this, &ActiveAlerts::update_rows);
    connect(&tracker_, &AlertTracker::silence_changed, this, &ActiveAlerts::show_silence);

    timer_ = new QTimer(this);
    timer_->setInterval(REFRESH_MILLISECONDS);
    connect(timer_, &QTimer::timeout, this, &ActiveAlerts::refresh);
    // Runs while the list is hidden too, since refresh is what notices that the option was turned
    // on.
    timer_->start();
    // Hidden explicitly, or showing the parent would show the list as well. refresh then decides
    // by the settings.
    setVisible(false);
    refresh();
}

QString ActiveAlerts::heading() const
{
    // Held calls count too, so the heading gives the full number even while the band keeps some
    // out of the rows.
    const int count = model_->rowCount() + model_->held_count();
    if (count == 0)
        return QStringLiteral("No active alerts");
    return count == 1 ? QStringLiteral("1 active alert") : QStringLiteral("%1 active alerts").arg(count);
}

void ActiveAlerts::refresh()
{
    const bool wanted = settings_->current()->alerting.alert_list;
    // Asks isHidden and not isVisible, which is also false when merely the page or window around
    // the list is out of sight; the list would then be taken for switched off.
    if (wanted != !isHidden()) {
        setVisible(wanted);
        // Shown before it is filled, because update_rows does nothing while the list is hidden.
        // Switching off empties the model, so no rows are kept for a list nobody sees.
        if (wanted)
            update_rows();
        else
            model_->clear();
        emit shown_changed(wanted);
    }
    if (isHidden())
        return;
    show_silence();
    const int height = view_->viewport()->height();
    // Only the rows in sight are renewed. rowAt gives -1 where there is no row: at the top that
    // means an empty list, at the bottom that the rows end above the edge, and then the last row
    // closes the range.
    const int first = view_->rowAt(0);
    const int last = view_->rowAt(height - 1);
    if (first >= 0)
        model_->refresh_waited(first, last >= 0 ? last : model_->rowCount() - 1);
}

void ActiveAlerts::update_rows()
{
    // Kept only while shown: with the option off, thousands of calls cost the list nothing.
    if (isHidden())
        return;
    // While the pointer is over the rows, a new call waits in the band instead of pushing them down.
    model_->update(view_->viewport()->underMouse());
    // The band shows only while calls are held, and clicking it lists them.
    const int held = model_->held_count();
    new_calls_band_->setText(held == 1 ? QStringLiteral("1 new call") : QStringLiteral("%1 new calls").arg(held));
    new_calls_band_->setVisible(held > 0);
    heading_->setText(heading());
    // A reset of the rows drops the selection without saying so.
    acknowledge_selected_button_->setEnabled(view_->selectionModel()->hasSelection());
    show_silence();
}

void ActiveAlerts::show_silence()
{
    const bool repeating = settings_->current()->alerting.repeat_alarm;
    // Offered only when the alarm repeats and there are rows listed.
    silence_button_->setVisible(repeating && model_->rowCount() > 0);
    show_silence_state(silence_button_, tracker_.silence_left_ms());
}

void ActiveAlerts::show_held_calls()
{
    if (isHidden())
        return;
    // Lists the held calls wherever the pointer is. The rows count as moved from this moment, so a
    // second click landing on one of them right away is judged as made on a fresh row.
    model_->update(false);
    new_calls_band_->hide();
    heading_->setText(heading());
}

bool ActiveAlerts::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == view_->viewport() && event->type() == QEvent::Leave && model_->held_count() > 0)
        // Later: the view clears its under-the-pointer state after its own filters.
        QTimer::singleShot(0, this, &ActiveAlerts::update_rows);
    if (watched == view_ && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // Handled here and not passed on, so the view does not also use the key for its own
        // selection. Key_Enter is the one on the number pad.
        if (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) {
            acknowledge_selected();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

std::vector<Press> ActiveAlerts::settled_presses(const std::vector<int>& rows) const
{
    std::vector<Press> presses;
    presses.reserve(rows.size());
    for (const int row : rows) {
        // Rows too fresh are left out one by one; the rest of a selection still goes through. A
        // Press carries the call's key, so it stays right even if the rows change afterwards.
        if (model_->settled(row))
            presses.push_back(model_->press(row));
    }
    return presses;
}

void ActiveAlerts::acknowledge_row(int row)
{
    if (row < 0 || row >= model_->rowCount())
        return;
    // A press on a row that has not settled does nothing, and the operator can simply press again.
    if (const std::vector<Press> presses = settled_presses({row}); !presses.empty())
        emit acknowledge_requested(presses);
}

void ActiveAlerts::acknowledge_selected()
{
    const QModelIndexList selected = view_->selectionModel()->selectedRows();
    if (selected.isEmpty())
        return;
    std::vector<int> rows;
    rows.reserve(static_cast<std::size_t>(selected.size()));
    for (const QModelIndex& index : selected)
        rows.push_back(index.row());
    // Taken before the question is asked: calls may come or go while it is open, and the row
    // numbers would then point elsewhere. The times on the surface are those of the press, too,
    // not of the answer.
    const std::vector<Press> presses = settled_presses(rows);
    if (presses.empty())
        return;
    // A single call goes without a question. The number asked about is that of the settled calls,
    // which can be smaller than the selection.
    if (presses.size() > 1 &&
        !dialogs_->question(window(), QStringLiteral("Acknowledge Alerts"),
                            QStringLiteral("Acknowledge the %1 selected emergency calls? Their alert windows close.")
                                .arg(presses.size())))
        return;
    // The receiver does the acknowledging; the rows stay until the tracker's change brings the
    // next update.
    emit acknowledge_requested(presses);
}

} // namespace olvane
