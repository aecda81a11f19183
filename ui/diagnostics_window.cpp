/*
 * Gathers the state of the installation into a plain text and shows it with buttons to copy it,
 * open the data folder and close. diagnostics_text() pulls each value through the callbacks of
 * DiagnosticsSource, most of them optional, and joins the lines; reachable_ipv4() chooses the
 * addresses for one of them. show_diagnostics() builds the text first and the window afterwards.
 * The button handlers work on copies, as the source need not live as long as the window.
 */
#include "ui/diagnostics_window.h"

#include "alerting/link_supervisor.h"
#include "base/constants.h"
#include "history/history_database.h"
#include "notify/notification_settings.h"
#include "platform/shell_open.h"
#include "ui/dialogs.h"
#include "ui/text_view.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <string>

namespace olvane {

namespace {

QStringList resolved_ipv4(const QString& host_name)
{
    QStringList addresses;
    // Blocks until the lookup ends. A failed lookup leaves the list empty, which sends
    // reachable_ipv4() on to the interfaces.
    const QHostInfo info = QHostInfo::fromName(host_name);
    if (info.error() == QHostInfo::NoError) {
        for (const QHostAddress& address : info.addresses()) {
            if (address.protocol() == QAbstractSocket::IPv4Protocol)
                addresses.append(address.toString());
        }
    }
    return addresses;
}

QStringList system_interface_ipv4()
{
    QStringList addresses;
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        if (!interface.flags().testFlag(QNetworkInterface::IsUp))
            continue;
        for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol)
                addresses.append(entry.ip().toString());
        }
    }
    return addresses;
}

QStringList without_loopback(const QStringList& addresses)
{
    QStringList kept;
    for (const QString& address : addresses) {
        if (!QHostAddress(address).isLoopback())
            kept.append(address);
    }
    return kept;
}

} // namespace

QString group_thousands(long long value)
{
    const bool negative = value < 0;
    // Through unsigned, so the most negative value has a magnitude too.
    unsigned long long magnitude =
        negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    QString digits = QString::number(magnitude);
    // Works from the right, so an inserted comma never shifts a position still to come. For
    // 1234567 the commas go in at 4 and then at 1, giving 1,234,567; for 123 the start is 0 and
    // nothing is inserted, so no number begins with a comma. The sign is added afterwards and does
    // not count as a digit.
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, QLatin1Char(','));
    return negative ? QLatin1Char('-') + digits : digits;
}

QStringList reachable_ipv4(const DiagnosticsSource& source, const QString& host_name)
{
    QStringList addresses = source.resolve_ipv4 ? source.resolve_ipv4(host_name) : resolved_ipv4(host_name);
    if (without_loopback(addresses).isEmpty()) {
        const QStringList interfaces =
            without_loopback(source.interface_ipv4 ? source.interface_ipv4() : system_interface_ipv4());
        if (!interfaces.isEmpty())
            addresses = interfaces;
    }
    addresses.removeDuplicates();
    // As text, character by character: 10.0.0.7 before 192.168.1.20 before 9.1.1.1.
    addresses.sort(Qt::CaseSensitive);
    return addresses;
}

