/*
 * Checks the way of the notification settings from the form through validation to the JSON file
 * and back, with the helpers used on that way: splitting recipients, lenient Base64 reading and
 * password protection. Writing is compared with exact bytes, because member order, escapes and
 * line ends are fixed; loading is compared with whole NotificationSettings objects, so a member
 * that changes by accident shows up too. Saving reports trouble by SystemError and the form by
 * ValidationError, while loading falls back to defaults. What is expected of a stored password
 * depends on what the platform offers, which the tests ask at run time.
 */
#include "notify/settings_store.h"

#include "base/unicode_text.h"
#include "platform/password_protection.h"
#include "tests/support/failing_device.h"
#include "tests/support/temp_folder.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace olvane {
namespace {

using testing::TempFolder;

#ifdef Q_OS_WIN
// Line ends follow the platform, both in the text that settings_file_text returns and in the file
// on disk, so expected texts are put together with EOL instead of a fixed line feed.
const QByteArray EOL = "\r\n";
#else
const QByteArray EOL = "\n";
#endif

// The values are chosen to be easy to damage: the name holds quotes, a non-ASCII letter and a
// character outside the 16-bit range, and the password ends in a blank that trimming would lose.
NotificationSettings full_settings()
{
    NotificationSettings settings;
    settings.customer_name = QStringLiteral("Caf\u00e9 \"HQ\" \U0001F6A8");
    settings.smtp_server = QStringLiteral("smtp.example.com");
    settings.smtp_port = 465;
    settings.security = QStringLiteral("SSL");
    settings.sender_email = QStringLiteral("alerts@example.com");
    settings.password = QStringLiteral("app password ");
    settings.recipients = QStringLiteral("a@example.com; b@example.com");
    settings.auto_send = true;
    return settings;
}

QString settings_path(const TempFolder& folder)
{
    return folder.file(QStringLiteral("Olvane_Email_Settings.json"));
}

// Pins the escaping byte by byte. U+1F6A8 must become a surrogate pair: less 0x10000 it is 0xF6A8,
// whose upper ten bits 0x3D give d83d and whose lower ten bits 0x2A8 give dea8. U+007F is escaped
// although it is ASCII, control characters with a short form use it, and the slash stays as it is.
// The protected password is written as passed in, whatever settings.password holds, and no line
// end follows the closing brace.
TEST(SettingsFile, ExactTextEscapesEverythingBeyondAscii)
{
    NotificationSettings settings = full_settings();
    settings.customer_name =
        QStringLiteral("Caf\u00e9 \"HQ\"\t\\ \U0001F6A8") + QChar(0x7F) + QChar(0x01) + QStringLiteral("\b\f\n\r/");
    const QByteArray expected = "{" + EOL + //
                                "  \"customer_name\": \"Caf\\u00e9 \\\"HQ\\\"\\t\\\\ \\ud83d\\udea8\\u007f"
                                "\\u0001\\b\\f\\n\\r/\"," +
                                EOL +                                                         //
                                "  \"smtp_server\": \"smtp.example.com\"," + EOL +            //
                                "  \"smtp_port\": 465," + EOL +                               //
                                "  \"security\": \"SSL\"," + EOL +                            //
                                "  \"sender_email\": \"alerts@example.com\"," + EOL +         //
                                "  \"recipients\": \"a@example.com; b@example.com\"," + EOL + //
                                "  \"auto_send\": true," + EOL +                              //
                                "  \"password_encrypted\": \"AQID+/==\"" + EOL +              //
                                "}";
    EXPECT_EQ(settings_file_text(settings, QStringLiteral("AQID+/==")).toStdString(), expected.toStdString());
}

TEST(SettingsFile, RoundTripsThroughARealFile)
{
    TempFolder folder;
    const NotificationSettings settings = full_settings();
    write_settings_file(settings_path(folder), settings);

    const QByteArray text = testing::read_file(settings_path(folder));
    // The closing quote matters: it matches a member named password, but not password_encrypted,
    // which is expected in the file.
    EXPECT_FALSE(text.contains("password\""));
    EXPECT_FALSE(text.contains("app password"));
    EXPECT_TRUE(text.endsWith("\"" + EOL + "}"));

    NotificationSettings expected = settings;
    // Without the data-protection service or a secret store the password is not stored at all.
    if (!password_survives_restart())
        expected.password.clear();
    EXPECT_EQ(load_settings(settings_path(folder)), expected);
}

// The exact texts in the neighbouring tests show that the member is left out when it is off; this
// one pins its place when it is on, between auto_send and password_encrypted. On reading, a
// missing member, the string "yes" and the number 1 count as off, so autostart needs a real JSON
// true.
TEST(SettingsFile, StartAtLoginIsWrittenOnlyWhenOnAndAnythingButTrueReadsAsOff)
{
    TempFolder folder;
    NotificationSettings settings;
    settings.start_at_login = true;
    write_settings_file(settings_path(folder), settings);
    const QByteArray text = testing::read_file(settings_path(folder));
    EXPECT_TRUE(text.contains("  \"auto_send\": false," + EOL + "  \"start_at_login\": true," + EOL +
                              "  \"password_encrypted\": "))
        << text.toStdString();
    EXPECT_TRUE(load_settings(settings_path(folder)).start_at_login);

    for (const QByteArray& file : {QByteArray(R"({"auto_send": true})"), QByteArray(R"({"start_at_login": "yes"})"),
                                   QByteArray(R"({"start_at_login": 1})"), QByteArray(R"({"start_at_login": false})")})
        EXPECT_FALSE(settings_from_bytes(file).start_at_login) << file.toStdString();
}

TEST(SettingsFile, EmptyFormWritesEmptyStrings)
{
    TempFolder folder;
    NotificationSettings settings;
    // Security is the one member set here. The others keep their defaults, so the expected text
    // also pins the default port 587 and that a start_at_login of false is not written.
    settings.security = QStringLiteral("None");
    write_settings_file(settings_path(folder), settings);
    const QByteArray expected = "{" + EOL + "  \"customer_name\": \"\"," + EOL + "  \"smtp_server\": \"\"," + EOL +
                                "  \"smtp_port\": 587," + EOL + "  \"security\": \"None\"," + EOL +
                                "  \"sender_email\": \"\"," + EOL + "  \"recipients\": \"\"," + EOL +
                                "  \"auto_send\": false," + EOL + "  \"password_encrypted\": \"\"" + EOL + "}";
    EXPECT_EQ(testing::read_file(settings_path(folder)).toStdString(), expected.toStdString());
}

// Two paths that cannot become a settings file: an existing folder, and a name below a plain file.
// The error text must arrive unchanged, and the folder and the plain file must both survive the
// attempt.
TEST(SettingsFile, FailedWriteKeepsWhatWasThere)
{
    TempFolder folder;
    const QString directory = folder.file(QStringLiteral("a_folder"));
    ASSERT_TRUE(QDir().mkdir(directory));
    const QString plain_file = folder.file(QStringLiteral("plain"));
    testing::write_file(plain_file, "keep");

    const struct
    {
        QString path;
        const char* text;
    } cases[] = {
        {directory, "Filename refers to a directory"},
        {plain_file + QStringLiteral("/settings.json"), "Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        try {
            write_settings_file(c.path, full_settings());
            ADD_FAILURE() << "no SystemError";
        } catch (const SystemError& error) {
            EXPECT_EQ(error.text(), QLatin1String(c.text));
        }
    }
    EXPECT_TRUE(QFileInfo(directory).isDir());
    EXPECT_EQ(testing::read_file(plain_file), QByteArray("keep"));
}

TEST(SettingsFile, WriteFailingHalfwayLeavesTheOldContent)
{
    if (!testing::FileSizeLimit::supported())
        GTEST_SKIP() << "no per-process file size limit here";
    TempFolder folder;
    const QByteArray old_text = settings_file_text(NotificationSettings{}, QString());
    testing::write_file(settings_path(folder), old_text);
    try {
        // Room for 64 bytes is less than the new text needs, so the write breaks off in the
        // middle. The limit lives inside the try block and is destroyed before the handler runs;
        // the old text was written before it began.
        const testing::FileSizeLimit limit(64);
        write_settings_file(settings_path(folder), full_settings());
        ADD_FAILURE() << "no SystemError";
    } catch (const SystemError& error) {
        EXPECT_EQ(error.text(), QStringLiteral("File too large"));
    }
    EXPECT_EQ(testing::read_file(settings_path(folder)), old_text);
    // Hidden files are listed too, so a temporary file left over from the broken write would be
    // noticed.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("Olvane_Email_Settings.json")});
}

struct LoadCase
{
    const char* name;
    // Built from a string literal, so it ends at the first zero byte; a case with a zero byte
    // inside would need an explicit length.
    QByteArray content;
    NotificationSettings expected;
};

// Starts from the defaults and applies change, so an expectation names just the members that the
// file should alter and requires defaults for the rest.
NotificationSettings with(auto change)
{
    NotificationSettings settings;
    change(settings);
    return settings;
}

// Two levels of tolerance are told apart. Text that is not one valid UTF-8 JSON object gives the
// defaults as a whole, even if a readable customer_name comes before the damage. In a valid object
// a member of the wrong type loses only itself. Values are not checked for sense here: port 70000
// and security "Bogus" are kept, while 25.5 and 1e300 do not fit an int and leave the default
// port.
TEST(SettingsFile, LoadingTakesWhatItCanAndNeverFails)
{
    // The plain password may also be a JSON number, and then its digits count as written.
    // 9007199254740993 is 2^53 + 1, which a double would turn into 9007199254740992, a different
    // password. Finding those digits needs care: a password member nested in another object must
    // not match, a name spelled with an escape must, and of two the last one counts. An empty
    // protected member, or one that is not a string, leaves the plain password in force.
    const LoadCase cases[] = {
        {"empty file", "", {}},
        {"not json", "customer_name = Acme", {}},
        {"json array", "[{\"customer_name\": \"Acme\"}]", {}},
        {"json string", "\"Acme\"", {}},
        {"truncated object", "{\"customer_name\": \"Acme\"", {}},
        {"invalid utf-8", "{\"customer_name\": \"Acme \xC3\x28\"}", {}},
        {"overlong utf-8", "{\"customer_name\": \"\xC0\xAF\"}", {}},
        {"encoded surrogate", "{\"customer_name\": \"\xED\xA0\x80\"}", {}},
        {"byte-order mark", "\xEF\xBB\xBF{\"customer_name\": \"Acme\"}",
         with([](auto& s) { s.customer_name = QStringLiteral("Acme"); })},
        {"raw utf-8 and escapes", "{\"customer_name\": \"B\xC3\xA4r \\ud83d\\udea8 \\u00e9\"}",
         with([](auto& s) { s.customer_name = QStringLiteral("B\u00e4r \U0001F6A8 \u00e9"); })},
        {"hand edited, taken unchecked",
         "{\"smtp_port\": 25, \"auto_send\": true, \"security\": \"Bogus\", \"customer_name\": \"  Acme  \"}",
         with([](auto& s) {
             s.smtp_port = 25;
             s.auto_send = true;
             s.security = QStringLiteral("Bogus");
             s.customer_name = QStringLiteral("  Acme  ");
         })},
        {"port out of range is kept", "{\"smtp_port\": 70000}", with([](auto& s) { s.smtp_port = 70000; })},
        {"whole port written as a fraction", "{\"smtp_port\": 25.0}", with([](auto& s) { s.smtp_port = 25; })},
        {"wrong types keep the defaults",
         "{\"customer_name\": 5, \"smtp_server\": null, \"smtp_port\": \"25\", \"security\": [\"SSL\"],"
         " \"sender_email\": {}, \"recipients\": false, \"auto_send\": \"yes\"}",
         {}},
        {"fractional or huge port", "{\"smtp_port\": 25.5, \"auto_send\": 1}", {}},
        {"port beyond int", "{\"smtp_port\": 1e300}", {}},
        {"unknown members ignored",
         "{\"extra\": {\"deep\": [1, 2]}, \"customer_name\": \"Acme\", \"Customer_Name\": 1}",
         with([](auto& s) { s.customer_name = QStringLiteral("Acme"); })},
        {"plain password", "{\"password\": \" secret \"}",
         with([](auto& s) { s.password = QStringLiteral(" secret "); })},
        {"plain password as a number", "{\"password\": 123456789012345678}",
         with([](auto& s) { s.password = QStringLiteral("123456789012345678"); })},
        {"plain password as a fraction", "{\"password\": 12.5}",
         with([](auto& s) { s.password = QStringLiteral("12.5"); })},
        // Beyond 2^53 a double rounds, beyond 2^63 an integer does: the digits are taken as written.
        {"plain password just beyond 2^53", "{\"password\": 9007199254740993}",
         with([](auto& s) { s.password = QStringLiteral("9007199254740993"); })},
        {"plain password beyond 2^64", "{\"password\": -123456789012345678901234567890}",
         with([](auto& s) { s.password = QStringLiteral("-123456789012345678901234567890"); })},
        {"plain password with an exponent", "{\"password\": 1.5e3}",
         with([](auto& s) { s.password = QStringLiteral("1.5e3"); })},
        {"plain password named with an escape, after a nested one",
         "{\"x\": {\"password\": 1, \"y\": [\"password\", 2]}, \"p\\u0061ssword\" : 90071992547409931,"
         " \"z\": \"\\\"\"}",
         with([](auto& s) { s.password = QStringLiteral("90071992547409931"); })},
        {"duplicate plain password: the last one counts", "{\"password\": 11111111111111111111, \"password\": 22}",
         with([](auto& s) { s.password = QStringLiteral("22"); })},
        {"plain password with empty protected member", "{\"password_encrypted\": \"\", \"password\": \"p\"}",
         with([](auto& s) { s.password = QStringLiteral("p"); })},
        {"protected member of the wrong type", "{\"password_encrypted\": 7, \"password\": \"p\"}",
         with([](auto& s) { s.password = QStringLiteral("p"); })},
        {"duplicate member: the last one counts", "{\"customer_name\": \"A\", \"customer_name\": \"B\"}",
         with([](auto& s) { s.customer_name = QStringLiteral("B"); })},
    };
    TempFolder folder;
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        testing::write_file(settings_path(folder), c.content);
        EXPECT_EQ(load_settings(settings_path(folder)), c.expected);
    }
}

