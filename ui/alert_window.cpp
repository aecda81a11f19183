#include "ui/alert_window.h"

#include "base/event_record.h"
#include "base/event_summary.h"
#include "intake/full_test.h"
#include "ui/fitted_label.h"
#include "ui/overflow_window.h"
#include "ui/screen_fit.h"
#include "ui/style.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <functional>

namespace olvane {
namespace {

// A window system that activates the alert in spite of the request does so as it maps the window.
constexpr qint64 KEYBOARD_GUARD_MS = 1000;
// Values longer than this are cut, visibly, so that no outside text is laid out whole on the GUI thread.
constexpr qsizetype VALUE_LIMIT = 4096;
constexpr qsizetype CUSTOMER_LIMIT = 4096;
constexpr int VALUE_WRAP_WIDTH = 570;
constexpr int DETAIL_POINTS = 11;
// Who called and from where, read from across the room with the large-text option: the banner's size, more
// than twice the other rows' also in whole pixels (11 points are 15 pixels at 96 dpi, 24 points 32).
constexpr int LARGE_DETAIL_POINTS = 24;
// In large text a long caller name stops here, so the extension and location below it stay in sight.
constexpr int LARGE_CALLER_LINES = 3;
// The striped band all round a test alert: a corner still in sight says it is a test.
constexpr int TEST_BAND_PIXELS = 22;
constexpr char TEST_BAND_YELLOW[] = "#ffd400";
constexpr char TEST_BAND_BLACK[] = "#1a1a1a";
constexpr int TEST_STRIPE_PIXELS = 14;
constexpr int TEST_WORD_SPACING = 180;

// The alert window's own word for a missing module or port.
QString or_question_mark(const QString& value)
{
    return value.isEmpty() ? QStringLiteral("?") : value;
}

QString bounded_value(const QString& value)
{
    if (value.size() <= VALUE_LIMIT)
        return value;
    const QString shown = display_prefix(value, VALUE_LIMIT);
    return shown + QStringLiteral("\u2026 (%1 more characters; see History)").arg(value.size() - shown.size());
}

struct AlertRow
{
    const char* label;
    QString value;
    bool large = false;  // with the large-text option
    int large_lines = 0; // in large text, at most this many lines (0: all)
};

// Object names of the value labels: "alert_value_" and the label with blanks and "/" as "_".
QString value_object_name(const char* label)
{
    QString name = QString::fromUtf8(label);
    name.replace(QLatin1String(" / "), QLatin1String("_")).replace(QLatin1Char(' '), QLatin1Char('_'));
    return QStringLiteral("alert_value_") + name;
}

void set_colours(QWidget* widget, const QColor& background, const QColor& text)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, background);
    palette.setColor(QPalette::Base, background);
    palette.setColor(QPalette::WindowText, text);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

// Neither default nor auto-default, so no key pressed elsewhere reaches it; Return and Enter press it only
// while it has the focus, as Space does. A pointer press while the window refuses presses does nothing.
class AcknowledgeButton : public QPushButton
{
public:
    AcknowledgeButton(const QString& text, QWidget* parent, std::function<bool()> accepts_presses)
        : QPushButton(text, parent), accepts_presses_(std::move(accepts_presses))
    {
    }

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        if (!accepts_presses_()) {
            event->accept();
            return;
        }
        QPushButton::mousePressEvent(event);
    }
    void mouseDoubleClickEvent(QMouseEvent* event) override
    {
        if (!accepts_presses_()) {
            event->accept();
            return;
        }
        QPushButton::mouseDoubleClickEvent(event);
    }

    void keyPressEvent(QKeyEvent* event) override
    {
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && hasFocus() &&
            event->modifiers() == Qt::NoModifier) {
            animateClick();
            return;
        }
        QPushButton::keyPressEvent(event);
    }

private:
    std::function<bool()> accepts_presses_;
};

// The window reads as an alert, not as a plain pane, so that a screen reader announces it.
QAccessibleInterface* alert_accessible(const QString& class_name, QObject* object)
{
    if (class_name == QLatin1String("olvane::AlertWindow") && object && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::AlertMessage);
    return nullptr;
}

constexpr std::size_t ROW_COUNT = 10;

