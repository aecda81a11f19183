#pragma once

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

namespace olvane::testing {

// A D-Bus bus of the test's own (dbus-daemon on a socket in a folder of its own), put in place of the session or
// the system bus while the object lives; the real one is never touched. Python stand-ins of desktop services
// run on it.
class PrivateBus
{
public:
    enum class Kind
    {
        session,
        system,
    };

    explicit PrivateBus(Kind kind) : kind_(kind) {}
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Starts the daemon and points the bus's environment variable at it; nothing (and the reason in
    // why_not) where dbus-daemon is missing. eavesdrop: a stand-in may watch messages not sent to it.
    bool start(QString& why_not, bool eavesdrop = false);
    QByteArray address() const { return address_; }
    QString folder() const { return folder_.path(); }
    // The stand-in `script` from the test support folder on this bus (its address, then arguments), once
    // it said "ready"; null with why_not, naming `what`, when it did not.
    std::unique_ptr<ChildProcess> start_standin(const char* script, const QStringList& arguments, const QString& what,
                                                QString& why_not) const;

private:
    const char* variable() const
    {
        return kind_ == Kind::session ? "DBUS_SESSION_BUS_ADDRESS" : "DBUS_SYSTEM_BUS_ADDRESS";
    }

    Kind kind_;
    TempFolder folder_;
    QByteArray address_;
    QByteArray saved_address_;
    bool replaced_ = false;
    std::unique_ptr<ChildProcess> daemon_;
};

} // namespace olvane::testing