// A protected member that is a non-empty string takes precedence even when it cannot be
// unprotected: the password becomes empty and does not fall back to the plain one. The other
// members still load.
TEST(SettingsFile, UnreadableProtectedPasswordWinsOverThePlainOne)
{
    TempFolder folder;
    testing::write_file(
        settings_path(folder),
        "{\"customer_name\": \"Acme\", \"password\": \"plain\", \"password_encrypted\": \"bm90IG1pbmU=\"}");
    const NotificationSettings loaded = load_settings(settings_path(folder));
    EXPECT_EQ(loaded.password, QString());
    EXPECT_EQ(loaded.customer_name, QStringLiteral("Acme"));
}

// The file of brackets is exactly MAX_SETTINGS_FILE_BYTES long, so it passes the size check and
// does reach the parser; one byte more would be turned away before parsing and test nothing about
// depth.
TEST(SettingsFile, MissingOddOrHugeFilesGiveTheDefaults)
{
    TempFolder folder;
    EXPECT_EQ(load_settings(folder.file(QStringLiteral("missing.json"))), NotificationSettings{});

    // A mebibyte of nesting: the parser's depth limit, not the stack, must end it.
    testing::write_file(settings_path(folder), QByteArray(MAX_SETTINGS_FILE_BYTES, '['));
    EXPECT_EQ(load_settings(settings_path(folder)), NotificationSettings{});
}

