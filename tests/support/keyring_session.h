#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace olvane::testing {

// A private D-Bus session bus with gnome-keyring's Secret Service and its "login" keyring, unlocked with a
// password of its own. While the object lives, DBUS_SESSION_BUS_ADDRESS of this process names that bus, so
// set it up before anything in the process talks to a session bus. Nothing of the desktop's own keyring is
// touched. The daemons run with a bare environment (no display), so an unlock prompt is dismissed at once.
class KeyringSession
{
public:
    KeyringSession();
    ~KeyringSession();
    KeyringSession(const KeyringSession&) = delete;
    KeyringSession& operator=(const KeyringSession&) = delete;

    // False, with the reason in why(), when the tools are missing or the daemons did not start.
    bool ok() const { return why_.isEmpty(); }
    const QString& why() const { return why_; }
    const QString& address() const { return address_; }

    // Locks the login keyring (the Secret Service's Lock method).
    bool lock();
    // Unlocks it with its password, as the desktop's unlock prompt would.
    bool unlock();

    // The password saved the way versions before the program's own client saved it: through libsecret, with
    // its schema, on GLib's connection to this bus.
    bool store_through_libsecret(const QByteArray& secret);
    // The program's items for this user as libsecret finds them by that schema: label and secret of each.
    QList<QPair<QString, QByteArray>> items_through_libsecret();

private:
    QTemporaryDir folder_;
    QProcess bus_;
    QProcess keyring_;
    QString address_;
    QByteArray old_address_;
    QString why_;
};

} // namespace olvane::testing
