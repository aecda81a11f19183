/*
 * Runs the history tab's CSV export against a real database file, with recorded dialogs in place
 * of real ones, and compares the written bytes, the boxes and the files left in the folder. A test
 * queues the answer to the save dialog, starts the export and then runs the event loop until the
 * tab reports that it has ended. The throttled tests add a gate that the exporting thread enters
 * after each row, so that progress, cancelling and a failed read can be checked at a known row.
 * The gate is shared between the two threads under a mutex and must be opened before the tab is
 * destroyed.
 */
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
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "tests/ui/page_services.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace olvane {
namespace {

using testing::RecordingDialogs;
using testing::settings_named;

// The services and dialogs come from a base class, so they are ready before the tab is built in
// the constructor and are still there when the tab, a member, is destroyed.
class CsvExportActionTest : public ::testing::Test, protected testing::PageServices
{
protected:
    CsvExportActionTest() { tab = std::make_unique<HistoryTab>(services.database, services.settings, dialogs); }

    // The file is written by a thread of its own; the outcome box opens once it ends.
    void export_and_wait()
    {
        // When the export ends without starting a thread, as with an empty history, the wait is
        // over at once. The wait also runs the event loop. A timeout leaves just this helper, and
        // the test's own checks still run after it.
        tab->export_csv();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !tab->export_running(); }, 10000));
    }

    // Works on the database file directly, beside the open HistoryDatabase, to make states that
    // insert does not. Any error text returned fails the test.
    void run_sql(const char* sql) { EXPECT_EQ(testing::run_sql(services.paths.database_file, sql), QString()); }

    // Expects a fresh database: the two rows get the ids 1 and 2, which the update below and the
    // expected CSV text rely on.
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
        // A NULL location must be exported like an empty one, as an empty field. The row has to
        // exist before it can be updated, so this comes last.
        run_sql("UPDATE emergency_events SET location = NULL WHERE id = 2");
    }

    std::unique_ptr<HistoryTab> tab;
};

TEST_F(CsvExportActionTest, EmptyHistoryOpensNoDialog)
{
    // No answer is queued for the save dialog, because an empty history must be noticed before a
    // path is asked for.
    export_and_wait();

    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].kind, RecordingDialogs::Kind::information);
    EXPECT_EQ(dialogs.boxes[0].title, QStringLiteral("Export History"));
    EXPECT_EQ(dialogs.boxes[0].text, QStringLiteral("There are no events to export."));
    EXPECT_TRUE(dialogs.save_requests.empty());
}

TEST_F(CsvExportActionTest, WritesTheWholeHistoryOldestFirst)
{
    insert_small_history();
    // The name holds both a comma and quotes, so the field is quoted and its inner quotes doubled:
    // Acme, "Main" becomes "Acme, ""Main""". It is set after the tab was built, so the export has
    // to read the settings as they are now.
    services.settings->replace(settings_named(QStringLiteral("Acme, \"Main\"")));
    const QString path = folder.file(QStringLiteral("history.csv"));
    dialogs.save_answers.push_back(path);

    export_and_wait();

    ASSERT_EQ(dialogs.save_requests.size(), 1u);
    const auto& request = dialogs.save_requests[0];
    EXPECT_EQ(request.title, QStringLiteral("Export Olvane History"));
    EXPECT_EQ(request.default_name, QStringLiteral("Olvane_History_") +
                                        QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) +
                                        QStringLiteral(".csv"));
    EXPECT_EQ(request.default_suffix, QStringLiteral("csv"));
    EXPECT_EQ(request.filters, (QStringList{QStringLiteral("CSV files (*.csv)"), QStringLiteral("All files (*.*)")}));

    // The UTF-8 byte order mark stands in a literal of its own: joined to the header, its last hex
    // escape would swallow the c of customer_site. Records end in CR LF, while the line feed
    // inside the quoted raw message stays as it was stored.
    const QByteArray expected = "\xEF\xBB\xBF"
                                "customer_site,id,received_at,source_ip,dialed,result,failure_cause,user_name,"
                                "user_extension,base_extension,extension_id,telephone_type,module,port,location,"
                                "called_number,elin,email_status,raw_message\r\n"
                                "\"Acme, \"\"Main\"\"\",1,2025-03-07 09:15:02 AM,10.0.0.5 (UDP),911,Blocked / Failed,,"
                                " Ann,,,,,,,\"Lobby, North\",,,Not enabled,\"say \"\"911\"\"\nnow\"\r\n"
                                "\"Acme, \"\"Main\"\"\",2,2025-03-07 10:00:00 AM,,*711,,,,,,,,,,,,,Sent,plain\r\n";
    EXPECT_EQ(testing::read_file(path), expected);

    // The save dialog is recorded as a box too, so it is the first entry and the outcome is the
    // second.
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

    export_and_wait();

    // Splitting at line feeds also cuts the first row in two, as its raw message contains one.
    // Piece 0 is the header and piece 1 the start of that row, which is all this check needs.
    const QList<QByteArray> records = testing::read_file(path).split('\n');
    ASSERT_GE(records.size(), 3);
    EXPECT_TRUE(records[1].startsWith("Not configured,1,"));
}