TEST(SettingsForm, PortTextIsCheckedAndFieldsTrimmed)
{
    const struct
    {
        const char16_t* text;
        int port; // 0: the sentence below
        const char* error;
    } cases[] = {
        {u" 465 ", 465, nullptr},
        {u"+25", 25, nullptr},
        {u"\u3000587\u00a0", 587, nullptr},
        {u"1", 1, nullptr},
        {u"65535", 65535, nullptr},
        {u"0", 0, "SMTP port must be between 1 and 65535."},
        {u"65536", 0, "SMTP port must be between 1 and 65535."},
        {u"-25", 0, "SMTP port must be between 1 and 65535."},
        {u"99999999999999999999999", 0, "SMTP port must be between 1 and 65535."},
        {u"", 0, "SMTP port must be a number."},
        {u"   ", 0, "SMTP port must be a number."},
        {u"4.5", 0, "SMTP port must be a number."},
        {u"abc", 0, "SMTP port must be a number."},
        {u"+", 0, "SMTP port must be a number."},
        {u"2 5", 0, "SMTP port must be a number."},
        {u"0x19", 0, "SMTP port must be a number."},
        {u"25\u001f", 0, "SMTP port must be a number."},
    };
    for (const auto& c : cases) {
        const QString text = QString::fromUtf16(c.text);
        SCOPED_TRACE(text.toStdString());
        EmailFormValues form;
        form.smtp_port = text;
        try {
            const NotificationSettings settings = collect_email_settings(form);
            EXPECT_EQ(c.error, nullptr);
            EXPECT_EQ(settings.smtp_port, c.port);
        } catch (const ValidationError& error) {
            // The substitute text matches no real message, so an unexpected exception fails the
            // comparison without a null pointer being used as a string.
            EXPECT_EQ(error.text(), QLatin1String(c.error ? c.error : "(no error expected)"));
        }
    }

    // The values are positional and mostly strings, so a changed member order in EmailFormValues
    // could compile and still mix them up; the checks below would show it.
    EmailFormValues form{QStringLiteral(" Acme\u2003"),
                         QStringLiteral("\tsmtp.example.com\n"),
                         QStringLiteral("587"),
                         QStringLiteral(" SSL "),
                         QStringLiteral("\u00a0me@example.com "),
                         QStringLiteral(" pass "),
                         QStringLiteral(" a@example.com;\u001f"),
                         true};
    const NotificationSettings settings = collect_email_settings(form);
    EXPECT_EQ(settings.customer_name, QStringLiteral("Acme"));
    EXPECT_EQ(settings.smtp_server, QStringLiteral("smtp.example.com"));
    // Security and password come back with their blanks. A blank can be part of a password, and
    // the security value is taken as the form gives it.
    EXPECT_EQ(settings.security, QStringLiteral(" SSL "));
    EXPECT_EQ(settings.sender_email, QStringLiteral("me@example.com"));
    EXPECT_EQ(settings.password, QStringLiteral(" pass "));
    // U+001F is not Unicode white space.
    EXPECT_EQ(settings.recipients, QStringLiteral("a@example.com;\u001f"));
    EXPECT_TRUE(settings.auto_send);
}

