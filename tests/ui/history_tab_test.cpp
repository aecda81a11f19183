#include "ui/history_tab.h"

#include "base/event_summary.h"
#include "base/message_queue.h"
#include "history/history_database.h"
#include "notify/notification_settings.h"
#include "tests/support/history_faults.h"
#include "tests/support/temp_folder.h"
#include "tests/ui/recording_dialogs.h"
#include "ui/details_window.h"
#include "ui/history_model.h"

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QWheelEvent>

#include "tests/ui/page_services.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sqlite3.h>

#include <memory>
#include <thread>

namespace olvane {
namespace {

using testing::RecordingDialogs;
using testing::settings_named;

// More rows than the list shows at once, in one statement.
constexpr const char* SIXTY_ROWS = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
                                   "INSERT INTO emergency_events (received_at, raw_message) SELECT 'now', 'raw' FROM n";

// Only the user and the email status vary. The raw message ends in the user name, so the text of a
// details window tells which event it belongs to.
EventRecord make_event(const QString& user, const QString& email_status)
{
    EventRecord event;
    event.received_at = QStringLiteral("2025-03-07 09:15:02 AM");
    event.source_ip = QStringLiteral("10.0.0.5 (UDP)");
    event.dialed = QStringLiteral("911");
    event.result = QStringLiteral("Blocked / Failed");
    event.user_name = user;
    event.user_extension = QStringLiteral("238");
    event.location = QStringLiteral("Main Lobby");
    event.email_status = email_status;
    event.raw_message = QStringLiteral("Emergency call 911 by ") + user;
    return event;
}

// The services and the dialogs come from the PageServices base, which is destroyed after the
// members of this class. The main window, and the tab inside it, are therefore gone before the
// database and the settings are.
class HistoryTabTest : public ::testing::Test, protected testing::PageServices
{
protected:
    HistoryTabTest()
    {
        main_window.resize(1000, 700);
        // The main window owns the tab as its Qt parent, so nothing here deletes it.
        tab = new HistoryTab(services.database, services.settings, dialogs, &main_window);
        tab->resize(1000, 700);
    }

    QList<QWidget*> details_windows() const
    {
        // Details windows are parented to the main window and not to the tab, so its direct
        // children are enough to search. A closed window drops out of the result only once Qt has
        // deleted it.
        return main_window.findChildren<QWidget*>(QStringLiteral("details_window"), Qt::FindDirectChildrenOnly);
    }

    // Reads from the model and not from the view, so the row need not be scrolled into sight.
    // Asking for a cell can make the model read and keep that row's page, which the tests on stale
    // rows rely on.
    QString cell(int row, int column) const { return tab->history_model()->index(row, column).data().toString(); }

    // Goes through the view, so it sets the current cell that key presses act on as well as the
    // selection. In single selection mode it replaces an earlier choice.
    void select_row(int row) { tab->history_tree()->selectRow(row); }

