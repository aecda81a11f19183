/*
 * Shows a latched link trouble in a window of its own and takes it away once the latch is gone.
 * The supervisor holds the state: each trouble_changed signal makes the annunciator read it again
 * and open, refresh or drop the window. The button only passes a request to the supervisor, so the
 * window goes when the supervisor's state no longer says latched, not on the click itself.
 */
#include "ui/trouble_window.h"

#include "alerting/link_supervisor.h"
#include "ui/screen_fit.h"
#include "ui/style.h"

#include <QAccessible>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

namespace olvane {

TroubleWindow::TroubleWindow(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint)
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    setObjectName(QStringLiteral("trouble_window"));
    setWindowTitle(QStringLiteral("PHONE SYSTEM LINK TROUBLE"));
    setMinimumWidth(560);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor(QLatin1String(DOT_AMBER)));
    palette.setColor(QPalette::WindowText, Qt::black);
    setPalette(palette);
    setAutoFillBackground(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 18, 22, 18);
    layout->setSpacing(14);
    auto* banner = new QLabel(QStringLiteral("NO RECORDS FROM THE PHONE SYSTEM"), this);
    banner->setObjectName(QStringLiteral("trouble_banner"));
    banner->setTextFormat(Qt::PlainText);
    banner->setFont(ui_font(18, true));
    banner->setAlignment(Qt::AlignCenter);
    layout->addWidget(banner);

    message_ = new QLabel(this);
    message_->setObjectName(QStringLiteral("trouble_message"));
    // Plain text keeps characters such as "<" in the message from being read as markup.
    message_->setTextFormat(Qt::PlainText);
    message_->setFont(ui_font(12));
    message_->setWordWrap(true);
    layout->addWidget(message_, 1);

    acknowledge_ = new QPushButton(QStringLiteral("Acknowledge Trouble"), this);
    acknowledge_->setObjectName(QStringLiteral("acknowledge_trouble_button"));
    acknowledge_->setFont(ui_font(12, true));
    acknowledge_->setAutoDefault(false);
    acknowledge_->setDefault(false);
    connect(acknowledge_, &QPushButton::clicked, this, &TroubleWindow::acknowledge_requested);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    buttons->addWidget(acknowledge_);
    buttons->addStretch(1);
    layout->addLayout(buttons);
}

void TroubleWindow::show_trouble(const LinkTrouble& trouble)
{
    const QString text = link_trouble_lines(trouble).join(QStringLiteral("\n\n"));
    // An update that leaves the wording unchanged touches neither the label nor the accessible
    // description.
    if (message_->text() == text)
        return;
    message_->setText(text);
    setAccessibleName(windowTitle());
    setAccessibleDescription(text);
}

void TroubleWindow::closeEvent(QCloseEvent* event)
{
    // Latched: the title bar's close is no acknowledgement.
    event->ignore();
}

void TroubleWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, such as a restore after minimising;
    // only a show by the program places the window and announces it as an alert.
    if (!event->spontaneous()) {
        keep_on_screen_after_showing(this);
        QAccessibleEvent opened(this, QAccessible::Alert);
        QAccessible::updateAccessibility(&opened);
    }
}

TroubleAnnunciator::TroubleAnnunciator(LinkSupervisor& supervisor, QObject* parent)
    : QObject(parent), supervisor_(supervisor)
{
    connect(&supervisor_, &LinkSupervisor::trouble_changed, this, &TroubleAnnunciator::update);
    // A trouble latched before the connection was made sends no further signal, so the state is
    // read once here.
    update();
}

TroubleAnnunciator::~TroubleAnnunciator()
{
    // The window has no parent to delete it; the pointer is null when none is open.
    delete window_.data();
}

void TroubleAnnunciator::update()
{
    const LinkTrouble& trouble = supervisor_.trouble();
    if (!trouble.latched) {
        // Later: the acknowledgement may come from the window's own button, still at work.
        if (TroubleWindow* window = window_.data()) {
            // Hidden rather than closed, since closeEvent ignores every close.
            window->hide();
            window->deleteLater();
            // Cleared at once because deleteLater keeps the object alive until the event loop
            // runs; a trouble latched in between must get a new window, not the dying one.
            window_.clear();
        }
        return;
    }
    const bool opening = !window_;
    if (opening) {
        window_ = new TroubleWindow();
        connect(window_.data(), &TroubleWindow::acknowledge_requested, &supervisor_,
                &LinkSupervisor::acknowledge_trouble);
    }
    window_->show_trouble(trouble);
    // The text is already set, so the size fits it and the centring uses that size. Later updates
    // leave the window where the operator moved it.
    if (opening) {
        window_->adjustSize();
        window_->move(centred_on_screen(window_.data()));
        window_->show();
        window_->raise();
    }
}

} // namespace olvane
