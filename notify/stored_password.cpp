/*
 * Fetches the e-mail app password from the desktop's secret store on a background thread and
 * passes it on through the caller's hooks. If the first read gives no answer, the gate is opened
 * with an empty password, a notice is posted, and the store is watched and read again until it
 * answers or the wanted hook returns false. The hooks are called on that background thread, so
 * what they touch must allow for it.
 */
#include "notify/stored_password.h"

#include "base/background_thread.h"
#include "base/diagnostic_log.h"
#include "base/message_queue.h"
#include "base/unicode_text.h"
#include "notify/settings_store.h"
#include "platform/password_protection.h"

namespace olvane {

namespace {

using Status = platform::SecretRead::Status;

// A store without the item has answered just as much as one that gives a password, so both end the
// reading. A locked store may still change its answer and is read again.
bool is_resolved(const platform::SecretRead& read)
{
    return read.status == Status::found || read.status == Status::no_item;
}

// reported is false for the first read, which then leaves no log record, and true for an answer
// that follows a failure notice.
void hand_over(const platform::SecretRead& read, bool reported, const StoredPasswordHooks& hooks)
{
    if (read.status == Status::no_item) {
        if (hooks.gate)
            hooks.gate->open(QString());
        // Present at start means: saved empty by other means, as before. Gone later is worth a word.
        if (reported)
            DiagnosticLog::instance().warning(
                QStringLiteral("The password store (Secret Service) holds no email app password for Olvane; enter "
                               "it on the Settings tab and press Save Settings"));
        return;
    }
    const QByteArray utf8 = QByteArray::fromStdString(read.secret);
    // fromUtf8 would put replacement characters in place of bad bytes and so yield a different
    // password; a secret that is not valid UTF-8 becomes an empty one instead.
    const QString password = is_valid_utf8(utf8) ? QString::fromUtf8(utf8) : QString();
    if (reported)
        DiagnosticLog::instance().info(
            QStringLiteral("Email app password read from the password store (Secret Service); alert emails can be "
                           "sent"));
    // Called before the gate opens, so the hook has returned by the time this call releases a
    // waiting job.
    if (hooks.deliver)
        hooks.deliver(password);
    if (hooks.gate)
        hooks.gate->open(password);
}

// Expects an unresolved read: whatever is not locked is described as unreachable. messages is used
// without a check, so it must be set, unlike gate and deliver.
void report(const platform::SecretRead& read, const StoredPasswordHooks& hooks)
{
    const QString reason = QString::fromStdString(read.reason);
    if (read.status == Status::locked) {
        DiagnosticLog::instance().warning(
            QStringLiteral("Email app password not read: the password store (Secret Service) is locked; alert "
                           "emails fail until it is unlocked"));
        hooks.messages->post(EmailResultMessage{false, password_locked_notice()});
    } else {
        DiagnosticLog::instance().warning(
            QStringLiteral("Email app password not read: the password store (Secret Service) cannot be reached (%1); "
                           "alert emails fail until it runs")
                .arg(reason));
        hooks.messages->post(EmailResultMessage{false, password_unreachable_notice(reason)});
    }
}

void read_stored_password(const StoredPasswordHooks& hooks)
{
    platform::SecretRead read = platform::secret_store_read();
    if (is_resolved(read)) {
        hand_over(read, false, hooks);
        return;
    }
    // Jobs waiting for this answer go on without a password, as the notice says.
    if (hooks.gate)
        hooks.gate->open(QString());
    // Comes before the unlock call, which can block on the user's prompt, so the notice is out
    // while the prompt is still open.
    report(read, hooks);
    // The desktop's unlock prompt, once: an auto-login desk types the keyring password there.
    if (read.status == Status::locked && platform::secret_store_unlock()) {
        read = platform::secret_store_read();
        if (is_resolved(read)) {
            hand_over(read, true, hooks);
            return;
        }
    }
    // Without a wanted hook this runs until the store answers. With one, a false result is noticed
    // only between waits, so the thread can outlive the need for it by about recheck_ms.
    while (!hooks.wanted || hooks.wanted()) {
        // Watching before reading: a change in between is not missed.
        platform::SecretStoreWatch watch;
        read = platform::secret_store_read();
        if (is_resolved(read)) {
            hand_over(read, true, hooks);
            return;
        }
        watch.wait(hooks.recheck_ms);
    }
}

} // namespace

void start_password_read(bool password_in_store, const NotificationSettings& settings, StoredPasswordHooks hooks)
{
    // The lambda holds its own copy of the settings and takes over the hooks, so the caller's
    // objects may go once this returns.
    start_background_thread("read_password", [password_in_store, settings, hooks = std::move(hooks)] {
        if (password_in_store) {
            read_stored_password(hooks);
            return;
        }
        if (hooks.gate)
            hooks.gate->open(QString());
        // Asks the bus whether a store runs, so it is not asked on the window's thread either.
        if (const QString notice = password_lost_notice(settings); !notice.isEmpty())
            hooks.messages->post(EmailResultMessage{false, notice});
    });
}

QString password_locked_notice()
{
    // The promise that no restart is needed rests on the loop in read_stored_password; change the
    // two together.
    return QStringLiteral("The email app password is kept in the desktop's password store (Secret Service), which "
                          "is locked, so alert emails cannot be sent. Unlock it: type the keyring's password when "
                          "the desktop asks for it, or unlock the \"Login\" keyring in Passwords and Keys. Olvane "
                          "then reads the password by itself; no restart is needed.");
}

QString password_unreachable_notice(const QString& reason)
{
    return QStringLiteral("The email app password is kept in the desktop's password store (Secret Service), which "
                          "cannot be reached (%1), so alert emails cannot be sent. Olvane reads the password as "
                          "soon as the store runs; no restart is needed.")
        .arg(reason);
}

} // namespace olvane
