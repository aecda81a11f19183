/*
 * Checks how a stored acknowledgement is shown in the details window and in the history list,
 * depending on the options. The fixture writes two calls and one acknowledgement to a real
 * database file. One test then opens the details window under different settings, while the other
 * drives a single HistoryModel through showing the extra column, a call that stops being open, a
 * later acknowledgement and hiding the column again.
 */
#include "history/alert_acknowledgements.h"
#include "history/history_database.h"
#include "notify/notification_settings.h"
#include "tests/support/temp_folder.h"
#include "ui/details_window.h"
#include "ui/history_model.h"

#include <QPlainTextEdit>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace olvane {
namespace {

// Two stored calls, the first acknowledged with who and how.
class AcknowledgementDetailsTest : public ::testing::Test
{
protected:
    AcknowledgementDetailsTest()
    {
        // The minute tells the calls apart: n = 1 gives 09:11:00, n = 2 gives 09:12:00. In a new
        // database they get the ids 1 and 2, which the tests use as fixed numbers.
        for (int n = 1; n <= 2; ++n) {
            EventRecord event;
            event.received_at = QStringLiteral("2025-03-07 09:1%1:00 AM").arg(n);
            event.raw_message = QStringLiteral("CALL 911");
            database->insert(event);
        }
        record_acknowledgement(database->path(), 1, QStringLiteral("2025-03-07 09:12:30 AM"),
                               AcknowledgementDetails{QStringLiteral("nurse"), QLatin1String(ENDED_BY_BUTTON)});
    }

    // Opens the window for call 1 under fresh settings and copies its text out before the parent
    // widget goes. Without a window the text is empty.
    QString details_text(bool record, bool details)
    {
        NotificationSettings settings;
        settings.alerting.record_acknowledgements = record;
        settings.alerting.record_ack_details = details;
        const SettingsHolder holder(settings);
        QWidget parent;
        QWidget* window = show_event_details(*database, holder, &parent, 1);
        return window ? window->findChild<QPlainTextEdit*>(QStringLiteral("details_text"))->toPlainText() : QString();
    }

    // Declared before the database, which takes its path from it; the database is therefore also
    // destroyed first, before the folder is removed.
    testing::TempFolder folder;
    std::shared_ptr<HistoryDatabase> database =
        std::make_shared<HistoryDatabase>(folder.file(QStringLiteral("history.db")));
};

TEST_F(AcknowledgementDetailsTest, TheDetailsWindowSaysWhoAndHowOnlyWithTheOption)
{
    EXPECT_FALSE(details_text(false, false).contains(QStringLiteral("Acknowledged")));
    // The line breaks on both sides pin the whole line: a name or way added after the time would
    // fail here.
    EXPECT_TRUE(details_text(true, false).contains(QStringLiteral("\nAcknowledged: 2025-03-07 09:12:30 AM\n\n")));
    EXPECT_TRUE(details_text(true, true)
                    .contains(QStringLiteral("\nAcknowledged: 2025-03-07 09:12:30 AM by nurse (button)\n\n")))
        << details_text(true, true).toStdString();
}

TEST_F(AcknowledgementDetailsTest, TheHistoryListGainsAnAcknowledgedColumnOnlyWhileShown)
{
    HistoryModel model(database);
    model.refresh();
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.columnCount(), 7);
    // The seven usual columns are 0 to 6, so 7 is the first index past them.
    EXPECT_FALSE(model.headerData(7, Qt::Horizontal).isValid());

    model.set_acknowledged_shown(true);
    model.refresh();
    ASSERT_EQ(model.columnCount(), 8);
    EXPECT_EQ(model.headerData(7, Qt::Horizontal).toString(), QStringLiteral("Acknowledged"));
    // Newest first: the second call has no record; while it is open here its cell is blank, once it is
    // not, nothing was kept for it.
    bool second_open = true;
    // Captures second_open by reference, so changing the flag below changes the answer without a
    // new check being set.
    model.set_open_check([&](qint64 id) { return id == 2 && second_open; });
    EXPECT_EQ(model.data(model.index(0, 7)).toString(), QString());
    EXPECT_EQ(model.data(model.index(1, 7)).toString(), QStringLiteral("2025-03-07 09:12:30 AM by nurse (button)"));
    // The received time proves that row 1 is the first call, 09:11.
    EXPECT_EQ(model.data(model.index(1, 0)).toString(), QStringLiteral("2025-03-07 09:11:00 AM"));
    second_open = false;
    // Read without a refresh in between: the cell follows the open check at once.
    EXPECT_EQ(model.data(model.index(0, 7)).toString(), QStringLiteral("Not recorded"));

    // A later acknowledgement shows once the list is read again, with only what was kept.
    record_acknowledgement(database->path(), 2, QStringLiteral("2025-03-07 09:13:00 AM"));
    model.refresh();
    EXPECT_EQ(model.data(model.index(0, 7)).toString(), QStringLiteral("2025-03-07 09:13:00 AM"));

    model.set_acknowledged_shown(false);
    // The column goes at once, without another refresh.
    EXPECT_EQ(model.columnCount(), 7);
}

} // namespace
} // namespace olvane
