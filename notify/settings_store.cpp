/*
 * Turns the notification settings into a JSON file and back, and checks what the operator typed
 * before it becomes a record. Loading goes from the file's bytes through UTF-8 and JSON checks to
 * a record that starts with defaults, so each member that is unusable leaves its default in place.
 * Saving protects the password first, builds the whole text in memory and then replaces the file
 * in one step. The password takes one of two protected forms: a Base64 blob where data protection
 * exists, or a marker that points to the desktop's secret store. Form input is converted first and
 * checked for completeness separately, so an incomplete record can exist until validation is asked
 * for.
 */
#include "notify/settings_store.h"

#include "base/atomic_file.h"
#include "base/diagnostic_log.h"
#include "base/unicode_text.h"
#include "notify/json_member_text.h"
#include "notify/settings_members.h"
#include "platform/line_ending.h"
#include "platform/password_protection.h"
#include "platform/regular_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>

#include <cmath>
#include <limits>

namespace olvane {

namespace {

// password_encrypted when the password is in the desktop's secret store; never valid Base64 of a blob.
constexpr char SECRET_STORE_MARKER[] = "secret-service";

// A whole number of the plain type of the record, whether the file wrote 25 or 25.0.
std::optional<int> whole_int(const QJsonValue& value)
{
    // A number in quotes, such as "25", is a JSON string and gives nothing here, so the caller
    // keeps its default.
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // The range is checked before the cast because converting a double outside int's range is
    // undefined. 25.5 fails the first test (trunc gives 25), 3000000000 fails the last. A port of
    // 70000 passes: this is only the range of int, and send_email_message checks the port range.
    if (std::trunc(number) != number || number < std::numeric_limits<int>::min() ||
        number > std::numeric_limits<int>::max())
        return std::nullopt;
    return int(number);
}

// A plain password written as a JSON number counts as the digits written: a double would round those
// beyond 2^53.
std::optional<QString> password_text(const QJsonValue& value, const QByteArray& json)
{
    if (value.isString())
        return value.toString();
    if (!value.isDouble())
        return std::nullopt;
    // The digits come from the raw bytes because the parsed value has already lost them:
    // 9007199254740993 is held as 9007199254740992.
    if (const std::optional<QByteArray> written = last_top_level_number(json, u"password"))
        return QString::fromLatin1(*written);
    // Reached when no digits were found in the bytes: the shortest text that reads back as the
    // same double.
    return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
}

// Appends the text as a quoted JSON string in pure ASCII, so the file's bytes are valid UTF-8
// whatever the text holds. One character outside ASCII costs six bytes or more, which counts
// towards the size limit in write_settings_file.
void append_json_string(QByteArray& out, const QString& text)
{
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    for (const QChar ch : text) {
        const char16_t unit = ch.unicode();
        // Each continue moves on to the next character of the loop; only the default case reaches
        // the general rule below the switch.
        switch (unit) {
        case u'"':
            out += "\\\"";
            continue;
        case u'\\':
            out += "\\\\";
            continue;
        case u'\b':
            out += "\\b";
            continue;
        case u'\f':
            out += "\\f";
            continue;
        case u'\n':
            out += "\\n";
            continue;
        case u'\r':
            out += "\\r";
            continue;
        case u'\t':
            out += "\\t";
            continue;
        default:
            break;
        }
        if (unit >= 0x20 && unit < 0x7F) {
            out += char(unit);
        } else {
            // Characters beyond U+FFFF are already two UTF-16 units here: the surrogate pair.
            out += "\\u";
            out += HEX[(unit >> 12) & 0xF];
            out += HEX[(unit >> 8) & 0xF];
            out += HEX[(unit >> 4) & 0xF];
            out += HEX[unit & 0xF];
        }
    }
    out += '"';
}

const QRegularExpression& address_pattern()
{
    static const QRegularExpression pattern(
        QStringLiteral("\\A[^%1@]+@[^%1@]+\\.[^%1@]+\\z").arg(WHITE_SPACE_CLASS_BODY));
    return pattern;
}

} // namespace

NotificationSettings load_settings(const QString& settings_file, bool* password_in_store)
{
    // Set here as well as in settings_from_bytes, since the paths that give defaults never get
    // there.
    if (password_in_store != nullptr)
        *password_in_store = false;
    using Status = platform::RegularFileRead::Status;
    const platform::RegularFileRead read =
        platform::read_regular_file(settings_file.toStdString(), std::size_t(MAX_SETTINGS_FILE_BYTES));
    const QString shown = QDir::toNativeSeparators(settings_file);
    switch (read.status) {
    case Status::ok:
        return settings_from_bytes(QByteArray(read.bytes.data(), qsizetype(read.bytes.size())), password_in_store);
    case Status::not_regular:
        DiagnosticLog::instance().warning(
            QStringLiteral("Settings file %1 is not a regular file; the default settings are in effect").arg(shown));
        return {};
    case Status::too_large:
        DiagnosticLog::instance().warning(QStringLiteral("Settings file %1 holds %2 bytes, more than the %3 that are "
                                                         "read; the default settings are in effect")
                                              .arg(shown)
                                              .arg(read.size)
                                              .arg(MAX_SETTINGS_FILE_BYTES));
        return {};
    case Status::failed:
        DiagnosticLog::instance().warning(
            QStringLiteral("Settings file %1 could not be read (%2); the default settings are in effect")
                .arg(shown, QString::fromStdString(read.reason)));
        return {};
    // No file is no failure: the defaults apply without a warning in the log.
    case Status::missing:
        break;
    }
    return {};
}

// Works on its own copy of the bytes, so the byte order mark can be cut off here; password_text
// later searches the same shortened bytes. The early returns give a record of pure defaults, while
// past them a bad member costs only itself.
NotificationSettings settings_from_bytes(QByteArray bytes, bool* password_in_store)
{
    if (password_in_store != nullptr)
        *password_in_store = false;
    NotificationSettings settings;
    // Never written by the program, but editors on Windows like to add one.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    // One invalid byte anywhere rejects the whole file, not just the member that holds it.
    if (!is_valid_utf8(bytes))
        return settings;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return settings;
    QJsonObject object = document.object();

    // Taken out of the object, so alerting_from_json below does not see it.
    const QJsonValue encrypted = object.take(QLatin1String("password_encrypted"));
    take_text(object, "customer_name", settings.customer_name);
    take_text(object, "smtp_server", settings.smtp_server);
    if (const auto port = whole_int(object.value(QLatin1String("smtp_port"))))
        settings.smtp_port = *port;
    take_text(object, "security", settings.security);
    take_text(object, "sender_email", settings.sender_email);
    if (const auto password = password_text(object.value(QLatin1String("password")), bytes))
        settings.password = *password;
    take_text(object, "recipients", settings.recipients);
    take_flag(object, "auto_send", settings.auto_send);
    take_flag(object, "start_at_login", settings.start_at_login);

    // The protected form wins over a plain member, even when it can no longer be read back.
    if (encrypted.isString() && !encrypted.toString().isEmpty()) {
        // Only a caller that passed the pointer skips the store. Without it, or where data
        // protection exists, the marker goes to _unprotect_password like any other text.
        if (password_in_store != nullptr && encrypted.toString() == QLatin1String(SECRET_STORE_MARKER) &&
            !platform::data_protection_available()) {
            // Drops a plain password member read above; otherwise the caller would get a password
            // along with the news that the real one is in the store.
            settings.password.clear();
            *password_in_store = true;
        } else {
            // An unreadable form gives an empty text, which replaces a plain password as well. An
            // empty or non-string password_encrypted does not get here, and the plain one stays.
            settings.password = _unprotect_password(encrypted.toString());
        }
    }
    settings.alerting = alerting_from_json(object);
    return settings;
}

// Writes the members in a fixed order, which QJsonDocument would not keep, as it sorts them by
// name. settings.password is left out: the caller must pass its protected form.
QByteArray settings_file_text(const NotificationSettings& settings, const QString& password_encrypted)
{
    QByteArray out = "{";
    out += LINE_END;
    // The name is written unescaped, so it must be plain text without quotes or backslashes; the
    // value must already be JSON.
    const auto member = [&out](const char* name, const QByteArray& value, bool last) {
        out += "  \"";
        out += name;
        out += "\": ";
        out += value;
        if (!last)
            out += ',';
        out += LINE_END;
    };
    const auto text = [](const QString& value) {
        QByteArray escaped;
        append_json_string(escaped, value);
        return escaped;
    };
    member("customer_name", text(settings.customer_name), false);
    member("smtp_server", text(settings.smtp_server), false);
    member("smtp_port", QByteArray::number(settings.smtp_port), false);
    member("security", text(settings.security), false);
    member("sender_email", text(settings.sender_email), false);
    member("recipients", text(settings.recipients), false);
    member("auto_send", settings.auto_send ? "true" : "false", false);
    // Only when on, so a file saved with it off is the same as one saved before the option existed.
    if (settings.start_at_login)
        member("start_at_login", "true", false);
    const auto alerting = alerting_members(settings.alerting);
    // Last, and so without a comma, only when there are no alerting members. With two of them,
    // this one and the first get a comma and the second does not.
    member("password_encrypted", text(password_encrypted), alerting.isEmpty());
    for (qsizetype i = 0; i < alerting.size(); ++i) {
        const QJsonValue& value = alerting[i].second;
        // Whatever is neither flag nor text is written through toInt(), which gives 0 for a
        // fraction or a non-number, so alerting_members must supply only flags, texts and whole
        // numbers within int.
        const QByteArray written = value.isBool()     ? QByteArray(value.toBool() ? "true" : "false")
                                   : value.isString() ? text(value.toString())
                                                      : QByteArray::number(value.toInt());
        member(alerting[i].first, written, i + 1 == alerting.size());
    }
    out += '}';
    return out;
}

void write_settings_file(const QString& settings_file, const NotificationSettings& settings)
{
    // QSaveFile would write to the link's target: a file anywhere the link points, not the settings file.
    if (QFileInfo(settings_file).isSymLink()) {
        // Thrown before the password is protected, so a refused save leaves the secret store as it
        // was too.
        throw SystemError(QStringLiteral("The settings file %1 is a symbolic link. Olvane does not write through "
                                         "links, so the link and its target are left unchanged; remove the link "
                                         "and save again.")
                              .arg(QDir::toNativeSeparators(settings_file)));
    }
    // Protect first: when that fails the file is not touched at all.
    const QByteArray text = settings_file_text(settings, _protect_password(settings.password));
    // The same bound as in load_settings: a text of exactly 1048576 bytes is still written, while
    // one byte more would make the next start fall back to the defaults.
    if (text.size() > MAX_SETTINGS_FILE_BYTES) {
        throw SystemError(QStringLiteral("These settings would make a settings file of %1 bytes, and Olvane reads at "
                                         "most %2 bytes of it at the next start, so they were not saved. Shorten the "
                                         "longest entries (customer name or recipient list) and save again.")
                              .arg(text.size())
                              .arg(MAX_SETTINGS_FILE_BYTES));
    }
    if (const std::optional<QString> error =
            write_file_atomically(settings_file, [&text](QIODevice& file) { return write_all(file, text); }))
        throw SystemError(*error);
}

// Converts the form without asking for completeness: empty texts pass, only the port can throw.
// The form has no alerting values, so those of the returned record are the initial ones, and a
// caller that wants to keep the current ones must set them.
NotificationSettings collect_email_settings(const EmailFormValues& form)
{
    const QString port_text = form.smtp_port.trimmed();
    qsizetype start = 0;
    if (port_text.startsWith(QLatin1Char('+')) || port_text.startsWith(QLatin1Char('-')))
        start = 1;
    const bool negative = port_text.startsWith(QLatin1Char('-'));
    // Catches an empty field as well as a lone sign: for "-" start is 1 and so is the size.
    if (start >= port_text.size())
        throw ValidationError(QStringLiteral("SMTP port must be a number."));
    // Saturates, so an endless row of digits is out of range rather than not a number.
    long long value = 0;
    for (qsizetype i = start; i < port_text.size(); ++i) {
        // Only ASCII digits count; a blank inside the number or a digit of another script is
        // refused.
        const char16_t unit = port_text.at(i).unicode();
        if (unit < u'0' || unit > u'9')
            throw ValidationError(QStringLiteral("SMTP port must be a number."));
        // 99999999 reaches 999999 after six digits, then stops at 1000000, which no further digit
        // can change. It cannot overflow and still fails the range check below.
        value = std::min(value * 10 + (unit - u'0'), 1'000'000LL);
    }
    // The sign is applied rather than refused, so "-5" is reported as out of range, not as no
    // number.
    if (negative)
        value = -value;
    if (value < 1 || value > 65535)
        throw ValidationError(QStringLiteral("SMTP port must be between 1 and 65535."));

    NotificationSettings settings;
    settings.customer_name = form.customer_name.trimmed();
    settings.smtp_server = form.smtp_server.trimmed();
    settings.smtp_port = int(value);
    settings.security = form.security;
    settings.sender_email = form.sender_email.trimmed();
    // Not trimmed, unlike the fields around it: blanks at either end are kept as part of the
    // password.
    settings.password = form.password;
    settings.recipients = form.recipients.trimmed();
    settings.auto_send = form.auto_send;
    settings.start_at_login = form.start_at_login;
    return settings;
}

QStringList split_recipients(const QString& recipients)
{
    static const QRegularExpression separators(QStringLiteral("[,;]"));
    QStringList addresses;
    for (const QString& piece : recipients.split(separators)) {
        const QString address = piece.trimmed();
        if (!address.isEmpty())
            addresses.append(address);
    }
    return addresses;
}

bool is_email_address(const QString& address)
{
    return address_pattern().match(address).hasMatch();
}

// Checks in two stages, each gathering all its findings into one sentence: the addresses are
// looked at only once no field is empty. The port is not checked here; send_email_message does
// that itself after this call.
void validate_email_settings(const NotificationSettings& settings)
{
    QStringList missing;
    if (settings.smtp_server.isEmpty())
        missing.append(QStringLiteral("SMTP server"));
    if (settings.sender_email.isEmpty())
        missing.append(QStringLiteral("sender email"));
    if (settings.password.isEmpty())
        missing.append(QStringLiteral("email app password"));
    if (settings.recipients.isEmpty())
        missing.append(QStringLiteral("recipient email"));
    if (!missing.isEmpty())
        throw ValidationError(QStringLiteral("Complete these settings: %1.").arg(missing.join(QStringLiteral(", "))));

    QStringList bad;
    for (const QString& address : split_recipients(settings.recipients)) {
        if (!address_pattern().match(address).hasMatch())
            bad.append(address);
    }
    if (!bad.isEmpty())
        throw ValidationError(QStringLiteral("Check recipient address: %1").arg(bad.join(QStringLiteral(", "))));
}

// The result goes into password_encrypted, and _unprotect_password reverses it. With neither data
// protection nor a store the text is empty and nothing is thrown, so the other settings can still
// be saved.
QString _protect_password(const QString& password)
{
    if (!platform::data_protection_available()) {
        // The desktop's store keeps the secret; the file only says where it is. An empty password clears
        // the stored one, so no old password lingers in the store.
        if (!platform::secret_store_available())
            return {};
        std::string error;
        if (!platform::secret_store_save(password.toStdString(), error))
            throw SystemError(QString::fromStdString(error));
        // After an empty password the file gets no marker, so the next load does not look in the
        // store.
        return password.isEmpty() ? QString() : QString::fromLatin1(SECRET_STORE_MARKER);
    }
    if (password.isEmpty())
        return {};
    const QByteArray utf8 = password.toUtf8();
    const platform::Bytes plain(utf8.begin(), utf8.end());
    const platform::ProtectResult result = platform::protect_bytes(plain);
    if (!result.ok) {
        throw SystemError(QStringLiteral("%1 (Windows error %2)")
                              .arg(QString::fromStdString(result.error_text).trimmed())
                              .arg(result.error_code));
    }
    const QByteArray protected_data(reinterpret_cast<const char*>(result.protected_data.data()),
                                    qsizetype(result.protected_data.size()));
    return QString::fromLatin1(protected_data.toBase64());
}

// Each way of failing gives the same empty text, so a caller cannot tell an unreadable password
// from one that was never set.
QString _unprotect_password(const QString& encoded)
{
    // Tested before any decoding, as the marker is not Base64. Where data protection exists, a
    // marker from another desktop's file gives an empty password.
    if (encoded == QLatin1String(SECRET_STORE_MARKER)) {
        if (platform::data_protection_available() || !platform::secret_store_available())
            return {};
        // May wait for an unlock prompt; callers that must not block pass password_in_store to
        // load_settings, which then avoids this call.
        const std::optional<std::string> secret = platform::secret_store_load();
        if (!secret)
            return {};
        const QByteArray utf8 = QByteArray::fromStdString(*secret);
        return is_valid_utf8(utf8) ? QString::fromUtf8(utf8) : QString();
    }
    // A blob can be opened only by data protection, so a file brought from Windows to another
    // desktop needs its password typed again.
    if (encoded.isEmpty() || !platform::data_protection_available())
        return {};
    const std::optional<QByteArray> decoded = decode_base64_lenient(encoded);
    if (!decoded)
        return {};
    const platform::Bytes protected_data(decoded->begin(), decoded->end());
    const std::optional<platform::Bytes> plain = platform::unprotect_bytes(protected_data);
    if (!plain)
        return {};
    const QByteArray utf8(reinterpret_cast<const char*>(plain->data()), qsizetype(plain->size()));
    // Checked because fromUtf8 would put replacement characters in place of bad bytes, and a wrong
    // password would then be sent to the server.
    if (!is_valid_utf8(utf8))
        return {};
    return QString::fromUtf8(utf8);
}

bool password_survives_restart()
{
    return platform::data_protection_available() || platform::secret_store_available();
}

QString password_lost_notice(const NotificationSettings& settings)
{
    // The platform is asked last, only when automatic email is on and the password is empty. With
    // a store running there is no notice, even if it gave no password.
    if (!settings.auto_send || !settings.password.isEmpty() || password_survives_restart())
        return {};
    return QStringLiteral("Automatic email is on, but the email app password must be entered again. No password "
                          "store (Secret Service) is running on this desktop, so the password is kept only until "
                          "Olvane closes. Enter it on the Settings tab and press Save Settings; until then alert "
                          "emails fail.");
}

} // namespace olvane
