// Where the session bus is found, also in secure-execution mode (a file capability), where only a socket of
// this user's own may be taken from the environment.

#include "platform/password_protection.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_folder.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace olvane {
namespace {

// A listening unix socket at path; its file belongs to whoever made it.
int make_socket(const std::string& path)
{
    // Gives back the listening descriptor, which the caller must close, or -1 when the socket
    // could not be made or bound.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and at most one byte less than the array is copied, so the path
    // stays NUL-terminated; a longer path would be cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return -1;
    ::listen(fd, 1);
    return fd;
}

// Runs one table of environment values against one runtime folder. An accepted address must come
// back exactly as it was given, and a refused one must give way to the bus socket in the runtime
// folder.
TEST(SessionBusAddress, SecureModeTakesOnlyAUnixPathOfThisUsersOwn)
{
    testing::TempFolder folder;
    const std::string own = folder.file(QStringLiteral("own")).toStdString();
    const std::string other = folder.file(QStringLiteral("other")).toStdString();
    const std::string runtime = folder.file(QStringLiteral("runtime")).toStdString();
    const std::string not_a_socket = folder.file(QStringLiteral("plain")).toStdString();
    // bind does not create folders, so the runtime folder has to exist before its bus socket is
    // made.
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    const int own_fd = make_socket(own);
    const int other_fd = make_socket(other);
    const int runtime_fd = make_socket(runtime + "/bus");
    ASSERT_GE(own_fd, 0);
    ASSERT_GE(other_fd, 0);
    ASSERT_GE(runtime_fd, 0);
    testing::write_file(folder.file(QStringLiteral("plain")), "x");
    // Giving a file to another user takes root. Without it the cases that need a foreign owner are
    // left out instead of failing.
    const bool other_owned = ::getuid() == 0 && ::chown(other.c_str(), testing::NOBODY, testing::NOBODY) == 0;

    const std::string own_address = "unix:path=" + own + ",guid=0123456789abcdef0123456789abcdef";
    struct Case
    {
        const char* what;
        std::string environment;
        bool secure;
        std::string expected;
    };
    const std::string runtime_bus = "unix:path=" + runtime + "/bus";
    // In the escaped case "%6f" stands for the letter o: the path ends in "own", so dropping three
    // characters and adding "%6fwn" names the same socket. The expected text is still the escaped
    // one, so the address is checked decoded but handed back unchanged.
    std::vector<Case> cases = {
        {"own socket, secure", own_address, true, own_address},
        {"own socket, escaped", "unix:path=" + own.substr(0, own.size() - 3) + "%6fwn", true,
         "unix:path=" + own.substr(0, own.size() - 3) + "%6fwn"},
        {"TCP, secure", "tcp:host=127.0.0.1,port=4000", true, runtime_bus},
        {"abstract, secure", "unix:abstract=/tmp/dbus-x", true, runtime_bus},
        {"two addresses, secure", own_address + ";tcp:host=127.0.0.1,port=4000", true, runtime_bus},
        {"another key, secure", "unix:path=" + own + ",tmpdir=/tmp", true, runtime_bus},
        {"not a socket, secure", "unix:path=" + not_a_socket, true, runtime_bus},
        {"relative path, secure", "unix:path=own", true, runtime_bus},
        {"TCP, normal", "tcp:host=127.0.0.1,port=4000", false, "tcp:host=127.0.0.1,port=4000"},
        {"none, secure", "", true, runtime_bus},
    };
    // Added only after a successful chown; otherwise the socket would still be this user's and
    // would rightly be accepted.
    if (other_owned)
        cases.push_back({"another user's socket, secure", "unix:path=" + other, true, runtime_bus});
    for (const Case& c : cases) {
        EXPECT_EQ(platform::session_bus_address(c.environment.c_str(), runtime.c_str(), c.secure), c.expected)
            << c.what;
    }
    // No runtime folder: nothing but what the environment gives.
    EXPECT_EQ(platform::session_bus_address("tcp:host=127.0.0.1,port=4000", nullptr, true), "");
    // A null environment value with no runtime folder is a valid call, and the answer is an empty
    // address.
    EXPECT_EQ(platform::session_bus_address(nullptr, nullptr, false), "");
    if (other_owned) {
        // The runtime folder's bus must be this user's too.
        ASSERT_EQ(::chown((runtime + "/bus").c_str(), testing::NOBODY, testing::NOBODY), 0);
        // Outside secure mode the owner is not checked, so the same socket is refused here and
        // accepted on the next line.
        EXPECT_EQ(platform::session_bus_address(nullptr, runtime.c_str(), true), "");
        EXPECT_EQ(platform::session_bus_address(nullptr, runtime.c_str(), false), runtime_bus);
    }
    // Without a capability this process is not in secure mode.
    EXPECT_FALSE(platform::secure_execution());
    for (const int fd : {own_fd, other_fd, runtime_fd})
        ::close(fd);
}

} // namespace
} // namespace olvane
