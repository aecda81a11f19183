#include "ui/history_tab.h"

#include "base/message_queue.h"
#include "history/history_database.h"
#include "notify/notification_settings.h"
#include "tests/support/history_faults.h"
#include "tests/support/temp_folder.h"
#include "tests/ui/recording_dialogs.h"

#include <QDate>
#include <QDir>
#include <QFileInfo>

#include "tests/ui/page_services.h"

#include <gtest/gtest.h>

#include <memory>

namespace olvane {
namespace {

using testing::RecordingDialogs;
using testing::settings_named;

class CsvExportActionTest : public ::testing::Test, protected testing::PageServices
{
protected:
    // Built in the body, when the base has already made services and dialogs; as a member of the
    // derived class the tab is also destroyed before them.
    CsvExportActionTest() { tab = std::make_unique<HistoryTab>(services.database, services.settings, dialogs); }

    void run_sql(const char* sql) { EXPECT_EQ(testing::run_sql(services.paths.database_file, sql), QString()); }

    void insert_small_history()
    {
        EventRecord first;
        first.received_at = QStringLiteral("2025-03-07 09:15:02 AM");
        first.source_ip = QStringLiteral("10.0.0.5 (UDP)");
        first.dialed = QStringLiteral("911");
        first.result = QStringLiteral("Blocked / Failed");
        first.user_name = QStringLiteral(" Ann");        // leading blank: bare
        first.location = QStringLiteral("Lobby, North"); // comma: quoted
        first.email_status = QStringLiteral("Not enabled");
        first.raw_message = QStringLiteral("say \"911\"\nnow"); // quotes and a line feed
        services.database->insert(first);

        EventRecord second;
        second.received_at = QStringLiteral("2025-03-07 10:00:00 AM");
        second.dialed = QStringLiteral("*711");
        second.email_status = QStringLiteral("Sent");
        second.raw_message = QStringLiteral("plain");
        services.database->insert(second);
        // Makes the column a true NULL, which the export has to write as an empty field like any
        // empty text. The id is 2 because the table was empty before these two inserts.
        run_sql("UPDATE emergency_events SET location = NULL WHERE id = 2");
    }

    std::unique_ptr<HistoryTab> tab;
};

TEST_F(CsvExportActionTest, EmptyHistoryOpensNoDialog)
{
    tab->export_csv();

    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].kind, RecordingDialogs::Kind::information);
    EXPECT_EQ(dialogs.boxes[0].title, QStringLiteral("Export History"));
    EXPECT_EQ(dialogs.boxes[0].text, QStringLiteral("There are no events to export."));
    EXPECT_TRUE(dialogs.save_requests.empty());
}

TEST_F(CsvExportActionTest, WritesTheWholeHistoryOldestFirst)
{
    insert_small_history();
    // A comma and quotes in the name force the field to be wrapped and its quotes doubled: Acme,
    // "Main" becomes "Acme, ""Main""".
    services.settings->replace(settings_named(QStringLiteral("Acme, \"Main\"")));
    const QString path = folder.file(QStringLiteral("history.csv"));
    dialogs.save_answers.push_back(path);

    tab->export_csv();

    ASSERT_EQ(dialogs.save_requests.size(), 1u);
    const auto& request = dialogs.save_requests[0];
    EXPECT_EQ(request.title, QStringLiteral("Export Olvane History"));
    EXPECT_EQ(request.default_name, QStringLiteral("Olvane_History_") +
                                        QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) +
                                        QStringLiteral(".csv"));
    EXPECT_EQ(request.default_suffix, QStringLiteral("csv"));
    EXPECT_EQ(request.filters, (QStringList{QStringLiteral("CSV files (*.csv)"), QStringLiteral("All files (*.*)")}));

    // The byte order mark stands in a literal of its own: a hex escape takes in the hex digits
    // that follow it, and the c of customer_site is one. Records end in CR LF, while the line feed
    // inside raw_message stays bare within its quotes. Header and rows have 19 fields, so the run
    // of commas after *711 covers the empty ones from result to elin.
    const QByteArray expected = "\xEF\xBB\xBF"
                                "customer_site,id,received_at,source_ip,dialed,result,failure_cause,user_name,"
                                "user_extension,base_extension,extension_id,telephone_type,module,port,location,"
                                "called_number,elin,email_status,raw_message\r\n"
                                "\"Acme, \"\"Main\"\"\",1,2025-03-07 09:15:02 AM,10.0.0.5 (UDP),911,Blocked / Failed,,"
                                " Ann,,,,,,,\"Lobby, North\",,,Not enabled,\"say \"\"911\"\"\nnow\"\r\n"
                                "\"Acme, \"\"Main\"\"\",2,2025-03-07 10:00:00 AM,,*711,,,,,,,,,,,,,Sent,plain\r\n";
    EXPECT_EQ(testing::read_file(path), expected);

    ASSERT_EQ(dialogs.boxes.size(), 2u);
    EXPECT_EQ(dialogs.boxes[1].kind, RecordingDialogs::Kind::information);
    EXPECT_EQ(dialogs.boxes[1].title, QStringLiteral("Export History"));
    EXPECT_EQ(dialogs.boxes[1].text, QStringLiteral("History exported to:\n") + path);
}