std::array<AlertRow, ROW_COUNT> alert_rows(const EventRecord& event)
{
    return {{
        {"Received", shown_value(event, &EventRecord::received_at)},
        {"Number dialed", shown_value(event, &EventRecord::dialed)},
        {"Result", shown_value(event, &EventRecord::result)},
        {"Failure cause", shown_value(event, &EventRecord::failure_cause)},
        {"User", shown_value(event, &EventRecord::user_name), true, LARGE_CALLER_LINES},
        {"Extension", shown_value(event, &EventRecord::user_extension), true},
        {"Location", shown_value(event, &EventRecord::location), true},
        {"Telephone", shown_value(event, &EventRecord::telephone_type)},
        {"Module / Port", or_question_mark(event.module) + QStringLiteral(" / ") + or_question_mark(event.port)},
        {"Avaya source", shown_value(event, &EventRecord::source_ip)},
    }};
}

// The rows' labels, their values left for show_call; values: the value labels in row order.
QWidget* details_panel(bool large_text, QWidget* parent, std::vector<FittedLabel*>& values)
{
    auto* panel = new QWidget(parent);
    panel->setObjectName(QStringLiteral("alert_details"));
    set_colours(panel, Qt::white, Qt::black);
    auto* grid = new QGridLayout(panel);
    grid->setContentsMargins(24, 18, 24, 18);
    grid->setHorizontalSpacing(20);
    grid->setVerticalSpacing(8);

    int row_index = 0;
    for (const AlertRow& row : alert_rows(EventRecord{})) {
        auto* name = new QLabel(QString::fromUtf8(row.label) + QLatin1Char(':'), panel);
        name->setTextFormat(Qt::PlainText);
        const int points = large_text && row.large ? LARGE_DETAIL_POINTS : DETAIL_POINTS;
        name->setFont(ui_font(points, true));
        auto* value = new FittedLabel(panel);
        value->setObjectName(value_object_name(row.label));
        value->setFont(ui_font(points));
        value->set_wrap_width(VALUE_WRAP_WIDTH);
        value->setMaximumWidth(VALUE_WRAP_WIDTH);
        if (large_text && row.large_lines > 0)
            value->set_max_lines(row.large_lines);
        value->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        values.push_back(value);
        grid->addWidget(name, row_index, 0, Qt::AlignLeft | Qt::AlignTop);
        grid->addWidget(value, row_index, 1);
        ++row_index;
    }
    // The value column takes the extra width up to its wrap width; an empty column takes the rest.
    grid->setColumnStretch(1, 100);
    grid->setColumnStretch(2, 1);
    grid->setRowStretch(row_index, 1);
    return panel;
}

} // namespace

AlertWindow::AlertWindow(const EventRecord& event, const QString& customer_name, bool large_text)
    // No minimise button: a minimised alert is out of sight, and nothing else may show it is pending.
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint),
      large_text_(large_text)
{
    static const bool accessible_installed = [] {
        QAccessible::installFactory(alert_accessible);
        return true;
    }();
    Q_UNUSED(accessible_installed);
    // Closed, it is deleted or kept for a later call by its owner (AlertWindows), never by itself.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setObjectName(QStringLiteral("alert_window"));
    setWindowTitle(QStringLiteral("EMERGENCY CALL ALERT"));
    resize(OPEN_SIZE);
    setMinimumSize(MINIMUM_SIZE);
    const QColor red{QLatin1String(ALERT_RED)};
    set_colours(this, red, Qt::white);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 18);
    layout->setSpacing(0);

    banner_ = new FittedLabel(this);
    banner_->setObjectName(QStringLiteral("alert_banner"));
    banner_->setFont(ui_font(24, true));
    banner_->setAlignment(Qt::AlignCenter);
    banner_->set_max_lines(3);
    auto* banner_padding = new QVBoxLayout();
    banner_padding->setContentsMargins(12, 22, 12, 22);
    banner_padding->addWidget(banner_);
    layout->addLayout(banner_padding);

    // The details scroll when the window is too small for them, so no line is ever cut off.
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("alert_details_scroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    set_colours(scroll_, Qt::white, Qt::black);
    scroll_->setWidget(details_panel(large_text, scroll_, values_));
    show_call(event, customer_name);
    auto* panel_holder = new QHBoxLayout();
    panel_holder->setContentsMargins(22, 0, 22, 14);
    panel_holder->addWidget(scroll_);
    layout->addLayout(panel_holder, 1);

    auto* button_bar = new QHBoxLayout();
    button_bar->setContentsMargins(0, 4, 0, 4);
    auto* acknowledge =
        new AcknowledgeButton(QStringLiteral("ACKNOWLEDGE"), this, [this] { return accepts_presses(); });
    acknowledge->setObjectName(QStringLiteral("acknowledge_button"));
    acknowledge->setFont(ui_font(14, true));
    static const QString acknowledge_style =
        QStringLiteral("QPushButton { color: %1; background: white; border: 1px solid white; padding: 9px 0px; }")
            .arg(QLatin1String(ALERT_RED));
    acknowledge->setStyleSheet(acknowledge_style);
    acknowledge->setMinimumWidth(acknowledge->fontMetrics().averageCharWidth() * 22);
    acknowledge->setAutoDefault(false);
    acknowledge->setDefault(false);
    connect(acknowledge, &QPushButton::clicked, this, [this] {
        closed_by_button_ = true;
        close();
    });
    button_bar->addStretch(1);
    button_bar->addWidget(acknowledge);
    button_bar->addStretch(1);
    layout->addLayout(button_bar);

    // Should the window ever get the keyboard without a click, it lands on the details, where Space and
    // Return do nothing; Tab moves on to ACKNOWLEDGE.
    scroll_->setFocus();
    frame_margins_ = layout->contentsMargins();
}

