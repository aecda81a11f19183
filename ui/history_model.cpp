/*
 * Maps list rows to history ids and ids to cached blocks of database rows, then puts a bounded,
 * movable window over that list for a view. A cell request goes from the window to the history
 * model, which turns the row into an id through the runs, finds the id's block and loads it on a
 * miss. Loading may find listed ids without a stored row; these collect in shared state until a
 * queued call cuts them out of the runs. Blocks are keyed by id rather than by row, so inserting
 * or removing rows leaves the other blocks usable. The runs change between the model's begin and
 * end signals, which the window turns into one reset of its own.
 */
#include "ui/history_model.h"

#include "base/diagnostic_log.h"
#include "history/alert_acknowledgements.h"
#include "history/history_database.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>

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
// Kept apart from COLUMNS because this column comes and goes; its index, 7, is one past the end of
// that array.
constexpr ColumnSpec ACKNOWLEDGED{"Acknowledged", 190};

// Returns a reference into row, so the result lives no longer than the row does. Column 6 falls to
// the default case.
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

// Rounds down for negative ids too, where plain division would round towards zero and put -1 in
// block 0. Ids -256 to -1 give block -1, and -257 gives -2.
qint64 HistoryModel::page_of(qint64 id)
{
    return id >= 0 ? id / PAGE_ROWS : -((-id - 1) / PAGE_ROWS) - 1;
}

// Rebuilds the row index along with the runs, as id_at and row_of need the two to match. Runs
// 100-91 and 80-71 give run_rows_ {0, 10} and rows_ 20. Callers wrap this in a begin/end pair of
// model signals.
void HistoryModel::set_runs(std::vector<IdRun> runs)
{
    runs_ = std::move(runs);
    run_rows_.clear();
    run_rows_.reserve(runs_.size());
    rows_ = 0;
    for (const IdRun& run : runs_) {
        run_rows_.push_back(rows_);
        rows_ += run.newest - run.oldest + 1;
    }
}

// Both containers go together: page() takes the front and back of page_use_ on the assumption that
// it names the blocks in pages_. References handed out by page() end here.
void HistoryModel::clear_pages()
{
    pages_.clear();
    page_use_.clear();
}

void HistoryModel::refresh()
{
    // Read before the reset begins, so an exception leaves the model and its views as they were.
    const std::optional<std::pair<qint64, qint64>> range = database_->id_range();
    beginResetModel();
    std::vector<IdRun> runs;
    if (range)
        runs.push_back({range->second, range->first});
    set_runs(std::move(runs));
    clear_pages();
    // Ids found missing under the old list mean nothing for the new one; a removal already queued
    // then finds nothing to do.
    gone_.clear();
    read_failure_logged_ = false;
    endResetModel();
}

void HistoryModel::set_acknowledged_shown(bool shown)
{
    if (shown == acknowledged_shown_)
        return;
    beginResetModel();
    acknowledged_shown_ = shown;
    // Acknowledgements are fetched while a block loads, and only if the column is shown, so blocks
    // held from before would lack them.
    clear_pages();
    endResetModel();
}

