/*
 * Shows a heading, a list of waiting calls and, as the last row, a note counting the calls dropped
 * from it. Rows are changed by one group of methods, while set_counts words the heading and keeps
 * the note. Two stamps on one clock guard against unintended input: a change that shifts rows
 * renews the first; showing, moving or resizing the window renews the second. A click is passed on
 * as a row number once both have aged enough, and a close request from the window system waits for
 * the second.
 */
#include "ui/overflow_window.h"

#include "ui/fitted_label.h"
#include "ui/style.h"

#include <QCloseEvent>
#include <QListWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

namespace olvane {
namespace {

// The list's last row while older calls have been dropped from it; it opens nothing.
constexpr int NOT_LISTED_ROLE = Qt::UserRole + 1;
// Beyond this many rows removed at once, the list is built again rather than told of each row.
constexpr std::size_t FEW_ROWS = 64;

} // namespace

OverflowWindow::OverflowWindow() : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint)
{
    // The clock must run before a stamp is compared with it. The stamps start one settle time in
    // the past, so until the first show it is the isVisible test in window_settled that holds
    // clicks off.
    clock_.start();
    // Nothing counts before it has been shown and stood still.
    rows_moved_ms_ = placed_ms_ = -settle_ms_;
    setObjectName(QStringLiteral("overflow_window"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    resize(760, 520);
    setMinimumSize(520, 360);
    QPalette red = palette();
    red.setColor(QPalette::Window, QColor(QLatin1String(ALERT_RED)));
    red.setColor(QPalette::WindowText, Qt::white);
    setPalette(red);
    setAutoFillBackground(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 18, 22, 22);
    layout->setSpacing(14);
    heading_ = new FittedLabel(this);
    heading_->setObjectName(QStringLiteral("overflow_heading"));
    heading_->setFont(ui_font(18, true));
    heading_->setAlignment(Qt::AlignCenter);
    heading_->set_max_lines(2);
    layout->addWidget(heading_);

    calls_ = new QListWidget(this);
    calls_->setObjectName(QStringLiteral("overflow_calls"));
    calls_->setFont(ui_font(11));
    calls_->setUniformItemSizes(true);
    calls_->setTextElideMode(Qt::ElideRight);
    calls_->setSelectionMode(QAbstractItemView::SingleSelection);
    QPalette white = calls_->palette();
    white.setColor(QPalette::Base, Qt::white);
    white.setColor(QPalette::Text, Qt::black);
    calls_->setPalette(white);
    layout->addWidget(calls_, 1);
    // Mouse clicks and activation, such as by Enter, pass the same guards. The row is looked up at
    // the moment of the click, because an item's row number changes as calls come and go.
    const auto clicked = [this](QListWidgetItem* item) {
        if (!item->data(NOT_LISTED_ROLE).toBool() && rows_settled() && window_settled())
            emit call_clicked(calls_->row(item));
    };
    connect(calls_, &QListWidget::itemClicked, this, clicked);
    connect(calls_, &QListWidget::itemActivated, this, clicked);
    set_counts(0, 0);
}

// Rows arrive oldest first and are turned round: A, B, C become C, B, A in rows 0 to 2, and row 0
// takes its spoken text from index 3 - 1 - 0 = 2.
void OverflowWindow::add_newest_rows(const QStringList& rows, const QStringList& spoken)
{
    QStringList newest_first;
    newest_first.reserve(rows.size());
    for (auto row = rows.crbegin(); row != rows.crend(); ++row)
        newest_first.append(*row);
    if (newest_first.isEmpty())
        return;
    calls_->insertItems(0, newest_first);
    // Spoken texts are used only when there is one for each row; a shorter or longer list would
    // pair texts with the wrong calls.
    if (spoken.size() == rows.size()) {
        for (qsizetype row = 0; row < spoken.size(); ++row)
            calls_->item(static_cast<int>(row))->setData(Qt::AccessibleTextRole, spoken.at(spoken.size() - 1 - row));
    }
    rows_moved();
}

void OverflowWindow::remove_row(int row)
{
    // The rows below move up; the last call row (the oldest, which makes room) moves nothing but the note.
    const int last = calls_->count() - 1;
    const bool note = last >= 0 && calls_->item(last)->data(NOT_LISTED_ROLE).toBool();
    // With five rows and a note in row 4, the oldest call is row 3: 3 < 3 fails, so clicks stay
    // live, while removing row 2 starts the wait again.
    if (row < last - (note ? 1 : 0))
        rows_moved();
    // takeItem hands the item over to the caller, so it has to be deleted here.
    delete calls_->takeItem(row);
}

void OverflowWindow::clear_rows()
{
    // An empty list has nothing to shift, so the wait is not started again.
    if (calls_->count() == 0)
        return;
    calls_->clear();
    rows_moved();
}

void OverflowWindow::remove_rows(std::vector<int> rows)
{
    // Going from the highest row down keeps the remaining numbers valid: {2, 5, 2} becomes {5, 2},
    // and taking row 5 leaves row 2 in place.
    std::sort(rows.begin(), rows.end(), std::greater<>());
    // A row named twice would otherwise take away the call that moved up into it.
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    if (rows.size() <= FEW_ROWS) {
        for (const int row : rows)
            remove_row(row);
        return;
    }
    std::vector<bool> gone(static_cast<std::size_t>(calls_->count()), false);
    for (const int row : rows) {
        if (row >= 0 && row < calls_->count())
            gone[static_cast<std::size_t>(row)] = true;
    }
    rows_moved();
    QStringList kept;
    QStringList kept_spoken;
    QListWidgetItem* note = nullptr;
    // Walking upwards lets the note be taken from the end without renumbering the rows still to be
    // read; prepending restores their order.
    for (int row = calls_->count() - 1; row >= 0; --row) {
        QListWidgetItem* item = calls_->item(row);
        if (item->data(NOT_LISTED_ROLE).toBool()) {
            // Taken out of the list so that clear() does not delete it with the calls.
            note = calls_->takeItem(row);
        } else if (!gone[static_cast<std::size_t>(row)]) {
            kept.prepend(item->text());
            kept_spoken.prepend(item->data(Qt::AccessibleTextRole).toString());
        }
    }
    calls_->clear();
    // Only the text and the spoken text survive the rebuild; any further data put on a row must be
    // carried over here too.
    calls_->addItems(kept);
    for (qsizetype row = 0; row < kept_spoken.size(); ++row) {
        if (!kept_spoken.at(row).isEmpty())
            calls_->item(static_cast<int>(row))->setData(Qt::AccessibleTextRole, kept_spoken.at(row));
    }
    if (note)
        calls_->addItem(note);
}

void OverflowWindow::set_counts(qint64 waiting, qint64 not_listed)
{
    const QString text = waiting == 1 ? QStringLiteral("1 more emergency call is waiting")
                                      : QStringLiteral("%1 more emergency calls are waiting").arg(waiting);
    heading_->set_full_text(text);
    setWindowTitle(text);
    const int last = calls_->count() - 1;
    const bool has_note = last >= 0 && calls_->item(last)->data(NOT_LISTED_ROLE).toBool();
    if (not_listed == 0 && has_note) {
        delete calls_->takeItem(last);
    } else if (not_listed > 0) {
        // Only growth holds off a close: going from 3 to 4 renews the stamp, going from 4 to 3
        // does not.
        if (not_listed > not_listed_)
            window_placed();
        const QString note = not_listed == 1
                                 ? QStringLiteral("1 earlier call is not listed here; see History")
                                 : QStringLiteral("%1 earlier calls are not listed here; see History").arg(not_listed);
        if (has_note) {
            calls_->item(last)->setText(note);
        } else {
            auto* item = new QListWidgetItem(note);
            item->setData(NOT_LISTED_ROLE, true);
            // Enabled but not selectable. Clicks on it still reach the handler, which tells it by
            // its role.
            item->setFlags(Qt::ItemIsEnabled);
            calls_->addItem(item);
        }
    }
    not_listed_ = not_listed;
}

bool OverflowWindow::rows_settled() const
{
    return AlertTracker::deliberate(clock_.elapsed() - rows_moved_ms_, settle_ms_);
}

bool OverflowWindow::window_settled() const
{
    return isVisible() && AlertTracker::deliberate(clock_.elapsed() - placed_ms_, settle_ms_);
}

void OverflowWindow::window_placed()
{
    placed_ms_ = clock_.elapsed();
}

void OverflowWindow::showEvent(QShowEvent* event)
{
    window_placed();
    QWidget::showEvent(event);
}

void OverflowWindow::moveEvent(QMoveEvent* event)
{
    // Moves while hidden are not stamped; showEvent sets the stamp when the window appears.
    if (isVisible())
        window_placed();
    QWidget::moveEvent(event);
}

void OverflowWindow::resizeEvent(QResizeEvent* event)
{
    if (isVisible())
        window_placed();
    QWidget::resizeEvent(event);
}

void OverflowWindow::closeEvent(QCloseEvent* event)
{
    // Closing it takes the count of calls no longer listed as seen: a close request that lands as the window
    // comes, or as that count grows, is refused.
    if (event->spontaneous() && !window_settled()) {
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
    // A close() made in code also ends here, without waiting, since only spontaneous requests are
    // held back.
    emit closed();
}

QString OverflowWindow::heading() const
{
    return heading_->full_text();
}

} // namespace olvane