void AlertWindow::show_call(const EventRecord& event, const QString& customer_name)
{
    customer_ = customer_site_name(display_prefix(customer_name, CUSTOMER_LIMIT));
    banner_->set_full_text(QStringLiteral("911 EMERGENCY CALL ALERT\n") + customer_);
    QStringList facts{banner_->full_text()};
    const std::array<AlertRow, ROW_COUNT> rows = alert_rows(event);
    for (std::size_t row = 0; row < ROW_COUNT; ++row) {
        FittedLabel* value = values_[row];
        value->set_full_text(bounded_value(rows[row].value));
        // Read as one line ("Location: ..."), so the value is never heard without its row.
        const QString name = QString::fromUtf8(rows[row].label) + QLatin1Char(':');
        const QString spoken = spoken_text(value->full_text(), value->full_text().size());
        value->setAccessibleName(spoken.isEmpty() ? name : name + QLatin1Char(' ') + spoken);
        facts.append(value->accessibleName());
    }
    setAccessibleName(windowTitle());
    setAccessibleDescription(facts.join(QLatin1Char('\n')));
}

void AlertWindow::reuse_for(const EventRecord& event, const QString& customer_name)
{
    acknowledged_ = false;
    closed_by_button_ = false;
    marked_test_ = false;
    marked_earlier_run_ = false;
    if (QLayout* frame = layout())
        frame->setContentsMargins(frame_margins_);
    keyboard_owner_.clear();
    opened_.invalidate();
    shown_.invalidate();
    press_guard_ms_ = PRESS_GUARD_MS;
    // Fitted again to the screen it opens on, at the size of a new alert, wherever the last call left it.
    fitted_ = false;
    setWindowState(Qt::WindowNoState);
    setMinimumSize(MINIMUM_SIZE);
    resize(OPEN_SIZE);
    setWindowTitle(QStringLiteral("EMERGENCY CALL ALERT"));
    show_call(event, customer_name);
    if (QScrollBar* bar = scroll_->verticalScrollBar())
        bar->setValue(0);
    scroll_->setFocus();
    update();
}

void AlertWindow::forget_call()
{
    // Nothing of the call it showed stays readable in a window kept hidden.
    for (FittedLabel* value : values_) {
        value->set_full_text(QString());
        value->setAccessibleName(QString());
    }
    customer_.clear();
    banner_->set_full_text(QString());
    marked_test_ = false;
    marked_earlier_run_ = false;
    if (QLayout* frame = layout())
        frame->setContentsMargins(frame_margins_);
    setWindowTitle(QStringLiteral("EMERGENCY CALL ALERT"));
    setAccessibleName(windowTitle());
    setAccessibleDescription(QString());
}

void AlertWindow::return_keyboard_to(QWidget* window)
{
    keyboard_owner_ = window && window != this ? window : nullptr;
    opened_.start();
}

bool AlertWindow::event(QEvent* event)
{
    if (event->type() == QEvent::WindowActivate && keyboard_owner_ && opened_.isValid() &&
        opened_.elapsed() < KEYBOARD_GUARD_MS) {
        QWidget* owner = keyboard_owner_.data();
        keyboard_owner_.clear();
        if (owner->isVisible() && !owner->isMinimized())
            owner->activateWindow();
    }
    return QWidget::event(event);
}