    QWidget main_window;
    HistoryTab* tab = nullptr;
};

TEST_F(HistoryTabTest, ListShowsSevenFixedColumnsThatScrollSideways)
{
    QTableView* tree = tab->findChild<QTableView*>(QStringLiteral("history_tree"));
    ASSERT_EQ(tree, tab->history_tree());
    EXPECT_FALSE(tree->verticalHeader()->isVisible());
    EXPECT_EQ(tree->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(tree->verticalHeader()->defaultSectionSize(), 27);

    const QStringList headings{QStringLiteral("Received"), QStringLiteral("Dialed"),   QStringLiteral("Extension"),
                               QStringLiteral("User"),     QStringLiteral("Location"), QStringLiteral("Result"),
                               QStringLiteral("Email")};
    const QList<int> widths{190, 90, 110, 180, 220, 170, 420};
    QHeaderView* header = tree->horizontalHeader();
    ASSERT_EQ(tab->history_model()->columnCount(), 7);
    // Showing the window and processing events forces the layout; until then the scroll ranges
    // checked below are not worked out.
    main_window.show();
    main_window.resize(900, 600); // narrower than the 1,380 pixels of the columns
    QCoreApplication::processEvents();
    for (int column = 0; column < 7; ++column) {
        EXPECT_EQ(tab->history_model()->headerData(column, Qt::Horizontal).toString(), headings[column]);
        EXPECT_EQ(header->sectionSize(column), widths[column]) << column;
    }
    // Without stretching, the Email column keeps its 420 pixels in a window of any width, and what
    // does not fit goes to the scroll bar.
    EXPECT_FALSE(header->stretchLastSection());
    EXPECT_EQ(header->minimumSectionSize(), 60);
    EXPECT_GT(tree->horizontalScrollBar()->maximum(), 0);
    // A named scroll bar of the tab stands in for the view's own. The two must agree in range, and
    // moving this one must move the view.
    auto* horizontal = tab->findChild<QScrollBar*>(QStringLiteral("history_horizontal_scroll_bar"));
    ASSERT_NE(horizontal, nullptr);
    EXPECT_EQ(horizontal->maximum(), tree->horizontalScrollBar()->maximum());
    // At least 1,380 - 900 = 480 pixels do not fit, so 200 lies inside the range and is not
    // clamped. This needs scrolling by pixels: by whole columns the range would end below 7.
    horizontal->setValue(200);
    EXPECT_EQ(tree->horizontalScrollBar()->value(), 200);
}

TEST_F(HistoryTabTest, RefreshListsStoredEventsNewestFirstKeyedById)
{
    tab->refresh_history();
    EXPECT_EQ(tab->history_model()->rowCount(), 0);

    services.database->insert(make_event(QStringLiteral("Ann"), QStringLiteral("Not enabled")));
    services.database->insert(make_event(QStringLiteral("Bob"), QStringLiteral("Pending")));
    EventRecord blank = make_event(QString(), QString());
    blank.location.clear();
    services.database->insert(blank);
    tab->refresh_history();

    ASSERT_EQ(tab->history_model()->rowCount(), 3);
    // The three inserts get ids 1 to 3 in order, so the blank event (3) is at row 0, Bob (2) at
    // row 1 and Ann (1) at row 2.
    EXPECT_EQ(tab->history_model()->key_at(0), QStringLiteral("3"));
    EXPECT_EQ(tab->history_model()->key_at(2), QStringLiteral("1"));
    const QStringList bob{QStringLiteral("2025-03-07 09:15:02 AM"),
                          QStringLiteral("911"),
                          QStringLiteral("238"),
                          QStringLiteral("Bob"),
                          QStringLiteral("Main Lobby"),
                          QStringLiteral("Blocked / Failed"),
                          QStringLiteral("Pending")};
    for (int column = 0; column < 7; ++column)
        EXPECT_EQ(cell(1, column), bob[column]) << column;
    // Empty values stay empty in the list: no fallback words.
    EXPECT_EQ(cell(0, 3), QString());
    EXPECT_EQ(cell(0, 4), QString());
    EXPECT_EQ(cell(0, 6), QString());
    EXPECT_EQ(cell(2, 6), QStringLiteral("Not enabled"));
}

TEST_F(HistoryTabTest, LongHistoryListsEveryRowAcrossPages)
{
    // More rows than the model keeps pages for, read in both directions.
    const int total = HistoryModel::PAGE_ROWS * static_cast<int>(HistoryModel::CACHED_PAGES + 2) + 7;
    // A connection of its own bypasses the program's database object, so the tab learns of these
    // rows only from the refresh further down.
    sqlite3* connection = nullptr;
    ASSERT_EQ(sqlite3_open(services.paths.database_file.toUtf8().constData(), &connection), SQLITE_OK);
    // One transaction for the lot; the program's own inserts commit one at a time.
    sqlite3_exec(connection, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(connection,
                       "INSERT INTO emergency_events (received_at, user_name, email_status, raw_message) "
                       "VALUES ('2025-03-07 09:15:02 AM', 'Caller ' || ?, 'Sent', 'raw')",
                       -1, &insert, nullptr);
    for (int n = 1; n <= total; ++n) {
        // SQLite joins the bound number to the text, so n = 1 stores "Caller 1". Ids count from 1
        // as well, which makes the caller's number equal to the id.
        sqlite3_bind_int(insert, 1, n);
        ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
        // A statement that has been stepped must be reset before its parameter can be bound again;
        // otherwise the next bind is refused.
        sqlite3_reset(insert);
    }
    // Finalized before the close, because sqlite3_close refuses a connection that still has
    // statements.
    sqlite3_finalize(insert);
    ASSERT_EQ(sqlite3_exec(connection, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(connection);
    tab->refresh_history();

    ASSERT_EQ(tab->history_model()->rowCount(), total);
    // Starts at the oldest row, jumps to the top and about the middle, and comes back to the
    // oldest, so pages are asked for out of order and one row is read twice. Row 0 must be id
    // total and row total - 1 must be id 1; a page placed one row off would fail here.
    for (int row : {total - 1, 0, HistoryModel::PAGE_ROWS, total / 2, total - 1, 1}) {
        EXPECT_EQ(tab->history_model()->key_at(row), QString::number(total - row));
        EXPECT_EQ(cell(row, 3), QStringLiteral("Caller %1").arg(total - row)) << row;
    }
}

// Ids that another program removed are not listed: the list ends up with exactly the stored rows, in order,
// once the blocks around them have been read, and new events still join at the top.
TEST_F(HistoryTabTest, IdsRemovedByAnotherProgramLeaveTheList)
{
    ASSERT_EQ(testing::run_sql(services.paths.database_file,
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 700) "
                               "INSERT INTO emergency_events (received_at, user_name, raw_message) "
                               "SELECT 'now', 'Caller ' || i, 'raw' FROM n"),
              QString());
    ASSERT_EQ(testing::run_sql(services.paths.database_file,
                               "DELETE FROM emergency_events WHERE id = 5 OR id BETWEEN 200 AND 520 OR id = 699"),
              QString());
    tab->refresh_history();
    HistoryModel* model = tab->history_model();
    // Every row read, as scrolling through would; the rows found missing go at the next turn of the loop.
    for (int pass = 0; pass < 3; ++pass) {
        for (int row = 0; row < model->rowCount(); ++row)
            model->row_at(row);
        QCoreApplication::processEvents();
    }
    const std::vector<qint64> stored = services.database->fetch_ids();
    ASSERT_EQ(model->rowCount(), static_cast<int>(stored.size()));
    for (int row = 0; row < model->rowCount(); ++row) {
        ASSERT_EQ(model->id_at(row), stored[static_cast<std::size_t>(row)]) << row;
        EXPECT_EQ(cell(row, 3), QStringLiteral("Caller %1").arg(stored[static_cast<std::size_t>(row)])) << row;
    }

    services.database->insert(make_event(QStringLiteral("Ann"), QStringLiteral("Sent")));
    tab->show_new_events();
    ASSERT_EQ(model->rowCount(), static_cast<int>(stored.size()) + 1);
    EXPECT_EQ(cell(0, 3), QStringLiteral("Ann"));
    EXPECT_EQ(model->id_at(1), 700);
    EXPECT_EQ(model->id_at(2), 698);
}

// New events join at the top as inserted rows: the view keeps its state, and rows already read are not read
// again (a cell changed behind the list's back stays as read until a full refresh).
TEST_F(HistoryTabTest, NewEventsAreAddedAtTheTopWithoutReadingTheListAgain)
{
    // Two full pages and a part, so both a page that stays and the partly filled top page are seen.
    const QString rows = QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                                        "INSERT INTO emergency_events (received_at, user_name, email_status, "
                                        "raw_message) SELECT 'now', 'Old ' || i, 'Sent', 'raw' FROM n")
                             .arg(2 * HistoryModel::PAGE_ROWS + 3);
    ASSERT_EQ(testing::run_sql(services.paths.database_file, rows.toUtf8()), QString());
    tab->refresh_history();
    HistoryModel* model = tab->history_model();
    const int before = model->rowCount();
    const int oldest = before - 1;
    EXPECT_EQ(cell(oldest, 3), QStringLiteral("Old 1"));
    EXPECT_EQ(cell(0, 3), QStringLiteral("Old %1").arg(before));
    services.database->update_email_status(1, QStringLiteral("Changed"));
    select_row(5);

    QSignalSpy resets(model, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
    const qint64 ann = services.database->insert(make_event(QStringLiteral("Ann"), QStringLiteral("Pending")));
    services.database->insert(make_event(QStringLiteral("Bob"), QStringLiteral("Pending")));
    tab->show_new_events();

    EXPECT_TRUE(resets.isEmpty());
    ASSERT_EQ(inserted.size(), 1);
    EXPECT_EQ(inserted.front().at(1).toInt(), 0);
    EXPECT_EQ(inserted.front().at(2).toInt(), 1);
    ASSERT_EQ(model->rowCount(), before + 2);
    EXPECT_EQ(model->key_at(0), QString::number(ann + 1));
    EXPECT_EQ(cell(0, 3), QStringLiteral("Bob"));
    EXPECT_EQ(cell(1, 3), QStringLiteral("Ann"));
    EXPECT_EQ(cell(2, 3), QStringLiteral("Old %1").arg(before));
    EXPECT_EQ(cell(oldest + 2, 6), QStringLiteral("Sent")) << "read before; not read again";
    EXPECT_TRUE(tab->history_tree()->selectionModel()->selectedRows().isEmpty()) << "as after any refresh";

    tab->show_new_events();
    EXPECT_EQ(model->rowCount(), before + 2) << "nothing new, nothing added";
    tab->refresh_history();
    EXPECT_EQ(cell(oldest + 2, 6), QStringLiteral("Changed"));
}

// The operator reading further down keeps the rows in view while new events join at the top; at the top the
// newest come into view.
TEST_F(HistoryTabTest, NewEventsLeaveTheRowsInViewWhereTheyAre)
{
    ASSERT_EQ(testing::run_sql(services.paths.database_file, SIXTY_ROWS), QString());
    tab->refresh_history();
    main_window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main_window));
    QTableView* tree = tab->history_tree();
    const auto top_key = [&] { return tab->history_model()->key_at(tree->rowAt(0)); };
    tree->verticalScrollBar()->setValue(20);
    const QString reading = top_key();

    services.database->insert(make_event(QStringLiteral("Ann"), QStringLiteral("Sent")));
    services.database->insert(make_event(QStringLiteral("Bob"), QStringLiteral("Sent")));
    tab->show_new_events();
    QCoreApplication::processEvents();
    EXPECT_EQ(top_key(), reading);

    tree->verticalScrollBar()->setValue(0);
    services.database->insert(make_event(QStringLiteral("Cy"), QStringLiteral("Sent")));
    tab->show_new_events();
    QCoreApplication::processEvents();
    EXPECT_EQ(tree->verticalScrollBar()->value(), 0);
    EXPECT_EQ(cell(tree->rowAt(0), 3), QStringLiteral("Cy"));
}

// A history that is not the one listed (replaced by another file) is read whole, never merged.
TEST_F(HistoryTabTest, AHistoryThatWentBackIsReadWhole)
{
    for (int n = 1; n <= 3; ++n)
        services.database->insert(make_event(QStringLiteral("Old %1").arg(n), QStringLiteral("Sent")));
    tab->refresh_history();
    ASSERT_EQ(testing::run_sql(services.paths.database_file, "DELETE FROM emergency_events WHERE id >= 2"), QString());
    tab->show_new_events();
    ASSERT_EQ(tab->history_model()->rowCount(), 1);
    EXPECT_EQ(cell(0, 3), QStringLiteral("Old 1"));
}

// Tab and Shift+Tab move on from the list, not from cell to cell; Return opens the selected event.
TEST_F(HistoryTabTest, TabLeavesTheListAndReturnOpensTheSelectedEvent)
{
    services.database->insert(make_event(QStringLiteral("Ann"), QStringLiteral("Sent")));
    services.database->insert(make_event(QStringLiteral("Bob"), QStringLiteral("Sent")));
    tab->refresh_history();
    main_window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main_window));
    // Keyboard focus needs an active window. Without one the list might never have focus, and the
    // check that Tab left it would pass without showing anything.
    QApplication::setActiveWindow(&main_window);
    QTableView* tree = tab->history_tree();
    for (Qt::KeyboardModifiers modifiers : {Qt::KeyboardModifiers(), Qt::KeyboardModifiers(Qt::ShiftModifier)}) {
        tree->setFocus();
        // Gives the list a current cell, so there is something that Tab could wrongly move from.
        select_row(0);
        QTest::keyClick(tree, Qt::Key_Tab, modifiers);
        EXPECT_NE(QApplication::focusWidget(), tree) << int(modifiers);
    }

