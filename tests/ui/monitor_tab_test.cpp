/*
 * Exercises the monitor page directly: the text of its event view, scrolling by wheel and by
 * button number, the limit on kept entries, and the full test that sends a datagram to the UDP
 * listener. The page gets its listener states and port through callbacks, so a test sets those
 * fixture members and the page sees them on its next call. Dialogs are recorded and answered
 * without a user, which lets the full test run from its question to the datagram or the error box.
 * The real loopback socket in some tests stands in for the listener.
 */
#include "ui/monitor_tab.h"

#include "base/event_record.h"
#include "intake/full_test.h"
#include "notify/notification_settings.h"
#include "tests/ui/recording_dialogs.h"

#include <QApplication>
#include <QHostAddress>
#include <QLabel>
#include <QNetworkDatagram>
#include <QScrollBar>
#include <QTest>
#include <QUdpSocket>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <memory>

namespace olvane {
namespace {

using testing::RecordingDialogs;
using Kind = RecordingDialogs::Kind;

class MonitorFixture : public ::testing::Test
{
protected:
    // Both lambdas read the fixture's members at the time of the call, so a test may change states
    // and port after the page has been built.
    MonitorFixture()
    {
        monitor = std::make_unique<MonitorTab>(
            settings, dialogs, [this] { return states; }, [this] { return port; });
        // A fixed size keeps the view far shorter than 300 lines, which the scrolling tests rely
        // on.
        monitor->resize(600, 400);
    }

    std::shared_ptr<SettingsHolder> settings = std::make_shared<SettingsHolder>();
    RecordingDialogs dialogs;
    ListenerStates states;
    std::uint16_t port = 0;
    std::unique_ptr<MonitorTab> monitor;