bool AlertWindow::accepts_presses() const
{
    return shown_.isValid() && AlertTracker::deliberate(shown_.elapsed(), press_guard_ms_);
}

void AlertWindow::showEvent(QShowEvent* event)
{
    // Sent before the window is mapped, so it is placed at the size it keeps.
    if (!fitted_) {
        fitted_ = true;
        fit_to_screen();
        keep_on_screen_after_showing(this);
    }
    shown_.start();
    QWidget::showEvent(event);
    if (!event->spontaneous()) {
        QAccessibleEvent opened(this, QAccessible::Alert);
        QAccessible::updateAccessibility(&opened);
    }
}

void AlertWindow::fit_to_screen()
{
    // On a small or magnified screen the details scroll; the banner and ACKNOWLEDGE stay in sight.
    const QSize room = room_on_screen(this);
    if (size().boundedTo(room) == size())
        return;
    setMinimumSize(minimumSize().boundedTo(room));
    resize(size().boundedTo(room));
    move(centred_on_screen(this));
}

void AlertWindow::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange || !isMinimized())
        return;
    // Later: a window system that is still minimising would undo a restore made at once.
    QTimer::singleShot(RESTORE_DELAY_MS, this, [this] {
        if (!isMinimized())
            return;
        setWindowState(windowState() & ~Qt::WindowMinimized);
        show();
        raise();
    });
}

void AlertWindow::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    // ACKNOWLEDGE and the title bar's close are somewhere else now: a press there was aimed at what was.
    if (isVisible())
        shown_.start();
}

void AlertWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (isVisible())
        shown_.start();
}

void AlertWindow::closeEvent(QCloseEvent* event)
{
    // A close request from the window system (the title bar's close, its keys) in the window's first second
    // is one meant for the window that stood there; the program's own closing is never refused.
    if (!acknowledged_) {
        const bool guarded = event->spontaneous();
        const qint64 on_screen = shown_.isValid() ? shown_.elapsed() : (guarded ? -1 : 0);
        const qint64 guard = guarded ? press_guard_ms_ : 0;
        const bool refused =
            acknowledger_ ? acknowledger_(closed_by_button_ ? AcknowledgedBy::button : AcknowledgedBy::window_closed,
                                          on_screen, guard) == AcknowledgeResult::too_soon
                          : !AlertTracker::deliberate(on_screen, guard);
        if (refused) {
            event->ignore();
            return;
        }
        acknowledged_ = true;
        emit acknowledged();
    }
    QWidget::closeEvent(event);
    if (event->isAccepted())
        emit closed();
}

void AlertWindow::withdraw()
{
    acknowledged_ = true;
    close();
}

void AlertWindow::mark_as_test()
{
    if (marked_test_)
        return;
    marked_test_ = true;
    // Room for the band all round, drawn in paintEvent; the banner and the details keep their own look.
    if (QLayout* frame = layout()) {
        const QMargins margins = frame->contentsMargins();
        frame->setContentsMargins(margins.left() + TEST_BAND_PIXELS, margins.top() + TEST_BAND_PIXELS,
                                  margins.right() + TEST_BAND_PIXELS, margins.bottom() + TEST_BAND_PIXELS);
    }
    show_marks();
    update();
}

void AlertWindow::mark_earlier_run()
{
    marked_earlier_run_ = true;
    show_marks();
}

void AlertWindow::show_marks()
{
    const QString test_mark = QString::fromUtf16(TEST_ALERT_MARK);
    const QString earlier_mark = QString::fromUtf16(EARLIER_RUN_MARK);
    const QString heading = marked_test_ ? test_mark : QStringLiteral("911 EMERGENCY CALL ALERT");
    setWindowTitle((marked_test_ ? test_mark : QStringLiteral("EMERGENCY CALL ALERT")) +
                   (marked_earlier_run_ ? QStringLiteral(" \u2014 ") + earlier_mark : QString()));
    setAccessibleName(windowTitle());
    const QString before = banner_->full_text();
    banner_->set_full_text(heading + QLatin1Char('\n') +
                           (marked_earlier_run_ ? earlier_mark + QLatin1Char('\n') : QString()) + customer_);
    const QString facts = accessibleDescription();
    if (facts.startsWith(before))
        setAccessibleDescription(banner_->full_text() + facts.mid(before.size()));
}

