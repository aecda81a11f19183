#include "platform/password_protection.h"

#include <systemd/sd-bus.h>

#include <pwd.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

namespace olvane::platform {

namespace {

// The freedesktop.org Secret Service, spoken with sd-bus over a connection to the address that
// session_bus_address finds. Not libsecret: it always takes GLib's own session bus, which ignores the
// environment's address in secure-execution mode (the package's file capability) and so misses a bus that a
// session gives by address only.
constexpr const char* SECRETS_BUS_NAME = "org.freedesktop.secrets";
constexpr const char* SERVICE_PATH = "/org/freedesktop/secrets";
constexpr const char* SERVICE_INTERFACE = "org.freedesktop.Secret.Service";
constexpr const char* COLLECTION_INTERFACE = "org.freedesktop.Secret.Collection";
constexpr const char* ITEM_INTERFACE = "org.freedesktop.Secret.Item";
constexpr const char* PROMPT_INTERFACE = "org.freedesktop.Secret.Prompt";
constexpr const char* IS_LOCKED_ERROR = "org.freedesktop.Secret.Error.IsLocked";
constexpr const char* NO_OBJECT = "/";
// The attributes libsecret gave the item with this schema name, so that an item saved by earlier versions is
// found and replaced.
constexpr const char* SCHEMA_NAME = "com.morrowell.Olvane.SmtpPassword";
// Whether a store runs is asked also where someone waits for the answer; the store's own calls may take longer.
constexpr std::uint64_t NAME_CHECK_TIMEOUT_USEC = 3'000'000;
constexpr std::uint64_t CALL_TIMEOUT_USEC = 10'000'000;
// An unlock window that nobody answers lets its caller go on (the start-up reader then watches the store).
constexpr auto PROMPT_TIMEOUT = std::chrono::minutes(5);
constexpr const char* STORE_SIGNALS = "type='signal',path_namespace='/org/freedesktop/secrets'";
constexpr const char* STORE_OWNER_CHANGES =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg0='org.freedesktop.secrets'";

std::string current_user()
{
    const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr)
        return found->pw_name;
    return std::to_string(getuid());
}

std::string system_text(int negative_errno)
{
    return std::strerror(-negative_errno);
}

bool is_socket(const std::string& path, bool owned_by_user)
{
    // lstat: a link could lead anywhere, also to another user's socket.
    struct stat info
    {
    };
    if (lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode))
        return false;
    return !owned_by_user || info.st_uid == getuid();
}

// D-Bus address values escape every byte outside a small set as %xx.
std::optional<std::string> unescape_value(std::string_view value)
{
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out += value[i];
            continue;
        }
        if (i + 2 >= value.size())
            return std::nullopt;
        const auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            return -1;
        };
        const int high = hex(value[i + 1]);
        const int low = hex(value[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out += char(high * 16 + low);
        i += 2;
    }
    return out;
}

std::string escape_value(const std::string& value)
{
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            std::strchr("-_/.\\*", c) != nullptr) {
            out += c;
        } else {
            out += '%';
            out += HEX[byte >> 4];
            out += HEX[byte & 0xF];
        }
    }
    return out;
}

// A single unix:path= address (a guid may follow) whose socket belongs to this user. No other transport:
// a TCP address or an abstract socket could be anyone's.
bool is_own_unix_path(std::string_view address)
{
    constexpr std::string_view PREFIX = "unix:";
    if (address.substr(0, PREFIX.size()) != PREFIX || address.find(';') != std::string_view::npos)
        return false;
    std::string_view rest = address.substr(PREFIX.size());
    std::optional<std::string> path;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view pair = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos)
            return false;
        const std::string_view key = pair.substr(0, equals);
        if (key == "path" && !path) {
            path = unescape_value(pair.substr(equals + 1));
            if (!path)
                return false;
        } else if (key != "guid") {
            return false;
        }
    }
    return path && !path->empty() && path->front() == '/' && is_socket(*path, true);
}

