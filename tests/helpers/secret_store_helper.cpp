// The password store as the program reaches it, in a process of its own, so that a test can run it with the
// package's file capability (secure-execution mode) as another user.
//   secret_store_helper mode              secure=0|1 and the session bus address found
//   secret_store_helper save              stores standard input's bytes (none: removes the item)
//   secret_store_helper read              found|no_item|locked|unreachable, then the secret or the reason
#include "platform/password_protection.h"

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

int main(int argc, char** argv)
{
    using olvane::platform::SecretRead;
    const std::string_view command = argc == 2 ? argv[1] : "";
    if (command == "mode") {
        std::printf("secure=%d\naddress=%s\n", olvane::platform::secure_execution() ? 1 : 0,
                    olvane::platform::session_bus_address().c_str());
        return 0;
    }
    if (command == "save") {
        const std::string secret{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
        std::string error;
        if (!olvane::platform::secret_store_save(secret, error)) {
            std::printf("failed: %s\n", error.c_str());
            return 1;
        }
        std::printf("saved\n");
        return 0;
    }
    if (command == "read") {
        const SecretRead read = olvane::platform::secret_store_read();
        static const char* const NAMES[] = {"found", "no_item", "locked", "unreachable"};
        std::printf("%s\n%s\n", NAMES[int(read.status)],
                    read.status == SecretRead::Status::found ? read.secret.c_str() : read.reason.c_str());
        return 0;
    }
    std::fprintf(stderr, "usage: secret_store_helper mode|save|read\n");
    return 2;
}