void AlertWindow::paintEvent(QPaintEvent* event)
{
    QWidget::paintEvent(event);
    if (!marked_test_)
        return;
    QPainter painter(this);
    const QRect whole = rect();
    QRegion band(whole);
    band -= QRegion(whole.adjusted(TEST_BAND_PIXELS, TEST_BAND_PIXELS, -TEST_BAND_PIXELS, -TEST_BAND_PIXELS));
    painter.setClipRegion(band);
    // Diagonal stripes, as on a barrier: no colour of a real alert.
    QLinearGradient stripes(0, 0, TEST_STRIPE_PIXELS, TEST_STRIPE_PIXELS);
    stripes.setSpread(QGradient::RepeatSpread);
    const QColor yellow{QLatin1String(TEST_BAND_YELLOW)};
    const QColor black{QLatin1String(TEST_BAND_BLACK)};
    stripes.setColorAt(0.0, yellow);
    stripes.setColorAt(0.5, yellow);
    stripes.setColorAt(0.501, black);
    stripes.setColorAt(1.0, black);
    painter.fillRect(whole, stripes);
    // The word itself at intervals along the top and bottom edges.
    QFont font = ui_font(10, true);
    painter.setFont(font);
    const QString word = QStringLiteral("TEST");
    const QFontMetrics metrics(font);
    const int tag_width = metrics.horizontalAdvance(word) + 12;
    for (int x = TEST_BAND_PIXELS; x + tag_width <= whole.width() - TEST_BAND_PIXELS; x += TEST_WORD_SPACING) {
        for (const int y : {0, whole.height() - TEST_BAND_PIXELS}) {
            const QRect tag(x, y + 2, tag_width, TEST_BAND_PIXELS - 4);
            painter.fillRect(tag, yellow);
            painter.setPen(black);
            painter.drawText(tag, Qt::AlignCenter, word);
        }
    }
}

AlertWindows::AlertWindows(int max_open) : max_open_(max_open), bell_([] { QApplication::beep(); }) {}

AlertWindows::~AlertWindows()
{
    close_all();
    delete overflow_.data();
}

AlertWindow* AlertWindows::show_alert(const EventRecord& event, const QString& customer_name,
                                      std::optional<qint64> event_id, quint64 key)
{
    return show_alerts({{&event, event_id, key}}, customer_name).front();
}

std::vector<AlertWindow*> AlertWindows::show_alerts(const std::vector<Arrival>& calls, const QString& customer_name,
                                                    bool ring)
{
    const QString customer = display_prefix(customer_name, CUSTOMER_LIMIT);
    std::vector<AlertWindow*> windows;
    windows.reserve(calls.size());
    if (list_mode()) {
        for (const Arrival& call : calls) {
            add_waiting(call, customer);
            windows.push_back(nullptr);
        }
        if (!calls.empty()) {
            fill_for_list(true);
            update_overflow(false);
            if (ring)
                bell_();
        }
        return windows;
    }
    bool waited = false;
    for (const Arrival& call : calls)
        windows.push_back(show_one(call, customer, waited, ring));
    if (waited) {
        list_pending();
        update_overflow(true);
        // Calls that wait ring as they arrive, several of them once.
        if (ring)
            bell_();
    }
    return windows;
}

AlertWindow* AlertWindows::show_one(const Arrival& arrival, const QString& customer, bool& waited, bool ring)
{
    if (open_count() >= max_open_ || !waiting_.empty()) {
        add_waiting(arrival, customer);
        waited = true;
        // A slot may have been freed a moment ago; the oldest waiting call takes it.
        make_room();
        return nullptr;
    }
    WaitingCall call{*arrival.event, customer, arrival.event_id, arrival.key, arrival.earlier_run,
                     next_order_++,  {},       arrival.test,     {}};
    AlertWindow* window = open_window(call, ring);
    return window;
}

AlertWindow* AlertWindows::open_window(const WaitingCall& call, bool ring)
{
    QWidget* keyboard_owner = QApplication::activeWindow();
    AlertWindow* window = make_window(call, large_text_ && large_text_());
    if (call.test)
        window->mark_as_test();
    windows_.removeAll(nullptr);
    windows_.append(window);
    std::erase_if(open_calls_, [](const auto& entry) { return entry.second.window.isNull(); });
    OpenCall& open = open_calls_[call.order];
    open.window = window;
    open.call = call;
    // Should it be withdrawn and opened again, the history holds the raw message.
    if (open.call.event_id) {
        open.call.event.raw_message.clear();
        open.call.event.raw_message.squeeze();
    }
    window->return_keyboard_to(keyboard_owner);
    window->show();
    window->raise();
    // Where there is no bell nothing happens, which is all that is wanted.
    if (ring)
        bell_();
    return window;
}

