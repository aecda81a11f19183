#pragma once

#include "alerting/alert_tracker.h"
#include <QElapsedTimer>
#include <QStringList>
#include <QWidget>

#include <vector>

class QListWidget;

namespace olvane {

class FittedLabel;

// The one red keep-on-top window that lists the emergency calls waiting for an alert window of their own,
// newest first, once the alert windows open have reached their cap. A click on a call asks for its alert.
// Like the alerts it has no parent widget and never takes the keyboard when it opens. A click on a call, and a
// close request from the window system, count only once the rows and the window have stood where they are for
// SETTLE_MS: what just came or moved under the pointer is not what the operator aimed at. GUI thread only.
class OverflowWindow : public QWidget
{
    Q_OBJECT

public:
    static constexpr qint64 SETTLE_MS = AlertTracker::PRESS_GUARD_MS;

    OverflowWindow();

    // Puts calls at the top of the list in one step, the last of rows (the newest) first; spoken, when given, holds
    // for each row what a screen reader reads of it.
    void add_newest_rows(const QStringList& rows, const QStringList& spoken = {});
    // Takes away the call at row (0: the newest).
    void remove_row(int row);
    // Takes away the calls at rows, in any order.
    void remove_rows(std::vector<int> rows);
    // Takes away every call (the note of those not listed goes with them until the next set_counts).
    void clear_rows();
    // waiting: every call waiting, listed or not; not_listed: the oldest of them, dropped from the list.
    void set_counts(qint64 waiting, qint64 not_listed);
    // Whether a click on a call counts now; tests that click on purpose shorten the time.
    bool rows_settled() const;
    bool window_settled() const;
    void set_settle_ms(qint64 ms) { settle_ms_ = ms; }

    QListWidget* calls() const { return calls_; }
    // The heading: "{N} more emergency calls are waiting".
    QString heading() const;

signals:
    void call_clicked(int row);
    // The operator closed the window.
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void rows_moved() { rows_moved_ms_ = clock_.elapsed(); }
    void window_placed();

    FittedLabel* heading_ = nullptr;
    QListWidget* calls_ = nullptr;
    qint64 not_listed_ = 0;
    QElapsedTimer clock_;
    qint64 rows_moved_ms_ = 0;
    qint64 placed_ms_ = 0;
    qint64 settle_ms_ = SETTLE_MS;
};

} // namespace olvane