    tree->setFocus();
    // Row 1 is Ann, the older event. The text checked below would name Bob if Return opened the
    // top row instead of the selected one.
    select_row(1);
    QTest::keyClick(tree, Qt::Key_Return);
    EXPECT_TRUE(dialogs.boxes.empty());
    ASSERT_EQ(details_windows().size(), 1);
    auto* text = details_windows().front()->findChild<QPlainTextEdit*>();
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->toPlainText().contains(QStringLiteral("Emergency call 911 by Ann")));
}

TEST_F(HistoryTabTest, EmailOutcomeShowsAfterRefreshAndClearsSelection)
{
    const qint64 id = services.database->insert(make_event(QStringLiteral("Ann"), QStringLiteral("Pending")));
    tab->refresh_history();
    select_row(0);
    ASSERT_EQ(tab->history_tree()->selectionModel()->selectedRows().size(), 1);

    services.database->update_email_status(id, QStringLiteral("Failed: connection refused"));
    // The row is already listed, so its new status comes in only with this full read, which also
    // drops the selection.
    tab->refresh_history();

    EXPECT_EQ(cell(0, 6), QStringLiteral("Failed: connection refused"));
    EXPECT_TRUE(tab->history_tree()->selectionModel()->selectedRows().isEmpty());
}

// Covers both ways of having no selection: an empty list, and a list with rows of which none is
// chosen. Each must give the same box, hence two records.
TEST_F(HistoryTabTest, ViewDetailsWithoutSelectionAsksForOne)
{
    tab->refresh_history();
    tab->view_selected_history();
    services.database->insert(make_event(QStringLiteral("Ann"), QStringLiteral("Sent")));
    tab->refresh_history(); // rows, but none selected
    tab->view_selected_history();

    ASSERT_EQ(dialogs.boxes.size(), 2u);
    for (const auto& box : dialogs.boxes) {
        EXPECT_EQ(box.kind, RecordingDialogs::Kind::information);
        EXPECT_EQ(box.title, QStringLiteral("History"));
        EXPECT_EQ(box.text, QStringLiteral("Select an event first."));
    }
    EXPECT_TRUE(details_windows().isEmpty());
}