AlertWindow* AlertWindows::make_window(const WaitingCall& call, bool large_text)
{
    std::erase_if(kept_, [](const QPointer<AlertWindow>& kept) { return kept.isNull(); });
    const auto kept = std::find_if(kept_.begin(), kept_.end(), [large_text](const QPointer<AlertWindow>& window) {
        return window->large_text() == large_text;
    });
    if (kept != kept_.end()) {
        AlertWindow* window = kept->data();
        kept_.erase(kept);
        window->reuse_for(call.event, call.customer_name);
        return window;
    }
    auto* window = new AlertWindow(call.event, call.customer_name, large_text);
    const QPointer<AlertWindow> guarded(window);
    // Queued: by then the window is hidden and no longer counts as open, and is kept for the call that takes
    // its place.
    connect(
        window, &AlertWindow::acknowledged, this,
        [this, guarded] {
            release(guarded.data());
            make_room();
        },
        Qt::QueuedConnection);
    connect(
        window, &AlertWindow::closed, this, [this, guarded] { release(guarded.data()); }, Qt::QueuedConnection);
    return window;
}

void AlertWindows::release(AlertWindow* window)
{
    // Gone, released already, or shown again since it closed.
    if (!window || window->isVisible() || !windows_.contains(window))
        return;
    windows_.removeAll(window);
    std::erase_if(open_calls_, [window](const auto& entry) { return entry.second.window == window; });
    std::erase_if(kept_, [](const QPointer<AlertWindow>& kept) { return kept.isNull(); });
    if (closing_ || kept_.size() >= static_cast<std::size_t>(std::max(0, max_kept_))) {
        window->deleteLater();
        return;
    }
    window->forget_call();
    kept_.push_back(window);
}

int AlertWindows::open_count() const
{
    int open = 0;
    for (const QPointer<AlertWindow>& window : windows_) {
        if (window && window->isVisible())
            ++open;
    }
    return open;
}

void AlertWindows::add_waiting(const Arrival& arrival, const QString& customer_name)
{
    WaitingCall call{*arrival.event,
                     customer_name,
                     arrival.event_id,
                     arrival.key,
                     arrival.earlier_run,
                     next_order_++,
                     {},
                     arrival.test,
                     {}};
    // The alert never shows the raw message, and the history holds it. A call that could not be saved
    // keeps it: its escalation has nowhere else to read it from.
    if (arrival.event_id) {
        call.event.raw_message.clear();
        call.event.raw_message.squeeze();
    }
    const EventRecord& shown = call.event;
    QStringList summary{display_prefix(shown.received_at, 64), display_prefix(or_question_mark(shown.dialed), 64),
                        display_prefix(shown_value(shown, &EventRecord::user_name), 200),
                        QStringLiteral("Extension ") +
                            display_prefix(shown_value(shown, &EventRecord::user_extension), 64),
                        display_prefix(shown_value(shown, &EventRecord::location), 200)};
    summary.removeAll(QString());
    if (call.test)
        summary.prepend(QString::fromUtf16(TEST_ALERT_MARK));
    call.row = summary.join(QStringLiteral("   "));
    // Read as a list, each field without the blanks that pad it.
    for (QString& field : summary)
        field = spoken_text(field);
    summary.removeAll(QString());
    call.spoken_row = summary.join(QStringLiteral(", "));
    if (list_mode()) {
        // The list of active alerts shows it; the overflow list is built again should the list be turned off.
        overflow_stale_ = true;
        pending_rows_.clear();
        pending_spoken_.clear();
    } else {
        relist_waiting();
        make_overflow();
        pending_rows_.append(call.row);
        pending_spoken_.append(call.spoken_row);
    }
    waiting_.push_back(std::move(call));
    if (waiting_.size() > static_cast<std::size_t>(MAX_LISTED_WAITING)) {
        const quint64 dropped = waiting_.front().key;
        waiting_.pop_front();
        // The oldest is either in the list, as its last call row, or still among the rows to add.
        if (overflow_stale_) {
            // Not in the overflow list at all.
        } else if (pending_rows_.size() > static_cast<qsizetype>(waiting_.size())) {
            pending_rows_.removeFirst();
            pending_spoken_.removeFirst();
        } else {
            overflow_->remove_row(static_cast<int>(waiting_.size() - static_cast<std::size_t>(pending_rows_.size())));
        }
        ++not_listed_;
        if (waiting_hooks_.unlisted)
            waiting_hooks_.unlisted(dropped);
    }
}

