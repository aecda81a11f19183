#pragma once

#include <QString>
#include <QtGlobal>

#include <map>
#include <optional>

namespace olvane {

// When each alert was acknowledged, kept beside the event table (which it never changes) in the same
// history file. The table exists only once the operator has turned the recording on. Each call opens its own
// connection; callable from any thread. Every failure throws DatabaseError.

// How an alert ended, as stored with the details of an acknowledgement.
inline constexpr const char* ENDED_BY_BUTTON = "button";
inline constexpr const char* ENDED_BY_WINDOW_CLOSED = "window closed";
inline constexpr const char* ENDED_BY_LIST = "list";

// Who acknowledged and how, stored only while the option for them is on.
struct AcknowledgementDetails
{
    QString user; // the operating system's user name
    QString how;  // one of the ENDED_BY_ texts

    bool operator==(const AcknowledgementDetails&) const = default;
};

struct Acknowledgement
{
    QString acknowledged_at;
    // Empty for an acknowledgement recorded without them.
    AcknowledgementDetails details;
};

// Creates the table when missing; with_details also gives it the columns of the details, adding them to a
// table made without them.
void create_acknowledgement_table(const QString& database_file, bool with_details = false);
// Stores the moment of the first acknowledgement of an event, and the details when given; a later one for
// the same event changes nothing.
void record_acknowledgement(const QString& database_file, qint64 event_id, const QString& acknowledged_at,
                            const std::optional<AcknowledgementDetails>& details = std::nullopt);
// The stored moment, or nothing when the event was not acknowledged or the table does not exist. Waits
// wait_ms at the most for a lock another connection holds: a read on the GUI thread gives up sooner.
std::optional<QString> fetch_acknowledgement(const QString& database_file, qint64 event_id, int wait_ms = 10'000);
// The same with the details, empty when the table has no columns for them.
std::optional<Acknowledgement> fetch_acknowledgement_record(const QString& database_file, qint64 event_id,
                                                            int wait_ms = 10'000);
// The moments of the events with ids from first_id to last_id that were acknowledged; none without the table.
std::map<qint64, QString> fetch_acknowledgement_times(const QString& database_file, qint64 first_id, qint64 last_id,
                                                      int wait_ms = 10'000);
// The same with who and how, empty where the table has no columns for them or they were not kept.
std::map<qint64, Acknowledgement> fetch_acknowledgement_records(const QString& database_file, qint64 first_id,
                                                                qint64 last_id, int wait_ms = 10'000);
// "{time} by {user} ({how})", leaving out what was not recorded.
QString acknowledgement_text(const Acknowledgement& acknowledgement);

} // namespace olvane
