#pragma once

#include "alerting/alert_tracker.h"
#include <QAbstractTableModel>
#include <QString>
#include <QWidget>

#include <deque>
#include <memory>
#include <vector>

class QLabel;
class QPushButton;
class QTableView;
class QTimer;

namespace olvane {

class AlertTracker;
class Dialogs;
class SettingsHolder;

// "45 s", "3 min 05 s", "2 h 07 min": how long a call has waited.
QString waited_text(qint64 milliseconds);
// A "Silence" button as the bell is: "Silence", or disabled and "Silenced until 2:07 PM" while left_ms > 0.
void show_silence_state(QPushButton* button, qint64 left_ms);

// Every call the tracker holds unacknowledged, newest first and those of an earlier run below the live ones: one row
// each, whatever their number, with the texts made once as the call comes; only "Waited" is worked out as it is
// painted.
class ActiveAlertsModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column
    {
        TIME,
        CALLER,
        EXTENSION,
        LOCATION,
        WAITED,
        ACKNOWLEDGE,
        COLUMN_COUNT
    };

    // Tells the tracker when a call is first listed.
    explicit ActiveAlertsModel(AlertTracker& tracker, QObject* parent = nullptr);

    // How long a row must have stood where it is before a press on it counts: a row that just came or moved
    // under the pointer is not the one the operator aimed at.
    static constexpr qint64 SETTLE_MILLISECONDS = AlertTracker::PRESS_GUARD_MS;

    // Brings the rows in step with the tracker: new calls go on top in one insertion, and the calls gone are
    // taken away in as few removals as there are runs of them (or one reset, when there are many). With
    // hold_new the new calls are only counted (held_count), so no row moves under the pointer.
    void update(bool hold_new = false);
    void clear();
    // The new calls not yet shown as rows.
    int held_count() const { return held_; }
    // Whether the row has stood at its place long enough for a press on it to be meant.
    bool settled(int row) const;
    // A press on the row now, for the tracker's acknowledge operation.
    Press press(int row) const;
    // The view repaints the waited times of rows first to last.
    void refresh_waited(int first, int last);
    quint64 key(int row) const { return rows_.at(static_cast<std::size_t>(row)).key; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    // One short record a call: its four texts, already cut, in one string.
    struct Row
    {
        quint64 key = 0;
        QString texts;
        // Where the time, the caller and the extension end in texts; the location runs to its end.
        quint16 time_end = 0;
        quint16 caller_end = 0;
        quint16 extension_end = 0;
        bool earlier_run = false;
        qint64 arrived_ms = 0;
        qint64 listed_ms = 0;

        QString text(int column) const;
    };

    AlertTracker& tracker_;
    // Live calls newest first, then those of an earlier run newest first, as one group below them. A deque: new
    // calls go on top without moving every row below, nor a reserve twice the rows.
    std::deque<Row> rows_;
    // Every call up to this key has been listed; keys only grow.
    quint64 newest_key_ = 0;
    int held_ = 0;
    // When rows last moved: every insertion on top and every removal shifts the rows below it.
    qint64 moved_ms_ = 0;
};

// The list of active alerts on the monitor page, shown while its option is on: a heading with the count, the
// "Silence" button while the repeat alarm is on, ACKNOWLEDGE on each row and for the selected rows (asking
// first when they are more than one). It acknowledges nothing itself: it hands the presses, through
// acknowledge_requested, to whoever owns the windows, for the tracker's acknowledge operation, which
// ignores a press on a row that has not stood at its place for its first second. GUI thread only.
class ActiveAlerts : public QWidget
{
    Q_OBJECT

public:
    // How often the option is looked at and the visible waited times are repainted.
    static constexpr int REFRESH_MILLISECONDS = 1000;

    ActiveAlerts(AlertTracker& tracker, std::shared_ptr<const SettingsHolder> settings, Dialogs& dialogs,
                 QWidget* parent = nullptr);

    // Shows or hides the list as its option says, and repaints the visible waited times; run by the timer.
    void refresh();
    // Acknowledges the selected rows, asking first for more than one.
    void acknowledge_selected();
    // Acknowledges the call of row as a press on its ACKNOWLEDGE does (a click, or a screen reader's
    // "Acknowledge"): only once the row has stood where it is for the settling time.
    void acknowledge_row(int row);
    // "3 active alerts", "1 active alert", "No active alerts".
    QString heading() const;

    ActiveAlertsModel* model() const { return model_; }
    QTableView* view() const { return view_; }
    QPushButton* silence_button() const { return silence_button_; }
    QPushButton* acknowledge_selected_button() const { return acknowledge_selected_button_; }
    // "2 new calls" above the rows while the pointer is over them; a click shows them.
    QPushButton* new_calls_band() const { return new_calls_band_; }
    // Shows the calls held in the band as rows.
    void show_held_calls();

signals:
    void acknowledge_requested(const std::vector<olvane::Press>& presses);
    // The option turned the list on or off.
    void shown_changed(bool shown);

private:
    void update_rows();
    void show_silence();
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Presses on the rows given that stand settled; the others are left out.
    std::vector<Press> settled_presses(const std::vector<int>& rows) const;

    AlertTracker& tracker_;
    std::shared_ptr<const SettingsHolder> settings_;
    Dialogs* dialogs_;
    ActiveAlertsModel* model_ = nullptr;
    QLabel* heading_ = nullptr;
    QPushButton* silence_button_ = nullptr;
    QPushButton* acknowledge_selected_button_ = nullptr;
    QPushButton* new_calls_band_ = nullptr;
    QTableView* view_ = nullptr;
    QTimer* timer_ = nullptr;
};

} // namespace olvane