void AlertWindows::make_overflow()
{
    if (overflow_)
        return;
    overflow_ = new OverflowWindow();
    connect(overflow_, &OverflowWindow::call_clicked, this, [this](int row) { open_waiting(row); });
    // Calls no longer listed have been seen as a count; the listed ones keep waiting for their turn.
    connect(overflow_, &OverflowWindow::closed, this, [this] {
        not_listed_ = 0;
        update_overflow(false);
        if (waiting_hooks_.unlisted_seen)
            waiting_hooks_.unlisted_seen();
    });
}

void AlertWindows::relist_waiting()
{
    if (!overflow_stale_)
        return;
    overflow_stale_ = false;
    pending_rows_.clear();
    pending_spoken_.clear();
    for (const WaitingCall& call : waiting_) {
        pending_rows_.append(call.row);
        pending_spoken_.append(call.spoken_row);
    }
    if (overflow_)
        overflow_->clear_rows();
}

void AlertWindows::list_pending()
{
    if (overflow_stale_) {
        if (list_mode())
            return;
        relist_waiting();
    }
    if (!overflow_ || pending_rows_.isEmpty())
        return;
    overflow_->add_newest_rows(pending_rows_, pending_spoken_);
    pending_rows_.clear();
    pending_spoken_.clear();
}

AlertWindow* AlertWindows::open_waiting(int row)
{
    list_pending();
    if (closing_ || overflow_stale_ || row < 0 || row >= static_cast<int>(waiting_.size()))
        return nullptr;
    const auto index = waiting_.size() - 1 - static_cast<std::size_t>(row);
    const WaitingCall call = std::move(waiting_[index]);
    waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(index));
    if (overflow_)
        overflow_->remove_row(row);
    update_overflow(false);
    // The operator asked for this one: it opens even with the cap reached.
    AlertWindow* window = open_window(call);
    if (waiting_hooks_.opened)
        waiting_hooks_.opened(call.key, window);
    if (opened_later_)
        opened_later_(window, call.event_id, call.event);
    return window;
}

int AlertWindows::remove_waiting(const std::set<quint64>& keys)
{
    list_pending();
    if (overflow_stale_) {
        const auto removed =
            std::erase_if(waiting_, [&keys](const WaitingCall& call) { return keys.count(call.key) > 0; });
        return static_cast<int>(removed);
    }
    std::vector<int> rows;
    for (std::size_t index = 0; index < waiting_.size(); ++index) {
        if (keys.count(waiting_[index].key))
            rows.push_back(static_cast<int>(waiting_.size() - 1 - index));
    }
    if (rows.empty())
        return 0;
    std::erase_if(waiting_, [&keys](const WaitingCall& call) { return keys.count(call.key) > 0; });
    if (overflow_)
        overflow_->remove_rows(rows);
    update_overflow(false);
    return static_cast<int>(rows.size());
}

void AlertWindows::forget_unlisted(qint64 count)
{
    if (count <= 0 || not_listed_ == 0)
        return;
    not_listed_ = std::max<qint64>(0, not_listed_ - count);
    update_overflow(false);
}

void AlertWindows::make_room()
{
    if (list_mode()) {
        fill_for_list(false);
        return;
    }
    while (!closing_ && !waiting_.empty() && open_count() < max_open_)
        open_waiting(static_cast<int>(waiting_.size()) - 1);
}