TEST_F(HistoryTabTest, DetailsWindowShowsSummaryStatusAndRawMessageReadOnly)
{
    EventRecord event = make_event(QStringLiteral("Ann"), QString());
    event.raw_message = QStringLiteral("line one\nline \"two\", with a long tail");
    services.database->insert(event);
    services.settings->replace(settings_named(QStringLiteral("  Harbor Clinic ")));
    tab->refresh_history();
    select_row(0);
    tab->view_selected_history();
    tab->view_selected_history(); // a second, independent window for the same event

    const QList<QWidget*> windows = details_windows();
    ASSERT_EQ(windows.size(), 2);
    QWidget* window = windows.front();
    // It is a top-level window although it has a parent: the parent ties its lifetime to the main
    // window without embedding it there.
    EXPECT_TRUE(window->isWindow());
    EXPECT_TRUE(window->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Emergency Call Details"));
    EXPECT_EQ(window->size(), QSize(760, 590));
    auto* view = window->findChild<QPlainTextEdit*>(QStringLiteral("details_text"));
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->isReadOnly());
    EXPECT_TRUE(view->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(view->lineWrapMode(), QPlainTextEdit::WidgetWidth);

    // The customer name in effect when the window opens, trimmed.
    const QString expected_summary = format_event(event, QStringLiteral("Harbor Clinic"));
    // The expected text has three parts: the summary, the status, where an empty one reads
    // Unknown, and the raw message with its line break and quotes unchanged.
    EXPECT_EQ(view->toPlainText(), expected_summary + QStringLiteral("\nEmail status: Unknown\n\nRaw Avaya message:\n"
                                                                     "line one\nline \"two\", with a long tail"));
    EXPECT_TRUE(dialogs.boxes.empty());
    // The list's Email cell keeps the stored empty status.
    EXPECT_EQ(cell(0, 6), QString());
}

TEST_F(HistoryTabTest, AMegabyteCustomerNameIsCutInTheDetailsWindowAndKeptWhole)
{
    // 1 << 20 makes 1,048,576 characters.
    const QString name = QString(1 << 20, QLatin1Char('N'));
    services.settings->replace(settings_named(name));
    EventRecord event = make_event(QStringLiteral("Ann"), QStringLiteral("Sent"));
    services.database->insert(event);
    tab->refresh_history();
    select_row(0);
    main_window.show();
    tab->view_selected_history();

    ASSERT_EQ(details_windows().size(), 1);
    QWidget* window = details_windows().front();
    window->grab(); // lays the text out, as showing it does
    const QString shown = window->findChild<QPlainTextEdit*>(QStringLiteral("details_text"))->toPlainText();
    // The first 1,024 characters followed by a single ellipsis character. The line must end right
    // after it, so nothing of the remaining million characters reaches the text view.
    const QString cut = QString(1024, QLatin1Char('N')) + QChar(0x2026);
    EXPECT_EQ(shown, event_details_text(event, cut));
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Customer / site: ") + cut + QLatin1Char('\n')));
    // The cut is for display only; the settings still hold the full name.
    EXPECT_EQ(services.settings->customer_name(), name);
}

TEST_F(HistoryTabTest, AMegabyteRawMessageWithoutBlanksIsShownWholeAndWrappedAnywhere)
{
    // The longest run without a blank decides the wrapping, not the total length: 900,000
    // characters of short words keep word wrapping, and so does a run of exactly 4,096, while a
    // run of 1,048,576 is wrapped anywhere.
    const struct
    {
        const char* name;
        QString raw_message;
        QTextOption::WrapMode wrap;
    } cases[] = {
        {"words", QStringLiteral("CALL 911 ").repeated(100000), QTextOption::WrapAtWordBoundaryOrAnywhere},
        {"run at the limit", QString(4096, QLatin1Char('r')), QTextOption::WrapAtWordBoundaryOrAnywhere},
        {"megabyte run", QStringLiteral("CALL ") + QString(1 << 20, QLatin1Char('r')), QTextOption::WrapAnywhere},
    };
    main_window.show();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EventRecord event = make_event(QStringLiteral("Ann"), QStringLiteral("Sent"));
        event.raw_message = c.raw_message;
        // The insert is an argument of the call, so the event is stored before the function looks
        // it up by its id.
        QWidget* window =
            show_event_details(*services.database, *services.settings, &main_window, services.database->insert(event));
        ASSERT_NE(window, nullptr);
        window->grab(); // lays the text out, as showing it does
        auto* view = window->findChild<QPlainTextEdit*>(QStringLiteral("details_text"));
        EXPECT_EQ(view->wordWrapMode(), c.wrap);
        EXPECT_TRUE(view->toPlainText().endsWith(QStringLiteral("\n\nRaw Avaya message:\n") + c.raw_message));
        // Frees the large document before the next case builds its own.
        delete window;
    }
}

