#pragma once

#include "alerting/alert_tracker.h"
#include "base/event_record.h"
#include "ui/overflow_window.h"

#include <QElapsedTimer>
#include <QList>
#include <QMargins>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

class QScrollArea;

namespace olvane {

class FittedLabel;

// What marks the alert of a call that an earlier run left unacknowledged.
inline constexpr char16_t EARLIER_RUN_MARK[] = u"from an earlier run";

// The red keep-on-top window of one emergency call, open until acknowledged. It is a top-level window
// with no parent widget on purpose: a box that is modal to the main window must never block it.
// It never takes the keyboard by itself: it is shown without activation, and should the window system
// activate it all the same while the operator works in one of this program's windows, the keyboard goes
// straight back there. Only a click on ACKNOWLEDGE, the title bar's close, or Space or Return on
// ACKNOWLEDGE after the operator has moved the focus there closes it; a click on ACKNOWLEDGE or a close
// request from the window system in the first second after it is shown, moved or resized is taken for one
// meant for the window that was there before, and ignored.
// It has no minimise button and comes back should the window system minimise it all the same, and it
// opens no larger than the screen it is on. Screen readers find it as an alert and are told it opened.
class AlertWindow : public QWidget
{
    Q_OBJECT

public:
    static constexpr qint64 PRESS_GUARD_MS = AlertTracker::PRESS_GUARD_MS;
    // The one acknowledge operation its ACKNOWLEDGE and title bar close go through: how, how long the window
    // has stood where it is, and the guard that applies. Without one the window keeps the guard alone.
    using Acknowledger = std::function<AcknowledgeResult(AcknowledgedBy how, qint64 on_surface_ms, qint64 guard_ms)>;
    // How soon a minimised alert is brought back.
    static constexpr int RESTORE_DELAY_MS = 250;
    static constexpr QSize OPEN_SIZE{900, 610};
    static constexpr QSize MINIMUM_SIZE{760, 520};

    // customer_name: the trimmed name of the settings in effect (empty: "Customer site"); large_text: the
    // caller, extension and location in twice the size of the other rows.
    AlertWindow(const EventRecord& event, const QString& customer_name, bool large_text = false);

    // Keeps the keyboard with window while the alert opens.
    void return_keyboard_to(QWidget* window);
    // How long after each showing a press on ACKNOWLEDGE is ignored; tests that click on purpose shorten it.
    void set_press_guard_ms(qint64 ms) { press_guard_ms_ = ms; }
    bool accepts_presses() const;
    void set_acknowledger(Acknowledger acknowledger) { acknowledger_ = std::move(acknowledger); }
    // Whether ACKNOWLEDGE closed it, rather than the title bar's close.
    bool closed_by_button() const { return closed_by_button_; }
    // Says in the banner and the title bar that this alert is a test, and draws a striped band all round the
    // window, so that a test alert partly covered by another still reads as a test.
    void mark_as_test();
    // Says in the banner and the title bar that an earlier run left this call unacknowledged.
    void mark_earlier_run();
    bool marked_as_test() const { return marked_test_; }
    bool marked_earlier_run() const { return marked_earlier_run_; }
    // Closes it without its call being acknowledged: the call stays a row of the list of active alerts.
    void withdraw();
    bool large_text() const { return large_text_; }
    // Makes a closed window the alert of another call, as a new window for it would be: no mark, no guard time
    // spent, the size of a new alert, its texts and accessible names those of event.
    void reuse_for(const EventRecord& event, const QString& customer_name);
    // Empties a closed window kept for a later call.
    void forget_call();

signals:
    // The operator closed the window (ACKNOWLEDGE or the title bar); not sent when the program closes it.
    void acknowledged();
    // It closed, for whatever reason; it is hidden once control returns to the event loop.
    void closed();

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // The banner, the rows and the accessible texts of the call.
    void show_call(const EventRecord& event, const QString& customer_name);
    void fit_to_screen();
    // The title, the banner and the accessible texts for the marks given so far, in any order.
    void show_marks();