// The other members are complete, so a complaint can only come from the recipients.
NotificationSettings sendable(const QString& recipients)
{
    NotificationSettings settings = full_settings();
    settings.recipients = recipients;
    return settings;
}

// An address passes with exactly one @, text before it, no white space, and after the @ a dot with
// text on both sides. So "a@.b.c" passes, because its second dot has ".b" before it and "c" after
// it, while "a@b." has nothing after its dot. Bad pieces are reported in their order with repeats
// kept. A list made of separators alone passes here; send_email_message is what refuses it.
TEST(SettingsValidation, SentencesNameWhatIsWrong)
{
    const struct
    {
        const char* name;
        NotificationSettings settings;
        const char16_t* error; // nullptr: valid
    } cases[] = {
        {"all four missing", NotificationSettings{},
         u"Complete these settings: SMTP server, sender email, email app password, recipient email."},
        {"password alone missing", with([](auto& s) {
             s = full_settings();
             s.password.clear();
         }),
         u"Complete these settings: email app password."},
        {"password of blanks is present", with([](auto& s) {
             s = full_settings();
             s.password = QStringLiteral("   ");
         }),
         nullptr},
        {"one bad piece alone", sendable(QStringLiteral("ok@example.com, x")), u"Check recipient address: x"},
        {"bad pieces in order, repeated", sendable(QStringLiteral("x;ok@example.com;y@z;x")),
         u"Check recipient address: x, y@z, x"},
        {"lone separator passes", sendable(QStringLiteral(";")), nullptr},
        {"separators and blanks pass", sendable(QStringLiteral(" , ;\u3000; ")), nullptr},
        {"sub-domains", sendable(QStringLiteral("a.b@mail.example.co.uk")), nullptr},
        {"dot right after @ still has text before a later dot", sendable(QStringLiteral("a@.b.c")), nullptr},
        {"no dot after @", sendable(QStringLiteral("a@localhost")), u"Check recipient address: a@localhost"},
        {"dot at the end", sendable(QStringLiteral("a@b.")), u"Check recipient address: a@b."},
        {"two @", sendable(QStringLiteral("a@b@c.d")), u"Check recipient address: a@b@c.d"},
        {"nothing before @", sendable(QStringLiteral("@b.c")), u"Check recipient address: @b.c"},
        {"inner blank", sendable(QStringLiteral("a b@c.d")), u"Check recipient address: a b@c.d"},
        {"inner no-break space", sendable(QStringLiteral("a\u00a0b@c.d")), u"Check recipient address: a\u00a0b@c.d"},
        {"inner line separator", sendable(QStringLiteral("a@c\u2028x.d")), u"Check recipient address: a@c\u2028x.d"},
        {"U+180E is not white space", sendable(QStringLiteral("a\u180eb@c.d")), nullptr},
        {"U+001F is not white space", sendable(QStringLiteral("a\u001fb@c.d")), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            validate_email_settings(c.settings);
            EXPECT_EQ(c.error, nullptr);
        } catch (const ValidationError& error) {
            EXPECT_EQ(error.text(), c.error ? QString::fromUtf16(c.error) : QStringLiteral("(valid)"));
        }
    }
}