TEST_F(HistoryTabTest, EventGoneFromDatabaseOpensNothing)
{
    services.database->insert(make_event(QStringLiteral("Ann"), QStringLiteral("Sent")));
    tab->refresh_history();
    select_row(0);
    // The list is not refreshed after this, so its selection still names an event that is no
    // longer stored. The action must then end without a window and without a message.
    ASSERT_EQ(testing::run_sql(services.paths.database_file, "DELETE FROM emergency_events"), QString());

    tab->view_selected_history();
    EXPECT_TRUE(details_windows().isEmpty());
    EXPECT_TRUE(dialogs.boxes.empty());
}

TEST_F(HistoryTabTest, DoubleClickOpensDetails)
{
    services.database->insert(make_event(QStringLiteral("Ann"), QStringLiteral("Sent")));
    tab->refresh_history();
    main_window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main_window));
    QTableView* tree = tab->history_tree();
    const QPoint first_row = tree->visualRect(tab->history_model()->index(0, 1)).center();

    // A real double-click arrives as press, release, then the double-click; the press selects the row.
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, first_row);
    QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, first_row);

    EXPECT_TRUE(dialogs.boxes.empty());
    ASSERT_EQ(details_windows().size(), 1);
    // A QPointer turns null when its widget is destroyed, which makes the deletion visible without
    // touching freed memory.
    QPointer<QWidget> window = details_windows().front();
    window->close();
    // Closing only schedules the deletion. No event loop is running to carry it out, so the
    // pending delete is delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window.isNull());
}

