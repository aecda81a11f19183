// The password in the desktop's Secret Service. These run against a real store only where one runs on the
// session bus: the CI step starts gnome-keyring in a private D-Bus session for them.

#include "notify/settings_store.h"
#include "platform/password_protection.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

namespace olvane {
namespace {

using testing::TempFolder;

// These tests need a running Secret Service and skip themselves where the platform protects the
// password in another way or no such service runs. The store does not belong to the temporary
// folder, so a password left there would reach the next test; the item is therefore removed both
// before and after each one.
class SecretStoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (platform::data_protection_available())
            GTEST_SKIP() << "Windows keeps the password with its data-protection service";
        if (!platform::secret_store_available())
            GTEST_SKIP() << "no Secret Service is running on the session bus";
        std::string error;
        // Saving an empty password removes the item. If that fails the test stops here, since a
        // leftover password could falsify its result.
        ASSERT_TRUE(platform::secret_store_save("", error)) << error;
    }
    void TearDown() override
    {
        std::string error;
        // GoogleTest calls this after a skipped SetUp as well, when there may be no store, so the
        // result is not checked.
        platform::secret_store_save("", error);
    }

    QString settings_file() const { return folder.file(QStringLiteral("Olvane_Email_Settings.json")); }

    TempFolder folder;
};

TEST_F(SecretStoreTest, ThePasswordSurvivesARestartAndTheFileHoldsOnlyAMarker)
{
    NotificationSettings settings;
    settings.smtp_server = QStringLiteral("smtp.example.com");
    // Umlauts, an emoji and a trailing space must all come back unchanged.
    settings.password = QStringLiteral("p\u00e4ss w\u00f6rd \U0001F511 ");
    settings.auto_send = true;
    write_settings_file(settings_file(), settings);

    const QByteArray text = testing::read_file(settings_file());
    EXPECT_TRUE(text.contains("\"password_encrypted\": \"secret-service\"")) << text.toStdString();
    // This piece of the password is plain ASCII, so it would be found whether the file held the
    // umlauts as UTF-8 or as escapes.
    EXPECT_FALSE(text.contains("ss w")) << text.toStdString();
    EXPECT_EQ(platform::secret_store_load(), settings.password.toStdString());

    // What the next start reads: the password is back, so no notice is shown.
    const NotificationSettings loaded = load_settings(settings_file());
    EXPECT_EQ(loaded, settings);
    EXPECT_TRUE(password_survives_restart());
    NotificationSettings no_password;
    no_password.auto_send = true;
    EXPECT_EQ(password_lost_notice(no_password), QString());

    // A new password replaces the old one in the same item.
    settings.password = QStringLiteral("second");
    write_settings_file(settings_file(), settings);
    EXPECT_EQ(load_settings(settings_file()).password, QStringLiteral("second"));
}

// Clearing the password must delete the stored item and also empty the marker in the file;
// otherwise the next load would bring the old password back.
TEST_F(SecretStoreTest, SavingAnEmptyPasswordRemovesTheStoredOne)
{
    NotificationSettings settings;
    settings.password = QStringLiteral("to be removed");
    write_settings_file(settings_file(), settings);
    settings.password.clear();
    write_settings_file(settings_file(), settings);
    EXPECT_TRUE(testing::read_file(settings_file()).contains("\"password_encrypted\": \"\""));
    EXPECT_FALSE(platform::secret_store_load().has_value());
    EXPECT_EQ(load_settings(settings_file()).password, QString());
}

TEST_F(SecretStoreTest, AMarkerWithNoItemBehindItGivesAnEmptyPassword)
{
    // The marker takes precedence: the readable "plain" beside it is not used as a fallback.
    testing::write_file(settings_file(), R"({"password": "plain", "password_encrypted": "secret-service"})");
    EXPECT_EQ(load_settings(settings_file()).password, QString());
}

TEST(NoSecretStore, TheMarkerReadsAsEmptyAndAutomaticEmailWithoutPasswordIsExplained)
{
    if (password_survives_restart())
        GTEST_SKIP() << "a password store keeps the password here";
    EXPECT_EQ(_unprotect_password(QStringLiteral("secret-service")), QString());
    // With no store to hold it, the password is turned into an empty text and not written in
    // readable form.
    EXPECT_EQ(_protect_password(QStringLiteral("secret")), QString());

    NotificationSettings settings;
    settings.auto_send = true;
    EXPECT_EQ(password_lost_notice(settings),
              QStringLiteral("Automatic email is on, but the email app password must be entered again. No password "
                             "store (Secret Service) is running on this desktop, so the password is kept only until "
                             "Olvane closes. Enter it on the Settings tab and press Save Settings; until then alert "
                             "emails fail."));
    // The notice needs automatic email to be on and the password to be empty, so a typed password
    // silences it.
    settings.password = QStringLiteral("typed this run");
    EXPECT_EQ(password_lost_notice(settings), QString());
    EXPECT_EQ(password_lost_notice(NotificationSettings{}), QString());
}

} // namespace
} // namespace olvane
