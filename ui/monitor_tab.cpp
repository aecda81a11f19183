/*
 * Builds the live monitor page and the text it shows: a status line for the listeners, a row of
 * actions and a scrolling view of received events. Each event is turned into one block of text by
 * the entry functions, and the batches meet in append_entries, which inserts them at the end of
 * the view and drops the oldest beyond the limit. Trimming relies on a count of text blocks kept
 * beside the document, so whatever replaces the view's text must reset that count too. Listener
 * state and phone system silence arrive separately, are stored, and are combined in show_status,
 * so either may change first.
 */
#include "ui/monitor_tab.h"

#include "base/constants.h"
#include "base/event_record.h"
#include "base/event_summary.h"
#include "intake/full_test.h"
#include "notify/notification_settings.h"
#include "ui/dialogs.h"
#include "ui/scroll_bar_style.h"
#include "ui/style.h"
#include "ui/text_view.h"
#include "ui/wheel_input.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cstdlib>

namespace olvane {
namespace {

QString starting_line()
{
    return QStringLiteral("Starting TCP and UDP listeners on port %1").arg(LISTEN_PORT);
}

} // namespace

// The text ends in a line break, so the document holds three blocks, the last one empty. The first
// entry is inserted into that empty block, and the constructor derives first_entry_block_ = 2 from
// it. The constructor and clear_display both use this text, which keeps the index valid after a
// clear.
QString waiting_text()
{
    return QStringLiteral("Waiting for Avaya emergency messages on TCP/UDP %1.\n"
                          "Routine Server Edition/Linux syslog traffic is discarded.\n")
        .arg(LISTEN_PORT);
}

QString listener_status_line(const ListenerStates& states)
{
    if (states.udp == ListenerState::ready && states.tcp == ListenerState::ready)
        return QStringLiteral("Listening on TCP and UDP port %1").arg(LISTEN_PORT);
    // Reached as soon as one listener is not ready, so the two are named apart: UDP ready with TCP
    // failed gives "UDP: ready | TCP: failed".
    return QStringLiteral("UDP: %1 | TCP: %2").arg(state_word(states.udp).toLower(), state_word(states.tcp).toLower());
}

bool listener_status_failed(const ListenerStates& states)
{
    return states.udp == ListenerState::failed || states.tcp == ListenerState::failed;
}

// The closing line break matters to the trimming in append_entries: it leaves an empty last block
// for the next entry to start in. Without it, removing the entry by whole blocks would leave its
// last line behind. The other entry functions and the note in display_earlier_events keep the same
// shape.
QString event_entry_text(const EventRecord& event, const QString& customer_name)
{
    return QStringLiteral("\n") + QString(72, QLatin1Char('=')) + QStringLiteral("\n") +
           format_event(event, customer_name) + QStringLiteral("\n\nRaw message:\n") +
           monitor_raw_text(event.raw_message) + QStringLiteral("\n");
}

QString test_entry_text(const EventRecord& event, const QString& customer_name)
{
    // The mark stands first, above the summary, where the eye lands after the separator.
    return QStringLiteral("\n") + QString(72, QLatin1Char('=')) + QLatin1Char('\n') +
           QString::fromUtf16(TEST_ALERT_MARK) + QLatin1Char('\n') + format_event(event, customer_name) +
           QStringLiteral("\n\nRaw message:\n") + monitor_raw_text(event.raw_message) + QStringLiteral("\n");
}

QString earlier_run_entry_text(const EventRecord& event, const QString& customer_name, bool raw_cut)
{
    // Only the start was read: it is shown cut as any long message is, without a count it cannot know.
    const QString raw = raw_cut ? monitor_raw_text(event.raw_message) + QStringLiteral("\u2026 (see History)")
                                : monitor_raw_text(event.raw_message);
    return QStringLiteral("\n") + QString(72, QLatin1Char('=')) +
           QStringLiteral("\nFrom an earlier run, not acknowledged\n") + format_event(event, customer_name) +
           QStringLiteral("\n\nRaw message:\n") + raw + QStringLiteral("\n");
}

// Works in three steps, the cheapest first: up to 1,365 UTF-16 units (at most 4,095 bytes) need no
// encoding, a longer text is encoded to learn its real size, and only one above the limit is cut.
QString monitor_raw_text(const QString& raw_message)
{
    constexpr qsizetype LIMIT_BYTES = 4096;
    // No UTF-16 unit takes more than three bytes of UTF-8.
    if (raw_message.size() * 3 <= LIMIT_BYTES)
        return raw_message;
    const QByteArray bytes = raw_message.toUtf8();
    if (bytes.size() <= LIMIT_BYTES)
        return raw_message;
    qsizetype cut = LIMIT_BYTES;
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back until it stands
    // on the first byte of one. For 2,000 characters of three bytes (6,000 bytes), index 4096 is
    // inside a character; the cut falls back to 4095, which keeps 1,365 characters and reports
    // 1905 more bytes. Reading at the cut is within bounds because the size is above the limit
    // here.
    while (cut > 0 && (static_cast<unsigned char>(bytes.at(cut)) & 0xC0) == 0x80)
        --cut;
    return QString::fromUtf8(bytes.constData(), cut) +
           QStringLiteral("\u2026 (%1 more bytes; see History)").arg(bytes.size() - cut);
}

EventTextView::EventTextView(QWidget* parent) : QPlainTextEdit(parent), wheel_buttons_(wheel_arrives_as_buttons()) {}

// Negative lines move towards the top. The button decides first and wheel_delta counts only for
// other buttons: button 4 gives -3 whatever the delta, while button 0 with a delta of 240 gives
// -2.
bool EventTextView::scroll_event_text(int button, int wheel_delta)
{
    int lines = 0;
    if (button == 4) {
        lines = -3;
    } else if (button == 5) {
        lines = 3;
    } else {
        // Whole notches are 120 units; the lower bound of one lets a small delta such as 30 still
        // move a line instead of rounding to nothing.
        const int notches = std::max(1, std::abs(wheel_delta) / 120);
        lines = wheel_delta > 0 ? -notches : notches;
    }
    QScrollBar* bar = verticalScrollBar();
    // The scroll bar limits the value to its own range, so a step past either end simply stops
    // there.
    bar->setValue(bar->value() + lines * std::max(1, bar->singleStep()));
    return true;
}

void EventTextView::wheelEvent(QWheelEvent* event)
{
    const int delta = event->angleDelta().y();
    if (!wheel_buttons_) {
        scroll_event_text(0, delta);
        event->accept();
        return;
    }
    // On X11 each press of button 4 or 5 arrives as one notch; finer devices send parts of one, which the
    // X server would have turned into a press once they make up a whole notch.
    button_remainder_ += delta;
    // The remainder keeps its sign and carries over between events. Three deltas of 50 make 150:
    // one press of button 4 is played and 30 stays for the next event. A turn the other way first
    // uses up what is left.
    for (; button_remainder_ >= 120; button_remainder_ -= 120)
        scroll_event_text(4, 0);
    for (; button_remainder_ <= -120; button_remainder_ += 120)
        scroll_event_text(5, 0);
    // Accepted even when no whole press came of it; otherwise the event would go on to the parent
    // widget.
    event->accept();
}

MonitorTab::MonitorTab(std::shared_ptr<const SettingsHolder> settings, Dialogs& dialogs,
                       std::function<ListenerStates()> listener_states, std::function<std::uint16_t()> test_port,
                       QWidget* parent)
    : QWidget(parent), settings_(std::move(settings)), dialogs_(&dialogs), listener_states_(std::move(listener_states)),
      test_port_(std::move(test_port))
{
    setObjectName(QStringLiteral("monitor_tab"));
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    auto* status_row = new QHBoxLayout();
    status_row->setContentsMargins(12, 10, 12, 10);
    status_row->setSpacing(8);
    status_dot_ = new QLabel(QString(QChar(0x25CF)), this);
    status_dot_->setObjectName(QStringLiteral("status_dot"));
    status_dot_->setTextFormat(Qt::PlainText);
    status_dot_->setFont(ui_font(16));
    status_dot_->setAccessibleName(QStringLiteral("Listener status"));
    // Green stands from the start, beside the starting line, until the first listener status or
    // silence report is shown.
    set_dot_colour(DOT_GREEN);
    status_label_ = new QLabel(starting_line(), this);
    status_label_->setObjectName(QStringLiteral("status_label"));
    status_label_->setTextFormat(Qt::PlainText);
    status_label_->setFont(ui_font(11, true));
    // The dot tells its state by colour alone, so the status text is repeated as its description
    // for assistive tools. show_status must renew it whenever the text changes.
    status_dot_->setAccessibleDescription(status_label_->text());
    status_row->addWidget(status_dot_);
    // The stretch gives the status text the spare width and pushes the alert count and its buttons
    // to the right edge.
    status_row->addWidget(status_label_, 1);
    // Hidden widgets take no room, so without open alerts to count the row is as before.
    waiting_label_ = new QLabel(this);
    waiting_label_->setObjectName(QStringLiteral("waiting_alerts_label"));
    waiting_label_->setTextFormat(Qt::PlainText);
    waiting_label_->setFont(ui_font(11, true));
    waiting_label_->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(ALERT_RED)));
    waiting_label_->hide();
    show_alerts_button_ = new QPushButton(QStringLiteral("Show Alerts"), this);
    show_alerts_button_->setObjectName(QStringLiteral("show_alerts_button"));
    show_alerts_button_->hide();
    silence_button_ = new QPushButton(QStringLiteral("Silence"), this);
    silence_button_->setObjectName(QStringLiteral("silence_button"));
    silence_button_->hide();
    status_row->addWidget(waiting_label_);
    status_row->addWidget(silence_button_);
    status_row->addWidget(show_alerts_button_);
    page->addLayout(status_row);

    auto* button_row = new QHBoxLayout();
    button_row->setContentsMargins(12, 0, 12, 0);
    button_row->setSpacing(8);
    auto* test_button = new QPushButton(QStringLiteral("Run Full Test"), this);
    test_button->setObjectName(QStringLiteral("run_full_test_button"));
    auto* clear_button = new QPushButton(QStringLiteral("Clear Display"), this);
    clear_button->setObjectName(QStringLiteral("clear_display_button"));
    diagnostics_button_ = new QPushButton(QStringLiteral("Diagnostics"), this);
    diagnostics_button_->setObjectName(QStringLiteral("diagnostics_button"));
    button_row->addWidget(test_button);
    button_row->addWidget(clear_button);
    button_row->addWidget(diagnostics_button_);
    button_row->addStretch(1);
    page->addLayout(button_row);
    page_ = page;
    // Taken while the layout holds just the status row and the button row, so the index is 2. The
    // caption added next is pushed down when set_alert_list inserts there; taking the index later
    // would put the list below the caption.
    alert_list_index_ = page->count();
    connect(test_button, &QPushButton::clicked, this, &MonitorTab::test_system);
    connect(clear_button, &QPushButton::clicked, this, &MonitorTab::clear_display);

    auto* caption = new QLabel(QStringLiteral("Received events"), this);
    caption->setTextFormat(Qt::PlainText);
    caption->setFont(ui_font(11, true));
    caption->setContentsMargins(12, 12, 0, 4);
    page->addWidget(caption, 0, Qt::AlignLeft);

    auto* view_holder = new QVBoxLayout();
    view_holder->setContentsMargins(12, 0, 12, 12);
    event_text_ = new EventTextView(this);
    event_text_->setObjectName(QStringLiteral("event_text"));
    event_text_->setAccessibleName(QStringLiteral("Received events"));
    event_text_->setFont(text_view_font());
    event_text_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    event_text_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    event_text_->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    event_text_->setLineWidth(1);
    event_text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    apply_shared_scroll_bar_style(event_text_->verticalScrollBar());
    // Nothing here is ever undone, and an undo record would keep every entry ever shown.
    event_text_->setUndoRedoEnabled(false);
    // Editable, yet Tab goes on to the next control: the keyboard must reach everything after it.
    event_text_->setTabChangesFocus(true);
    event_text_->setPlainText(waiting_text());
    // Must follow setPlainText: it is the number of the empty block after the waiting text, where
    // the first entry will start.
    first_entry_block_ = event_text_->document()->blockCount() - 1;
    view_holder->addWidget(event_text_);
    page->addLayout(view_holder, 1);
}