struct BusClose
{
    // Every call waits for its reply, so nothing is left to flush.
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusClose>;

struct MessageUnref
{
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

struct SlotUnref
{
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

struct BusError
{
    sd_bus_error error{}; // SD_BUS_ERROR_NULL, which is a C compound literal
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd_bus_error_free(&error); }
};

// Why a step failed, in words for the operator, and the D-Bus error's name where the store sent one.
struct StoreFailure : std::runtime_error
{
    StoreFailure(const std::string& text, std::string error_name = {})
        : std::runtime_error(text), name(std::move(error_name))
    {
    }
    std::string name;
};

void check(int result, const char* what)
{
    if (result < 0)
        throw StoreFailure(std::string(what) + ": " + system_text(result));
}

// A connection to the session bus found by session_bus_address; null with the reason when there is none.
BusPtr open_session_bus(std::string& reason)
{
    const std::string address = session_bus_address();
    if (address.empty()) {
        reason = "there is no session bus";
        return nullptr;
    }
    sd_bus* raw = nullptr;
    int result = sd_bus_new(&raw);
    BusPtr bus(raw);
    if (result >= 0)
        result = sd_bus_set_address(bus.get(), address.c_str());
    if (result >= 0)
        result = sd_bus_set_bus_client(bus.get(), 1);
    if (result >= 0)
        result = sd_bus_set_method_call_timeout(bus.get(), CALL_TIMEOUT_USEC);
    if (result >= 0)
        result = sd_bus_start(bus.get());
    if (result < 0) {
        reason = "the session bus cannot be reached: " + system_text(result);
        return nullptr;
    }
    return bus;
}

// The unique name of the store's connection: running now, not merely activatable, since an activated store
// would sit locked with nobody to unlock it. Empty, with the reason, when none runs.
std::string store_owner(sd_bus* bus, std::string& reason)
{
    BusError error;
    sd_bus_message* raw = nullptr;
    int result = sd_bus_message_new_method_call(bus, &raw, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner");
    const MessagePtr call(raw);
    if (result >= 0)
        result = sd_bus_message_append(call.get(), "s", SECRETS_BUS_NAME);
    raw = nullptr;
    if (result >= 0)
        result = sd_bus_call(bus, call.get(), NAME_CHECK_TIMEOUT_USEC, &error.error, &raw);
    const MessagePtr reply(raw);
    const char* owner = nullptr;
    if (result >= 0 && sd_bus_message_read(reply.get(), "s", &owner) > 0 && owner != nullptr && owner[0] != '\0')
        return owner;
    if (result < 0 && !sd_bus_error_has_name(&error.error, "org.freedesktop.DBus.Error.NameHasNoOwner"))
        reason = std::string("the session bus did not answer: ") +
                 (error.error.message != nullptr ? error.error.message : system_text(result));
    else
        reason = "no password store (Secret Service) is running on the session bus";
    return {};
}

int append_paths(sd_bus_message* message, const std::vector<std::string>& paths)
{
    int result = sd_bus_message_open_container(message, 'a', "o");
    for (const std::string& path : paths) {
        if (result >= 0)
            result = sd_bus_message_append(message, "o", path.c_str());
    }
    return result >= 0 ? sd_bus_message_close_container(message) : result;
}

std::vector<std::string> read_paths(sd_bus_message* message)
{
    check(sd_bus_message_enter_container(message, 'a', "o"), "the password store's answer cannot be read");
    std::vector<std::string> paths;
    const char* path = nullptr;
    int result = 0;
    while ((result = sd_bus_message_read(message, "o", &path)) > 0)
        paths.emplace_back(path);
    check(result, "the password store's answer cannot be read");
    check(sd_bus_message_exit_container(message), "the password store's answer cannot be read");
    return paths;
}

std::string read_path(sd_bus_message* message)
{
    const char* path = nullptr;
    check(sd_bus_message_read(message, "o", &path), "the password store's answer cannot be read");
    return path;
}

// A client of org.freedesktop.Secret.Service for the one item that holds the password. Used on one thread;
// the secret travels in a "plain" session, over this user's own socket to the bus.
class SecretService
{
public:
    // Null, with the reason, when no store runs on the session bus.
    static std::unique_ptr<SecretService> open(std::string& reason)
    {
        BusPtr bus = open_session_bus(reason);
        if (!bus)
            return nullptr;
        std::string owner = store_owner(bus.get(), reason);
        if (owner.empty())
            return nullptr;
        return std::unique_ptr<SecretService>(new SecretService(std::move(bus), std::move(owner)));
    }

    struct Found
    {
        std::vector<std::string> unlocked;
        std::vector<std::string> locked;
    };
    Found search()
    {
        const MessagePtr reply = call(SERVICE_PATH, SERVICE_INTERFACE, "SearchItems",
                                      [this](sd_bus_message* m) { return append_attributes(m); });
        Found found;
        found.unlocked = read_paths(reply.get());
        found.locked = read_paths(reply.get());
        return found;
    }

    std::string secret_of(const std::string& item)
    {
        const std::string session = open_session();
        const MessagePtr reply = call(item.c_str(), ITEM_INTERFACE, "GetSecret", [&](sd_bus_message* m) {
            return sd_bus_message_append(m, "o", session.c_str());
        });
        // Wiped when the message is freed.
        sd_bus_message_sensitive(reply.get());
        const void* bytes = nullptr;
        std::size_t size = 0;
        sd_bus_message* m = reply.get();
        int result = sd_bus_message_enter_container(m, 'r', "oayays");
        if (result >= 0)
            result = sd_bus_message_skip(m, "oay");
        if (result >= 0)
            result = sd_bus_message_read_array(m, 'y', &bytes, &size);
        check(result, "the password store's answer cannot be read");
        return size == 0 ? std::string() : std::string(static_cast<const char*>(bytes), size);
    }

    // Asks the store to unlock the objects, through its prompt where it shows one. True once they are unlocked.
    bool unlock(const std::vector<std::string>& objects)
    {
        const MessagePtr reply = call(SERVICE_PATH, SERVICE_INTERFACE, "Unlock",
                                      [&](sd_bus_message* m) { return append_paths(m, objects); });
        const std::vector<std::string> unlocked = read_paths(reply.get());
        const std::string prompt_path = read_path(reply.get());
        if (prompt_path == NO_OBJECT)
            return unlocked.size() == objects.size();
        return prompt(prompt_path).has_value();
    }

    // Keeps the secret in the default collection, replacing the item that holds it.
    void save(const std::string& secret)
    {
        const std::string collection = default_collection();
        if (locked(collection) && !unlock({collection}))
            throw StoreFailure("it is locked and was not unlocked");
        const std::string session = open_session();
        const std::string label = "Olvane SMTP password for " + user_;
        const MessagePtr reply = call(
            collection.c_str(), COLLECTION_INTERFACE, "CreateItem",
            [&](sd_bus_message* m) {
                int result =
                    sd_bus_message_append(m, "a{sv}", 2, "org.freedesktop.Secret.Item.Label", "s", label.c_str(),
                                          "org.freedesktop.Secret.Item.Attributes", "a{ss}", 3, "application", "olvane",
                                          "user", user_.c_str(), "xdg:schema", SCHEMA_NAME);
                if (result >= 0)
                    result = sd_bus_message_open_container(m, 'r', "oayays");
                if (result >= 0)
                    result = sd_bus_message_append(m, "o", session.c_str());
                if (result >= 0) // a plain session has no parameters
                    result = sd_bus_message_append_array(m, 'y', nullptr, 0);
                if (result >= 0)
                    result = sd_bus_message_append_array(m, 'y', secret.data(), secret.size());
                if (result >= 0)
                    result = sd_bus_message_append(m, "s", "text/plain");
                if (result >= 0)
                    result = sd_bus_message_close_container(m);
                return result >= 0 ? sd_bus_message_append(m, "b", 1) : result;
            },
            true);
        read_path(reply.get());
        const std::string prompt_path = read_path(reply.get());
        if (prompt_path != NO_OBJECT && !prompt(prompt_path))
            throw StoreFailure("its prompt was dismissed");
    }

    // Removes every item that holds the secret, unlocking them first where they are locked.
    void remove()
    {
        const Found found = search();
        if (!found.locked.empty() && !unlock(found.locked))
            throw StoreFailure("it is locked and was not unlocked");
        std::vector<std::string> items = found.unlocked;
        items.insert(items.end(), found.locked.begin(), found.locked.end());
        for (const std::string& item : items) {
            const MessagePtr reply = call(item.c_str(), ITEM_INTERFACE, "Delete");
            const std::string prompt_path = read_path(reply.get());
            if (prompt_path != NO_OBJECT && !prompt(prompt_path))
                throw StoreFailure("its prompt was dismissed");
        }
    }

private:
    SecretService(BusPtr bus, std::string owner) : bus_(std::move(bus)), owner_(std::move(owner)), user_(current_user())
    {
    }

    int append_attributes(sd_bus_message* message) const
    {
        return sd_bus_message_append(message, "a{ss}", 3, "application", "olvane", "user", user_.c_str(), "xdg:schema",
                                     SCHEMA_NAME);
    }

    MessagePtr call(const char* path, const char* interface, const char* member,
                    const std::function<int(sd_bus_message*)>& append = {}, bool sensitive = false)
    {
        sd_bus_message* raw = nullptr;
        int result = sd_bus_message_new_method_call(bus_.get(), &raw, SECRETS_BUS_NAME, path, interface, member);
        const MessagePtr message(raw);
        if (result >= 0 && sensitive)
            result = sd_bus_message_sensitive(message.get());
        if (result >= 0) // a store that is not running is not started by this
            result = sd_bus_message_set_auto_start(message.get(), 0);
        if (result >= 0 && append)
            result = append(message.get());
        check(result, "the request to the password store cannot be made");
        BusError error;
        sd_bus_message* reply = nullptr;
        result = sd_bus_call(bus_.get(), message.get(), 0, &error.error, &reply);
        MessagePtr answer(reply);
        if (result < 0) {
            if (sd_bus_error_is_set(&error.error))
                throw StoreFailure(error.error.message != nullptr ? error.error.message : error.error.name,
                                   error.error.name != nullptr ? error.error.name : "");
            throw StoreFailure("the password store did not answer: " + system_text(result));
        }
        return answer;
    }

    std::string open_session()
    {
        const MessagePtr reply = call(SERVICE_PATH, SERVICE_INTERFACE, "OpenSession", [](sd_bus_message* m) {
            return sd_bus_message_append(m, "sv", "plain", "s", "");
        });
        check(sd_bus_message_skip(reply.get(), "v"), "the password store's answer cannot be read");
        return read_path(reply.get());
    }

    bool locked(const std::string& collection)
    {
        BusError error;
        int value = 0;
        const int result = sd_bus_get_property_trivial(bus_.get(), SECRETS_BUS_NAME, collection.c_str(),
                                                       COLLECTION_INTERFACE, "Locked", &error.error, 'b', &value);
        if (result < 0)
            throw StoreFailure(error.error.message != nullptr ? error.error.message : system_text(result));
        return value != 0;
    }

    // The collection behind the alias "default", made as libsecret made it where there is none yet (the
    // store may ask for the new keyring's password).
    std::string default_collection()
    {
        MessagePtr reply = call(SERVICE_PATH, SERVICE_INTERFACE, "ReadAlias",
                                [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "default"); });
        std::string collection = read_path(reply.get());
        if (collection != NO_OBJECT)
            return collection;
        reply = call(SERVICE_PATH, SERVICE_INTERFACE, "CreateCollection", [](sd_bus_message* m) {
            return sd_bus_message_append(m, "a{sv}s", 1, "org.freedesktop.Secret.Collection.Label", "s",
                                         "Default keyring", "default");
        });
        collection = read_path(reply.get());
        const std::string prompt_path = read_path(reply.get());
        if (collection == NO_OBJECT && prompt_path != NO_OBJECT) {
            const std::optional<std::vector<std::string>> made = prompt(prompt_path);
            if (made && !made->empty())
                collection = made->front();
        }
        if (collection == NO_OBJECT)
            throw StoreFailure("it has no default keyring, and none was made");
        return collection;
    }

    struct PromptWait
    {
        const std::string* owner = nullptr;
        bool completed = false;
        bool dismissed = true;
        std::vector<std::string> result;
    };

    static int on_completed(sd_bus_message* message, void* data, sd_bus_error*)
    {
        auto& wait = *static_cast<PromptWait*>(data);
        // Only the store itself ends its prompt.
        const char* sender = sd_bus_message_get_sender(message);
        if (sender == nullptr || *wait.owner != sender)
            return 0;
        int dismissed = 1;
        if (sd_bus_message_read(message, "b", &dismissed) < 0)
            return 0;
        wait.completed = true;
        wait.dismissed = dismissed != 0;
        char type = 0;
        const char* contents = nullptr;
        if (sd_bus_message_peek_type(message, &type, &contents) <= 0 || contents == nullptr ||
            sd_bus_message_enter_container(message, 'v', contents) < 0)
            return 0;
        if (std::string_view(contents) == "o") {
            const char* path = nullptr;
            if (sd_bus_message_read(message, "o", &path) > 0)
                wait.result.emplace_back(path);
        } else if (std::string_view(contents) == "ao") {
            try {
                wait.result = read_paths(message);
            } catch (const StoreFailure&) {
            }
        }
        return 0;
    }

    // Shows the store's prompt (an unlock or new-password window) and waits for its Completed signal on this
    // thread, at most PROMPT_TIMEOUT. The objects of its result, or nothing when it was dismissed or nobody
    // answered.
    std::optional<std::vector<std::string>> prompt(const std::string& path)
    {
        PromptWait wait;
        wait.owner = &owner_;
        sd_bus_slot* raw = nullptr;
        // Matched before the prompt is shown, so a prompt that ends at once is not missed.
        check(sd_bus_match_signal(bus_.get(), &raw, nullptr, path.c_str(), PROMPT_INTERFACE, "Completed",
                                  &SecretService::on_completed, &wait),
              "the password store's prompt cannot be watched");
        const SlotPtr slot(raw);
        call(path.c_str(), PROMPT_INTERFACE, "Prompt",
             [](sd_bus_message* m) { return sd_bus_message_append(m, "s", ""); });
        const auto deadline = std::chrono::steady_clock::now() + PROMPT_TIMEOUT;
        while (!wait.completed) {
            const int processed = sd_bus_process(bus_.get(), nullptr);
            check(processed, "the session bus went away during the password store's prompt");
            if (processed > 0)
                continue;
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                // Its window goes; the start-up reader watches the store for an unlock by other means.
                try {
                    call(path.c_str(), PROMPT_INTERFACE, "Dismiss");
                } catch (const StoreFailure&) {
                }
                return std::nullopt;
            }
            const int waited = sd_bus_wait(
                bus_.get(), std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(left).count()));
            if (waited != -EINTR)
                check(waited, "the session bus went away during the password store's prompt");
        }
        if (wait.dismissed)
            return std::nullopt;
        return std::move(wait.result);
    }

