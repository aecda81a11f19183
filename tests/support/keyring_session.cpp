// Before Qt, whose "signals" keyword GIO's headers use as a name.
#include <gio/gio.h>
#include <libsecret/secret.h>

#include "tests/support/keyring_session.h"

#include <QDir>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

namespace olvane::testing {

namespace {

// Two places rely on this one value: the constructor writes it to the daemon's standard input and
// unlock() sends it again. As an array its sizeof counts the closing NUL, so unlock() sends 20 - 1
// = 19 bytes to match what was written.
constexpr char KEYRING_PASSWORD[] = "olvane-test-keyring";
constexpr char LOGIN_COLLECTION[] = "/org/freedesktop/secrets/collection/login";

// Owns one private connection to the bus at the given address, closed on scope exit, apart from
// the shared one GLib keeps for the process. Errors are dropped, so a null bus is the only sign of
// failure and has to be checked before call().
struct Connection
{
    GDBusConnection* bus = nullptr;
    explicit Connection(const QString& address)
    {
        // The message bus flag makes GLib send the opening Hello, without which a bus daemon
        // refuses other messages.
        bus =
            g_dbus_connection_new_for_address_sync(address.toUtf8().constData(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr);
    }
    ~Connection()
    {
        if (bus != nullptr) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Returns a reply the caller must unref, or null on an error or after ten seconds. A floating
    // `arguments` is consumed. With NO_AUTO_START a daemon that is gone makes the call fail,
    // instead of having the bus launch another one.
    GVariant* call(const char* path, const char* interface, const char* method, GVariant* arguments) const
    {
        return g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, interface, method, arguments, nullptr,
                                           G_DBUS_CALL_FLAGS_NO_AUTO_START, 10'000, nullptr, nullptr);
    }
};

// Asks the bus itself who owns the name, so the question can be answered before the keyring has
// arrived and does not start it.
bool store_running(const QString& address)
{
    Connection connection(address);
    if (connection.bus == nullptr)
        return false;
    // The expected type "(b)" turns any other reply into null, which keeps the unpacking below
    // valid.
    GVariant* reply = g_dbus_connection_call_sync(
        connection.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
        nullptr);
    if (reply == nullptr)
        return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

// Both libsecret methods use this schema, so what one stores the other can find. It is built on
// first use and stays at one address for the life of the process.
const SecretSchema* earlier_schema()
{
    static const SecretSchema schema = [] {
        SecretSchema s;
        // The attribute list ends at the first entry with a null name; zeroing the struct provides
        // that end after the two entries set below.
        std::memset(&s, 0, sizeof s);
        s.name = "com.morrowell.Olvane.SmtpPassword";
        // With no flags set, the schema's name takes part in a search as well as the attributes.
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"application", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// Storing and searching must agree on this text. A user id without a passwd entry gives its
// decimal form, such as "1000".
std::string user_name()
{
    const passwd* entry = getpwuid(getuid());
    return entry != nullptr ? entry->pw_name : std::to_string(getuid());
}

// libsecret's service on GLib's own session bus connection, which must not end the process when the bus goes;
// disconnected afterwards, so the next session's bus is taken anew.
class Libsecret
{
public:
    Libsecret()
    {
        // This is libsecret's shared instance, which finds its bus through
        // DBUS_SESSION_BUS_ADDRESS, so the session must have set that variable first. No flags
        // means that no session is opened and no collections are loaded in advance.
        service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
        if (service != nullptr)
            g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), FALSE);
    }
    ~Libsecret()
    {
        if (service != nullptr)
            g_object_unref(service);
        // Drops libsecret's own cached reference, once ours is gone; otherwise the next call would
        // get the same service on the old bus.
        secret_service_disconnect();
    }
    Libsecret(const Libsecret&) = delete;
    Libsecret& operator=(const Libsecret&) = delete;

    SecretService* service = nullptr;
};

} // namespace

// The order is fixed: the bus has to print its address before the keyring can be told where to
// connect, and this process's environment changes only as the last step. Each early return sets
// why_, which makes ok() false and leaves the environment as it was.
KeyringSession::KeyringSession()
{
    const QString dbus = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    const QString keyring = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
    if (dbus.isEmpty() || keyring.isEmpty()) {
        why_ = QStringLiteral("dbus-daemon or gnome-keyring-daemon is missing (packages dbus-daemon, gnome-keyring)");
        return;
    }
    const QString home = folder_.filePath(QStringLiteral("home"));
    const QString runtime = folder_.filePath(QStringLiteral("runtime"));
    QDir().mkpath(home);
    QDir().mkpath(runtime);
    // An XDG runtime folder has to be accessible to its owner alone.
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Starts empty rather than as a copy of this process's environment. HOME and XDG_DATA_HOME
    // lead into the temporary folder, so the keyring files are created there.
    QProcessEnvironment bare;
    bare.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
    bare.insert(QStringLiteral("HOME"), home);
    bare.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    bare.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    bare.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));

    bus_.setProcessEnvironment(bare);
    bus_.setProgram(dbus);
    // Without --nofork the daemon could detach, and the destructor's kill would miss it. The
    // address goes to descriptor 1, the channel read below.
    bus_.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    bus_.setReadChannel(QProcess::StandardOutput);
    bus_.start();
    if (!bus_.waitForStarted(5000) || !bus_.waitForReadyRead(5000)) {
        why_ = QStringLiteral("dbus-daemon did not start");
        return;
    }
    // The line ends in a newline, which must not become part of the address.
    address_ = QString::fromUtf8(bus_.readLine()).trimmed();

