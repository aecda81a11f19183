#pragma once

#include "notify/notification_settings.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace olvane {

// The settings form's values, as typed: seven texts and the check box.
struct EmailFormValues
{
    QString customer_name;
    QString smtp_server;
    QString smtp_port;
    QString security;
    QString sender_email;
    QString password;
    QString recipients;
    bool auto_send = false;
    bool start_at_login = false;
};

// The loader reads at most this much; the writer refuses to write more, so every saved file reads back.
constexpr qsizetype MAX_SETTINGS_FILE_BYTES = 1024 * 1024;

// Reads the settings file; defaults for a missing or unusable file. Never fails because of the content.
// Only a regular file of at most MAX_SETTINGS_FILE_BYTES is read; anything else gives the defaults and a
// WARNING record.
// With password_in_store, the desktop's secret store is not asked (it may wait for an unlock prompt): a password
// kept there is left empty and *password_in_store tells whether the file says it is there.
NotificationSettings load_settings(const QString& settings_file, bool* password_in_store = nullptr);
// The reading of load_settings on the file's bytes: defaults for anything but a JSON object in UTF-8.
NotificationSettings settings_from_bytes(QByteArray bytes, bool* password_in_store = nullptr);
// Replaces the file atomically with the fixed layout, the password only in protected form.
// Throws SystemError (the old content then stays), also for a settings file that is a symbolic link (never
// written through) and for a text beyond MAX_SETTINGS_FILE_BYTES.
void write_settings_file(const QString& settings_file, const NotificationSettings& settings);
// The file's exact text for a record and its protected password.
QByteArray settings_file_text(const NotificationSettings& settings, const QString& password_encrypted);

// Throws ValidationError ("SMTP port must be a number." ...).
NotificationSettings collect_email_settings(const EmailFormValues& form);
// Throws ValidationError ("Complete these settings: ...", "Check recipient address: ...").
void validate_email_settings(const NotificationSettings& settings);
// Split at "," and ";", trimmed, empty pieces dropped.
QStringList split_recipients(const QString& recipients);
// Whether the recipients field takes address as one of its addresses.
bool is_email_address(const QString& address);

// Protected password text (Base64 of the DPAPI blob); empty for an empty password or where the service is
// missing. Off Windows, where the desktop's secret store runs, the password goes there and the text is a
// marker. Throws SystemError when the service or the store refuses.
QString _protect_password(const QString& password);
// Never fails: empty text when the password cannot be read back.
QString _unprotect_password(const QString& encoded);
// Whether a saved password is read back after a restart: Windows' data protection or a running secret store.
bool password_survives_restart();
// The one notice at start where automatic e-mail is on but the password was lost with the last restart
// because nothing can keep it on this desktop; empty when there is nothing to say.
QString password_lost_notice(const NotificationSettings& settings);

} // namespace olvane