    BusPtr bus_;
    std::string owner_;
    std::string user_;
};

} // namespace

bool data_protection_available()
{
    return false;
}

ProtectResult protect_bytes(const Bytes&, ProtectionScope)
{
    ProtectResult result;
    result.error_text = "The data-protection service is not available on this system.";
    return result;
}

std::optional<Bytes> unprotect_bytes(const Bytes&)
{
    return std::nullopt;
}

bool secure_execution()
{
    return getauxval(AT_SECURE) != 0;
}

std::string session_bus_address(const char* environment_address, const char* runtime_dir, bool secure)
{
    if (environment_address != nullptr && environment_address[0] != '\0') {
        if (!secure || is_own_unix_path(environment_address))
            return environment_address;
    }
    if (runtime_dir == nullptr || runtime_dir[0] != '/')
        return {};
    const std::string path = std::string(runtime_dir) + "/bus";
    if (!is_socket(path, secure))
        return {};
    return "unix:path=" + escape_value(path);
}

std::string session_bus_address()
{
    // getenv, not secure_getenv: the desktop's own variables are what this reads, and checks.
    return session_bus_address(std::getenv("DBUS_SESSION_BUS_ADDRESS"), std::getenv("XDG_RUNTIME_DIR"),
                               secure_execution());
}