int HistoryModel::append_newer()
{
    const std::optional<qint64> newest = database_->newest_id();
    const std::optional<qint64> known = runs_.empty() ? std::nullopt : std::optional<qint64>(runs_.front().newest);
    if (!newest || (known && *newest <= *known)) {
        // A newest id here implies a known one, by the outer condition, so known may be read. A
        // lower newest id, or an emptied history, means the listed rows no longer hold.
        if ((newest && *newest < *known) || (!newest && known))
            refresh();
        return 0;
    }
    if (!known) {
        refresh();
        return static_cast<int>(rows_);
    }
    // Ids only grow, so at most newest - known rows are new; far more means another writer was at work.
    if (*newest - *known > APPEND_LIMIT) {
        const qint64 before = rows_;
        refresh();
        return static_cast<int>(rows_ - before);
    }
    // Asks for as many rows as there are new ids. With known 100 and newest 105 that is five; if
    // 103 is missing, the answer can reach down to 100, where the loop stops. The runs are then
    // 105-104 and 102-101. The read comes before any change, so a failure leaves the list intact.
    const std::vector<HistoryListRow> read = database_->fetch_list_rows(*newest, static_cast<int>(*newest - *known));
    std::vector<IdRun> added; // newest first
    for (const HistoryListRow& row : read) {
        if (row.id <= *known)
            break;
        if (!added.empty() && added.back().oldest == row.id + 1)
            added.back().oldest = row.id;
        else
            added.push_back({row.id, row.id});
    }
    if (added.empty())
        return 0;
    qint64 count = 0;
    for (const IdRun& run : added)
        count += run.newest - run.oldest + 1;
    std::vector<IdRun> runs = std::move(added);
    auto below = runs_.begin();
    // Joins the lowest new run to the old top run when no id lies between them: 102-101 above
    // 100-91 becomes 102-91. Neighbouring runs thus keep a gap between them.
    if (runs.back().oldest == below->newest + 1) {
        runs.back().oldest = below->oldest;
        ++below;
    }
    runs.insert(runs.end(), below, runs_.end());
    beginInsertRows({}, 0, static_cast<int>(count - 1));
    set_runs(std::move(runs));
    // A block read up to the old newest row gains rows; the blocks below it stay as read.
    for (auto page = pages_.begin(); page != pages_.end();) {
        // Tests the block's last id: with known 300, block 1 (256-511) was read only up to 300 and
        // is dropped, while block 0 (0-255) stays.
        if ((page->first + 1) * PAGE_ROWS - 1 > *known) {
            page_use_.remove(page->first);
            page = pages_.erase(page);
        } else {
            ++page;
        }
    }
    endInsertRows();
    return static_cast<int>(count);
}

// Finds the last run starting at or above the row. With runs 100-91 and 80-71, row 12 falls in the
// second, which starts at row 10, so the id is 80 - 2 = 78. The row must be a listed one.
qint64 HistoryModel::id_at(int row) const
{
    const auto after = std::upper_bound(run_rows_.begin(), run_rows_.end(), static_cast<qint64>(row));
    const std::size_t run = static_cast<std::size_t>(after - run_rows_.begin()) - 1;
    return runs_.at(run).newest - (row - run_rows_[run]);
}

std::optional<int> HistoryModel::row_of(qint64 id) const
{
    // Runs are newest first: the first whose oldest id is at most this one.
    const auto found =
        std::partition_point(runs_.begin(), runs_.end(), [id](const IdRun& run) { return run.oldest > id; });
    // The run found may lie wholly below the id, which then falls in a gap: 85 between runs 100-91
    // and 80-71 is not listed.
    if (found == runs_.end() || found->newest < id)
        return std::nullopt;
    const std::size_t run = static_cast<std::size_t>(found - runs_.begin());
    return static_cast<int>(run_rows_[run] + (found->newest - id));
}

// Returns the block from the cache or loads it, dropping the least recently used one when the
// cache is full. The reference holds until that block is dropped, so a caller must not keep it
// across loads of other blocks.
const HistoryModel::Page& HistoryModel::page(qint64 number) const
{
    if (auto found = pages_.find(number); found != pages_.end()) {
        if (page_use_.front() != number) {
            page_use_.remove(number);
            page_use_.push_front(number);
        }
        return found->second;
    }
    const qint64 first = number * PAGE_ROWS;
    // Stops at the newest listed id, so events stored since do not enter a block before
    // append_newer lists them.
    const qint64 last = std::min<qint64>(first + PAGE_ROWS - 1, runs_.empty() ? first : runs_.front().newest);
    const std::vector<HistoryListRow> read = database_->fetch_list_rows(last, static_cast<int>(last - first + 1));
    Page loaded;
    loaded.rows.resize(PAGE_ROWS);
    loaded.present.assign(PAGE_ROWS, false);
    // Both reads come before the cache is touched; if one throws, nothing is kept and the next
    // request tries again.
    if (acknowledged_shown_)
        loaded.acknowledged = fetch_acknowledgement_records(database_->path(), first, last, database_->read_wait_ms());
    for (const HistoryListRow& row : read) {
        // The row limit counts rows, not ids, so gaps in the block let the answer run on into ids
        // below it.
        if (row.id < first)
            break;
        loaded.rows[static_cast<std::size_t>(row.id - first)] = row;
        loaded.present[static_cast<std::size_t>(row.id - first)] = true;
    }
    // A listed id that the history does not hold: its row shows empty cells until it is taken out.
    bool found_gone = false;
    for (qint64 id = first; id <= last; ++id) {
        const std::size_t slot = static_cast<std::size_t>(id - first);
        if (loaded.present[slot])
            continue;
        loaded.rows[slot].id = id;
        // Ids already taken out of the runs are missing as well, and need no second removal.
        if (row_of(id)) {
            gone_.push_back(id);
            found_gone = true;
        }
    }
    // One queued call serves all blocks loaded before it runs, since they add to the same gone_.
    if (found_gone && !removal_queued_) {
        removal_queued_ = true;
        QMetaObject::invokeMethod(const_cast<HistoryModel*>(this), &HistoryModel::remove_gone, Qt::QueuedConnection);
    }
    if (pages_.size() >= CACHED_PAGES) {
        pages_.erase(page_use_.back());
        page_use_.pop_back();
    }
    page_use_.push_front(number);
    return pages_.emplace(number, std::move(loaded)).first->second;
}