// Changes only the text colour of the dot's own palette, since the dot is a character in a label
// and is painted in that colour.
void MonitorTab::set_dot_colour(const char* colour)
{
    QPalette palette = status_dot_->palette();
    palette.setColor(QPalette::WindowText, QColor(QLatin1String(colour)));
    status_dot_->setPalette(palette);
}

// Stores the state before drawing it, so a silence that hides the listener line now can give way
// to the newest one later.
void MonitorTab::show_listener_status(const ListenerStates& states)
{
    listener_failed_ = listener_status_failed(states);
    listener_line_ = listener_status_line(states);
    show_status();
}

void MonitorTab::show_link_silence(int minutes)
{
    // Before the first listener status the label still holds the starting line. It is saved here
    // because the silence text is about to replace it, and a later report of 0 minutes must have a
    // line to return to. Once saved, it is not taken from the label again.
    if (listener_line_.isEmpty())
        listener_line_ = status_label_->text();
    silent_minutes_ = minutes;
    show_status();
}

// The single place where the stored listener state and silence become a colour and a text. With 5
// silent minutes and a failed listener, the dot is red and the listener line stays; the minutes
// are kept, so the silence appears in amber once the listener recovers.
void MonitorTab::show_status()
{
    // A failed listener is the graver fault and the likelier cause of the silence.
    const bool silent = silent_minutes_ > 0 && !listener_failed_;
    set_dot_colour(listener_failed_ ? DOT_RED : silent ? DOT_AMBER : DOT_GREEN);
    status_label_->setText(
        silent ? (silent_minutes_ == 1
                      ? QStringLiteral("No records from the phone system for 1 minute")
                      : QStringLiteral("No records from the phone system for %1 minutes").arg(silent_minutes_))
               : listener_line_);
    status_dot_->setAccessibleDescription(status_label_->text());
}