    bare.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address_);
    keyring_.setProcessEnvironment(bare);
    keyring_.setProgram(keyring);
    // The password on standard input creates and unlocks the login keyring.
    keyring_.setArguments(
        {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
    keyring_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    keyring_.start();
    if (!keyring_.waitForStarted(5000)) {
        why_ = QStringLiteral("gnome-keyring-daemon did not start");
        return;
    }
    keyring_.write(KEYRING_PASSWORD);
    keyring_.waitForBytesWritten(5000);
    // End of input tells the daemon that the password is complete.
    keyring_.closeWriteChannel();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A started process is not yet a usable service: clients can reach it only once it owns its
    // name on the bus. Probes are 20 ms apart, and waiting stops after about ten seconds or when
    // the process is seen to have ended.
    while (!store_running(address_)) {
        if (std::chrono::steady_clock::now() > deadline || keyring_.state() != QProcess::Running) {
            why_ = QStringLiteral("gnome-keyring-daemon did not take the Secret Service's name");
            return;
        }
        QThread::msleep(20);
    }
    old_address_ = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", address_.toUtf8());
}

// The variable is put back only if the constructor got as far as replacing it. The keyring is
// stopped before the bus it is connected to, and both before folder_, which is declared first and
// so removed last.
KeyringSession::~KeyringSession()
{
    if (!address_.isEmpty() && ok())
        qputenv("DBUS_SESSION_BUS_ADDRESS", old_address_);
    for (QProcess* process : {&keyring_, &bus_}) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
}

// True means that the service answered the call. The argument is an array holding the one
// collection path.
bool KeyringSession::lock()
{
    Connection connection(address_);
    if (connection.bus == nullptr)
        return false;
    GVariant* reply = connection.call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                                      g_variant_new_parsed("([%o],)", LOGIN_COLLECTION));
    if (reply == nullptr)
        return false;
    g_variant_unref(reply);
    return true;
}

bool KeyringSession::unlock()
{
    Connection connection(address_);
    if (connection.bus == nullptr)
        return false;
    // The session the password travels in belongs to this connection.
    GVariant* opened = connection.call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                                       g_variant_new("(sv)", "plain", g_variant_new_string("")));
    if (opened == nullptr)
        return false;
    GVariant* output = nullptr;
    const gchar* session = nullptr;
    // "&o" borrows the path from `opened`, which must therefore outlive its use in the next call,
    // while "v" hands out a reference of its own, released below.
    g_variant_get(opened, "(v&o)", &output, &session);
    GVariant* password =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, KEYRING_PASSWORD, sizeof KEYRING_PASSWORD - 1, 1);
    // A "plain" session has no encryption parameters, but the secret's structure still needs the
    // field, so it is an empty array.
    GVariant* parameters = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
    // This is gnome-keyring's own interface, outside the Secret Service standard; it takes the
    // password in the call, so no prompt is needed. The "@" fields take over the two floating
    // arrays.
    GVariant* reply =
        connection.call("/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                        "UnlockWithMasterPassword",
                        g_variant_new("(o(o@ay@ays))", LOGIN_COLLECTION, session, parameters, password, "text/plain"));
    g_variant_unref(output);
    g_variant_unref(opened);
    if (reply == nullptr)
        return false;
    g_variant_unref(reply);
    return true;
}

// Needs the environment to name this session's bus, unlike lock() and unlock(), which connect by
// address_.
bool KeyringSession::store_through_libsecret(const QByteArray& secret)
{
    Libsecret libsecret;
    if (libsecret.service == nullptr)
        return false;
    const std::string user = user_name();
    const std::string label = "Olvane SMTP password for " + user;
    GHashTable* attributes =
        secret_attributes_build(earlier_schema(), "application", "olvane", "user", user.c_str(), nullptr);
    // The length is passed explicitly, so a secret may contain NUL bytes.
    SecretValue* value = secret_value_new(secret.constData(), secret.size(), "text/plain");
    // An item in the default collection with the same attributes is updated rather than joined by
    // a second one.
    const gboolean stored =
        secret_service_store_sync(libsecret.service, earlier_schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), value, nullptr, nullptr);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    return stored != FALSE;
}

// An empty list can mean no service, a failed search or no match.
QList<QPair<QString, QByteArray>> KeyringSession::items_through_libsecret()
{
    QList<QPair<QString, QByteArray>> items;
    Libsecret libsecret;
    if (libsecret.service == nullptr)
        return items;
    const std::string user = user_name();
    GHashTable* attributes =
        secret_attributes_build(earlier_schema(), "application", "olvane", "user", user.c_str(), nullptr);
    // ALL asks for more than the first match, UNLOCK tries to open locked items, and LOAD_SECRETS
    // fetches the values that the loop reads.
    GList* found = secret_service_search_sync(
        libsecret.service, earlier_schema(), attributes,
        SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr, nullptr);
    g_hash_table_unref(attributes);
    for (GList* node = found; node != nullptr; node = node->next) {
        auto* item = static_cast<SecretItem*>(node->data);
        gchar* label = secret_item_get_label(item);
        SecretValue* value = secret_item_get_secret(item);
        gsize length = 0;
        // An item whose secret did not load is still listed, with its label and an empty value.
        const gchar* bytes = value != nullptr ? secret_value_get(value, &length) : nullptr;
        items.append({QString::fromUtf8(label), QByteArray(bytes, qsizetype(length))});
        g_free(label);
        if (value != nullptr)
            secret_value_unref(value);
    }
    // The list holds a reference to each item, so the items are released together with its nodes.
    g_list_free_full(found, g_object_unref);
    return items;
}

} // namespace olvane::testing