void HistoryModel::remove_gone()
{
    // Cleared first, so that a block loaded by a view during the removals below can queue another
    // call.
    removal_queued_ = false;
    std::vector<qint64> gone = std::move(gone_);
    gone_.clear();
    // Newest first, so each removal leaves the rows of the ids still to go where they were.
    std::sort(gone.begin(), gone.end(), std::greater<>());
    // A block dropped and read again before this call runs reports its missing ids twice.
    gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
    for (std::size_t i = 0; i < gone.size();) {
        const std::optional<int> top = row_of(gone[i]);
        if (!top) {
            ++i;
            continue;
        }
        // The following ids that sit in the rows right below go with it.
        std::size_t end = i + 1;
        // Groups ids that are consecutive both as ids and as rows, so one signal covers them. From
        // 90, 89 and 70, the first two go together and 70 takes another round.
        while (end < gone.size() && gone[end] == gone[end - 1] - 1 && row_of(gone[end]) == *top + int(end - i))
            ++end;
        const qint64 newest = gone[i];
        const qint64 oldest = gone[end - 1];
        std::vector<IdRun> runs;
        runs.reserve(runs_.size() + 1);
        for (const IdRun& run : runs_) {
            if (run.oldest > newest || run.newest < oldest) {
                runs.push_back(run);
                continue;
            }
            // What is left above and below the removed ids stays listed: taking 90-89 out of run
            // 100-81 leaves 100-91 and 88-81.
            if (run.newest > newest)
                runs.push_back({run.newest, newest + 1});
            if (run.oldest < oldest)
                runs.push_back({oldest - 1, run.oldest});
        }
        beginRemoveRows({}, *top, *top + static_cast<int>(end - i) - 1);
        set_runs(std::move(runs));
        endRemoveRows();
        i = end;
    }
}

// The slot is the distance from the block's first id, which works below zero too: id -1 is in
// block -1, starting at -256, at slot 255.
const HistoryListRow& HistoryModel::row_cells(int row) const
{
    const qint64 id = id_at(row);
    const qint64 number = page_of(id);
    return page(number).rows.at(static_cast<std::size_t>(id - number * PAGE_ROWS));
}

// Returns a copy, which stays valid after the block leaves the cache.
HistoryListRow HistoryModel::row_at(int row) const
{
    return row_cells(row);
}

int HistoryModel::rowCount(const QModelIndex& parent) const
{
    // Qt counts rows in int, while the id range may be wider.
    return parent.isValid() ? 0 : static_cast<int>(std::min<qint64>(rows_, std::numeric_limits<int>::max()));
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
                // This block was just used for the row, so the call is a cache hit and drops
                // nothing; the row reference stays valid. A missing row has its id filled in too,
                // so the look-up works for it.
                const auto& records = page(page_of(row.id)).acknowledged;
                if (const auto found = records.find(row.id); found != records.end())
                    return acknowledgement_text(found->second);
                return open_ && open_(row.id) ? QString() : QStringLiteral("Not recorded");
            }
            return cell(row, index.column());
        } catch (const DatabaseError& failure) {
            // A view cannot take an exception; the cells stay empty until the next refresh.
            if (!read_failure_logged_) {
                read_failure_logged_ = true;
                DiagnosticLog::instance().error(QStringLiteral("History list could not be read"), failure.text());
            }
            return {};
        }
    case Qt::TextAlignmentRole:
        return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    // Comes from the runs alone, so asking for an id reads no block.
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

