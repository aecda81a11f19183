/*
 * Lays out the main window as a header band above a notebook of three tabs, and handles its first
 * showing and its closing. The constructor makes just the empty outer layout; create_header and
 * then create_tabs append to it, so the order of these calls is the order on screen. The customer
 * name can be changed later through set_customer_name. On its first showing the window is shrunk
 * to the screen if needed, and closing passes through an optional guard and an optional handler.
 */
#include "ui/main_window.h"

#include "ui/fitted_label.h"
#include "ui/screen_fit.h"
#include "ui/style.h"

#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QShowEvent>
#include <QTabWidget>
#include <QVBoxLayout>

namespace olvane {
namespace {

constexpr int CUSTOMER_WRAP_WIDTH = 300;
// A name longer than this cannot show in three lines of 300 pixels; the rest is never laid out.
constexpr qsizetype CUSTOMER_LIMIT = 4096;

QLabel* band_label(const QString& text, const QFont& font, const char* colour, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    // Plain text keeps Qt from reading a text that looks like markup as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    label->setStyleSheet(
        QStringLiteral("QLabel { color: %1; background: %2; }").arg(QLatin1String(colour), QLatin1String(HEADER_BLUE)));
    return label;
}

// A band label that wraps, and elides its last line, rather than being cut off when the band is narrow.
FittedLabel* fitted_band_label(const QString& text, const QFont& font, int max_lines, QWidget* parent)
{
    auto* label = new FittedLabel(parent);
    label->setFont(font);
    label->setStyleSheet(QStringLiteral("QLabel { color: white; background: %1; }").arg(QLatin1String(HEADER_BLUE)));
    label->set_max_lines(max_lines);
    label->set_full_text(text);
    return label;
}

} // namespace

MainWindow::MainWindow(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("main_window"));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
}

void MainWindow::create_header(const QString& customer_display_name)
{
    auto* band = new QFrame(this);
    band->setObjectName(QStringLiteral("header_band"));
    // The selector names the band's own object, so the rule does not spread to the child widgets,
    // as a rule without a selector would.
    band->setStyleSheet(QStringLiteral("#header_band { background: %1; }").arg(QLatin1String(HEADER_BLUE)));
    auto* row = new QHBoxLayout(band);
    row->setContentsMargins(22, 15, 22, 15);
    row->setSpacing(0);

    auto* logo_frame = new QWidget(band);
    logo_frame->setObjectName(QStringLiteral("logo_frame"));
    auto* logo_column = new QVBoxLayout(logo_frame);
    logo_column->setContentsMargins(0, 0, 0, 0);
    logo_column->setSpacing(4);
    auto* logo_label = new QLabel(QStringLiteral("MORROWELL"), logo_frame);
    logo_label->setObjectName(QStringLiteral("logo_label"));
    logo_label->setTextFormat(Qt::PlainText);
    logo_label->setFont(ui_font(13, true));
    logo_label->setAlignment(Qt::AlignCenter);
    logo_label->setStyleSheet(
        QStringLiteral("QLabel { color: %1; background: white; padding: 5px 12px; }").arg(QLatin1String(HEADER_BLUE)));
    logo_column->addWidget(logo_label);
    logo_column->addWidget(band_label(QStringLiteral("Morrowell"), ui_font(10, true), "white", logo_frame), 0,
                           Qt::AlignHCenter);
    logo_column->addStretch(1);
    row->addWidget(logo_frame, 0, Qt::AlignTop);
    row->addSpacing(24);

    auto* title_column = new QVBoxLayout();
    title_column->setSpacing(0);
    auto* title = fitted_band_label(QStringLiteral("911 Emergency Call Listener"), ui_font(20, true), 2, band);
    title->setObjectName(QStringLiteral("header_title"));
    title_column->addWidget(title);
    auto* subtitle =
        fitted_band_label(QStringLiteral("Avaya IP Office Emergency Notification and History"), ui_font(11), 2, band);
    subtitle->setObjectName(QStringLiteral("header_subtitle"));
    title_column->addWidget(subtitle);
    title_column->addStretch(1);
    // The title column alone has a stretch factor, so it takes the spare width and the logo and
    // customer columns stay at the sides.
    row->addLayout(title_column, 1);
    row->addSpacing(24);

    auto* customer_column = new QVBoxLayout();
    customer_column->setSpacing(3);
    customer_column->addWidget(
        band_label(QStringLiteral("CUSTOMER / PROTECTED SITE"), ui_font(9, true), HEADER_CAPTION, band), 0,
        Qt::AlignRight);
    customer_header_label_ = fitted_band_label(QString(), ui_font(14, true), 3, band);
    customer_header_label_->setObjectName(QStringLiteral("customer_header_label"));
    customer_header_label_->setAlignment(Qt::AlignRight | Qt::AlignTop);
    customer_header_label_->set_wrap_width(CUSTOMER_WRAP_WIDTH);
    customer_header_label_->setMaximumWidth(CUSTOMER_WRAP_WIDTH);
    customer_column->addWidget(customer_header_label_);
    // Called once the label exists and its wrap width is set, because set_customer_name measures
    // the label after filling it.
    set_customer_name(customer_display_name);
    customer_column->addStretch(1);
    row->addLayout(customer_column, 0);

    layout_->addWidget(band);
}

