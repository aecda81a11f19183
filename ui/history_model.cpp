#include "ui/history_model.h"

#include "history/history_database.h"

namespace olvane {

std::vector<HistoryListRow> read_history_list(HistoryDatabase&)
{
    return {};
}

HistoryModel::HistoryModel(QObject* parent) : QAbstractTableModel(parent) {}

void HistoryModel::replace_rows(std::vector<HistoryListRow> rows)
{
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

int HistoryModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int HistoryModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : COLUMN_COUNT;
}

QVariant HistoryModel::data(const QModelIndex&, int) const
{
    return {};
}

QVariant HistoryModel::headerData(int, Qt::Orientation, int) const
{
    return {};
}

QString HistoryModel::column_key(int)
{
    return {};
}

int HistoryModel::column_width(int)
{
    return 60;
}

} // namespace olvane
