#pragma once

#include <QStringList>
#include <QWidget>

#include <vector>

class QListWidget;

namespace olvane {

class FittedLabel;

// The one red keep-on-top window that lists the emergency calls waiting for an alert window of their own,
// newest first, once the alert windows open have reached their cap. A click on a call asks for its alert.
// Like the alerts it has no parent widget and never takes the keyboard when it opens. GUI thread only.
class OverflowWindow : public QWidget
{
    Q_OBJECT

public:
    OverflowWindow();

    // Puts calls at the top of the list in one step, the last of rows (the newest) first.
    void add_newest_rows(const QStringList& rows);
    // Takes away the call at row (0: the newest).
    void remove_row(int row);
    // Takes away the calls at rows, in any order.
    void remove_rows(std::vector<int> rows);
    // waiting: every call waiting, listed or not; not_listed: the oldest of them, dropped from the list.
    void set_counts(qint64 waiting, qint64 not_listed);

    QListWidget* calls() const { return calls_; }
    // The heading: "{N} more emergency calls are waiting".
    QString heading() const;

signals:
    void call_clicked(int row);
    // The operator closed the window.
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    FittedLabel* heading_ = nullptr;
    QListWidget* calls_ = nullptr;
    qint64 not_listed_ = 0;
};

} // namespace olvane