// The actions themselves let a read failure through; the buttons end only that action.
TEST_F(HistoryTabTest, UnreadableHistoryEndsTheButtonActionOnly)
{
    services.database->insert(make_event(QStringLiteral("Ann"), QStringLiteral("Sent")));
    tab->refresh_history();
    // A block of 4,096 times the letter x has no SQLite header, so the next read fails outright
    // instead of finding an empty history.
    testing::write_file(services.paths.database_file, QByteArray(4096, 'x'));
    EXPECT_THROW(tab->refresh_history(), DatabaseError);

    for (const char* name : {"history_refresh_button", "history_export_button"})
        EXPECT_NO_THROW(tab->findChild<QPushButton*>(QLatin1String(name))->click()) << name;

    EXPECT_TRUE(dialogs.boxes.empty());
    // No save request was recorded, so the export ended before it asked for a file name.
    EXPECT_TRUE(dialogs.save_requests.empty());
}

TEST_F(HistoryTabTest, AHistoryHeldByAnotherProcessIsRetriedInsteadOfFreezingTheWindow)
{
    services.database->insert(make_event(QStringLiteral("Ann"), QStringLiteral("Sent")));
    tab->refresh_history();
    ASSERT_EQ(cell(0, 3), QStringLiteral("Ann"));
    services.database->set_read_wait_ms(100);
    auto* busy = tab->findChild<QLabel*>(QStringLiteral("history_busy_label"));
    ASSERT_NE(busy, nullptr);
    {
        // Readers pass a process that holds the write lock; what they wait for is the insert that waits for
        // it. The insert of Bob waits there while the list is refreshed.
        testing::HistoryLockHolder holder(services.paths.database_file);
        ASSERT_TRUE(holder.locked());
        std::thread insert(
            [&] { services.database->insert(make_event(QStringLiteral("Bob"), QStringLiteral("Sent"))); });
        // Once a read gives up as busy, the insert is waiting.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                try {
                    services.database->count();
                    return false;
                } catch (const DatabaseError& failure) {
                    return failure.is_busy();
                }
            },
            5000));
        EXPECT_NO_THROW(tab->refresh_history());
        EXPECT_FALSE(busy->isHidden());
        EXPECT_EQ(busy->text(), QStringLiteral("History is busy; trying again"));
        EXPECT_EQ(cell(0, 3), QStringLiteral("Ann")) << "the list keeps what it showed";
        EXPECT_TRUE(dialogs.boxes.empty());
        holder.release();
        insert.join();
    }
    // The retry timer brings the list up to date by itself.
    EXPECT_TRUE(QTest::qWaitFor([&] { return busy->isHidden(); }, 10000));
    EXPECT_EQ(cell(0, 3), QStringLiteral("Bob"));
}

// A history longer than the window the view is given: the visible bar spans every row, and scrolling,
// keys, the selection and new events behave as over a list of every row.
class LongHistoryTabTest : public HistoryTabTest
{
protected:
    static constexpr int TOTAL = 3 * HistoryWindow::WINDOW_ROWS + 321;

    void SetUp() override
    {
        const QString rows =
            QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                           "INSERT INTO emergency_events (received_at, user_name, raw_message) "
                           "SELECT 'now', 'Caller ' || i, 'Emergency call by Caller ' || i FROM n")
                .arg(TOTAL);
        ASSERT_EQ(testing::run_sql(services.paths.database_file, rows.toUtf8()), QString());
        tab->refresh_history();
        main_window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&main_window));
        QApplication::setActiveWindow(&main_window);
        settle();
        tree = tab->history_tree();
        bar = tab->findChild<QScrollBar*>(QStringLiteral("history_vertical_scroll_bar"));
        ASSERT_NE(bar, nullptr);
    }

    // The id of the event in a row of the view, and at the view's top.
    qint64 id_in_view(int view_row) const { return tree->model()->index(view_row, 0).data(Qt::UserRole).toLongLong(); }
    qint64 top_id() const { return id_in_view(tree->rowAt(0)); }
    std::optional<qint64> selected_id() const
    {
        const QModelIndexList rows = tree->selectionModel()->selectedRows();
        if (rows.isEmpty())
            return std::nullopt;
        return id_in_view(rows.front().row());
    }
    QString details_text() const
    {
        if (details_windows().isEmpty())
            return {};
        return details_windows().back()->findChild<QPlainTextEdit*>()->toPlainText();
    }
    void settle()
    {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }

    QTableView* tree = nullptr;
    QScrollBar* bar = nullptr;
};

