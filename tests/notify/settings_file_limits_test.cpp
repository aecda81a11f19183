/*
 * Holds load_settings and write_settings_file to the limits on what may sit at the settings path.
 * Loading is tried with regular files at and above MAX_SETTINGS_FILE_BYTES, a folder, links and
 * special files, and is judged by the customer name it returns and the warnings a LogCapture
 * collects. Saving is tried up to the last byte that fits, one byte beyond it, and onto a symbolic
 * link; a refusal must throw SystemError with an exact text and leave the bytes on disk as they
 * were. Each test works in its own TempFolder.
 */
#include "notify/settings_store.h"

#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

// What the settings file may be: a regular file of at most 1 MiB, never written through a link, and never
// written so that it would not read back.

namespace olvane {
namespace {

using testing::TempFolder;

QString settings_path(const TempFolder& folder)
{
    return folder.file(QStringLiteral("Olvane_Email_Settings.json"));
}

// Leaves password unset, so comparing whole objects after a reload does not depend on whether this
// platform can store a password, and settings_file_text with an empty protected password gives
// exactly the size that will be written.
NotificationSettings full_settings()
{
    NotificationSettings settings;
    settings.customer_name = QStringLiteral("North Site");
    settings.smtp_server = QStringLiteral("smtp.example.com");
    settings.smtp_port = 465;
    settings.security = QStringLiteral("SSL");
    settings.sender_email = QStringLiteral("alerts@example.com");
    settings.recipients = QStringLiteral("a@example.com; b@example.com");
    settings.auto_send = true;
    return settings;
}

// Only a regular file of at most 1 MiB is read; anything else gives the defaults at once, with a WARNING
// unless there is no file at all.
TEST(SettingsFile, WhatIsNotARegularFileOfAtMostOneMebibyteGivesTheDefaultsAndAWarning)
{
    TempFolder folder;
    const QString path = settings_path(folder);
    const QByteArray acme = "{\"customer_name\": \"Acme\", \"notes\": \"";
    // The last 2 bytes close the string and the object, so the result is valid JSON of exactly
    // size bytes. The head takes 36, which leaves 1048576 - 36 - 2 = 1048538 bytes of filler for
    // the first case. Only the length can then make the file unacceptable.
    const auto of_size = [&](qsizetype size) { return acme + QByteArray(size - acme.size() - 2, 'n') + "\"}"; };
    const QString regular = folder.file(QStringLiteral("elsewhere.json"));
    testing::write_file(regular, "{\"customer_name\": \"Linked\"}");

    // The cases share one path and are made one after the other. The default customer name is
    // empty, so an empty customer means that nothing was taken from the file. A link to a regular
    // file is read through, unlike on saving, where a link is refused.
    const struct
    {
        const char* name;
        std::function<bool()> make; // false: not possible here
        QString customer;           // loaded
        QString warning;            // empty: none
    } cases[] = {
        {"exactly 1 MiB",
         [&] { return testing::write_file(path, of_size(MAX_SETTINGS_FILE_BYTES)), true; },
         QStringLiteral("Acme"),
         {}},
        {"one byte more",
         [&] { return testing::write_file(path, of_size(MAX_SETTINGS_FILE_BYTES + 1)), true; },
         {},
         QStringLiteral("holds 1048577 bytes, more than the 1048576 that are read")},
        {"300 MB, sparse",
         [&] {
             // resize sets the length without writing the content, so a file system with sparse
             // files needs hardly any disk space for it.
             QFile file(path);
             return file.open(QIODevice::WriteOnly) && file.resize(300'000'000);
         },
         {},
         QStringLiteral("holds 300000000 bytes")},
        {"no file", [] { return true; }, {}, {}},
        {"a folder", [&] { return QDir().mkdir(path); }, {}, QStringLiteral("is not a regular file")},
        {"a link to a regular file", [&] { return QFile::link(regular, path); }, QStringLiteral("Linked"), {}},
#ifndef Q_OS_WIN
        {"a FIFO",
         [&] { return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0; },
         {},
         QStringLiteral("is not a regular file")},
        {"a link to /dev/zero",
         [&] { return QFile::link(QStringLiteral("/dev/zero"), path); },
         {},
         QStringLiteral("is not a regular file")},
        {"a link to itself",
         [&] { return ::symlink(QFile::encodeName(path).constData(), QFile::encodeName(path).constData()) == 0; },
         {},
         QStringLiteral("could not be read (%1)").arg(QString::fromUtf8(std::strerror(ELOOP)))},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous round may have left a file, a link, a FIFO or a folder. QFile::remove does
        // not delete a folder and rmdir deletes nothing else, so both run; the one that does not
        // apply fails without effect.
        QFile::remove(path);
        QDir().rmdir(path);
        if (!c.make()) {
            ADD_FAILURE() << "cannot make the case here";
            continue;
        }
        testing::LogCapture log;
        // Opening a FIFO that has no writer can block, and /dev/zero has no end, so the time is
        // checked as well as the result.
        QElapsedTimer timer;
        timer.start();
        const NotificationSettings loaded = load_settings(path);
        EXPECT_LT(timer.elapsed(), 5000) << "never waits on the file";
        EXPECT_EQ(loaded.customer_name, c.customer);
        const QStringList warnings = log.messages(QStringLiteral("WARNING"));
        if (c.warning.isEmpty()) {
            EXPECT_TRUE(warnings.isEmpty()) << warnings.join(u'\n').toStdString();
        } else {
            ASSERT_EQ(warnings.size(), 1);
            EXPECT_TRUE(warnings[0].startsWith(QStringLiteral("Settings file ") + QDir::toNativeSeparators(path)));
            EXPECT_TRUE(warnings[0].contains(c.warning)) << warnings[0].toStdString();
            EXPECT_TRUE(warnings[0].endsWith(QStringLiteral("; the default settings are in effect")));
        }
    }
}

// Whatever the form can save reads back whole: a long recipient list was once read back empty.
TEST(SettingsFile, LongMembersRoundTripUpToTheFileLimit)
{
    TempFolder folder;
    QStringList addresses;
    // Each address has 41 characters, so with 119 separators of 2 the list comes to 120 * 41 + 238
    // = 5158 characters, beyond the 4096 asserted below.
    for (int i = 1; i <= 120; ++i)
        addresses << QStringLiteral("operator.number%1@north-site.example.com").arg(i, 3, 10, QLatin1Char('0'));
    NotificationSettings settings = full_settings();
    settings.recipients = addresses.join(QStringLiteral("; "));
    ASSERT_GT(settings.recipients.size(), 4096);
    // Six bytes each in the file: "\u00e9".
    settings.customer_name = QString(100'000, QChar(0x00e9));
    settings.smtp_server = QString(20'000, QLatin1Char('s'));
    settings.sender_email = QString(10'000, QLatin1Char('e')) + QStringLiteral("@example.com");
    settings.alerting.escalation_email = true;
    settings.alerting.escalation_recipients = settings.recipients;
    settings.alerting.webhook_url = QStringLiteral("https://hooks.example.com/") + QString(5000, QLatin1Char('w'));
    write_settings_file(settings_path(folder), settings);
    EXPECT_EQ(load_settings(settings_path(folder)), settings);

    // Right at the limit still reads back; one character more is refused before anything is written.
    const qsizetype rest = MAX_SETTINGS_FILE_BYTES - settings_file_text(settings, QString()).size();
    // A U+00E9 costs 6 bytes in the file and an x costs 1, so rest / 6 of the one and rest % 6 of
    // the other fill the gap exactly: a rest of 20 would take 3 * 6 + 2.
    settings.customer_name += QString(rest / 6, QChar(0x00e9)) + QString(rest % 6, QLatin1Char('x'));
    ASSERT_EQ(settings_file_text(settings, QString()).size(), MAX_SETTINGS_FILE_BYTES);
    write_settings_file(settings_path(folder), settings);
    EXPECT_EQ(load_settings(settings_path(folder)), settings);

    const QByteArray saved = testing::read_file(settings_path(folder));
    NotificationSettings too_long = settings;
    too_long.customer_name += QLatin1Char('x');
    try {
        write_settings_file(settings_path(folder), too_long);
        ADD_FAILURE() << "no SystemError";
    } catch (const SystemError& error) {
        EXPECT_EQ(error.text(), QStringLiteral("These settings would make a settings file of 1048577 bytes, and Olvane "
                                               "reads at most 1048576 bytes of it at the next start, so they were not "
                                               "saved. Shorten the longest entries (customer name or recipient list) "
                                               "and save again."));
    }
    EXPECT_EQ(testing::read_file(settings_path(folder)), saved);
}

TEST(SettingsFile, SaveNeverWritesThroughASymbolicLink)
{
    TempFolder folder;
    const QString target = folder.file(QStringLiteral("target.txt"));
    testing::write_file(target, "someone else's file");
    ASSERT_TRUE(QFile::link(target, settings_path(folder)));
    try {
        write_settings_file(settings_path(folder), full_settings());
        ADD_FAILURE() << "no SystemError";
    } catch (const SystemError& error) {
        EXPECT_EQ(error.text(), QStringLiteral("The settings file %1 is a symbolic link. Olvane does not write "
                                               "through links, so the link and its target are left unchanged; "
                                               "remove the link and save again.")
                                    .arg(QDir::toNativeSeparators(settings_path(folder))));
    }
    EXPECT_EQ(testing::read_file(target), QByteArray("someone else's file"));
    // A save that replaced the link with a regular file would leave the target intact too, so the
    // link itself is checked as well.
    EXPECT_TRUE(QFileInfo(settings_path(folder)).isSymLink());
}

} // namespace
} // namespace olvane