bool secret_store_available()
{
    std::string reason;
    return SecretService::open(reason) != nullptr;
}

bool secret_store_save(const std::string& secret, std::string& error)
{
    std::string reason;
    const std::unique_ptr<SecretService> service = SecretService::open(reason);
    if (!service) {
        error = "The password store (Secret Service) cannot be reached: " + reason;
        return false;
    }
    try {
        if (secret.empty())
            service->remove();
        else
            service->save(secret);
        return true;
    } catch (const StoreFailure& failure) {
        error = std::string(secret.empty() ? "The password store (Secret Service) did not remove the password: "
                                           : "The password store (Secret Service) did not keep the password: ") +
                failure.what();
        return false;
    }
}

std::optional<std::string> secret_store_load()
{
    std::string reason;
    const std::unique_ptr<SecretService> service = SecretService::open(reason);
    if (!service)
        return std::nullopt;
    try {
        SecretService::Found found = service->search();
        if (found.unlocked.empty() && !found.locked.empty() && service->unlock({found.locked.front()}))
            found = service->search();
        if (found.unlocked.empty())
            return std::nullopt;
        return service->secret_of(found.unlocked.front());
    } catch (const StoreFailure&) {
        return std::nullopt;
    }
}

SecretRead secret_store_read()
{
    SecretRead read;
    const std::unique_ptr<SecretService> service = SecretService::open(read.reason);
    if (!service)
        return read;
    try {
        const SecretService::Found found = service->search();
        if (!found.unlocked.empty()) {
            read.secret = service->secret_of(found.unlocked.front());
            read.status = SecretRead::Status::found;
        } else {
            read.status = found.locked.empty() ? SecretRead::Status::no_item : SecretRead::Status::locked;
        }
    } catch (const StoreFailure& failure) {
        // Locked between the search and the read.
        if (failure.name == IS_LOCKED_ERROR) {
            read.status = SecretRead::Status::locked;
        } else {
            read.status = SecretRead::Status::unreachable;
            read.reason = failure.what();
        }
    }
    return read;
}

