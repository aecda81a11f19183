/*
 * Keeps one password per user in the desktop's Secret Service through libsecret, and answers the
 * data-protection calls with fixed refusals. Save and load find the item through the same schema
 * and the same application and user attributes, so changing any of these leaves an already stored
 * password unfound. The availability probe stands apart: neither save nor load calls it, so a
 * caller that wants to know beforehand has to ask.
 */
#include "platform/password_protection.h"

#include <libsecret/secret.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace olvane::platform {

namespace {

constexpr const char* SECRETS_BUS_NAME = "org.freedesktop.secrets";
constexpr int BUS_TIMEOUT_MS = 3000;

const SecretSchema* password_schema()
{
    static const SecretSchema schema = [] {
        SecretSchema s;
        // The zeroed rest of the attribute array ends the list: libsecret stops at the first entry
        // with a null name.
        std::memset(&s, 0, sizeof s);
        s.name = "com.morrowell.Olvane.SmtpPassword";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"application", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

std::string current_user()
{
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_name != nullptr)
        return entry->pw_name;
    // Without a password entry the numeric id, such as "1000", still gives save and load the same
    // key.
    return std::to_string(getuid());
}

struct ErrorFree
{
    // unique_ptr skips the deleter for null, so a call that set no error needs no special case.
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

std::string error_text(const GError* error, const char* fallback)
{
    return error != nullptr && error->message != nullptr ? error->message : fallback;
}

// GLib falls back to starting a bus of its own (dbus-launch) when the session has none; a desktop
// without a session bus has no secret store either, so that is never tried.
bool session_bus_configured()
{
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && address[0] != '\0')
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] == '\0')
        return false;
    struct stat info
    {
    };
    // A systemd session puts its bus socket at this path; a plain file of that name does not
    // count.
    return stat((std::string(runtime) + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

} // namespace

bool data_protection_available()
{
    return false;
}

ProtectResult protect_bytes(const Bytes&)
{
    ProtectResult result;
    result.error_text = "The data-protection service is not available on this system.";
    return result;
}

std::optional<Bytes> unprotect_bytes(const Bytes&)
{
    return std::nullopt;
}

bool secret_store_available()
{
    if (!session_bus_configured())
        return false;
    GError* raw_error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error);
    // Takes ownership only after the call, because GLib writes the error through the raw pointer.
    ErrorPtr error(raw_error);
    if (bus == nullptr)
        return false;
    // Running now, not merely activatable: an activated store would sit locked with nobody to unlock it.
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", SECRETS_BUS_NAME), G_VARIANT_TYPE("(b)"),
                                    G_DBUS_CALL_FLAGS_NONE, BUS_TIMEOUT_MS, nullptr, nullptr);
    // Released before the reply is checked, so both outcomes drop the reference.
    g_object_unref(bus);
    if (reply == nullptr)
        return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

bool secret_store_save(const std::string& secret, std::string& error)
{
    const std::string user = current_user();
    GError* raw_error = nullptr;
    if (secret.empty()) {
        // The return value is ignored on purpose: it is also FALSE when no item matched, and
        // removing nothing is no failure. Only a set error counts.
        secret_password_clear_sync(password_schema(), nullptr, &raw_error, "application", "olvane", "user",
                                   user.c_str(), nullptr);
        ErrorPtr failure(raw_error);
        if (failure) {
            error = error_text(failure.get(), "The password store refused to remove the password.");
            return false;
        }
        return true;
    }
    const std::string label = "Olvane SMTP password for " + user;
    const gboolean stored =
        secret_password_store_sync(password_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                   &raw_error, "application", "olvane", "user", user.c_str(), nullptr);
    ErrorPtr failure(raw_error);
    // Either sign counts as failure; when no error object was set, error_text falls back to the
    // fixed sentence.
    if (!stored || failure) {
        error = error_text(failure.get(), "The password store refused to keep the password.");
        return false;
    }
    return true;
}

std::optional<std::string> secret_store_load()
{
    const std::string user = current_user();
    GError* raw_error = nullptr;
    gchar* found = secret_password_lookup_sync(password_schema(), nullptr, &raw_error, "application", "olvane", "user",
                                               user.c_str(), nullptr);
    // Held only so that it gets freed. A failed lookup returns null as well, and so reads as no
    // item.
    ErrorPtr failure(raw_error);
    if (found == nullptr)
        return std::nullopt;
    std::string secret(found);
    // Wipes the store's copy before it goes back to the allocator.
    secret_password_free(found);
    return secret;
}

} // namespace olvane::platform
