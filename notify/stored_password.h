#pragma once

#include "notify/notification_settings.h"
#include "notify/password_gate.h"

#include <QString>

#include <functional>
#include <memory>

namespace olvane {

class MessageQueue;

// What the start-up read of the e-mail password talks to.
struct StoredPasswordHooks
{
    // Where a notice goes, shown as an "Email" box.
    std::shared_ptr<MessageQueue> messages;
    // The password, on the reader's thread, once the store gives it.
    std::function<void(const QString& password)> deliver;
    // False once nobody waits for the password; looked at after each wait.
    std::function<bool()> wanted;
    // How often a store that sent no signal is asked again.
    int recheck_ms = 30'000;
    // Opened with the first answer, for the alert jobs that wait for it.
    std::shared_ptr<PasswordGate> gate;
};

// The start-up read of the password, on a thread of its own ("read_password"), since the desktop's secret store
// may hold a caller for minutes behind its unlock prompt. Where the settings file says the password is in that
// store, it is read; a locked or unreachable store is reported at once (one WARNING record, one "Email" box),
// the desktop is asked once to unlock it, and the password is read again each time the store changes until it
// is read. Otherwise password_lost_notice of settings is posted when it has something to say.
void start_password_read(bool password_in_store, const NotificationSettings& settings, StoredPasswordHooks hooks);

// The "Email" box of a password kept in a locked store.
QString password_locked_notice();
// The "Email" box of a password kept in a store that cannot be reached.
QString password_unreachable_notice(const QString& reason);

} // namespace olvane