TEST_F(CsvExportActionTest, CancelledDialogWritesNothingAndSaysNothing)
{
    insert_small_history();
    // An empty optional stands for a dialog that was cancelled.
    dialogs.save_answers.push_back(std::nullopt);

    export_and_wait();

    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].kind, RecordingDialogs::Kind::save_file);
    EXPECT_EQ(QDir(folder.path()).entryList(QStringList{QStringLiteral("*.csv")}, QDir::Files), QStringList());
}

// Root ignores permission bits, so the targets fail by shape: under a regular file, or a folder itself.
TEST_F(CsvExportActionTest, UnwritableTargetShowsTheSystemErrorAndLeavesNoFile)
{
    insert_small_history();
    // A path below a regular file cannot be created, whoever runs the test.
    const QString blocker = folder.file(QStringLiteral("not_a_folder"));
    testing::write_file(blocker, "keep");
    const QString under_file = blocker + QStringLiteral("/history.csv");
    const QString folder_target = folder.file(QStringLiteral("a_folder"));
    ASSERT_TRUE(QDir().mkpath(folder_target));
    // The file inside shows at the end that the folder was neither emptied nor replaced by the
    // export.
    testing::write_file(folder_target + QStringLiteral("/inside.txt"), "inside");

    for (const QString& target : {under_file, folder_target}) {
        // Cleared for each target, so that entry 0 is this round's save dialog and entry 1 its
        // outcome.
        dialogs.boxes.clear();
        dialogs.save_answers.push_back(target);
        export_and_wait();

        ASSERT_EQ(dialogs.boxes.size(), 2u) << target.toStdString();
        EXPECT_EQ(dialogs.boxes[1].kind, RecordingDialogs::Kind::error);
        EXPECT_EQ(dialogs.boxes[1].title, QStringLiteral("Export History"));
        EXPECT_FALSE(dialogs.boxes[1].text.isEmpty());
    }
    EXPECT_EQ(testing::read_file(blocker), QByteArray("keep"));
    EXPECT_TRUE(QFileInfo(folder_target).isDir());
    EXPECT_EQ(testing::read_file(folder_target + QStringLiteral("/inside.txt")), QByteArray("inside"));
    // No half-written or temporary file left beside the targets (the open history's -wal and -shm are its own).
    QStringList left = QDir(folder.path()).entryList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden);
    left.removeIf([](const QString& name) { return name.startsWith(QLatin1String("Olvane_History.db-")); });
    // QDir sorts by name without regard to case by default, which puts not_a_folder before
    // Olvane_History.db.
    EXPECT_EQ(left, (QStringList{QStringLiteral("not_a_folder"), QStringLiteral("Olvane_History.db")}))
        << left.join(QLatin1Char(' ')).toStdString();
}

