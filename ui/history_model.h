#pragma once

#include <QAbstractTableModel>
#include <QString>

#include <vector>

namespace olvane {

class HistoryDatabase;

// The seven list columns of one stored event, keyed by its id.
struct HistoryListRow
{
    qint64 id = 0;
    QString received_at;
    QString dialed;
    QString user_extension;
    QString user_name;
    QString location;
    QString result;
    QString email_status;
};

// Every stored event's list columns, newest first. Throws DatabaseError.
std::vector<HistoryListRow> read_history_list(HistoryDatabase& database);

// The rows of the history list; holds only the list columns, no raw messages.
class HistoryModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    static constexpr int COLUMN_COUNT = 7;

    explicit HistoryModel(QObject* parent = nullptr);

    void replace_rows(std::vector<HistoryListRow> rows);
    const HistoryListRow& row_at(int row) const { return rows_[static_cast<std::size_t>(row)]; }
    // The item key of a row: its id as decimal text.
    QString key_at(int row) const { return QString::number(row_at(row).id); }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    static QString column_key(int column);
    static int column_width(int column);

private:
    std::vector<HistoryListRow> rows_;
};

} // namespace olvane