// The notebook takes over the three pages as their parent. Its layout has stretch 1 and the header
// band has none, so extra window height goes to the tabs.
void MainWindow::create_tabs(QWidget* monitor_tab, QWidget* history_tab, QWidget* email_tab)
{
    auto* holder = new QVBoxLayout();
    holder->setContentsMargins(14, 12, 14, 12);
    notebook_ = new QTabWidget(this);
    notebook_->setObjectName(QStringLiteral("notebook"));
    notebook_->addTab(monitor_tab, QStringLiteral(" Live Monitor "));
    notebook_->addTab(history_tab, QStringLiteral(" History "));
    // "&&" shows one ampersand; a single one would mark a mnemonic and vanish.
    notebook_->addTab(email_tab, QStringLiteral(" Customer && Email Settings "));
    notebook_->setCurrentIndex(0);
    holder->addWidget(notebook_);
    layout_->addLayout(holder, 1);
}

void MainWindow::set_customer_name(const QString& customer_display_name)
{
    // Before create_header there is no label, and the name is dropped; create_header is given the
    // name to start with.
    if (!customer_header_label_)
        return;
    // The text goes in before sizeHint() is read below, otherwise the minimum width would be that
    // of the previous name. The prefix limit bounds the layout work for an overlong name.
    customer_header_label_->set_full_text(display_prefix(customer_display_name, CUSTOMER_LIMIT));
    // The name keeps its width up to the wrap width; the title beside it wraps first.
    customer_header_label_->set_minimum_text_width(customer_header_label_->sizeHint().width());
}

void MainWindow::showEvent(QShowEvent* event)
{
    // A desk with a small screen gets the whole window in sight, not a window it must maximise first.
    if (!fitted_ && !event->spontaneous()) {
        // Spontaneous show events come from the window system, for example on restoring a
        // minimised window, and do not count as the first showing. The flag is set once, so later
        // showings keep the size the operator chose.
        fitted_ = true;
        // The minimum is applied last and wins over the screen. A window of 1200 x 900 with room
        // for 1024 x 728 and a minimum of 800 x 760 becomes 1024 x 760.
        const QSize fitted = size().boundedTo(room_on_screen(this)).expandedTo(minimumSize());
        // A window that already fits is neither resized nor centred, so it keeps its position at
        // this step.
        if (fitted != size()) {
            resize(fitted);
            move(centred_on_screen(this));
        }
        keep_on_screen_after_showing(this);
    }
    QWidget::showEvent(event);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // A guard that returns false keeps the window open, and the close handler is then not run.
    // With no guard set, closing is always allowed.
    if (close_guard_ && !close_guard_()) {
        event->ignore();
        return;
    }
    // Runs after the guard has agreed and before the event is accepted, so the window still exists
    // while the handler works.
    if (close_handler_)
        close_handler_();
    event->accept();
}

} // namespace olvane
