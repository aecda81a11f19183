#pragma once

#include "history/history_database.h"

#include <QAbstractTableModel>
#include <QString>

#include <list>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

namespace olvane {

// The rows of the history list, newest first. A refresh reads every id and nothing else; the seven list
// columns are read a page at a time as rows come into view, and only a bounded number of pages is kept,
// so a history of a million events lists at once and in little memory. Events stored since are added at
// the top without reading the rest again, so a new event costs the same over any history. GUI thread only.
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

    qint64 id_at(int row) const { return ids_.at(ids_.size() - 1 - static_cast<std::size_t>(row)); }
    // The item key of a row: its id as decimal text.
    QString key_at(int row) const { return QString::number(id_at(row)); }
    // Reads the row's page when it is not held. Throws DatabaseError.
    HistoryListRow row_at(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    static int column_width(int column);

    // Shows or hides the "Acknowledged" column; a change reads every page again.
    void set_acknowledged_shown(bool shown);
    bool acknowledged_shown() const { return acknowledged_shown_; }

private:
    // Pages are counted from the oldest row, so rows added at the top leave every full page where it is.
    const std::vector<HistoryListRow>& page(int number) const;
    const HistoryListRow& row_cells(int row) const;
    void drop_page(int number);

    std::shared_ptr<HistoryDatabase> database_;
    std::vector<qint64> ids_; // oldest first
    mutable std::unordered_map<int, std::vector<HistoryListRow>> pages_;
    mutable std::list<int> page_use_; // most recently used first
    mutable bool read_failure_logged_ = false;
    bool acknowledged_shown_ = false;
    // The acknowledgement moments of each page held, by id, while the column is shown.
    mutable std::unordered_map<int, std::map<qint64, QString>> acknowledged_pages_;
};

} // namespace olvane