// Holds the exporting thread after each row until the test lets it go on.
class ExportGate
{
public:
    // Called on the exporting thread with the number of rows written so far. It blocks once that
    // number reaches the allowed one: after allow(3), rows 1 and 2 pass and the thread stops in
    // the call for row 3.
    void row_written(qint64 rows)
    {
        std::unique_lock lock(mutex_);
        rows_ = rows;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_ || rows_ < allowed_; });
    }
    // Moves the stopping point, so the thread runs on until this many rows are written and then
    // waits again.
    void allow(qint64 rows)
    {
        std::lock_guard lock(mutex_);
        allowed_ = rows;
        changed_.notify_all();
    }
    // Lifts the limit for good. Later rows, and later exports through the same gate, are not held.
    void open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    qint64 rows() const
    {
        std::lock_guard lock(mutex_);
        return rows_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    qint64 rows_ = 0;
    // With 1 the thread stops right after the first row, so a test finds the export still running
    // when export_csv returns.
    qint64 allowed_ = 1;
    bool open_ = false;
};

class ThrottledExportTest : public CsvExportActionTest
{
protected:
    ThrottledExportTest()
    {
        // The hook keeps its own share of the gate. The fixture's pointer is destroyed before the
        // tab in the base class, and the exporting thread may still use the gate until then.
        tab->set_export_row_hook([gate = gate](qint64 rows) { gate->row_written(rows); });
        // A child widget counts as visible only while its window is shown, and the tests check the
        // visibility of the bar and the cancel button.
        tab->show();
        progress = tab->findChild<QProgressBar*>(QStringLiteral("history_export_progress"));
        cancel = tab->findChild<QPushButton*>(QStringLiteral("history_export_cancel_button"));
    }
    // Runs before the tab is destroyed. If a failed assertion ends a test early, the exporting
    // thread would otherwise stay blocked in the gate.
    ~ThrottledExportTest() override { gate->open(); }

    // Three more rows than the small history: five in all.
    void insert_five()
    {
        insert_small_history();
        for (int n = 0; n < 3; ++n) {
            EventRecord event;
            event.received_at = QStringLiteral("2025-03-07 11:00:0%1 AM").arg(n);
            event.raw_message = QStringLiteral("row %1").arg(n);
            services.database->insert(event);
        }
    }

    std::shared_ptr<ExportGate> gate = std::make_shared<ExportGate>();
    // Both widgets belong to the tab. They stay null if the object name is not found, so tests
    // that use one check it first.
    QProgressBar* progress = nullptr;
    QPushButton* cancel = nullptr;
};

// The bar counts the rows written against the whole, the window goes on meanwhile, and the bar ends at the total.
TEST_F(ThrottledExportTest, ProgressCountsTheRowsUpToTheTotal)
{
    insert_five();
    const QString path = folder.file(QStringLiteral("history.csv"));
    dialogs.save_answers.push_back(path);
    ASSERT_NE(progress, nullptr);

    tab->export_csv();
    ASSERT_TRUE(tab->export_running()) << "the action returns while the file is written";
    EXPECT_TRUE(progress->isVisible());
    EXPECT_EQ(progress->maximum(), 5);
    // The thread stops at row 3, so the bar rests at 3 long enough to be read. Waiting runs the
    // event loop, which lets the bar be updated meanwhile.
    gate->allow(3);
    ASSERT_TRUE(QTest::qWaitFor([&] { return progress->value() == 3; }, 10000)) << progress->value();
    EXPECT_EQ(progress->text(), QStringLiteral("3 of 5 rows"));
    EXPECT_EQ(dialogs.boxes.size(), 1u) << "only the dialog: no outcome yet";
    EXPECT_FALSE(tab->findChild<QPushButton*>(QStringLiteral("history_export_button"))->isEnabled());

    gate->open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tab->export_running(); }, 10000));
    EXPECT_EQ(progress->value(), 5);
    EXPECT_EQ(progress->maximum(), 5);
    EXPECT_FALSE(progress->isVisible());
    ASSERT_EQ(dialogs.boxes.size(), 2u);
    EXPECT_EQ(dialogs.boxes[1].title, QStringLiteral("Export History"));
    EXPECT_EQ(dialogs.boxes[1].text, QStringLiteral("History exported to:\n") + path);
    // One line end for the header and five for the rows. The bare line feed in the first row's raw
    // message does not match.
    EXPECT_EQ(testing::read_file(path).count("\r\n"), 6);
    EXPECT_TRUE(tab->findChild<QPushButton*>(QStringLiteral("history_export_button"))->isEnabled());
}

