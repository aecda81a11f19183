/*
 * Checks that os_user_name() gives the password database's name for the real user ID of this
 * process.
 */
#include "platform/os_user_name.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace olvane {
namespace {

TEST(OsUserName, IsTheAccountThisProcessRunsAs)
{
    const passwd* entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(platform::os_user_name(), entry->pw_name);
}

} // namespace
} // namespace olvane
