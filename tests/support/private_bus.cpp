/*
 * Runs a dbus-daemon from a generated configuration and swaps its address into the environment
 * variable for the chosen kind of bus. start() comes first: it records the address that
 * start_standin() passes to each script, and the old value that the destructor restores. Both
 * starters wait for a line of output from their child before reporting success.
 */
#include "tests/support/private_bus.h"

#include <QFile>
#include <QStandardPaths>

namespace olvane::testing {

// A failed start() leaves replaced_ false and the variable alone. A null saved value means the
// variable did not exist, so it is removed rather than set to empty.
PrivateBus::~PrivateBus()
{
    daemon_.reset();
    if (!replaced_)
        return;
    if (saved_address_.isNull())
        qunsetenv(variable());
    else
        qputenv(variable(), saved_address_);
}

bool PrivateBus::start(QString& why_not, bool eavesdrop)
{
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty()) {
        why_not = QStringLiteral("dbus-daemon is missing (package dbus-daemon)");
        return false;
    }
    const QString config = folder_.file(QStringLiteral("bus.conf"));
    // The policy has to grant owning names and sending explicitly, since a bus denies them by
    // default.
    write_file(config, QByteArray("<busconfig>") + (kind_ == Kind::session ? "<type>session</type>" : "") +
                           "<listen>unix:path=" + folder_.path().toUtf8() +
                           "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                           "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>" +
                           (eavesdrop ? "<allow eavesdrop=\"true\"/>" : "") + "</policy></busconfig>\n");
    daemon_ = std::make_unique<ChildProcess>(daemon, QStringList{QStringLiteral("--config-file=") + config,
                                                                 QStringLiteral("--nofork"),
                                                                 QStringLiteral("--print-address=1")});
    // The address line doubles as the sign that the bus is listening; none within ten seconds
    // counts as failure.
    const std::optional<QByteArray> address = daemon_->read_line(10'000);
    if (!address) {
        daemon_.reset();
        why_not = QStringLiteral("dbus-daemon did not start");
        return false;
    }
    address_ = *address;
    saved_address_ = qgetenv(variable());
    replaced_ = true;
    qputenv(variable(), address_);
    return true;
}

std::unique_ptr<ChildProcess> PrivateBus::start_standin(const char* script, const QStringList& arguments,
                                                        const QString& what, QString& why_not) const
{
    // The system's python, which has Debian's D-Bus bindings; a python of the user's own may not.
    const QString python = QFile::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                                             : QStringLiteral("python3");
    auto standin = std::make_unique<ChildProcess>(
        python, QStringList{QStringLiteral(OLVANE_TEST_SUPPORT_DIR "/") + QString::fromUtf8(script),
                            QString::fromUtf8(address_)} +
                    arguments);
    // Waiting for "ready" keeps a test from calling a service before its script has set it up. On
    // any other answer the child is dropped with `standin`.
    const std::optional<QByteArray> ready = standin->read_line(10'000);
    if (!ready || *ready != "ready") {
        why_not = QStringLiteral("the stand-in %1 did not start (packages python3-dbus, python3-gi)").arg(what);
        return nullptr;
    }
    return standin;
}

} // namespace olvane::testing