// Label and buttons share one condition, so they appear and vanish together. At 0 the text is
// still set but is hidden with the label.
void MonitorTab::show_waiting_alerts(int count)
{
    waiting_label_->setText(count == 1 ? QStringLiteral("1 alert waiting for acknowledgement")
                                       : QStringLiteral("%1 alerts waiting for acknowledgement").arg(count));
    waiting_label_->setVisible(count > 0);
    show_alerts_button_->setVisible(count > 0);
    silence_button_->setVisible(count > 0);
}

void MonitorTab::set_alert_list(QWidget* list)
{
    // Inserting also makes the list a child of this page, which has to come before the tab order
    // below: Qt orders only widgets of the same window. The stretch of 1 equals that of the events
    // view, hence the equal share of the height.
    page_->insertWidget(alert_list_index_, list, 1);
    // Reading order: the buttons above, the list's controls, then the received events below it.
    QWidget* previous = diagnostics_button_;
    // Only direct children are linked, in the order the list holds them. Those that do not take
    // focus by Tab are passed over, so each link joins two controls the keyboard can reach.
    for (QWidget* child : list->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (child->focusPolicy() & Qt::TabFocus) {
            setTabOrder(previous, child);
            previous = child;
        }
    }
    setTabOrder(previous, event_text_);
}

