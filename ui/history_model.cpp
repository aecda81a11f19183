/*
 * Serves the history as a table, newest row first, reading rows from the database a page at a time
 * when a view asks for them. ids_ lists the ids in ascending order, so view row 0 is its last
 * element and pages are counted from the oldest end; full pages therefore stay valid when new
 * events are appended. Each page in pages_ has one entry in page_use_, most recently used first,
 * and its acknowledgement times beside it while that column is shown. These three have to change
 * together.
 */
#include "ui/history_model.h"

#include "base/diagnostic_log.h"
#include "history/alert_acknowledgements.h"
#include "history/history_database.h"

#include <algorithm>

#include <array>

namespace olvane {

namespace {

struct ColumnSpec
{
    const char* heading;
    int width;
};

// Together 1,380 pixels: wider than the window, so the list scrolls sideways.
constexpr std::array<ColumnSpec, HistoryModel::COLUMN_COUNT> COLUMNS{{
    {"Received", 190},
    {"Dialed", 90},
    {"Extension", 110},
    {"User", 180},
    {"Location", 220},
    {"Result", 170},
    {"Email", 420},
}};
// Kept apart from COLUMNS because the column exists only while acknowledged_shown_ is set.
constexpr ColumnSpec ACKNOWLEDGED{"Acknowledged", 190};

const QString& cell(const HistoryListRow& row, int column)
{
    switch (column) {
    case 0:
        return row.received_at;
    case 1:
        return row.dialed;
    case 2:
        return row.user_extension;
    case 3:
        return row.user_name;
    case 4:
        return row.location;
    case 5:
        return row.result;
    default:
        return row.email_status;
    }
}

} // namespace

HistoryModel::HistoryModel(std::shared_ptr<HistoryDatabase> database, QObject* parent)
    : QAbstractTableModel(parent), database_(std::move(database))
{
}

void HistoryModel::refresh()
{
    // Read before the reset begins, so a read that throws leaves the list and its views as they
    // were.
    std::vector<qint64> ids = database_->fetch_ids();
    std::reverse(ids.begin(), ids.end());
    beginResetModel();
    ids_ = std::move(ids);
    pages_.clear();
    acknowledged_pages_.clear();
    page_use_.clear();
    read_failure_logged_ = false;
    endResetModel();
}

void HistoryModel::set_acknowledged_shown(bool shown)
{
    if (shown == acknowledged_shown_)
        return;
    beginResetModel();
    acknowledged_shown_ = shown;
    // Pages read while the column was hidden carry no acknowledgement times, and keeping them
    // would show it empty.
    pages_.clear();
    acknowledged_pages_.clear();
    page_use_.clear();
    endResetModel();
}

int HistoryModel::append_newer()
{
    const std::optional<qint64> newest = database_->newest_id();
    const qint64 known = ids_.empty() ? 0 : ids_.back();
    if (!newest || *newest <= known) {
        // The newest stored id lies below the newest listed one, or nothing is stored any more:
        // rows were removed, so the list is read anew. Equal ids mean nothing has changed at the
        // top.
        if ((newest && *newest < known) || (!newest && !ids_.empty()))
            refresh();
        return 0;
    }
    // Ids only grow, so at most newest - known rows are new; far more means another writer was at work.
    if (*newest - known > APPEND_LIMIT) {
        const int before = rowCount();
        refresh();
        return rowCount() - before;
    }
    // Ids may have gaps, so the read can reach below known. With known 100, newest 103 and no row
    // 102, three rows come back: 103, 101 and 100; the loop drops 100 and turns the rest to
    // ascending order.
    const std::vector<HistoryListRow> read = database_->fetch_list_rows(*newest, static_cast<int>(*newest - known));
    std::vector<qint64> added;
    for (auto row = read.rbegin(); row != read.rend(); ++row) {
        if (row->id > known)
            added.push_back(row->id);
    }
    // An insertion of no rows would announce the invalid range 0 to -1.
    if (added.empty())
        return 0;
    const int count = static_cast<int>(added.size());
    // The partly filled page at the top gains rows; the full pages below it stay as read.
    const bool partial = !ids_.empty() && ids_.size() % PAGE_ROWS != 0;
    // Were PAGE_ROWS 100, a list of 250 ids would have its top page at 2, half filled; only that
    // one is dropped.
    const int top_page = ids_.empty() ? 0 : static_cast<int>((ids_.size() - 1) / PAGE_ROWS);
    // Views see the new rows at the top although their ids go to the end of ids_. The stale page
    // is dropped before endInsertRows, after which views may read at once.
    beginInsertRows({}, 0, count - 1);
    ids_.insert(ids_.end(), added.begin(), added.end());
    if (partial)
        drop_page(top_page);
    endInsertRows();
    return count;
}

void HistoryModel::drop_page(int number)
{
    acknowledged_pages_.erase(number);
    if (pages_.erase(number) > 0)
        page_use_.remove(number);
}

// The reference holds until the page is dropped or pushed out by a later read, so callers use it
// before asking for another page.
const std::vector<HistoryListRow>& HistoryModel::page(int number) const
{
    if (auto found = pages_.find(number); found != pages_.end()) {
        if (page_use_.front() != number) {
            page_use_.remove(number);
            page_use_.push_front(number);
        }
        return found->second;
    }
    const std::size_t first = static_cast<std::size_t>(number) * PAGE_ROWS;
    const std::size_t size = std::min<std::size_t>(PAGE_ROWS, ids_.size() - first);
    // Both reads come before any change to the cache, so one that throws leaves it intact.
    const std::vector<HistoryListRow> read = database_->fetch_list_rows(ids_[first + size - 1], static_cast<int>(size));
    std::map<qint64, QString> acknowledged;
    if (acknowledged_shown_)
        acknowledged = fetch_acknowledgement_times(database_->path(), ids_[first], ids_[first + size - 1],
                                                   database_->read_wait_ms());

    // Oldest first, aligned to the ids listed: a row that has gone since shows its id with empty cells.
    std::vector<HistoryListRow> rows(size);
    // Both sides are walked in ascending order. For listed ids 5, 6, 7 with row 6 gone, the read
    // gives 7, 5, 4: row 4 is skipped, 5 and 7 are filled in, and 6 keeps only its id.
    auto next = read.rbegin();
    for (std::size_t i = 0; i < size; ++i) {
        const qint64 id = ids_[first + i];
        while (next != read.rend() && next->id < id)
            ++next;
        if (next != read.rend() && next->id == id)
            rows[i] = *next++;
        else
            rows[i].id = id;
    }
    // The page unused for longest makes room before the new one enters, which keeps the cache
    // within CACHED_PAGES.
    if (pages_.size() >= CACHED_PAGES) {
        pages_.erase(page_use_.back());
        acknowledged_pages_.erase(page_use_.back());
        page_use_.pop_back();
    }
    page_use_.push_front(number);
    if (acknowledged_shown_)
        acknowledged_pages_[number] = std::move(acknowledged);
    return pages_.emplace(number, std::move(rows)).first->second;
}

const HistoryListRow& HistoryModel::row_cells(int row) const
{
    // With 250 ids and pages of 100, view row 0 is index 249: page 2, position 49. The row must be
    // below rowCount().
    const std::size_t index = ids_.size() - 1 - static_cast<std::size_t>(row);
    return page(static_cast<int>(index / PAGE_ROWS)).at(index % PAGE_ROWS);
}

// Returns a copy, which outlives the cached page. A failed read reaches the caller as an
// exception, unlike in data().
HistoryListRow HistoryModel::row_at(int row) const
{
    return row_cells(row);
}

int HistoryModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(ids_.size());
}

int HistoryModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : COLUMN_COUNT + (acknowledged_shown_ ? 1 : 0);
}

QVariant HistoryModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount())
        return {};
    switch (role) {
    case Qt::DisplayRole:
        try {
            const HistoryListRow& row = row_cells(index.row());
            if (index.column() == ACKNOWLEDGED_COLUMN) {
                const std::size_t position = ids_.size() - 1 - static_cast<std::size_t>(index.row());
                // row_cells has just loaded this page, and its times with it, so the lookup finds
                // them. A call without a record gives an empty cell.
                const auto& moments = acknowledged_pages_[static_cast<int>(position / PAGE_ROWS)];
                const auto found = moments.find(row.id);
                return found != moments.end() ? found->second : QString();
            }
            return cell(row, index.column());
        } catch (const DatabaseError& failure) {
            // A view cannot take an exception; the cells stay empty until the next refresh.
            if (!read_failure_logged_) {
                // A view asks for many cells at once; the flag keeps one failure from filling the
                // log, and refresh() clears it.
                read_failure_logged_ = true;
                DiagnosticLog::instance().error(QStringLiteral("History list could not be read"), failure.text());
            }
            return {};
        }
    case Qt::TextAlignmentRole:
        return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    case Qt::UserRole:
        return id_at(index.row());
    default:
        return {};
    }
}

QVariant HistoryModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount())
        return {};
    if (role == Qt::DisplayRole)
        return QString::fromLatin1(section == ACKNOWLEDGED_COLUMN ? ACKNOWLEDGED.heading
                                                                  : COLUMNS[static_cast<std::size_t>(section)].heading);
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    return {};
}

// Answers for the acknowledged column even while it is hidden; any other column out of range makes
// at() throw.
int HistoryModel::column_width(int column)
{
    return column == ACKNOWLEDGED_COLUMN ? ACKNOWLEDGED.width : COLUMNS.at(static_cast<std::size_t>(column)).width;
}

} // namespace olvane