int HistoryModel::column_width(int column)
{
    return column == ACKNOWLEDGED_COLUMN ? ACKNOWLEDGED.width : COLUMNS.at(static_cast<std::size_t>(column)).width;
}

HistoryWindow::HistoryWindow(HistoryModel* history, QObject* parent) : QAbstractTableModel(parent), history_(history)
{
    size_ = std::min(WINDOW_ROWS, history_->rowCount());
    // Whatever changes in the history's rows, the window is given again whole.
    connect(history_, &QAbstractItemModel::modelAboutToBeReset, this, [this] { begin_change(); });
    connect(history_, &QAbstractItemModel::modelReset, this, [this] { end_change(); });
    connect(history_, &QAbstractItemModel::layoutAboutToBeChanged, this, [this] { begin_change(); });
    connect(history_, &QAbstractItemModel::layoutChanged, this, [this] { end_change(); });
    connect(history_, &QAbstractItemModel::rowsAboutToBeInserted, this, [this] { begin_change(); });
    connect(history_, &QAbstractItemModel::rowsInserted, this, [this] { end_change(); });
    connect(history_, &QAbstractItemModel::rowsAboutToBeRemoved, this, [this] { begin_change(); });
    connect(history_, &QAbstractItemModel::rowsRemoved, this, [this] { end_change(); });
    // Shifts the changed rows into the window and clips them. With the window at 100, history rows
    // 90-105 become window rows 0-5; a change wholly outside gives top above bottom and no signal.
    connect(history_, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& top_left, const QModelIndex& bottom_right) {
                const int top = std::max(top_left.row() - first_, 0);
                const int bottom = std::min(bottom_right.row() - first_, size_ - 1);
                if (top <= bottom)
                    emit dataChanged(index(top, top_left.column()), index(bottom, bottom_right.column()));
            });
}

// The last start that still fills the window is the row count less WINDOW_ROWS: 3000 for 5000
// rows, and 0 for a history shorter than the window.
int HistoryWindow::clamped(int first) const
{
    return std::clamp(first, 0, std::max(0, history_->rowCount() - WINDOW_ROWS));
}

// Opens one reset however many begin signals arrive before the matching end. Until then data()
// returns nothing, as first_ and size_ may not fit the history's rows.
void HistoryWindow::begin_change()
{
    if (changing_)
        return;
    changing_ = true;
    beginResetModel();
}

void HistoryWindow::end_change()
{
    if (!changing_)
        return;
    // The chooser is asked once the history has its new rows, so it can work from the new count;
    // its answer is clamped like any other start.
    first_ = clamped(chooser_ ? chooser_() : first_);
    size_ = std::min(WINDOW_ROWS, history_->rowCount() - first_);
    // Must come before endResetModel, because views read cells in answer to that signal and would
    // get empty ones.
    changing_ = false;
    endResetModel();
}

bool HistoryWindow::move_to(int first)
{
    // Clamped before the comparison, so asking for a start past the end while already at the last
    // one causes no reset.
    first = clamped(first);
    if (first == first_)
        return false;
    beginResetModel();
    first_ = first;
    size_ = std::min(WINDOW_ROWS, history_->rowCount() - first_);
    endResetModel();
    return true;
}

std::optional<int> HistoryWindow::window_row(int history_row) const
{
    if (history_row < first_ || history_row >= first_ + size_)
        return std::nullopt;
    return history_row - first_;
}

int HistoryWindow::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : size_;
}

int HistoryWindow::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : history_->columnCount();
}

QVariant HistoryWindow::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || changing_ || index.row() >= size_)
        return {};
    // Only the row is shifted; columns and roles match the history's, including the id under
    // Qt::UserRole.
    return history_->data(history_->index(first_ + index.row(), index.column()), role);
}

QVariant HistoryWindow::headerData(int section, Qt::Orientation orientation, int role) const
{
    return history_->headerData(section, orientation, role);
}

} // namespace olvane