bool secret_store_unlock()
{
    std::string reason;
    const std::unique_ptr<SecretService> service = SecretService::open(reason);
    if (!service)
        return false;
    try {
        const SecretService::Found found = service->search();
        if (!found.unlocked.empty())
            return true;
        return !found.locked.empty() && service->unlock({found.locked.front()});
    } catch (const StoreFailure&) {
        return false;
    }
}

struct SecretStoreWatch::State
{
    BusPtr bus;
    SlotPtr store_signals;
    SlotPtr owner_changes;
    bool changed = false;

    static int on_signal(sd_bus_message*, void* data, sd_bus_error*)
    {
        static_cast<State*>(data)->changed = true;
        return 0;
    }

    // A bus that went away is a change too; the next watch connects anew.
    void drop()
    {
        store_signals.reset();
        owner_changes.reset();
        bus.reset();
        changed = true;
    }
};

SecretStoreWatch::SecretStoreWatch() : state_(new State)
{
    std::string reason;
    BusPtr bus = open_session_bus(reason);
    if (!bus)
        return;
    // Collections locked or unlocked (CollectionChanged, PropertiesChanged of Locked), items changed; from any
    // sender, since sd-bus matches a sender by its unique name only, and a stray signal costs one read. The
    // matches are in place when this returns.
    sd_bus_slot* store_signals = nullptr;
    sd_bus_slot* owner_changes = nullptr;
    if (sd_bus_add_match(bus.get(), &store_signals, STORE_SIGNALS, &State::on_signal, state_) < 0)
        return;
    state_->store_signals.reset(store_signals);
    // The store started or went away.
    if (sd_bus_add_match(bus.get(), &owner_changes, STORE_OWNER_CHANGES, &State::on_signal, state_) < 0) {
        state_->store_signals.reset();
        return;
    }
    state_->owner_changes.reset(owner_changes);
    state_->bus = std::move(bus);
}

SecretStoreWatch::~SecretStoreWatch()
{
    state_->store_signals.reset();
    state_->owner_changes.reset();
    state_->bus.reset();
    delete state_;
}

bool SecretStoreWatch::wait(int timeout_ms)
{
    if (!state_->bus) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!state_->changed) {
        const int processed = sd_bus_process(state_->bus.get(), nullptr);
        if (processed < 0 || sd_bus_is_open(state_->bus.get()) <= 0) {
            state_->drop();
            break;
        }
        if (processed > 0)
            continue;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            break;
        const int waited = sd_bus_wait(
            state_->bus.get(), std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(left).count()));
        if (waited < 0 && waited != -EINTR) {
            state_->drop();
            break;
        }
    }
    const bool changed = state_->changed;
    state_->changed = false;
    return changed;
}

} // namespace olvane::platform