QString diagnostics_text(const DiagnosticsSource& source)
{
    const QString host_name = QHostInfo::localHostName();
    const QStringList reachable = reachable_ipv4(source, host_name);
    // Reads "Unavailable" only when neither the name nor the interfaces gave an address.
    const QString addresses =
        reachable.isEmpty() ? QStringLiteral("Unavailable") : reachable.join(QStringLiteral(", "));

    const ListenerStates states = source.listener_states ? source.listener_states() : ListenerStates{};
    const QString listener_line =
        QStringLiteral("UDP: ") + state_word(states.udp) + QStringLiteral(" | TCP: ") + state_word(states.tcp);
    const long long discarded = source.discarded_messages ? source.discarded_messages() : 0;
    // Unlike the callbacks just above, saved_events and settings have no fallback and must be set.
    // A DatabaseError from here passes through to the caller.
    const long long saved = source.saved_events();
    const auto settings = source.settings->current();

    QStringList lines{
        QStringLiteral("Program version: ") + QString::fromLatin1(APP_VERSION),
        QStringLiteral("Computer: ") + host_name,
        QStringLiteral("IPv4 address(es): ") + addresses,
        QStringLiteral("Listening address: ") + QString::fromLatin1(LISTEN_IP),
        QStringLiteral("Listening port: TCP and UDP ") + QString::number(LISTEN_PORT),
        QStringLiteral("Listener status: ") + listener_line,
        QStringLiteral("Routine messages discarded: ") + group_thousands(discarded),
        QStringLiteral("Saved emergency events: ") + group_thousands(saved),
        QStringLiteral("Automatic email: ") +
            (settings->auto_send ? QStringLiteral("Enabled") : QStringLiteral("Disabled")),
        QStringLiteral("Customer/site: ") + text_view_customer_name(source.settings->customer_display_name()),
        QString(),
        QStringLiteral("Data folder: ") + QDir::toNativeSeparators(source.data_folder),
        QStringLiteral("Diagnostic log: ") + QDir::toNativeSeparators(source.log_file),
        QString(),
        QStringLiteral("Final test: confirm both listeners show Ready, run Full Test, then place the Avaya *711 test "
                       "call and verify one alert, one History entry, and one email."),
    };
    // The fifteen lines keep their places; what the program adds comes after them.
    if (source.sleep_lock) {
        // Three outcomes: held, not held, and not held with the reason after it.
        const SleepLockState lock = source.sleep_lock();
        lines.append(lock.held ? QStringLiteral("Sleep lock: Held (the computer does not sleep while listening)")
                     : lock.reason.isEmpty() ? QStringLiteral("Sleep lock: Not held")
                                             : QStringLiteral("Sleep lock: Not held: ") + lock.reason);
    }
    // An empty answer adds no line, so the text gets no blank one.
    if (source.alarm_sound)
        if (const QString line = source.alarm_sound(); !line.isEmpty())
            lines.append(line);
    // Needs both the setting and the callback; the setting is read anew for each text.
    if (settings->alerting.supervise_link && source.last_record_ms)
        lines.append(QStringLiteral("Last record received: ") + last_record_text(source.last_record_ms()));
    // Added as it comes, without the check for an empty answer that the alarm sound gets.
    if (source.service)
        lines.append(source.service());
    return lines.join(QLatin1Char('\n'));
}

void show_diagnostics(const DiagnosticsSource& source, Dialogs& dialogs, QWidget* main_window)
{
    // A snapshot: the window and its copy button keep the text of this moment.
    QString text;
    // The text is complete before a widget exists, so a failed read leaves just the error box.
    // Only DatabaseError is handled here; other exceptions go on to the caller.
    try {
        text = diagnostics_text(source);
    } catch (const DatabaseError& failure) {
        dialogs.error(main_window, QStringLiteral("Diagnostics"), failure.text());
        return;
    }

    auto* window = new QWidget(main_window, Qt::Window);
    window->setObjectName(QStringLiteral("diagnostics_window"));
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("Olvane ") + QString::fromLatin1(APP_VERSION) +
                           QStringLiteral(" Diagnostics"));
    window->resize(760, 480);

    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    QPlainTextEdit* view = read_only_text_view(QStringLiteral("diagnostics_text"), text, window);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* view_margins = new QVBoxLayout;
    view_margins->setContentsMargins(10, 10, 10, 4);
    view_margins->addWidget(view);
    // The stretch of 1 gives the text all extra height when the window grows; the button row keeps
    // its own.
    layout->addLayout(view_margins, 1);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(10, 4, 10, 10);
    buttons->setSpacing(8);
    auto* copy_button = new QPushButton(QStringLiteral("Copy Diagnostics"), window);
    copy_button->setObjectName(QStringLiteral("copy_diagnostics_button"));
    // Captures the text by value, because the click comes after this function has returned. With
    // window as the context, the connection ends when the window is deleted.
    QObject::connect(copy_button, &QPushButton::clicked, window, [text] {
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        clipboard->setText(text);
    });
    buttons->addWidget(copy_button);
    // Where folders cannot be opened the button is not made at all, rather than shown disabled.
    if (can_open_folders()) {
        auto* folder_button = new QPushButton(QStringLiteral("Open Data Folder"), window);
        folder_button->setObjectName(QStringLiteral("open_data_folder_button"));
        // The folder is copied but dialogs is held by reference, so the Dialogs object must
        // outlive the window.
        QObject::connect(folder_button, &QPushButton::clicked, window,
                         [window, &dialogs, folder = QDir::toNativeSeparators(source.data_folder)] {
                             std::string error_text;
                             if (!open_folder_in_file_manager(folder.toStdString(), &error_text))
                                 dialogs.error(window, QStringLiteral("Diagnostics"),
                                               QString::fromStdString(error_text));
                         });
        buttons->addWidget(folder_button);
    }
    buttons->addStretch(1);
    auto* close_button = new QPushButton(QStringLiteral("Close"), window);
    close_button->setObjectName(QStringLiteral("close_diagnostics_button"));
    QObject::connect(close_button, &QPushButton::clicked, window, &QWidget::close);
    buttons->addWidget(close_button);
    layout->addLayout(buttons);

    window->show();
    // Gives Close the keyboard, so the space bar closes the window at once.
    close_button->setFocus();
}

} // namespace olvane