    bool acknowledged_ = false;
    bool closed_by_button_ = false;
    QString customer_;
    bool fitted_ = false;
    bool marked_test_ = false;
    bool marked_earlier_run_ = false;
    QPointer<QWidget> keyboard_owner_;
    QElapsedTimer opened_;
    QElapsedTimer shown_;
    qint64 press_guard_ms_ = PRESS_GUARD_MS;
    Acknowledger acknowledger_;
    bool large_text_ = false;
    FittedLabel* banner_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    std::vector<FittedLabel*> values_;
    // The frame's margins without a test band.
    QMargins frame_margins_;
};

// The owner of every alert window: at most MAX_OPEN_ALERTS open at once, whatever arrives; the calls beyond wait,
// newest first, in the one overflow window, and each acknowledged alert makes room for the oldest waiting call. A
// call that has to wait rings the bell as it arrives; calls shown together share one bell and one update of the
// waiting list, so a call costs the same however many wait. GUI thread only.
// While the list of active alerts is on, windows go to the newest MAX_OPEN_WITH_LIST calls instead, live calls before
// those of an earlier run, newest in front; the others are rows of the list only, with no overflow window, and a
// window closes without its call being acknowledged when a call that outranks it comes.
class AlertWindows : public QObject
{
    Q_OBJECT

public:
    static constexpr int MAX_OPEN_ALERTS = 100;
    // With the list of active alerts on: the list is where calls are worked, these few are the newest.
    static constexpr int MAX_OPEN_WITH_LIST = 5;
    // The waiting calls listed with their fields; older ones are counted, and the history holds them all.
    static constexpr int MAX_LISTED_WAITING = 10000;
    // Closed windows kept hidden for the next calls: a new native window and its backing store cost the GUI
    // thread more than the whole alert otherwise does.
    static constexpr int MAX_KEPT_WINDOWS = 4;

    // max_open: the cap; tests use a small one.
    explicit AlertWindows(int max_open = MAX_OPEN_ALERTS);
    ~AlertWindows() override;
    Q_DISABLE_COPY_MOVE(AlertWindows)

    // Opens one window in front of every other, rings the bell once and returns at once; with the cap
    // reached, lists the call as waiting instead and returns null. key: the caller's name for the call, handed
    // back by the waiting hooks.
    AlertWindow* show_alert(const EventRecord& event, const QString& customer_name,
                            std::optional<qint64> event_id = std::nullopt, quint64 key = 0);
    struct Arrival
    {
        const EventRecord* event;
        std::optional<qint64> event_id;
        quint64 key = 0;
        // Left unacknowledged by an earlier run: with the list on, any live call outranks it for a window.
        bool earlier_run = false;
        // A test to be marked as one in its window and its waiting row.
        bool test = false;
    };
    // Shows each call as show_alert does, in order, with one bell for all that wait and one update of the
    // waiting list; returns each call's window, null where it waits. Without ring, nothing rings: the caller
    // rings once for all of them. With the list on, every call is returned null, its window (if any) told through
    // the waiting hooks, and all of them ring once.
    std::vector<AlertWindow*> show_alerts(const std::vector<Arrival>& calls, const QString& customer_name,
                                          bool ring = true);
    void ring_bell() { bell_(); }
    // Told of each window opened for a call that had to wait (its raw message is not kept meanwhile).
    using OpenedLater = std::function<void(AlertWindow*, std::optional<qint64> event_id, const EventRecord&)>;
    void set_opened_later(OpenedLater handler) { opened_later_ = std::move(handler); }
    // What becomes of waiting calls, by the key they were shown with: a window opened for one; the oldest left
    // the list unopened (beyond MAX_LISTED_WAITING); the operator closed the list, and with it the count of
    // those no longer listed.
    struct WaitingHooks
    {
        std::function<void(quint64 key, AlertWindow* window)> opened;
        // With the list on, the window of key is about to close unacknowledged for a call that outranks it.
        std::function<void(quint64 key, AlertWindow* window)> withdrawn;
        std::function<void(quint64 key)> unlisted;
        std::function<void()> unlisted_seen;
    };
    void set_waiting_hooks(WaitingHooks hooks) { waiting_hooks_ = std::move(hooks); }
    // The bell of a new window and of calls that wait; the system bell unless set.
    void set_bell(std::function<void()> bell) { bell_ = std::move(bell); }
    // Whether a window shows the caller, extension and location in large text; asked as each window opens, so a
    // saved change applies to the alerts opened after it. Normal text unless set.
    void set_large_text(std::function<bool()> in_effect) { large_text_ = std::move(in_effect); }
    // Whether the list of active alerts is on; asked as calls come and go. Off unless set.
    void set_list_mode(std::function<bool()> in_effect) { list_mode_ = std::move(in_effect); }
    bool list_mode() const { return list_mode_ && list_mode_(); }
    // Brings the windows and the overflow window in step with the list option after it changed.
    void apply_list_mode();
    void close_all();
    // The windows still open, oldest first.
    QList<AlertWindow*> open_windows() const;
    // Closed windows kept for later calls.
    int kept_windows() const { return static_cast<int>(kept_.size()); }
    // How many closed windows may be kept (MAX_KEPT_WINDOWS unless set); benches compare with none.
    void set_max_kept(int count) { max_kept_ = count; }
    // Every call waiting for its alert window, listed or not.
    qint64 waiting_count() const { return static_cast<qint64>(waiting_.size()) + not_listed_; }
    // Null until the first call had to wait.
    OverflowWindow* overflow_window() const { return overflow_.data(); }
    // Opens the alert of the waiting call at row of the overflow list (0: the newest), as its click does.
    AlertWindow* open_waiting(int row);
    // Takes the waiting calls of keys off the list without opening them (acknowledged elsewhere); returns how
    // many were listed.
    int remove_waiting(const std::set<quint64>& keys);
    int remove_waiting(quint64 key) { return remove_waiting(std::set<quint64>{key}); }
    // count calls of those no longer listed were acknowledged elsewhere.
    void forget_unlisted(qint64 count);

private:
    struct WaitingCall
    {
        EventRecord event;
        QString customer_name;
        std::optional<qint64> event_id;
        quint64 key = 0;
        bool earlier_run = false;
        // Arrival order among all calls shown.
        quint64 order = 0;
        // Its row in the overflow list, and the row as a screen reader reads it.
        QString row;
        bool test = false;
        QString spoken_row;
    };
    struct OpenCall
    {
        QPointer<AlertWindow> window;
        WaitingCall call;
    };

