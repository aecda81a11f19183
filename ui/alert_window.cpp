#include "ui/alert_window.h"

#include "base/event_record.h"
#include "base/event_summary.h"
#include "ui/style.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace olvane {
namespace {

// The alert window's own word for a missing module or port.
QString or_question_mark(const QString& value)
{
    return value.isEmpty() ? QStringLiteral("?") : value;
}

struct AlertRow
{
    const char* label;
    QString value;
};

// Object names of the value labels: "alert_value_" and the label with blanks and "/" as "_".
QString value_object_name(const char* label)
{
    QString name = QString::fromUtf8(label);
    name.replace(QLatin1String(" / "), QLatin1String("_")).replace(QLatin1Char(' '), QLatin1Char('_'));
    return QStringLiteral("alert_value_") + name;
}

} // namespace

AlertWindow::AlertWindow(const EventRecord& event, const QString& customer_name)
    : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("alert_window"));
    setWindowTitle(QStringLiteral("EMERGENCY CALL ALERT"));
    resize(900, 610);
    setMinimumSize(760, 520);
    setStyleSheet(QStringLiteral("#alert_window { background: %1; }").arg(QLatin1String(ALERT_RED)));
    setAttribute(Qt::WA_StyledBackground);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 18);
    layout->setSpacing(0);

    const QString customer = customer_site_name(customer_name);
    auto* banner = new QLabel(QStringLiteral("911 EMERGENCY CALL ALERT\n") + customer, this);
    banner->setObjectName(QStringLiteral("alert_banner"));
    banner->setTextFormat(Qt::PlainText);
    banner->setAlignment(Qt::AlignCenter);
    banner->setWordWrap(true);
    banner->setFont(ui_font(24, true));
    banner->setStyleSheet(
        QStringLiteral("QLabel { color: white; background: %1; padding: 22px 0px; }").arg(QLatin1String(ALERT_RED)));
    layout->addWidget(banner);

    auto* panel_holder = new QHBoxLayout();
    panel_holder->setContentsMargins(22, 0, 22, 14);
    auto* panel = new QFrame(this);
    panel->setObjectName(QStringLiteral("alert_details"));
    panel->setStyleSheet(QStringLiteral("#alert_details { background: white; } QLabel { background: white; }"));
    auto* grid = new QGridLayout(panel);
    grid->setContentsMargins(24, 18, 24, 18);
    grid->setHorizontalSpacing(20);
    grid->setVerticalSpacing(8);

    const AlertRow rows[] = {
        {"Received", shown_value(event, &EventRecord::received_at)},
        {"Number dialed", shown_value(event, &EventRecord::dialed)},
        {"Result", shown_value(event, &EventRecord::result)},
        {"Failure cause", shown_value(event, &EventRecord::failure_cause)},
        {"User", shown_value(event, &EventRecord::user_name)},
        {"Extension", shown_value(event, &EventRecord::user_extension)},
        {"Location", shown_value(event, &EventRecord::location)},
        {"Telephone", shown_value(event, &EventRecord::telephone_type)},
        {"Module / Port", or_question_mark(event.module) + QStringLiteral(" / ") + or_question_mark(event.port)},
        {"Avaya source", shown_value(event, &EventRecord::source_ip)},
    };
    int row_index = 0;
    for (const AlertRow& row : rows) {
        auto* name = new QLabel(QString::fromUtf8(row.label) + QLatin1Char(':'), panel);
        name->setTextFormat(Qt::PlainText);
        name->setFont(ui_font(11, true));
        auto* value = new QLabel(row.value, panel);
        value->setObjectName(value_object_name(row.label));
        value->setTextFormat(Qt::PlainText);
        value->setFont(ui_font(11));
        value->setWordWrap(true);
        value->setMaximumWidth(570);
        value->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // Read as one line ("Location: ..."), so the value is never heard without its row.
        value->setAccessibleName(name->text() + QLatin1Char(' ') + row.value);
        grid->addWidget(name, row_index, 0, Qt::AlignLeft | Qt::AlignTop);
        // No cell alignment: an aligned cell gets the label's hint width and clips the wrapped lines.
        grid->addWidget(value, row_index, 1);
        ++row_index;
    }
    // The value column takes the extra width up to its wrap width; an empty column takes the rest.
    grid->setColumnStretch(1, 100);
    grid->setColumnStretch(2, 1);
    grid->setRowStretch(row_index, 1);
    panel_holder->addWidget(panel);
    layout->addLayout(panel_holder, 1);

    auto* button_bar = new QHBoxLayout();
    button_bar->setContentsMargins(0, 4, 0, 4);
    auto* acknowledge = new QPushButton(QStringLiteral("ACKNOWLEDGE"), this);
    acknowledge->setObjectName(QStringLiteral("acknowledge_button"));
    acknowledge->setFont(ui_font(14, true));
    acknowledge->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: white; border: 1px solid white; "
                                              "padding: 9px 0px; }")
                                   .arg(QLatin1String(ALERT_RED)));
    acknowledge->setMinimumWidth(acknowledge->fontMetrics().averageCharWidth() * 22);
    acknowledge->setDefault(true);
    connect(acknowledge, &QPushButton::clicked, this, &QWidget::close);
    button_bar->addStretch(1);
    button_bar->addWidget(acknowledge);
    button_bar->addStretch(1);
    layout->addLayout(button_bar);
}

void AlertWindow::closeEvent(QCloseEvent* event)
{
    if (!acknowledged_) {
        acknowledged_ = true;
        emit acknowledged();
    }
    QWidget::closeEvent(event);
}

AlertWindows::~AlertWindows()
{
    close_all();
}

AlertWindow* AlertWindows::show_alert(const EventRecord& event, const QString& customer_name)
{
    auto* window = new AlertWindow(event, customer_name);
    windows_.removeAll(nullptr);
    windows_.append(window);
    window->show();
    window->raise();
    window->activateWindow();
    // Where there is no bell nothing happens, which is all that is wanted.
    QApplication::beep();
    return window;
}

void AlertWindows::close_all()
{
    const auto windows = windows_;
    windows_.clear();
    for (const QPointer<AlertWindow>& window : windows) {
        if (window)
            delete window.data();
    }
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
