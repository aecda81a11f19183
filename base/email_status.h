#pragma once

#include <QString>

#include <mutex>
#include <optional>

namespace olvane {

// The words a stored event's e-mail status is written in; the history and its CSV keep them as they are.
QString pending_email_status();     // the alert e-mail is on its way
QString not_enabled_email_status(); // automatic e-mail was off when the event came in
QString sent_email_status();

// Longest failure text kept in a stored e-mail status; the message box always shows the whole text.
constexpr qsizetype MAX_STATUS_REASON_CHARACTERS = 120;

// The failed status with the first 120 characters (code points, a surrogate pair never split) of the failure.
QString failed_email_status(const QString& failure);

// Where the store and the alert e-mail job of an event announced before its row was committed meet: the
// store names the row's id once it is committed, the job its final status once it ends. Whichever comes
// second gets what the other left and writes the status, so the row ends as one stored at once would.
class LateRowStatus
{
public:
    // The store: the row is committed. The status to write, if the job has ended already.
    std::optional<QString> stored(qint64 id);
    // The job: its final status. The row to write it to, if it is committed already.
    std::optional<qint64> finished(const QString& status);

private:
    std::mutex mutex_;
    std::optional<qint64> id_;
    std::optional<QString> status_;
};

} // namespace olvane