    AlertWindow* open_window(const WaitingCall& call, bool ring = true);
    // A kept window for the call, or a new one.
    AlertWindow* make_window(const WaitingCall& call, bool large_text);
    // A closed window leaves the open ones: kept for a later call while there is room, else deleted.
    void release(AlertWindow* window);
    AlertWindow* show_one(const Arrival& arrival, const QString& customer, bool& waited, bool ring = true);
    int open_count() const;
    void add_waiting(const Arrival& arrival, const QString& customer_name);
    // Puts the rows of calls added since the last update at the top of the list.
    void list_pending();
    void make_room();
    // reveal: show the window again should the operator have closed it.
    void update_overflow(bool reveal);
    // With the list on: windows for the calls that rank highest, the others withdrawn; raise: put them all in
    // front again, newest last.
    void fill_for_list(bool raise);
    // Builds the overflow list again from the waiting calls, after the list had them alone.
    void relist_waiting();
    void make_overflow();
    int max_open_;
    QList<QPointer<AlertWindow>> windows_;
    std::vector<QPointer<AlertWindow>> kept_;
    int max_kept_ = MAX_KEPT_WINDOWS;
    // The call of each window opened, by arrival order, so the list mode can withdraw it and open it again.
    std::map<quint64, OpenCall> open_calls_;
    std::deque<WaitingCall> waiting_; // oldest first
    quint64 next_order_ = 1;
    // The overflow list no longer matches the waiting calls: the list of active alerts had them.
    bool overflow_stale_ = false;
    // The rows of the newest waiting calls, oldest first, not yet in the list.
    QStringList pending_rows_;
    QStringList pending_spoken_;
    qint64 not_listed_ = 0;
    QPointer<OverflowWindow> overflow_;
    bool closing_ = false;
    OpenedLater opened_later_;
    WaitingHooks waiting_hooks_;
    std::function<void()> bell_;
    std::function<bool()> large_text_;
    std::function<bool()> list_mode_;
};

} // namespace olvane
