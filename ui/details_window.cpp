/*
 * Composes the text for one stored event and shows it in a window of its own. show_event_details()
 * reads the row, lets two alerting settings decide whether and in what form the acknowledgement is
 * looked up, and passes the result to one of the two text builders. The reads come before any
 * widget is made, so one that throws leaves no half-built window.
 */
#include "ui/details_window.h"

#include "base/event_record.h"
#include "base/event_summary.h"
#include "history/alert_acknowledgements.h"
#include "history/history_database.h"
#include "notify/notification_settings.h"
#include "ui/text_view.h"

#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <QWidget>

namespace olvane {

QString event_details_text(const EventRecord& event, const QString& customer_name)
{
    return format_event(event, customer_name) + QLatin1Char('\n') + field_line(event, EMAIL_STATUS_FIELD) +
           QStringLiteral("\n\nRaw Avaya message:\n") + event.raw_message;
}

QString event_details_text(const EventRecord& event, const QString& customer_name,
                           const std::optional<QString>& acknowledged_at)
{
    // No value gives "Acknowledged: not yet".
    return format_event(event, customer_name) + QLatin1Char('\n') + field_line(event, EMAIL_STATUS_FIELD) +
           QStringLiteral("\nAcknowledged: ") + acknowledged_at.value_or(QStringLiteral("not yet")) +
           QStringLiteral("\n\nRaw Avaya message:\n") + event.raw_message;
}

QWidget* show_event_details(HistoryDatabase& history, const SettingsHolder& settings_holder, QWidget* main_window,
                            qint64 event_id)
{
    const std::optional<StoredRow> row = history.fetch_one(event_id);
    if (!row)
        return nullptr;
    // The customer name in effect now, not the one the event arrived under.
    const auto settings = settings_holder.current();
    const QString customer = text_view_customer_name(settings->customer_name.trimmed());
    QString text;
    // With recording off the line is left out altogether; "not yet" would suggest that an
    // acknowledgement is still awaited.
    if (!settings->alerting.record_acknowledgements) {
        text = event_details_text(row->to_event(), customer);
    } else if (!settings->alerting.record_ack_details) {
        text = event_details_text(row->to_event(), customer,
                                  fetch_acknowledgement(history.path(), event_id, history.read_wait_ms()));
    } else {
        // The full record is turned into text here; a missing record stays an empty optional and
        // so reads "not yet".
        const std::optional<Acknowledgement> acknowledgement =
            fetch_acknowledgement_record(history.path(), event_id, history.read_wait_ms());
        text = event_details_text(row->to_event(), customer,
                                  acknowledgement ? std::optional<QString>(acknowledgement_text(*acknowledgement))
                                                  : std::nullopt);
    }

    // Qt::Window makes it a separate window although it has a parent; it is still destroyed with
    // main_window.
    auto* window = new QWidget(main_window, Qt::Window);
    window->setObjectName(QStringLiteral("details_window"));
    // The returned pointer dangles once the window closes, so a caller that keeps it needs a
    // QPointer.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("Emergency Call Details"));
    window->resize(760, 590);

    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    QPlainTextEdit* view = read_only_text_view(QStringLiteral("details_text"), text, window);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    layout->addWidget(view);

    window->show();
    return window;
}

} // namespace olvane
