#include "ui/history_model.h"

#include "history/history_database.h"

#include <array>

namespace olvane {

namespace {

struct ColumnSpec
{
    const char* key;
    const char* heading;
    int width;
};

// Together 1,380 pixels: wider than the window, so the list scrolls sideways.
constexpr std::array<ColumnSpec, HistoryModel::COLUMN_COUNT> COLUMNS{{
    {"received_at", "Received", 190},
    {"dialed", "Dialed", 90},
    {"user_extension", "Extension", 110},
    {"user_name", "User", 180},
    {"location", "Location", 220},
    {"result", "Result", 170},
    {"email_status", "Email", 420},
}};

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

QString value_text(const StoredRow& row, qsizetype index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= row.values.size())
        return {};
    const QVariant& value = row.values[static_cast<std::size_t>(index)];
    return value.isNull() ? QString() : value.toString();
}

} // namespace

std::vector<HistoryListRow> read_history_list(HistoryDatabase& database)
{
    const std::vector<StoredRow> stored = database.fetch_all();
    std::vector<HistoryListRow> rows;
    rows.reserve(stored.size());
    if (stored.empty())
        return rows;

    // Every row shares one column list, so the positions are looked up once.
    const QStringList& names = *stored.front().columns;
    const auto at = [&names](const char* key) { return names.indexOf(QLatin1String(key)); };
    const qsizetype received_at = at("received_at"), dialed = at("dialed"), user_extension = at("user_extension"),
                    user_name = at("user_name"), location = at("location"), result = at("result"),
                    email_status = at("email_status");

    for (const StoredRow& row : stored) {
        rows.push_back({row.id(), value_text(row, received_at), value_text(row, dialed),
                        value_text(row, user_extension), value_text(row, user_name), value_text(row, location),
                        value_text(row, result), value_text(row, email_status)});
    }
    return rows;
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

QVariant HistoryModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= COLUMN_COUNT)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return cell(row_at(index.row()), index.column());
    case Qt::TextAlignmentRole:
        return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    case Qt::UserRole:
        return row_at(index.row()).id;
    default:
        return {};
    }
}

QVariant HistoryModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= COLUMN_COUNT)
        return {};
    if (role == Qt::DisplayRole)
        return QString::fromLatin1(COLUMNS[static_cast<std::size_t>(section)].heading);
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    return {};
}

QString HistoryModel::column_key(int column)
{
    return QString::fromLatin1(COLUMNS.at(static_cast<std::size_t>(column)).key);
}

int HistoryModel::column_width(int column)
{
    return COLUMNS.at(static_cast<std::size_t>(column)).width;
}

} // namespace olvane
