#pragma once

// The service's SMTP password, kept without a user's keyring where only the service's account can read it.
// Off Windows: the file smtp-password in the data folder, mode 0600, never read or written through a symbolic
// link; or a systemd credential smtp-password when $CREDENTIALS_DIRECTORY holds one (read only). On Windows:
// DPAPI in the machine's scope, in a file whose access list gives only SYSTEM and Administrators access.
// Standard library and OS only.

#include <string>

namespace olvane::platform {

inline constexpr const char* SERVICE_SECRET_FILE_NAME = "smtp-password";

// The password in secret (UTF-8; empty when none is kept). False with the reason in error when one is kept
// but cannot be read (wrong owner or mode, a link, unreadable), so the caller can say so rather than send
// without it.
bool read_service_secret(const std::string& data_folder, std::string& secret, std::string& error);
// Replaces the kept password whole (written beside it, then renamed over it); an empty secret removes it.
// False with the reason in error, the old one kept.
bool write_service_secret(const std::string& data_folder, const std::string& secret, std::string& error);
// Where a credential given by the service manager is read from instead; empty when none is given.
std::string service_secret_credential();

} // namespace olvane::platform