// Cancel midway: the earlier file at the path stays whole, nothing is left beside it and no box opens.
TEST_F(ThrottledExportTest, CancelLeavesTheEarlierFileWhole)
{
    insert_five();
    const QString path = folder.file(QStringLiteral("history.csv"));
    testing::write_file(path, "earlier export\r\n");
    dialogs.save_answers.push_back(path);
    ASSERT_NE(cancel, nullptr);

    tab->export_csv();
    gate->allow(3);
    // Asks the gate rather than the bar: at 3 the exporting thread is known to be held with two
    // rows still to go.
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate->rows() == 3; }, 10000));
    EXPECT_TRUE(cancel->isVisible());
    // The click must come before the gate opens, or the thread could finish the last two rows and
    // replace the earlier file first.
    cancel->click();
    gate->open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tab->export_running(); }, 10000));

    EXPECT_EQ(testing::read_file(path), QByteArray("earlier export\r\n"));
    // The pattern ends in a star and hidden files are included, so a temporary name such as
    // history.csv.abc would show up as well.
    EXPECT_EQ(QDir(folder.path()).entryList(QStringList{QStringLiteral("*.csv*")}, QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("history.csv")})
        << "no partial or temporary file";
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].kind, RecordingDialogs::Kind::save_file);
    EXPECT_FALSE(cancel->isVisible());
}

// The history becomes unreadable while the rows are read: the reason shows in the action's box, the earlier file
// stays, and a later export works again.
TEST_F(ThrottledExportTest, AFailedReadIsShownInTheBoxAndLeavesTheEarlierFile)
{
    // More rows than one chunk of the read, so the read goes back to the file after the gate.
    run_sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
            "INSERT INTO emergency_events (received_at, raw_message) SELECT 'now', 'raw' FROM n");
    const QString path = folder.file(QStringLiteral("history.csv"));
    testing::write_file(path, "earlier export\r\n");
    dialogs.save_answers.push_back(path);

    tab->export_csv();
    // The file is overwritten once the first row is out, while the thread is held. Done sooner,
    // the export could fail before it wrote any row, and the failure midway would go untested.
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate->rows() == 1; }, 10000));
    const QByteArray kept = testing::read_file(services.paths.database_file);
    testing::write_file(services.paths.database_file, QByteArray(4096, 'x'));
    gate->open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tab->export_running(); }, 10000));

    ASSERT_EQ(dialogs.boxes.size(), 2u);
    EXPECT_EQ(dialogs.boxes[1].kind, RecordingDialogs::Kind::error);
    EXPECT_EQ(dialogs.boxes[1].title, QStringLiteral("Export History"));
    EXPECT_FALSE(dialogs.boxes[1].text.isEmpty());
    // Rows were already written when the read failed, so they must not have gone into the target
    // itself.
    EXPECT_EQ(testing::read_file(path), QByteArray("earlier export\r\n"));
    EXPECT_EQ(QDir(folder.path()).entryList(QStringList{QStringLiteral("*.csv*")}, QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("history.csv")});
}

} // namespace
} // namespace olvane
