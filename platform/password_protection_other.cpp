#include "platform/password_protection.h"

#include <libsecret/secret.h>

#include <pwd.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>

namespace olvane::platform {

namespace {

constexpr const char* SECRETS_BUS_NAME = "org.freedesktop.secrets";
constexpr int BUS_TIMEOUT_MS = 3000;

const SecretSchema* password_schema()
{
    static const SecretSchema schema = [] {
        SecretSchema s;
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
    return std::to_string(getuid());
}

struct ErrorFree
{
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref
{
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T> using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct TableUnref
{
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using AttributesPtr = std::unique_ptr<GHashTable, TableUnref>;

std::string error_text(const GError* error, const char* fallback)
{
    return error != nullptr && error->message != nullptr ? error->message : fallback;
}

AttributesPtr password_attributes()
{
    const std::string user = current_user();
    return AttributesPtr(
        secret_attributes_build(password_schema(), "application", "olvane", "user", user.c_str(), nullptr));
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

// GLib's own session bus connection, the one libsecret uses: libsecret 0.20 sets the bus type of its service
// itself, so it cannot be handed another connection, and in secure-execution mode GLib takes only
// $XDG_RUNTIME_DIR/bus. The address found here decides only whether a bus is there at all: GLib falls back to
// starting a bus of its own (dbus-launch) when the session has none, and a desktop without a session bus has
// no secret store either, so that is never tried.
struct Bus
{
    ObjectPtr<GDBusConnection> connection;
    std::string reason;
};

Bus open_session_bus()
{
    Bus bus;
    if (session_bus_address().empty()) {
        bus.reason = "there is no session bus";
        return bus;
    }
    GError* raw_error = nullptr;
    bus.connection.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    ErrorPtr error(raw_error);
    if (!bus.connection) {
        bus.reason = error_text(error.get(), "the session bus cannot be reached");
        return bus;
    }
    // A session bus that goes away must not end the program with it.
    g_dbus_connection_set_exit_on_close(bus.connection.get(), FALSE);
    return bus;
}

void close_bus(Bus& bus)
{
    bus.connection.reset();
}

// Running now, not merely activatable: an activated store would sit locked with nobody to unlock it.
bool store_running(GDBusConnection* connection)
{
    GVariant* reply =
        g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", SECRETS_BUS_NAME), G_VARIANT_TYPE("(b)"),
                                    G_DBUS_CALL_FLAGS_NONE, BUS_TIMEOUT_MS, nullptr, nullptr);
    if (reply == nullptr)
        return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

// The store's service on the session bus; null with the reason when it cannot be reached.
struct Store
{
    Bus bus;
    ObjectPtr<SecretService> service;

    explicit Store(Bus opened) : bus(std::move(opened)) {}
    Store(Store&&) = default;
    ~Store()
    {
        service.reset();
        close_bus(bus);
    }
};

Store open_store()
{
    Store store(open_session_bus());
    if (!store.bus.connection)
        return store;
    if (!store_running(store.bus.connection.get())) {
        store.bus.reason = "no password store (Secret Service) is running on the session bus";
        return store;
    }
    GError* raw_error = nullptr;
    store.service.reset(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw_error));
    ErrorPtr error(raw_error);
    if (!store.service)
        store.bus.reason = error_text(error.get(), "the password store cannot be reached");
    return store;
}

struct ListFree
{
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ListFree>;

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
    Bus bus = open_session_bus();
    const bool running = bus.connection && store_running(bus.connection.get());
    close_bus(bus);
    return running;
}

bool secret_store_save(const std::string& secret, std::string& error)
{
    Store store = open_store();
    if (!store.service) {
        error = "The password store (Secret Service) cannot be reached: " + store.bus.reason;
        return false;
    }
    const AttributesPtr attributes = password_attributes();
    GError* raw_error = nullptr;
    if (secret.empty()) {
        secret_service_clear_sync(store.service.get(), password_schema(), attributes.get(), nullptr, &raw_error);
        ErrorPtr failure(raw_error);
        if (failure) {
            error = error_text(failure.get(), "The password store refused to remove the password.");
            return false;
        }
        return true;
    }
    const std::string label = "Olvane SMTP password for " + current_user();
    SecretValue* value = secret_value_new(secret.c_str(), gssize(secret.size()), "text/plain");
    const gboolean stored =
        secret_service_store_sync(store.service.get(), password_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), value, nullptr, &raw_error);
    secret_value_unref(value);
    ErrorPtr failure(raw_error);
    if (!stored || failure) {
        error = error_text(failure.get(), "The password store refused to keep the password.");
        return false;
    }
    return true;
}

std::optional<std::string> secret_store_load()
{
    Store store = open_store();
    if (!store.service)
        return std::nullopt;
    const AttributesPtr attributes = password_attributes();
    SecretValue* value =
        secret_service_lookup_sync(store.service.get(), password_schema(), attributes.get(), nullptr, nullptr);
    if (value == nullptr)
        return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string secret(bytes, length);
    // The value wipes the store's copy before it goes back to the allocator.
    secret_value_unref(value);
    return secret;
}

SecretRead secret_store_read()
{
    SecretRead read;
    Store store = open_store();
    if (!store.service) {
        read.reason = store.bus.reason;
        return read;
    }
    const AttributesPtr attributes = password_attributes();
    GError* raw_error = nullptr;
    // Without SECRET_SEARCH_UNLOCK a locked item is listed, not prompted for.
    ItemList items(secret_service_search_sync(store.service.get(), password_schema(), attributes.get(),
                                              SECRET_SEARCH_LOAD_SECRETS, nullptr, &raw_error));
    ErrorPtr error(raw_error);
    if (error) {
        read.reason = error_text(error.get(), "the password store did not answer");
        return read;
    }
    if (!items) {
        read.status = SecretRead::Status::no_item;
        return read;
    }
    auto* item = static_cast<SecretItem*>(items->data);
    SecretValue* value = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
    if (value == nullptr) {
        read.status = SecretRead::Status::locked;
        return read;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    read.secret.assign(bytes, length);
    secret_value_unref(value);
    read.status = SecretRead::Status::found;
    return read;
}

bool secret_store_unlock()
{
    Store store = open_store();
    if (!store.service)
        return false;
    const AttributesPtr attributes = password_attributes();
    ItemList items(secret_service_search_sync(store.service.get(), password_schema(), attributes.get(),
                                              SECRET_SEARCH_NONE, nullptr, nullptr));
    if (!items)
        return false;
    GList* first = g_list_append(nullptr, items->data);
    const gint unlocked = secret_service_unlock_sync(store.service.get(), first, nullptr, nullptr, nullptr);
    g_list_free(first);
    return unlocked > 0;
}

struct SecretStoreWatch::State
{
    GMainContext* context = nullptr;
    Bus bus;
    std::vector<guint> subscriptions;
    gulong closed_handler = 0;
    bool changed = false;

    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                          gpointer data)
    {
        static_cast<State*>(data)->changed = true;
    }
    static void on_closed(GDBusConnection*, gboolean, GError*, gpointer data)
    {
        static_cast<State*>(data)->changed = true;
    }
};

SecretStoreWatch::SecretStoreWatch() : state_(new State)
{
    // Signals go to the context that is the thread's default when subscribing: this watch's own.
    state_->context = g_main_context_new();
    g_main_context_push_thread_default(state_->context);
    state_->bus = open_session_bus();
    if (GDBusConnection* connection = state_->bus.connection.get()) {
        // Collections locked or unlocked (CollectionChanged, PropertiesChanged of Locked), items changed.
        state_->subscriptions.push_back(
            g_dbus_connection_signal_subscribe(connection, SECRETS_BUS_NAME, nullptr, nullptr, nullptr, nullptr,
                                               G_DBUS_SIGNAL_FLAGS_NONE, &State::on_signal, state_, nullptr));
        // The store started or went away.
        state_->subscriptions.push_back(g_dbus_connection_signal_subscribe(
            connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
            SECRETS_BUS_NAME, G_DBUS_SIGNAL_FLAGS_NONE, &State::on_signal, state_, nullptr));
        state_->closed_handler = g_signal_connect(connection, "closed", G_CALLBACK(&State::on_closed), state_);
    }
    g_main_context_pop_thread_default(state_->context);
}

SecretStoreWatch::~SecretStoreWatch()
{
    if (GDBusConnection* connection = state_->bus.connection.get()) {
        for (const guint id : state_->subscriptions)
            g_dbus_connection_signal_unsubscribe(connection, id);
        g_signal_handler_disconnect(connection, state_->closed_handler);
    }
    close_bus(state_->bus);
    // Whatever the subscriptions left queued is dropped with the context.
    g_main_context_unref(state_->context);
    delete state_;
}

bool SecretStoreWatch::wait(int timeout_ms)
{
    if (!state_->bus.connection) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        return false;
    }
    bool timed_out = false;
    GSource* timer = g_timeout_source_new(guint(timeout_ms));
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
            *static_cast<bool*>(data) = true;
            return G_SOURCE_REMOVE;
        },
        &timed_out, nullptr);
    g_source_attach(timer, state_->context);
    while (!state_->changed && !timed_out)
        g_main_context_iteration(state_->context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    const bool changed = state_->changed;
    state_->changed = false;
    return changed;
}

} // namespace olvane::platform