TEST_F(LongHistoryTabTest, TheBarSpansTheWholeHistoryAndTheViewHoldsAWindowOfIt)
{
    EXPECT_LE(tree->model()->rowCount(), HistoryWindow::WINDOW_ROWS);
    EXPECT_EQ(tree->verticalHeader()->count(), tree->model()->rowCount());
    const int in_view = bar->pageStep();
    ASSERT_GT(in_view, 1);
    EXPECT_EQ(bar->maximum(), TOTAL - in_view);
    // Dragging the bar anywhere shows that row at the top, the oldest at the very end.
    for (int top :
         {0, 1, HistoryWindow::WINDOW_ROWS - 3, TOTAL / 2, 17, TOTAL - in_view - 1, 2 * HistoryWindow::WINDOW_ROWS}) {
        bar->setValue(top);
        settle();
        EXPECT_EQ(bar->value(), top);
        EXPECT_EQ(tab->top_row(), top);
        EXPECT_EQ(top_id(), TOTAL - top) << top;
        EXPECT_EQ(tree->model()->index(tree->rowAt(0), 3).data().toString(),
                  QStringLiteral("Caller %1").arg(TOTAL - top));
    }
    bar->setValue(bar->maximum());
    settle();
    EXPECT_EQ(id_in_view(tree->rowAt(tree->viewport()->height() - 1)), 1);
    EXPECT_EQ(id_in_view(tree->model()->rowCount() - 1), 1);
}

TEST_F(LongHistoryTabTest, TheWheelScrollsPastTheWindowsEdge)
{
    const int start = HistoryWindow::WINDOW_ROWS - HistoryTab::WINDOW_EDGE_ROWS - 40;
    bar->setValue(start);
    settle();
    QWidget* viewport = tree->viewport();
    for (int notch = 0; notch < 60; ++notch) {
        const QPointF at(20, 20);
        QWheelEvent wheel(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(viewport, &wheel);
        settle();
    }
    const int moved = tab->top_row() - start;
    EXPECT_GE(moved, 60);
    EXPECT_GT(tab->history_window()->first(), 0) << "the window followed";
    EXPECT_EQ(bar->value(), start + moved);
    EXPECT_EQ(top_id(), TOTAL - start - moved);
}

TEST_F(LongHistoryTabTest, KeysWalkAcrossTheWindowsEdgesAndReachTheHistorysEnds)
{
    tree->setFocus();
    tree->selectRow(0);
    // Page by page past the first window and back, as a held key does.
    const int pages = 2 * HistoryWindow::WINDOW_ROWS / std::max(1, bar->pageStep()) + 5;
    for (int n = 0; n < pages; ++n) {
        QTest::keyClick(tree, Qt::Key_PageDown);
        settle();
    }
    const std::optional<qint64> down = selected_id();
    ASSERT_TRUE(down);
    EXPECT_LT(*down, TOTAL - 2 * HistoryWindow::WINDOW_ROWS);
    QTest::keyClick(tree, Qt::Key_Down);
    EXPECT_EQ(selected_id(), *down - 1);
    QTest::keyClick(tree, Qt::Key_Up);
    QTest::keyClick(tree, Qt::Key_Up);
    EXPECT_EQ(selected_id(), *down + 1);
    for (int n = 0; n < pages; ++n) {
        QTest::keyClick(tree, Qt::Key_PageUp);
        settle();
    }
    EXPECT_EQ(selected_id(), TOTAL);

    QTest::keyClick(tree, Qt::Key_End, Qt::ControlModifier);
    settle();
    EXPECT_EQ(selected_id(), 1);
    EXPECT_EQ(bar->value(), bar->maximum());
    QTest::keyClick(tree, Qt::Key_Up);
    EXPECT_EQ(selected_id(), 2);
    QTest::keyClick(tree, Qt::Key_Home, Qt::ControlModifier);
    settle();
    EXPECT_EQ(selected_id(), TOTAL);
    EXPECT_EQ(bar->value(), 0);

    // Return opens the event selected, wherever the window is.
    QTest::keyClick(tree, Qt::Key_End, Qt::ControlModifier);
    QTest::keyClick(tree, Qt::Key_Up);
    QTest::keyClick(tree, Qt::Key_Return);
    EXPECT_TRUE(details_text().endsWith(QStringLiteral("Emergency call by Caller 2")));
}

TEST_F(LongHistoryTabTest, TheSelectionOutlastsScrollingItOutOfTheWindowAndBack)
{
    const int top = TOTAL / 2;
    bar->setValue(top);
    settle();
    const QPoint row = tree->visualRect(tree->model()->index(tree->rowAt(0) + 2, 1)).center();
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, row);
    const qint64 chosen = TOTAL - top - 2;
    ASSERT_EQ(selected_id(), chosen);

    bar->setValue(0);
    settle();
    EXPECT_EQ(selected_id(), std::nullopt) << "not in the window now";
    tab->view_selected_history();
    EXPECT_TRUE(dialogs.boxes.empty());
    EXPECT_TRUE(details_text().endsWith(QStringLiteral("Emergency call by Caller %1").arg(chosen)));
    // A key goes on from the selected row, as over a list of every row.
    tree->setFocus();
    QTest::keyClick(tree, Qt::Key_Down);
    settle();
    EXPECT_EQ(selected_id(), chosen - 1);

    bar->setValue(top);
    settle();
    EXPECT_EQ(selected_id(), chosen - 1);
    // A double-click far down opens the row clicked.
    const QPoint far = tree->visualRect(tree->model()->index(tree->rowAt(0) + 4, 1)).center();
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, far);
    QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, far);
    EXPECT_TRUE(details_text().endsWith(QStringLiteral("Emergency call by Caller %1").arg(TOTAL - top - 4)));

    tab->refresh_history();
    EXPECT_EQ(selected_id(), std::nullopt);
    dialogs.boxes.clear();
    tab->view_selected_history();
    EXPECT_EQ(dialogs.boxes.size(), 1u) << "a refresh leaves nothing selected";
}