TEST_F(CsvExportActionTest, EmptyCustomerNameIsNotConfigured)
{
    insert_small_history();
    const QString path = folder.file(QStringLiteral("history.csv"));
    dialogs.save_answers.push_back(path);

    tab->export_csv();

    // The line feed in the first event's raw_message splits that record too: piece 0 is the
    // header, piece 1 begins event 1 and piece 2 is the rest of its message.
    const QList<QByteArray> records = testing::read_file(path).split('\n');
    ASSERT_GE(records.size(), 3);
    EXPECT_TRUE(records[1].startsWith("Not configured,1,"));
}

TEST_F(CsvExportActionTest, CancelledDialogWritesNothingAndSaysNothing)
{
    insert_small_history();
    dialogs.save_answers.push_back(std::nullopt);

    tab->export_csv();

    // The one box is the save dialog itself; a second would mean that the cancel was reported.
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].kind, RecordingDialogs::Kind::save_file);
    EXPECT_EQ(QDir(folder.path()).entryList(QStringList{QStringLiteral("*.csv")}, QDir::Files), QStringList());
}

// Root ignores permission bits, so the targets fail by shape: under a regular file, or a folder itself.
TEST_F(CsvExportActionTest, UnwritableTargetShowsTheSystemErrorAndLeavesNoFile)
{
    insert_small_history();
    const QString blocker = folder.file(QStringLiteral("not_a_folder"));
    testing::write_file(blocker, "keep");
    const QString under_file = blocker + QStringLiteral("/history.csv");
    const QString folder_target = folder.file(QStringLiteral("a_folder"));
    ASSERT_TRUE(QDir().mkpath(folder_target));
    testing::write_file(folder_target + QStringLiteral("/inside.txt"), "inside");

    for (const QString& target : {under_file, folder_target}) {
        // The list of boxes keeps growing, so without this the second round would count four and
        // index 1 would still be the first round's error.
        dialogs.boxes.clear();
        dialogs.save_answers.push_back(target);
        tab->export_csv();

        ASSERT_EQ(dialogs.boxes.size(), 2u) << target.toStdString();
        EXPECT_EQ(dialogs.boxes[1].kind, RecordingDialogs::Kind::error);
        EXPECT_EQ(dialogs.boxes[1].title, QStringLiteral("Export History"));
        EXPECT_FALSE(dialogs.boxes[1].text.isEmpty());
    }
    EXPECT_EQ(testing::read_file(blocker), QByteArray("keep"));
    EXPECT_TRUE(QFileInfo(folder_target).isDir());
    EXPECT_EQ(testing::read_file(folder_target + QStringLiteral("/inside.txt")), QByteArray("inside"));
    // No half-written or temporary file left beside the targets.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden).size(), 2)
        << QDir(folder.path()).entryList(QDir::Files | QDir::Hidden).join(QLatin1Char(' ')).toStdString();
}

} // namespace
} // namespace olvane