// Pieces are trimmed and empty ones dropped. The first text splits into six pieces, of which three
// are empty or blank, so three addresses remain.
TEST(SettingsValidation, RecipientsSplitAtCommasAndSemicolons)
{
    EXPECT_EQ(split_recipients(QStringLiteral(" a@b.c ;; , d@e.f\u3000,g@h.i;")),
              (QStringList{QStringLiteral("a@b.c"), QStringLiteral("d@e.f"), QStringLiteral("g@h.i")}));
    EXPECT_TRUE(split_recipients(QStringLiteral(" ; ")).isEmpty());
}

// ASCII characters outside the alphabet are skipped, but a character beyond ASCII fails the whole
// text, even after a complete group. A padding sign that comes too early is skipped as well:
// "Q=Q==" reads as "QQ==" and gives "A". Correct padding ends the reading, so "QQ==QUJD" gives "A"
// as well. Text that stops inside a group of four fails. Empty input succeeds with no bytes, which
// is not the same as failing.
TEST(PasswordProtection, Base64ReadingSkipsNoiseButNotBadPadding)
{
    const struct
    {
        const char16_t* text;
        const char* bytes; // nullptr: fails
    } cases[] = {
        {u"", ""},
        {u"QUJD", "ABC"},
        {u"QUI=", "AB"},
        {u"QQ==", "A"},
        {u"Q UJ\r\nD", "ABC"},
        {u"*QU!JD*", "ABC"},
        {u"QQ==QUJD", "A"},
        {u"Q=Q==", "A"},
        {u"QQ", nullptr},
        {u"QQ=", nullptr},
        {u"Q", nullptr},
        {u"QUJDQ", nullptr},
        {u"QUJD\u00e9", nullptr},
        {u"QUJD\u3000", nullptr},
    };
    for (const auto& c : cases) {
        const QString text = QString::fromUtf16(c.text);
        SCOPED_TRACE(text.toStdString());
        const std::optional<QByteArray> decoded = decode_base64_lenient(text);
        if (c.bytes) {
            ASSERT_TRUE(decoded);
            EXPECT_EQ(*decoded, QByteArray(c.bytes));
        } else {
            EXPECT_FALSE(decoded);
        }
    }
}

