#pragma once

#include "base/event_record.h"

#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace olvane {

// A failure of the database engine, with SQLite's own description.
class DatabaseError : public std::runtime_error
{
public:
    explicit DatabaseError(const QString& text) : std::runtime_error(text.toStdString()), text_(text) {}
    const QString& text() const { return text_; }

private:
    QString text_;
};

// One row as read back: every column name in table order, with its value (id as qint64, the rest as
// QString, SQL NULL as a null QVariant).
struct StoredRow
{
    std::shared_ptr<const QStringList> columns;
    std::vector<QVariant> values;

    // The text of a column, empty for NULL or an unknown column.
    QString text(const QString& column) const;
    qint64 id() const;
    EventRecord to_event() const;
};

// The seven columns the history list shows, with the row's id; NULL reads as empty text.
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

// The history file. Every operation opens, uses and closes its own connection under one plain mutex,
// so it may be called from any thread.
class HistoryDatabase
{
public:
    // Creates the table when missing; throws DatabaseError when the file cannot be opened or created.
    explicit HistoryDatabase(QString path);
    HistoryDatabase(const HistoryDatabase&) = delete;
    HistoryDatabase& operator=(const HistoryDatabase&) = delete;

    const QString& path() const { return path_; }

    // Each throws DatabaseError on failure.
    qint64 insert(const EventRecord& event);
    void update_email_status(qint64 event_id, const QString& status);
    std::vector<StoredRow> fetch_all();
    std::optional<StoredRow> fetch_one(qint64 event_id);
    // Number of stored events, without reading them.
    long long count();

    // The list reads only what it shows: every id once per refresh, then the rows of a page as it scrolls.
    // Every id, newest first.
    std::vector<qint64> fetch_ids();
    // Up to `limit` rows with an id of at most `max_id`, newest first.
    std::vector<HistoryListRow> fetch_list_rows(qint64 max_id, int limit);

    // The highest id stored, or nothing for an empty history.
    std::optional<qint64> newest_id();
    // Every row with an id of at most `max_id`, oldest first, read `chunk_rows` at a time, each chunk in an
    // operation of its own, so a long export neither holds all rows in memory nor keeps inserts waiting.
    void for_each_row(qint64 max_id, int chunk_rows, const std::function<void(const StoredRow&)>& visit);

private:
    void _initialize();

    QString path_;
    std::mutex lock_;
};

} // namespace olvane