void MonitorTab::display_event(const EventRecord& event)
{
    display_events({&event});
}

// The customer name and the test mark setting are read once per batch, so entries shown together
// agree, and a changed setting applies from the next batch on. The pointers are used only during
// the call.
void MonitorTab::display_events(const std::vector<const EventRecord*>& events)
{
    const QString customer = text_view_customer_name(settings_->customer_name());
    const bool mark_tests = settings_->current()->alerting.mark_test_alerts;
    QStringList entries;
    entries.reserve(static_cast<qsizetype>(events.size()));
    for (const EventRecord* event : events)
        entries.append(mark_tests && is_test_record(event->raw_message) ? test_entry_text(*event, customer)
                                                                        : event_entry_text(*event, customer));
    append_entries(entries);
}

// An index beyond the end of raw_cut counts as not cut, so a shorter list is allowed. The note
// goes in as an entry of its own: it is counted by entry_count and takes one place of MAX_ENTRIES.
void MonitorTab::display_earlier_events(const std::vector<const EventRecord*>& events, const std::vector<bool>& raw_cut,
                                        const QString& note)
{
    const QString customer = text_view_customer_name(settings_->customer_name());
    QStringList entries;
    entries.reserve(static_cast<qsizetype>(events.size()) + 1);
    for (std::size_t i = 0; i < events.size(); ++i)
        entries.append(earlier_run_entry_text(*events[i], customer, i < raw_cut.size() && raw_cut[i]));
    entries.append(QStringLiteral("\n") + QString(72, QLatin1Char('=')) + QLatin1Char('\n') + note + QLatin1Char('\n'));
    append_entries(entries);
}