// Failure shows as empty text, not as an exception. The first three checks hold on any platform;
// the rest depend on the service that is available, and without data protection the test returns
// early.
TEST(PasswordProtection, EmptyOrUnavailableGivesEmptyText)
{
    EXPECT_EQ(_protect_password(QString()), QString());
    EXPECT_EQ(_unprotect_password(QString()), QString());
    EXPECT_EQ(_unprotect_password(QStringLiteral("not base64 at all \u00e9")), QString());
    if (!platform::data_protection_available()) {
        // The secret store's own cases are in secret_store_test.cpp.
        if (platform::secret_store_available())
            return;
        EXPECT_EQ(_protect_password(QStringLiteral("secret")), QString());
        EXPECT_EQ(_unprotect_password(QStringLiteral("QUJD")), QString());
        return;
    }
    const QString password = QStringLiteral("p\u00e4ss w\u00f6rd \U0001F511 ");
    const QString encoded = _protect_password(password);
    EXPECT_FALSE(encoded.isEmpty());
    EXPECT_EQ(_unprotect_password(encoded), password);
    // A line break in the middle of the stored text must not matter, because the Base64 reading
    // skips it.
    EXPECT_EQ(_unprotect_password(encoded.left(encoded.size() / 2) + QStringLiteral("\r\n") +
                                  encoded.mid(encoded.size() / 2)),
              password);
    // Valid Base64 for the bytes ABC, but not something the data-protection service produced, so
    // it gives empty text like any other failure.
    EXPECT_EQ(_unprotect_password(QStringLiteral("QUJD")), QString());
}

} // namespace
} // namespace olvane