TEST_F(LongHistoryTabTest, NewEventsKeepTheRowsInViewFarDownAndComeIntoViewAtTheTop)
{
    const int top = TOTAL - 2 * HistoryWindow::WINDOW_ROWS;
    bar->setValue(top);
    settle();
    const qint64 reading = top_id();
    for (int n = 0; n < 3; ++n)
        services.database->insert(make_event(QStringLiteral("New %1").arg(n), QStringLiteral("Sent")));
    tab->show_new_events();
    settle();
    EXPECT_EQ(top_id(), reading);
    EXPECT_EQ(bar->value(), top + 3);
    EXPECT_EQ(bar->maximum(), TOTAL + 3 - bar->pageStep());

    bar->setValue(0);
    settle();
    services.database->insert(make_event(QStringLiteral("Newest"), QStringLiteral("Sent")));
    tab->show_new_events();
    settle();
    EXPECT_EQ(bar->value(), 0);
    EXPECT_EQ(tree->model()->index(tree->rowAt(0), 3).data().toString(), QStringLiteral("Newest"));
}

struct WheelCase
{
    const char* name;
    // In Qt's wheel units, 120 to a notch; positive values turn the wheel up.
    int delta;
    // Signed change of the scroll bar's value, in rows: -1 is one row towards the top.
    int rows_moved;
};

// The row's name, not its bytes, in the test list and in failures.
void PrintTo(const WheelCase& row, std::ostream* out)
{
    *out << row.name;
}

class HistoryWheelTest : public HistoryTabTest, public ::testing::WithParamInterface<WheelCase>
{
};

TEST_P(HistoryWheelTest, MovesWholeNotchesAndLetsTheViewScrollToo)
{
    ASSERT_EQ(testing::run_sql(services.paths.database_file, SIXTY_ROWS), QString());
    tab->refresh_history();
    main_window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main_window));
    QScrollBar* bar = tab->history_tree()->verticalScrollBar();
    // At 27 pixels a row, no more than 25 whole rows fit into 700 pixels, so at least 35 of the 60
    // remain to scroll. Starting at 10 leaves room both ways, and neither end clamps the result.
    ASSERT_GT(bar->maximum(), 20);
    bar->setValue(10);

    QWidget* viewport = tab->history_tree()->viewport();
    const QPointF at(20, 20);
    QWheelEvent wheel(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, GetParam().delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    // Called directly instead of sending the event, so only the movement made by the tab itself is
    // measured. The function is public in QObject, whatever access the tab gives its override.
    QObject* filter = tab;
    EXPECT_FALSE(filter->eventFilter(viewport, &wheel)); // not consumed
    // Two notches down take the bar from 10 to 12, one notch up takes it to 9.
    EXPECT_EQ(bar->value(), 10 + GetParam().rows_moved);
    auto* visible_bar = tab->findChild<QScrollBar*>(QStringLiteral("history_vertical_scroll_bar"));
    ASSERT_NE(visible_bar, nullptr);
    // The tab's own bar must follow when the view is scrolled by code, not only the other way
    // round.
    EXPECT_EQ(visible_bar->value(), bar->value());
}

// The rows moved are the delta divided by 120, cut towards zero, with the sign turned: 119 gives
// 0, and -359 gives 2 where rounding would give 3. The names end up in the test names, so they
// must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Deltas, HistoryWheelTest,
                         ::testing::Values(WheelCase{"one_notch_up", 120, -1}, WheelCase{"two_notches_down", -240, 2},
                                           WheelCase{"part_notch_up", 119, 0}, WheelCase{"part_notch_down", -119, 0},
                                           WheelCase{"cut_towards_zero", -359, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Through the real event path, with the list's own scrolling: on X11 that alone moves the list.
TEST_F(HistoryTabTest, OnX11TheWheelMovesOnlyAsTheListDoes)
{
    ASSERT_EQ(testing::run_sql(services.paths.database_file, SIXTY_ROWS), QString());
    tab->refresh_history();
    main_window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main_window));
    QScrollBar* bar = tab->history_tree()->verticalScrollBar();
    QWidget* viewport = tab->history_tree()->viewport();
    // Returns to row 10 on each call so that the two results can be compared. sendEvent runs the
    // installed filters first and then the list's normal handling, so the difference is the sum of
    // both.
    const auto one_step_down = [&] {
        bar->setValue(10);
        const QPointF at(20, 20);
        QWheelEvent wheel(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(viewport, &wheel);
        return bar->value() - 10;
    };
    const int list_alone = QApplication::wheelScrollLines();
    tab->set_wheel_buttons(false);
    // With Qt's usual three lines a notch this is 4 rows, one from the tab and three from the
    // list; once the flag is set, only the three remain.
    EXPECT_EQ(one_step_down(), 1 + list_alone);
    tab->set_wheel_buttons(true);
    EXPECT_EQ(one_step_down(), list_alone);
}

} // namespace
} // namespace olvane
