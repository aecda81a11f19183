/*
 * Checks the desktop entry that starts the program at login: where it is written, its exact text
 * and how failures are reported. The fixture points HOME and XDG_CONFIG_HOME at temporary folders,
 * so the platform functions work there and not on the user's own settings. Both variables belong
 * to the whole process, so tests sharing a process must not run at the same time.
 */
#include "platform/autostart.h"

#include "tests/support/temp_folder.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cstdlib>

namespace olvane {
namespace {

// HOME and XDG_CONFIG_HOME pointed at the test's own folders, restored afterwards.
class AutostartTest : public ::testing::Test
{
protected:
    // The initialisers run before the body, so the old values are read before they are
    // overwritten.
    AutostartTest() : saved_home(qgetenv("HOME")), saved_config(qgetenv("XDG_CONFIG_HOME"))
    {
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    }
    ~AutostartTest() override
    {
        qputenv("HOME", saved_home);
        // qgetenv gives a null array for a variable that is not set and an empty one for a
        // variable set to nothing; the two are put back differently.
        if (saved_config.isNull())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", saved_config);
    }

    static QByteArray line_of(const QString& file, const char* key)
    {
        for (const QByteArray& line : testing::read_file(file).split('\n'))
            if (line.startsWith(key))
                return line;
        return {};
    }

    testing::TempFolder home;
    testing::TempFolder config;
    QByteArray saved_home;
    QByteArray saved_config;
};

TEST_F(AutostartTest, WritesAndRemovesTheEntryUnderXdgConfigHome)
{
    const QString file = config.file(QStringLiteral("autostart/olvane.desktop"));
    EXPECT_EQ(QString::fromStdString(platform::start_at_login_location()), file);
    std::string error;
    // Turning off an entry that is not there counts as success; the end of the test checks the
    // same after a removal.
    EXPECT_TRUE(platform::set_start_at_login(false, "/usr/bin/olvane", error)) << error;
    EXPECT_FALSE(platform::start_at_login_enabled());

    ASSERT_TRUE(platform::set_start_at_login(true, "/usr/bin/olvane", error)) << error;
    EXPECT_TRUE(platform::start_at_login_enabled());
    EXPECT_EQ(testing::read_file(file), QByteArray("[Desktop Entry]\n"
                                                   "Type=Application\n"
                                                   "Name=Olvane\n"
                                                   "Comment=Emergency call listener\n"
                                                   "Exec=\"/usr/bin/olvane\"\n"
                                                   "TryExec=/usr/bin/olvane\n"
                                                   "Icon=olvane\n"
                                                   "Terminal=false\n"
                                                   "X-GNOME-Autostart-enabled=true\n"));
    EXPECT_FALSE(QFileInfo::exists(file + QStringLiteral(".new")));

    ASSERT_TRUE(platform::set_start_at_login(false, "/usr/bin/olvane", error)) << error;
    EXPECT_FALSE(QFileInfo::exists(file));
    EXPECT_TRUE(platform::set_start_at_login(false, "/usr/bin/olvane", error)) << error;
}

TEST_F(AutostartTest, WithoutAnAbsoluteXdgConfigHomeTheEntryGoesUnderHome)
{
    // An empty or relative value counts as no value, so the entry goes to .config under HOME. Each
    // pass removes its file, so the next cannot succeed on a leftover.
    for (const char* value : {"", "relative/config"}) {
        qputenv("XDG_CONFIG_HOME", value);
        std::string error;
        ASSERT_TRUE(platform::set_start_at_login(true, "/opt/olvane/olvane", error)) << error;
        EXPECT_TRUE(QFileInfo::exists(home.file(QStringLiteral(".config/autostart/olvane.desktop")))) << value;
        ASSERT_TRUE(platform::set_start_at_login(false, "/opt/olvane/olvane", error)) << error;
    }
}

TEST_F(AutostartTest, ThePathIsQuotedAndEscapedForTheDesktopEntry)
{
    struct Case
    {
        const char* path;
        const char* exec;
    };
    // Exec has two layers of escaping. Inside the quotes a dollar sign, backtick, double quote or
    // backslash takes a backslash in front; then the entry's string rule doubles every backslash.
    // So a dollar sign ends up behind two backslashes, and one backslash becomes two and then
    // four. A percent sign is doubled because it starts a field code, and a blank needs only the
    // quotes.
    const Case cases[] = {
        {"/home/a b/olvane", "Exec=\"/home/a b/olvane\""},
        {"/opt/100%/olvane", "Exec=\"/opt/100%%/olvane\""},
        {"/opt/$x/`y`/\"z\"", "Exec=\"/opt/\\\\$x/\\\\`y\\\\`/\\\\\"z\\\\\"\""},
        {"/opt/back\\slash", "Exec=\"/opt/back\\\\\\\\slash\""},
    };
    const QString file = config.file(QStringLiteral("autostart/olvane.desktop"));
    for (const Case& c : cases) {
        std::string error;
        ASSERT_TRUE(platform::set_start_at_login(true, c.path, error)) << error;
        EXPECT_EQ(line_of(file, "Exec=").toStdString(), c.exec) << c.path;
    }
    // The last case: TryExec is a plain string, so only the backslash is doubled.
    EXPECT_EQ(line_of(file, "TryExec=").toStdString(), "TryExec=/opt/back\\\\slash");
    std::string error;
    // A line break would end the Exec line early, so such a path is refused, as is an empty one.
    EXPECT_FALSE(platform::set_start_at_login(true, "/opt/two\nlines", error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(platform::set_start_at_login(true, "", error));
}

TEST_F(AutostartTest, AFolderThatCannotBeMadeIsAFailureWithTheSystemsText)
{
    // A plain file takes the name that the folder needs, so the folder cannot be made.
    testing::write_file(config.file(QStringLiteral("autostart")), "a file, not a folder");
    std::string error;
    EXPECT_FALSE(platform::set_start_at_login(true, "/usr/bin/olvane", error));
    EXPECT_NE(error.find("autostart"), std::string::npos) << error;
    EXPECT_FALSE(platform::start_at_login_enabled());
}

} // namespace
} // namespace olvane
