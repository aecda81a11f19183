#pragma once

#include "history/alert_acknowledgements.h"
#include "history/history_database.h"

#include <QAbstractTableModel>
#include <QString>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace olvane {

// The rows of the history list, newest first. A refresh reads only the lowest and the highest id, and the
// list stands for every id between them; the seven list columns are read a block of ids at a time as rows
// come into view, and only a bounded number of blocks is kept, so the start, a refresh and the memory held
// are the same for ten events and for ten million. Ids missing in between (rows removed by another program)
// are found when their block is read and their rows taken out of the list then. Events stored since are
// added at the top without reading the rest again, so a new event costs the same over any history. GUI
// thread only.
class HistoryModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    static constexpr int COLUMN_COUNT = 7;
    // With the acknowledgement details recorded, an eighth column "Acknowledged".
    static constexpr int ACKNOWLEDGED_COLUMN = 7;
    static constexpr int PAGE_ROWS = 256;
    static constexpr std::size_t CACHED_PAGES = 64;

    explicit HistoryModel(std::shared_ptr<HistoryDatabase> database, QObject* parent = nullptr);

    // Replaces every row with what the history holds now. Throws DatabaseError; the old rows then stay.
    void refresh();
    // Adds at the top the events stored since the newest row; rows already listed are neither read nor
    // moved in the cache. A history that went back (replaced by another file) or that gained more than
    // APPEND_LIMIT events at once is read whole instead. Returns the number of rows added. Throws
    // DatabaseError; the rows then stay as they were.
    int append_newer();
    static constexpr qint64 APPEND_LIMIT = 20000;

    qint64 id_at(int row) const;
    // The row that lists an id, if it is listed.
    std::optional<int> row_of(qint64 id) const;
    // The item key of a row: its id as decimal text.
    QString key_at(int row) const { return QString::number(id_at(row)); }
    // Reads the row's block when it is not held. Throws DatabaseError.
    HistoryListRow row_at(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    static int column_width(int column);

    // Shows or hides the "Acknowledged" column; a change reads every page again.
    void set_acknowledged_shown(bool shown);
    bool acknowledged_shown() const { return acknowledged_shown_; }
    // Whether a call is still waiting for its acknowledgement in this run: its cell stays blank, where a call
    // that ended without a record reads "Not recorded".
    void set_open_check(std::function<bool(qint64 id)> open) { open_ = std::move(open); }

private:
    // Consecutive ids listed, newest first.
    struct IdRun
    {
        qint64 newest;
        qint64 oldest;
    };
    // The rows of PAGE_ROWS consecutive ids, read up to the newest id listed at the time.
    struct Page
    {
        std::vector<HistoryListRow> rows; // by id - first id
        std::vector<bool> present;
        std::map<qint64, Acknowledgement> acknowledged;
    };

    static qint64 page_of(qint64 id);
    void set_runs(std::vector<IdRun> runs);
    const Page& page(qint64 number) const;
    const HistoryListRow& row_cells(int row) const;
    void clear_pages();
    // Takes the rows of ids found missing out of the list; queued, as a view cannot take that while painting.
    void remove_gone();

    std::shared_ptr<HistoryDatabase> database_;
    std::vector<IdRun> runs_;
    std::vector<qint64> run_rows_; // the row of each run's newest id
    qint64 rows_ = 0;
    mutable std::unordered_map<qint64, Page> pages_;
    mutable std::list<qint64> page_use_; // most recently used first
    mutable std::vector<qint64> gone_;
    mutable bool removal_queued_ = false;
    mutable bool read_failure_logged_ = false;
    bool acknowledged_shown_ = false;
    std::function<bool(qint64)> open_;
};

// What the list's view is given of the history's rows: at most WINDOW_ROWS consecutive rows from `first()`,
// so that what the view keeps per row (a header section each) is bounded whatever the history holds. Any
// change of the history's rows, and any move, is a reset of the window; its owner puts the selection and the
// scroll position back. GUI thread only.
class HistoryWindow : public QAbstractTableModel
{
    Q_OBJECT

public:
    static constexpr int WINDOW_ROWS = 2000;

    explicit HistoryWindow(HistoryModel* history, QObject* parent = nullptr);

    HistoryModel* history() const { return history_; }
    // The history's row of the window's first row.
    int first() const { return first_; }
    int size() const { return size_; }
    // Moves the window so that it starts at the history's row `first` (clamped so the window stays full).
    // Returns whether it moved; an unmoved window is not reset.
    bool move_to(int first);
    int history_row(int row) const { return first_ + row; }
    // Where the window starts after a change of the history's rows; by default where it was.
    void set_first_chooser(std::function<int()> chooser) { chooser_ = std::move(chooser); }
    // The window's row of a history row, if the window holds it.
    std::optional<int> window_row(int history_row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    void begin_change();
    void end_change();
    int clamped(int first) const;

    HistoryModel* history_;
    int first_ = 0;
    int size_ = 0;
    bool changing_ = false;
    std::function<int()> chooser_;
};

} // namespace olvane