void MonitorTab::append_entries(const QStringList& entries)
{
    QTextDocument* document = event_text_->document();
    QTextCursor cursor(document);
    // One change of the document for all of them: the view lays out and scrolls once.
    cursor.beginEditBlock();
    for (const QString& entry : entries) {
        // Read anew for each entry, because the trimming below also changes the number of blocks.
        // The difference after the insertion is the number of line breaks the document made of the
        // entry, whatever the raw message contained.
        const int blocks_before = document->blockCount();
        // A new cursor stands at the start of the document, so it has to be moved before the first
        // insertion.
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(entry);
        entry_blocks_.push_back(document->blockCount() - blocks_before);
        if (entry_blocks_.size() > static_cast<std::size_t>(MAX_ENTRIES)) {
            // The oldest entry starts where the waiting text ends and runs up to the start of the next one.
            QTextCursor oldest(document->findBlockByNumber(first_entry_block_));
            // If the waiting text ends at block 2 and the oldest entry has 10 blocks, the
            // selection runs from the start of block 2 to the start of block 12. That takes
            // exactly this entry, and the next one then begins at block 2, so first_entry_block_
            // never moves.
            oldest.setPosition(document->findBlockByNumber(first_entry_block_ + entry_blocks_.front()).position(),
                               QTextCursor::KeepAnchor);
            oldest.removeSelectedText();
            entry_blocks_.pop_front();
        }
    }
    cursor.endEditBlock();
    // Done after the edit block is closed, when the scroll range covers the new text. The view
    // therefore jumps to the newest entry on every batch, even if the operator had scrolled up.
    event_text_->verticalScrollBar()->setValue(event_text_->verticalScrollBar()->maximum());
}

void MonitorTab::clear_display()
{
    event_text_->setPlainText(waiting_text());
    // The counts describe text that is now gone; if they stayed, a later trim would remove new
    // entries by the sizes of old ones.
    entry_blocks_.clear();
}

void MonitorTab::test_system()
{
    QWidget* parent = window();
    // Asked at the moment of the click. Only UDP matters, since the test goes through that
    // listener; a failed TCP listener does not prevent it.
    if (listener_states_().udp != ListenerState::ready) {
        dialogs_->error(parent, QStringLiteral("Full Test"),
                        QStringLiteral("The UDP listener is not ready. Correct the listener error and "
                                       "try again."));
        return;
    }
    QString explanation = QStringLiteral("This sends a test event through the UDP listener, records it in History, "
                                         "and opens the emergency alert.");
    if (settings_->current()->auto_send)
        explanation += QStringLiteral(" Because automatic email is enabled, it will also send a TEST alert email.");
    if (!dialogs_->question(parent, QStringLiteral("Run Full Test"), explanation + QStringLiteral("\n\nContinue?")))
        return;

    std::string error_text;
    // The port is asked for only after the operator has agreed. A failure to send is reported with
    // its reason, while a successful send opens no box here.
    if (!send_full_test(test_port_(), error_text))
        dialogs_->error(parent, QStringLiteral("Full Test"),
                        QStringLiteral("Unable to send the local test:\n") + QString::fromStdString(error_text));
}

} // namespace olvane