    // The monitor shown with 300 lines, scrolled to line 100: room to move either way.
    QScrollBar* show_scrolled_lines()
    {
        QString lines;
        for (int i = 0; i < 300; ++i)
            lines += QStringLiteral("line %1\n").arg(i);
        // This replaces the waiting text too, so line numbers in the view start at zero.
        monitor->event_text()->setPlainText(lines);
        monitor->show();
        QScrollBar* bar = monitor->event_text()->verticalScrollBar();
        // The bar of a plain text view counts lines, not pixels, so a change of its value by 1 is
        // one line. A value outside the bar's range would be clamped, hence the text and the
        // showing come first.
        bar->setValue(100);
        return bar;
    }
};

TEST_F(MonitorFixture, EntriesFollowTheWaitingTextAndAClearPutsItBack)
{
    const QString waiting = QStringLiteral("Waiting for Avaya emergency messages on TCP/UDP 514.\n"
                                           "Routine Server Edition/Linux syslog traffic is discarded.\n");
    EXPECT_EQ(monitor->event_text()->toPlainText(), waiting);

    NotificationSettings named;
    // The surrounding spaces must not reach the entry, which is expected to show "North Clinic".
    named.customer_name = QStringLiteral("  North Clinic ");
    settings->replace(named);
    EventRecord event;
    event.dialed = QStringLiteral("911");
    // Markup characters have to come through as typed; a view that read the message as HTML would
    // lose the tags.
    event.raw_message = QStringLiteral("<b>raw</b> & more");
    monitor->display_event(event);
    const QString text = monitor->event_text()->toPlainText();
    // A line break, 72 equals signs and a line break. The separator stands before an entry, so the
    // first one directly follows the waiting text.
    const QString separator = QStringLiteral("\n") + QString(72, QLatin1Char('=')) + QStringLiteral("\n");
    EXPECT_TRUE(text.startsWith(waiting + separator + QStringLiteral("Customer / site: North Clinic\n")))
        << text.toStdString();
    // The event has no ELIN, and the entry says so in words instead of leaving the value blank.
    EXPECT_TRUE(text.endsWith(QStringLiteral("ELIN: Not reported\n\nRaw message:\n<b>raw</b> & more\n")))
        << text.toStdString();

    monitor->clear_display();
    EXPECT_EQ(monitor->event_text()->toPlainText(), waiting);
    // After a clear, an entry must again follow the waiting text as the first one did.
    monitor->display_event(event);
    EXPECT_TRUE(monitor->event_text()->toPlainText().startsWith(waiting + separator));
}

TEST_F(MonitorFixture, ANewEntryIsScrolledIntoView)
{
    EventRecord event;
    for (int i = 0; i < 20; ++i)
        monitor->display_event(event);
    QScrollBar* bar = monitor->event_text()->verticalScrollBar();
    // Without this check the next one would also pass for a view with nothing to scroll, where
    // both values are 0.
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
}

// A wheel input and the movement expected from it. A delta of 120 is one notch, and positive means
// up, so the two numbers have opposite signs.
struct WheelCase
{
    const char* name;
    int delta;
    int lines_down; // negative: up
};

class WheelTest : public MonitorFixture, public ::testing::WithParamInterface<WheelCase>
{
};

TEST_P(WheelTest, MovesWholeLinesAndConsumesTheInput)
{
    QPlainTextEdit* view = monitor->event_text();
    QScrollBar* bar = show_scrolled_lines();

    const QPoint inside = view->viewport()->rect().center();
    // The pixel delta is left empty and there is no scroll phase, as with a plain mouse wheel, so
    // the angle delta alone decides the movement.
    QWheelEvent wheel(inside, view->viewport()->mapToGlobal(inside), QPoint(), QPoint(0, GetParam().delta),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view->viewport(), &wheel);
    // An ignored wheel event would be passed on to the parent widget, which might then scroll as
    // well.
    EXPECT_TRUE(wheel.isAccepted());
    EXPECT_EQ(bar->value(), 100 + GetParam().lines_down);
}

// Whole notches move one line each: 240 gives two lines up. Anything smaller still moves one full
// line in its direction, so 30 gives one up and -60 one down. A delta of zero counts as down.
INSTANTIATE_TEST_SUITE_P(Deltas, WheelTest,
                         ::testing::Values(WheelCase{"one_notch_up", 120, -1}, WheelCase{"two_notches_up", 240, -2},
                                           WheelCase{"three_notches_up", 360, -3}, WheelCase{"one_notch_down", -120, 1},
                                           WheelCase{"half_notch_down", -60, 1}, WheelCase{"small_up", 30, -1},
                                           WheelCase{"zero_moves_down", 0, 1},
                                           WheelCase{"three_notches_down", -360, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// On X11 each wheel step is a press of button 4 or 5 and moves three lines; finer input adds up to a press.
class X11WheelTest : public MonitorFixture, public ::testing::WithParamInterface<WheelCase>
{
};

TEST_P(X11WheelTest, EachButtonPressMovesThreeLines)
{
    EventTextView* view = monitor->event_text();
    // Switches the view to the button behaviour explicitly, so the test does not depend on the
    // platform it runs on.
    view->set_wheel_buttons(true);
    QScrollBar* bar = show_scrolled_lines();

    const QPoint inside = view->viewport()->rect().center();
    // The input comes in two halves, as from a device finer than the wheel's notches.
    for (int half = 0; half < 2; ++half) {
        // For a delta of 120 each half is 60. Neither is a press alone; together they make one, so
        // the view must keep the first half until the second comes.
        QWheelEvent wheel(inside, view->viewport()->mapToGlobal(inside), QPoint(), QPoint(0, GetParam().delta / 2),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(view->viewport(), &wheel);
        // A half that moves nothing yet is still consumed.
        EXPECT_TRUE(wheel.isAccepted());
    }
    EXPECT_EQ(bar->value(), 100 + GetParam().lines_down);
}

INSTANTIATE_TEST_SUITE_P(Presses, X11WheelTest,
                         ::testing::Values(WheelCase{"button_4", 120, -3}, WheelCase{"button_5", -120, 3},
                                           WheelCase{"two_presses_of_5", -240, 6},
                                           WheelCase{"half_a_press_moves_nothing", 60, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MonitorFixture, ButtonNumbersScrollThreeLinesWhateverTheDelta)
{
    EventTextView* view = monitor->event_text();
    QScrollBar* bar = show_scrolled_lines();
    // Button 5 moves down and button 4 up. A delta of 0 has no say in it, so 100 becomes 103.
    EXPECT_TRUE(view->scroll_event_text(5, 0));
    EXPECT_EQ(bar->value(), 103);
    // Taken as a wheel delta, -960 would mean down; the button number wins and the view goes back
    // up to 100.
    EXPECT_TRUE(view->scroll_event_text(4, -960));
    EXPECT_EQ(bar->value(), 100);
}

TEST_F(MonitorFixture, KeepsTheNewestEntriesOnlyAfterTheWaitingText)
{
    const int extra = 3;
    // Three entries more than the page keeps, so D0, D1 and D2 have to go.
    for (int n = 0; n < MonitorTab::MAX_ENTRIES + extra; ++n) {
        EventRecord event;
        event.dialed = QStringLiteral("D%1").arg(n);
        // The line break makes an entry longer by a line, so the page must drop whole entries and
        // cannot count on a fixed number of lines for each.
        event.raw_message = QStringLiteral("raw\nwith a line break %1").arg(n);
        monitor->display_event(event);
    }
    EXPECT_EQ(monitor->entry_count(), MonitorTab::MAX_ENTRIES);
    const QString text = monitor->event_text()->toPlainText();
    const QString separator = QStringLiteral("\n") + QString(72, QLatin1Char('=')) + QStringLiteral("\n");
    // The waiting text is not an entry: it stays at the top while the oldest entries behind it are
    // removed.
    EXPECT_TRUE(text.startsWith(waiting_text() + separator)) << text.left(400).toStdString();
    EXPECT_EQ(text.count(separator), MonitorTab::MAX_ENTRIES);
    // The closing line break ends the number, so 2 does not match 20 or 200. Entry 2 is the last
    // one dropped and entry 3 the first one kept.
    EXPECT_FALSE(text.contains(QStringLiteral("line break 2\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("line break 3\n")));
    EXPECT_TRUE(text.endsWith(QStringLiteral("line break %1\n").arg(MonitorTab::MAX_ENTRIES + extra - 1)));
    // The kept entries stay in order, oldest first.
    const int first = static_cast<int>(text.indexOf(QStringLiteral("D3")));
    EXPECT_LT(first, static_cast<int>(text.indexOf(QStringLiteral("D4\n"))));
}

TEST_F(MonitorFixture, TheWaitingCountReadsInTheSingularForOne)
{
    const std::pair<int, const char*> cases[] = {{1, "1 alert waiting for acknowledgement"},
                                                 {2, "2 alerts waiting for acknowledgement"},
                                                 {100, "100 alerts waiting for acknowledgement"}};
    for (const auto& [count, text] : cases) {
        monitor->show_waiting_alerts(count);
        EXPECT_EQ(monitor->waiting_label()->text(), QString::fromUtf8(text));
    }
}

// Entries shown together make the same text as entries shown one by one, the oldest dropped past the cap.
TEST_F(MonitorFixture, EntriesShownTogetherMatchEntriesShownOneByOne)
{
    std::vector<EventRecord> events(MonitorTab::MAX_ENTRIES + 3);
    for (std::size_t n = 0; n < events.size(); ++n) {
        events[n].dialed = QStringLiteral("D%1").arg(n);
        events[n].raw_message = QStringLiteral("raw\nwith a line break %1").arg(n);
    }
    for (const EventRecord& event : events)
        monitor->display_event(event);

    // A second page with the same settings, so the customer line in its entries is the same and
    // only the way of adding them differs.
    MonitorTab together(
        settings, dialogs, [this] { return states; }, [this] { return port; });
    // The batch holds pointers into events, which is not resized after this point, so they stay
    // valid.
    std::vector<const EventRecord*> batch;
    for (const EventRecord& event : events) {
        batch.push_back(&event);
        // Batches of 700 make the page take entries in large groups, with the remainder passed
        // after the loop.
        if (batch.size() == 700) {
            together.display_events(batch);
            batch.clear();
        }
    }
    together.display_events(batch);
    EXPECT_EQ(together.entry_count(), MonitorTab::MAX_ENTRIES);
    EXPECT_EQ(together.event_text()->toPlainText(), monitor->event_text()->toPlainText());
}

TEST_F(MonitorFixture, AMegabyteCustomerNameIsCutInEachEntry)
{
    NotificationSettings named;
    named.customer_name = QStringLiteral("Harbor") + QStringLiteral("N").repeated(1 << 20);
    settings->replace(named);
    monitor->display_event(EventRecord{});
    const QString text = monitor->event_text()->toPlainText();
    // The limit covers the waiting text and the whole entry, so the name of over a million
    // characters must be cut before it is inserted.
    EXPECT_LT(text.size(), 4000);
    EXPECT_TRUE(text.contains(QStringLiteral("Customer / site: HarborNNN")));
    // The ellipsis is the last character on its line, which shows that the name was cut at its
    // end.
    EXPECT_TRUE(text.contains(QStringLiteral("N\u2026\n")));
}

TEST(MonitorRawText, ARawMessageOverFourKibibytesIsCutAtACharacter)
{
    // The accented letter takes two bytes in UTF-8, so 4,095 + 2 makes one byte more than the
    // limit, and the limit falls inside that letter.
    const QString whole = QStringLiteral("a").repeated(4095) + QChar(0x00e9).unicode(); // 4,097 bytes
    // Exactly 4,096 bytes is still within the limit and comes back unchanged, with no note.
    EXPECT_EQ(monitor_raw_text(QStringLiteral("b").repeated(4096)), QStringLiteral("b").repeated(4096));
    // Half a letter cannot be kept, so the text ends after 4,095 bytes and the note counts both
    // bytes of the letter as left out.
    EXPECT_EQ(monitor_raw_text(whole),
              QStringLiteral("a").repeated(4095) + QStringLiteral("\u2026 (2 more bytes; see History)"));
    const QString accents = QString(5000, QChar(0x00e9)); // 10,000 bytes
    // 4,096 bytes hold 2,048 two-byte letters, and 10,000 - 4,096 = 5,904 bytes remain. The note
    // counts bytes, not characters.
    EXPECT_EQ(monitor_raw_text(accents),
              QString(2048, QChar(0x00e9)) + QStringLiteral("\u2026 (5904 more bytes; see History)"));
}

struct RefusalCase
{
    const char* name;
    ListenerState udp;
    ListenerState tcp;
};

class FullTestRefusal : public MonitorFixture, public ::testing::WithParamInterface<RefusalCase>
{
};

// The test event travels over UDP, so a ready TCP listener does not help. A state not yet known is
// refused just like a failure.
TEST_P(FullTestRefusal, RefusesUnlessUdpIsReady)
{
    states = {GetParam().udp, GetParam().tcp};
    monitor->test_system();
    // One box only: the refusal comes in place of the question, not after it.
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].kind, Kind::error);
    EXPECT_EQ(dialogs.boxes[0].title, QStringLiteral("Full Test"));
    EXPECT_EQ(dialogs.boxes[0].text,
              QStringLiteral("The UDP listener is not ready. Correct the listener error and try again."));
}

INSTANTIATE_TEST_SUITE_P(
    States, FullTestRefusal,
    ::testing::Values(RefusalCase{"not_yet_known", ListenerState::not_yet_known, ListenerState::not_yet_known},
                      RefusalCase{"starting_tcp_ready", ListenerState::not_yet_known, ListenerState::ready},
                      RefusalCase{"failed_tcp_ready", ListenerState::failed, ListenerState::ready}),
    [](const auto& info) { return std::string(info.param.name); });

// The part of the question common to both forms; the note about automatic email goes between it
// and "Continue?".
const QString QUESTION_TEXT = QStringLiteral("This sends a test event through the UDP listener, records it in "
                                             "History, and opens the emergency alert.");

TEST_F(MonitorFixture, FullTestSendsTheRecordAsOneDatagramAfterYes)
{
    QUdpSocket receiver;
    // Port 0 lets the system choose a free port, which is then read back and given to the page, so
    // the test does not need the real listener port.
    ASSERT_TRUE(receiver.bind(QHostAddress::LocalHost, 0));
    port = receiver.localPort();
    // TCP has failed here, which must not stop the test as long as UDP is ready.
    states = {ListenerState::ready, ListenerState::failed};

    // No answer has been queued for the question; the datagram received below shows that this
    // counts as yes.
    monitor->test_system();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].kind, Kind::question);
    EXPECT_EQ(dialogs.boxes[0].title, QStringLiteral("Run Full Test"));
    EXPECT_EQ(dialogs.boxes[0].text, QUESTION_TEXT + QStringLiteral("\n\nContinue?"));

    // Waits up to five seconds, and the fatal check keeps the test from reading a datagram that
    // never came.
    ASSERT_TRUE(receiver.waitForReadyRead(5000));
    const QNetworkDatagram datagram = receiver.receiveDatagram();
    // The record arrives byte for byte as one datagram, with nothing added around it.
    EXPECT_EQ(datagram.data(), QByteArray(FULL_TEST_RECORD));
    EXPECT_EQ(datagram.senderAddress(), QHostAddress(QHostAddress::LocalHost));
}

TEST_F(MonitorFixture, FullTestWithAutomaticEmailSaysSoAndNoSendsNothing)
{
    QUdpSocket receiver;
    ASSERT_TRUE(receiver.bind(QHostAddress::LocalHost, 0));
    port = receiver.localPort();
    states = {ListenerState::ready, ListenerState::ready};
    NotificationSettings automatic;
    automatic.auto_send = true;
    settings->replace(automatic);
    // Queued before the call, because the question is asked and answered within test_system.
    dialogs.question_answers.push_back(false);

    monitor->test_system();
    // Saying no ends the test quietly, without a second box.
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].text,
              QUESTION_TEXT +
                  QStringLiteral(" Because automatic email is enabled, it will also send a TEST alert email.\n\n"
                                 "Continue?"));
    // A loopback datagram would already be waiting: sending is synchronous.
    EXPECT_FALSE(receiver.hasPendingDatagrams());
}

TEST_F(MonitorFixture, FullTestReportsASendFailureWithTheSystemText)
{
    // Both listeners are ready, so the refusal is passed over and the failure comes from the
    // sending itself.
    states = {ListenerState::ready, ListenerState::ready};
    port = 0; // no datagram can be sent to port 0
    monitor->test_system();
    // The first box is the question, the second the report of the failed send.
    ASSERT_EQ(dialogs.boxes.size(), 2u);
    EXPECT_EQ(dialogs.boxes[1].kind, Kind::error);
    EXPECT_EQ(dialogs.boxes[1].title, QStringLiteral("Full Test"));
    EXPECT_TRUE(dialogs.boxes[1].text.startsWith(QStringLiteral("Unable to send the local test:\n")));
    // Longer than the fixed opening alone, so some system text follows it. Its wording differs
    // between platforms and is not compared.
    EXPECT_GT(dialogs.boxes[1].text.size(), QStringLiteral("Unable to send the local test:\n").size());
}

} // namespace
} // namespace olvane