void AlertWindows::fill_for_list(bool raise)
{
    if (closing_)
        return;
    const std::size_t cap = static_cast<std::size_t>(std::max(0, std::min(max_open_, MAX_OPEN_WITH_LIST)));
    std::erase_if(open_calls_,
                  [](const auto& entry) { return !entry.second.window || !entry.second.window->isVisible(); });
    // Live calls before those of an earlier run, then the newest.
    const auto outranks = [](const WaitingCall& a, const WaitingCall& b) {
        if (a.earlier_run != b.earlier_run)
            return !a.earlier_run;
        return a.order > b.order;
    };
    struct Candidate
    {
        const WaitingCall* call;
        bool open;
    };
    std::vector<Candidate> candidates;
    for (const auto& [order, open] : open_calls_)
        candidates.push_back({&open.call, true});
    // Only the best few waiting calls can matter.
    std::size_t taken = 0;
    for (const bool earlier : {false, true}) {
        for (auto call = waiting_.rbegin(); call != waiting_.rend() && taken < cap; ++call) {
            if (call->earlier_run == earlier) {
                candidates.push_back({&*call, false});
                ++taken;
            }
        }
    }
    std::sort(candidates.begin(), candidates.end(),
              [&outranks](const Candidate& a, const Candidate& b) { return outranks(*a.call, *b.call); });
    std::vector<quint64> to_open;     // lowest rank first, so the highest ends in front
    std::vector<quint64> to_withdraw; // orders
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (i < cap && !candidates[i].open)
            to_open.insert(to_open.begin(), candidates[i].call->order);
        else if (i >= cap && candidates[i].open)
            to_withdraw.push_back(candidates[i].call->order);
    }
    const auto by_order = [](const WaitingCall& call, quint64 order) { return call.order < order; };
    if (!to_open.empty() || !to_withdraw.empty()) {
        overflow_stale_ = true;
        pending_rows_.clear();
        pending_spoken_.clear();
    }
    for (const quint64 order : to_withdraw) {
        const auto found = open_calls_.find(order);
        OpenCall open = std::move(found->second);
        open_calls_.erase(found);
        if (waiting_hooks_.withdrawn)
            waiting_hooks_.withdrawn(open.call.key, open.window.data());
        open.window->withdraw();
        // Kept at once, so the calls that outrank it below can have it.
        release(open.window.data());
        const auto at = std::lower_bound(waiting_.begin(), waiting_.end(), order, by_order);
        waiting_.insert(at, std::move(open.call));
    }
    for (const quint64 order : to_open) {
        const auto at = std::lower_bound(waiting_.begin(), waiting_.end(), order, by_order);
        if (at == waiting_.end() || at->order != order)
            continue;
        const WaitingCall call = std::move(*at);
        waiting_.erase(at);
        AlertWindow* window = open_window(call, false);
        if (waiting_hooks_.opened)
            waiting_hooks_.opened(call.key, window);
        if (opened_later_)
            opened_later_(window, call.event_id, call.event);
    }
    if (!raise && to_open.empty())
        return;
    // Newest in front: raised last.
    std::vector<OpenCall*> shown;
    for (auto& [order, open] : open_calls_) {
        if (open.window)
            shown.push_back(&open);
    }
    std::sort(shown.begin(), shown.end(),
              [&outranks](const OpenCall* a, const OpenCall* b) { return outranks(b->call, a->call); });
    for (OpenCall* open : shown)
        open->window->raise();
}

void AlertWindows::apply_list_mode()
{
    if (closing_)
        return;
    if (list_mode()) {
        if (overflow_)
            overflow_->hide();
        fill_for_list(true);
        return;
    }
    if (!overflow_stale_)
        return;
    // Back to the overflow window: it lists every waiting call again, and the cap is the usual one.
    if (!waiting_.empty())
        make_overflow();
    list_pending();
    make_room();
    update_overflow(true);
}

void AlertWindows::update_overflow(bool reveal)
{
    if (!overflow_)
        return;
    if (list_mode()) {
        overflow_->hide();
        return;
    }
    overflow_->set_counts(waiting_count(), not_listed_);
    if (waiting_count() == 0) {
        overflow_->hide();
        return;
    }
    if (reveal && !overflow_->isVisible()) {
        overflow_->show();
        overflow_->raise();
    }
}

void AlertWindows::close_all()
{
    closing_ = true;
    waiting_.clear();
    pending_rows_.clear();
    pending_spoken_.clear();
    open_calls_.clear();
    overflow_stale_ = false;
    not_listed_ = 0;
    if (overflow_)
        overflow_->hide();
    const auto windows = windows_;
    windows_.clear();
    for (const QPointer<AlertWindow>& window : windows) {
        if (window)
            delete window.data();
    }
    const auto kept = std::move(kept_);
    kept_.clear();
    for (const QPointer<AlertWindow>& window : kept)
        delete window.data();
    closing_ = false;
}

QList<AlertWindow*> AlertWindows::open_windows() const
{
    QList<AlertWindow*> open;
    for (const QPointer<AlertWindow>& window : windows_) {
        if (window && window->isVisible())
            open.append(window.data());
    }
    return open;
}

} // namespace olvane
