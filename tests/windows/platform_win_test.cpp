// The Windows side of the platform files, run under Wine: no Qt, no window, no message box.

#include "intake/listener_error_text.h"
#include "platform/append_file.h"
#include "platform/autostart.h"
#include "platform/heap_tuning.h"
#include "platform/native_message_box.h"
#include "platform/os_thread_name.h"
#include "platform/os_user_name.h"
#include "platform/password_protection.h"
#include "platform/peer_credentials.h"
#include "platform/platform_socket.h"
#include "platform/private_files.h"
#include "platform/regular_file.h"
#include "platform/service_host.h"
#include "platform/service_secret.h"
#include "platform/shell_open.h"
#include "platform/single_instance.h"
#include "platform/sleep_inhibitor.h"
#include "platform/system_log.h"

#include "platform/windows_api.h"
#include "platform/windows_text.h"

#include <winsock2.h>

#include <aclapi.h>
#include <dpapi.h>
#include <sddl.h>
#include <wincrypt.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace olvane;
using namespace std::chrono_literals;

// Plain counters, so report() must not run on two threads at once. startup_is_shared therefore
// counts in an atomic and checks after joining, and thread_names checks on its own thread while
// the main thread waits for it.
int failures = 0;
int checks = 0;
std::vector<std::string> skipped;

// Counts every check but prints only the failed ones, and returns either way: one failure does not
// stop the group, so a group that cannot go on has to return by itself.
void report(bool ok, const char* expression, const char* file, int line, const std::string& detail)
{
    ++checks;
    if (!ok) {
        ++failures;
        std::printf("FAILED %s:%d: %s %s\n", file, line, expression, detail.c_str());
    }
}

// For numbers and bools only, since both values go through std::to_string. The detail text is
// built even when the check passes.
template <typename A, typename B>
void check_equal(const A& actual, const B& expected, const char* expression, const char* file, int line)
{
    report(actual == expected, expression, file, line,
           "(got " + std::to_string(actual) + ", expected " + std::to_string(expected) + ")");
}

void check_text(const std::string& actual, const std::string& expected, const char* expression, const char* file,
                int line)
{
    report(actual == expected, expression, file, line, "(got \"" + actual + "\")");
}

// Each operand is evaluated once: several of them receive from sockets or create mutexes.
#define CHECK(condition) report((condition), #condition, __FILE__, __LINE__, "")
// These are macros because the text of the operands and the line of the call are needed; inside a
// function, __LINE__ would name the function's own line.
#define CHECK_EQ(actual, expected) check_equal((actual), (expected), #actual " == " #expected, __FILE__, __LINE__)
#define CHECK_TEXT(actual, expected) check_text((actual), (expected), #actual " == " #expected, __FILE__, __LINE__)

// Leaves both counters alone, so a skipped item shows in the summary but does not change the exit
// code.
void skip(const std::string& what)
{
    std::printf("SKIPPED %s\n", what.c_str());
    skipped.push_back(what);
}

SOCKET raw_socket(net::SocketHandle socket)
{
    return static_cast<SOCKET>(socket);
}

// Closes the socket at the end of a check, whatever happens.
struct OwnedSocket
{
    // Takes over the handle. Copying is forbidden because two owners would close the same handle
    // twice. A check that closes it early must put INVALID_SOCKET_HANDLE in its place.
    explicit OwnedSocket(net::SocketHandle h) : handle(h) {}
    ~OwnedSocket() { net::close_socket(handle); }
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;
    net::SocketHandle handle;
};

// Gives a socket bound to loopback, and listening when it is TCP; the caller owns it. Port 0 lets
// the system choose, and net::local_port then tells which one it was. The steps stop at the first
// that fails, and the half-made socket is closed before the invalid handle is returned.
net::SocketHandle exclusive_socket(bool udp, std::uint16_t port, net::SocketError& error)
{
    const net::SocketHandle socket = udp ? net::create_udp_socket(error) : net::create_tcp_socket(error);
    // The exclusive option has to be set before the bind, because that is when Windows decides who
    // may share the port.
    if (socket == net::INVALID_SOCKET_HANDLE || !net::set_exclusive_address_use(socket, error) ||
        !net::bind_ipv4(socket, "127.0.0.1", port, error) || (!udp && !net::listen_on(socket, 8, error))) {
        net::close_socket(socket);
        return net::INVALID_SOCKET_HANDLE;
    }
    return socket;
}

bool running_under_wine()
{
    // Wine's ntdll exports this function and the one in Windows does not, so finding it tells the
    // two apart.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void single_instance_guard()
{
    // Succeeds only as the first call in this process and with no other copy running, so this
    // group cannot be run twice in one process.
    CHECK(acquire_single_instance());
    // The handle of the first call is still held, so this process now counts as the running copy.
    CHECK(!acquire_single_instance());
    CHECK_EQ(create_instance_mutex_last_error(INSTANCE_MUTEX_NAME), INSTANCE_ALREADY_EXISTS);

    const wchar_t* fresh = L"Local\\Olvane_Test_Fresh_Mutex";
    CHECK_EQ(create_instance_mutex_last_error(fresh), 0ul);
    // 183 is ERROR_ALREADY_EXISTS. It also shows that the first call left its handle open, since
    // Windows drops a named mutex along with its last handle.
    CHECK_EQ(create_instance_mutex_last_error(fresh), 183ul);
}

void message_box_texts()
{
    const NativeBoxText running = already_running_box_text();
    CHECK(running.text == L"Olvane is already running. Only one copy can listen for emergency calls.");
    CHECK(running.caption == L"Olvane Already Running");
    CHECK_EQ(running.style, static_cast<unsigned>(MB_OK | MB_ICONWARNING));
    // The number is checked next to the constants: MB_OK is 0 and MB_ICONWARNING is 0x30, which
    // makes 48. The error boxes below use MB_ICONERROR, 0x10, so 16.
    CHECK_EQ(running.style, 48u);

    // The path is UTF-8 in and UTF-16 out: a non-ASCII user name must survive.
    const NativeBoxText fatal = fatal_error_box_text("C:\\Users\\J\xC3\xBCrgen\\Olvane_Application.log");
    CHECK(
        fatal.text ==
        L"Olvane encountered an unexpected error.\n\nDiagnostic log:\nC:\\Users\\J\u00FCrgen\\Olvane_Application.log");
    CHECK(fatal.caption == L"Olvane Error");
    CHECK_EQ(fatal.style, static_cast<unsigned>(MB_OK | MB_ICONERROR));
    CHECK_EQ(fatal.style, 16u);

    // A start that stops before the log exists says why in a box, since a Windows user sees no standard error.
    const NativeBoxText start = start_failure_box_text(
        "Olvane cannot start: the diagnostic log C:\\Users\\J\xC3\xBCrgen\\log is a folder: Access is denied.");
    CHECK(start.text ==
          L"Olvane cannot start: the diagnostic log C:\\Users\\J\u00FCrgen\\log is a folder: Access is denied.");
    CHECK(start.caption == L"Olvane Cannot Start");
    CHECK_EQ(start.style, 16u);
}

void password_protection()
{
    CHECK(platform::data_protection_available());
    // Has a two-byte character and a blank at the end, so a round trip that trims or converts the
    // text would be noticed.
    const std::string secret = "app p\xC3\xA4ssword ";
    const platform::Bytes plain(secret.begin(), secret.end());
    const platform::ProtectResult sealed = platform::protect_bytes(plain);
    CHECK(sealed.ok);
    CHECK_EQ(sealed.error_code, 0u);
    // Everything below needs a sealed blob, so the group ends here and prints the system's reason.
    if (!sealed.ok) {
        std::printf("  protect failed: %u %s\n", sealed.error_code, sealed.error_text.c_str());
        return;
    }
    CHECK(sealed.protected_data.size() > plain.size());
    // The plain bytes must not appear anywhere in the output; being longer alone would not rule
    // out a copy with a header in front.
    CHECK(std::search(sealed.protected_data.begin(), sealed.protected_data.end(), plain.begin(), plain.end()) ==
          sealed.protected_data.end());

    const std::optional<platform::Bytes> opened = platform::unprotect_bytes(sealed.protected_data);
    CHECK(opened.has_value() && *opened == plain);

    // Input that was never sealed, and no input at all, must both give an empty result.
    const platform::Bytes garbage = {'n', 'o', 't', ' ', 'a', ' ', 'b', 'l', 'o', 'b'};
    CHECK(!platform::unprotect_bytes(garbage).has_value());
    CHECK(!platform::unprotect_bytes({}).has_value());

    // A changed byte in the cipher text or the signature at the end must be detected, not decrypted.
    for (const std::size_t from_end : {1u, 24u, 48u}) {
        // A fresh copy for each round, so that exactly one byte differs. Flipping a bit with XOR
        // changes the byte whatever its value was. Counting starts at 1 because size() - 1 is the
        // last byte.
        platform::Bytes tampered = sealed.protected_data;
        tampered[tampered.size() - from_end] ^= 0x01;
        // Calls report() directly, since CHECK has no room for the detail that tells which of the
        // three bytes went unnoticed.
        report(!platform::unprotect_bytes(tampered).has_value(), "tampered blob is refused", __FILE__, __LINE__,
               "(byte " + std::to_string(from_end) + " from the end)");
    }
    // Windows also signs the header (description, algorithms, salt); Wine's stand-in service does not.
    platform::Bytes tampered_header = sealed.protected_data;
    tampered_header[tampered_header.size() / 2] ^= 0x80;
    if (running_under_wine()) {
        skip("tampered DPAPI header (Wine's CryptUnprotectData does not authenticate it)");
    } else {
        CHECK(!platform::unprotect_bytes(tampered_header).has_value());
    }
}

void exclusive_bind()
{
    for (const bool udp : {true, false}) {
        const std::string protocol = udp ? "UDP" : "TCP";
        std::printf("  exclusive bind, %s\n", protocol.c_str());
        net::SocketError error;
        // Bound to a port the system picks, so that the check does not depend on a fixed one being
        // free.
        OwnedSocket first(exclusive_socket(udp, 0, error));
        CHECK(first.handle != net::INVALID_SOCKET_HANDLE);
        const std::uint16_t port = net::local_port(first.handle);
        CHECK(port != 0);

        net::SocketError failure;
        // Built by hand instead of with exclusive_socket, because both options have to be set
        // before the bind that is expected to fail.
        OwnedSocket second(udp ? net::create_udp_socket(failure) : net::create_tcp_socket(failure));
        CHECK(net::set_exclusive_address_use(second.handle, failure));
        // What the TCP listener also asks for; on Windows it must not open the port to a second copy.
        CHECK(net::set_reuse_address(second.handle, failure));
        CHECK(!net::bind_ipv4(second.handle, "127.0.0.1", port, failure));
        // 10048 is WSAEADDRINUSE. The exact code matters, because the hint about another copy in
        // the text below is for a port that is in use.
        CHECK_EQ(failure.code, 10048);
        CHECK(failure.winsock);
        CHECK(!failure.text.empty());
        std::printf("  10048 text: %s\n", failure.text.c_str());

        // 514 is not the port that was bound, which shows that the message takes the number from
        // the argument.
        const std::string text = listener_error_text(protocol, failure, 514);
        CHECK_TEXT(text, "Unable to listen on " + protocol + " port 514: " + failure.text +
                             "\n\nAnother copy of Olvane or another program is already using this port.");
        CHECK_TEXT(socket_error_details(failure), failure.text + " (error 10048)");
    }
}

void listener_retries()
{
    // Failures a listener waits out, and those that end its loop (it is then started again).
    for (const int code : {WSAEMFILE, WSAENOBUFS, WSAECONNRESET, WSAENETDOWN})
        CHECK(net::is_transient(net::SocketError{code, true, "x"}));
    // These say that the handle or the call itself is wrong, so trying again on the same socket
    // could not help.
    for (const int code : {WSAENOTSOCK, WSAEINVAL, WSAEBADF})
        CHECK(!net::is_transient(net::SocketError{code, true, "x"}));
    // On Windows the call reports -1, and below no count of dropped datagrams is available;
    // callers have to cope with both answers.
    CHECK(net::raise_open_file_limit() == -1);
    net::SocketError error;
    OwnedSocket udp(exclusive_socket(true, 0, error));
    CHECK(!net::dropped_datagrams(udp.handle));
}

void receive_timeouts()
{
    net::SocketError error;
    OwnedSocket udp(exclusive_socket(true, 0, error));
    CHECK(net::set_receive_timeout(udp.handle, 0.3, error));
    char buffer[256];
    // Starts at 7 so that the 0 checked below must have been written by the call.
    std::size_t received = 7;
    std::string peer;
    const auto started = std::chrono::steady_clock::now();
    // Nothing was sent to this socket, so only the 0.3 second limit can end the call.
    CHECK(net::receive_from(udp.handle, buffer, sizeof buffer, received, peer, error) == net::IoStatus::timeout);
    CHECK_EQ(received, 0u);
    // Wine's ws2_32 may round, but a time-out that does not wait at all is a broken option.
    CHECK(std::chrono::steady_clock::now() - started >= 200ms);

    // The same limit must also end a wait for a connection, and the handle must stay invalid so
    // that nobody uses or closes it.
    OwnedSocket listener(exclusive_socket(false, 0, error));
    CHECK(net::set_receive_timeout(listener.handle, 0.3, error));
    net::SocketHandle connection = net::INVALID_SOCKET_HANDLE;
    CHECK(net::accept_connection(listener.handle, connection, peer, error) == net::IoStatus::timeout);
    CHECK(connection == net::INVALID_SOCKET_HANDLE);

    // An ICMP "port unreachable" for an earlier send is reported on the next receive; it must not end the loop.
    OwnedSocket closed_port(exclusive_socket(true, 0, error));
    // The number is read while the socket is open. Closing it then leaves a port that was valid a
    // moment ago but has no receiver.
    const std::uint16_t nobody = net::local_port(closed_port.handle);
    net::close_socket(closed_port.handle);
    // Keeps the destructor from closing the old handle value again, which Windows may have given
    // to another object by then.
    closed_port.handle = net::INVALID_SOCKET_HANDLE;
    CHECK(net::send_to(udp.handle, "x", 1, "127.0.0.1", nobody, error));
    // Winsock can report the unreachable port here as WSAECONNRESET. The receive must pass over it
    // and wait on, ending in a time-out and not in an error.
    CHECK(net::receive_from(udp.handle, buffer, sizeof buffer, received, peer, error) == net::IoStatus::timeout);
}

void round_trips()
{
    net::SocketError error;
    OwnedSocket receiver(exclusive_socket(true, 0, error));
    OwnedSocket sender(exclusive_socket(true, 0, error));
    CHECK(net::set_receive_timeout(receiver.handle, 5.0, error));
    CHECK(net::request_receive_buffer(receiver.handle, 1 << 20) > 0);
    const std::string payload("911\0call", 8);
    CHECK(net::send_to(sender.handle, payload.data(), payload.size(), "127.0.0.1", net::local_port(receiver.handle),
                       error));
    static char buffer[65535];
    std::size_t received = 0;
    std::string peer;
    CHECK(net::receive_from(receiver.handle, buffer, sizeof buffer, received, peer, error) == net::IoStatus::data);
    CHECK_TEXT(std::string(buffer, received), payload);
    CHECK_TEXT(peer, std::string("127.0.0.1"));
    // Winsock stamps nothing: a batch receive leaves the time of arrival to the caller.
    CHECK(!net::request_receive_timestamps(receiver.handle));
    CHECK(net::send_to(sender.handle, payload.data(), payload.size(), "127.0.0.1", net::local_port(receiver.handle),
                       error));
    std::vector<net::Datagram> batch;
    CHECK(net::receive_many(receiver.handle, buffer, sizeof buffer, 1, batch, error) == net::IoStatus::data);
    CHECK(batch.size() == 1 && batch[0].size == payload.size() && batch[0].kernel_wall_ns == 0);

    OwnedSocket listener(exclusive_socket(false, 0, error));
    CHECK(net::set_receive_timeout(listener.handle, 5.0, error));
    const SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(net::local_port(listener.handle));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CHECK(connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
    net::SocketHandle accepted = net::INVALID_SOCKET_HANDLE;
    CHECK(net::accept_connection(listener.handle, accepted, peer, error) == net::IoStatus::data);
    OwnedSocket connection(accepted);
    CHECK_TEXT(peer, std::string("127.0.0.1"));
    CHECK(net::enable_keepalive(connection.handle, error));
    BOOL keepalive = FALSE;
    int keepalive_size = sizeof keepalive;
    CHECK(getsockopt(raw_socket(connection.handle), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&keepalive),
                     &keepalive_size) == 0);
    CHECK(keepalive == TRUE);
    CHECK(net::set_receive_timeout(connection.handle, 0.3, error));
    CHECK(net::receive(connection.handle, buffer, sizeof buffer, received, error) == net::IoStatus::timeout);
    CHECK_EQ(send(client, "hello", 5, 0), 5);
    CHECK(net::receive(connection.handle, buffer, sizeof buffer, received, error) == net::IoStatus::data);
    CHECK_TEXT(std::string(buffer, received), std::string("hello"));
    shutdown(client, SD_SEND);
    CHECK(net::receive(connection.handle, buffer, sizeof buffer, received, error) == net::IoStatus::closed);
    closesocket(client);
}

// One thread watches many connections with WSAPoll: a connection is given while bytes or its end wait,
// not once removed, and wake() from another thread ends a wait early.
void readiness_watch()
{
    net::SocketError error;
    OwnedSocket listener(exclusive_socket(false, 0, error));
    CHECK(net::set_receive_timeout(listener.handle, 5.0, error));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(net::local_port(listener.handle));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    net::ReadinessWatch watch;
    CHECK(watch.open(error));
    std::vector<SOCKET> clients;
    std::vector<net::SocketHandle> connections;
    for (std::uint64_t key = 1; key <= 2; ++key) {
        const SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        CHECK(connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
        clients.push_back(client);
        net::SocketHandle accepted = net::INVALID_SOCKET_HANDLE;
        std::string peer;
        CHECK(net::accept_connection(listener.handle, accepted, peer, error) == net::IoStatus::data);
        connections.push_back(accepted);
        CHECK(net::set_nonblocking(accepted, error));
        CHECK(watch.add(accepted, key, error));
    }
    char buffer[64];
    std::size_t received = 0;
    std::vector<std::uint64_t> ready;
    CHECK(net::receive(connections[0], buffer, sizeof buffer, received, error) == net::IoStatus::timeout);
    CHECK(watch.wait(100, 16, ready, error));
    CHECK(ready.empty());

    CHECK_EQ(send(clients[1], "two", 3, 0), 3);
    CHECK(watch.wait(5000, 16, ready, error));
    CHECK(ready == std::vector<std::uint64_t>{2});
    CHECK(net::receive(connections[1], buffer, sizeof buffer, received, error) == net::IoStatus::data);
    CHECK_TEXT(std::string(buffer, received), std::string("two"));
    CHECK(watch.wait(100, 16, ready, error));
    CHECK(ready.empty());

    watch.remove(connections[1]);
    CHECK_EQ(send(clients[1], "more", 4, 0), 4);
    shutdown(clients[0], SD_SEND);
    CHECK(watch.wait(5000, 16, ready, error));
    CHECK(ready == std::vector<std::uint64_t>{1});
    CHECK(net::receive(connections[0], buffer, sizeof buffer, received, error) == net::IoStatus::closed);
    watch.remove(connections[0]);

    const DWORD started = GetTickCount();
    std::thread waker([&watch] {
        Sleep(100);
        watch.wake();
    });
    CHECK(watch.wait(10000, 16, ready, error));
    waker.join();
    CHECK(ready.empty());
    CHECK(GetTickCount() - started < 5000);
    for (const SOCKET client : clients)
        closesocket(client);
    for (const net::SocketHandle connection : connections)
        net::close_socket(connection);
}

// A connection reset before it is accepted (a connect-style port scan) costs the listener nothing: accept
// either hands it over or fails with an error that concerns that connection only, and the next is taken.
void accept_after_reset()
{
    net::SocketError error;
    OwnedSocket listener(exclusive_socket(false, 0, error));
    CHECK(net::set_receive_timeout(listener.handle, 2.0, error));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(net::local_port(listener.handle));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto connect_client = [&] {
        const SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        CHECK(connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
        return client;
    };
    for (int round = 0; round < 3; ++round) {
        const SOCKET scanner = connect_client();
        // Closing with a zero linger resets the connection.
        const linger abort{1, 0};
        setsockopt(scanner, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
        closesocket(scanner);
        Sleep(50);
        net::SocketHandle accepted = net::INVALID_SOCKET_HANDLE;
        std::string peer;
        net::SocketError failure;
        const net::IoStatus status = net::accept_connection(listener.handle, accepted, peer, failure);
        CHECK(status == net::IoStatus::data || status == net::IoStatus::timeout ||
              (status == net::IoStatus::error && net::is_connection_failure(failure) && net::is_transient(failure)));
        if (status == net::IoStatus::error)
            std::printf("   accept after a reset: %s\n", socket_error_details(failure).c_str());
        net::close_socket(accepted);

        const SOCKET legitimate = connect_client();
        CHECK(net::accept_connection(listener.handle, accepted, peer, failure) == net::IoStatus::data);
        OwnedSocket connection(accepted);
        CHECK_EQ(send(legitimate, "x", 1, 0), 1);
        char byte = 0;
        std::size_t received = 0;
        CHECK(net::set_receive_timeout(connection.handle, 2.0, failure));
        CHECK(net::receive(connection.handle, &byte, 1, received, failure) == net::IoStatus::data);
        closesocket(legitimate);
    }
    CHECK(net::max_listen_backlog() == SOMAXCONN);
    net::SocketError none;
    none.winsock = true;
    none.code = WSAENOTCONN;
    CHECK(net::is_connection_failure(none));
    none.code = WSAEACCES;
    CHECK(!net::is_connection_failure(none) && !net::is_transient(none));
}

// Runs a receive on another thread, calls wake, and reports whether the receive ended (with an error).
bool wakes(const char* what, const std::function<net::IoStatus()>& receive, const std::function<void()>& wake)
{
    auto result = std::async(std::launch::async, receive);
    // Gives the other thread time to enter the blocking call. If the future is ready already, the
    // receive did not block, and waking it would prove nothing.
    if (result.wait_for(300ms) != std::future_status::timeout) {
        std::printf("  %s: the receive returned before the wake-up\n", what);
        return false;
    }
    wake();
    if (result.wait_for(5s) != std::future_status::ready) {
        std::printf("  %s: still blocked 5 s after the wake-up\n", what);
        result.wait(); // the 30 s time-out ends it
        return false;
    }
    const net::IoStatus status = result.get();
    // A receive that ends with data or a time-out was not ended by the wake-up, so it counts as a
    // failure too.
    if (status != net::IoStatus::error) {
        std::printf("  %s: returned %d instead of an error\n", what, static_cast<int>(status));
    }
    return status == net::IoStatus::error;
}

void wake_ups()
{
    struct Case
    {
        const char* name;
        bool udp;
        bool close_instead;
    };
    for (const Case& row :
         {Case{"shutdown_socket wakes recvfrom", true, false}, Case{"close_socket wakes recvfrom", true, true},
          Case{"shutdown_socket wakes accept", false, false}, Case{"close_socket wakes accept", false, true}}) {
        net::SocketError error;
        // A bare handle and not an OwnedSocket, because in two of the four cases the wake-up
        // itself closes it.
        net::SocketHandle socket = exclusive_socket(row.udp, 0, error);
        // Far beyond the 5 seconds that wakes() allows, so a time-out cannot pass for a wake-up,
        // yet a receive that is never woken still ends.
        CHECK(net::set_receive_timeout(socket, 30.0, error));
        // Captures by value and keeps its own buffers and error, since it runs on another thread
        // while this one goes on.
        auto receive = [socket, udp = row.udp] {
            char buffer[64];
            std::size_t received = 0;
            std::string peer;
            net::SocketError failure;
            if (udp) {
                return net::receive_from(socket, buffer, sizeof buffer, received, peer, failure);
            }
            net::SocketHandle connection = net::INVALID_SOCKET_HANDLE;
            return net::accept_connection(socket, connection, peer, failure);
        };
        auto wake = [socket, close_instead = row.close_instead] {
            if (close_instead) {
                net::close_socket(socket);
            } else {
                net::shutdown_socket(socket);
            }
        };
        std::printf("  %s\n", row.name);
        const bool woke = wakes(row.name, receive, wake);
        // A shutdown leaves the handle open, so it is closed here, after wakes() has seen the
        // receive end.
        if (!row.close_instead) {
            net::close_socket(socket);
        }
        report(woke, row.name, __FILE__, __LINE__, "");
    }
}

void shell_open()
{
    std::string error;
    CHECK(!open_folder_in_file_manager("C:\\olvane-no-such-folder\\inner", &error));
    CHECK(!error.empty());
    // A file is never handed to the shell: "open" on it would run or open it.
    wchar_t system_folder[MAX_PATH] = {};
    GetSystemDirectoryW(system_folder, MAX_PATH);
    std::string notepad;
    // Narrows one character at a time, which keeps ASCII characters as they are; no conversion
    // helper is needed for this path.
    for (const wchar_t* c = system_folder; *c != 0; ++c) {
        notepad.push_back(static_cast<char>(*c));
    }
    notepad += "\\notepad.exe";
    // Emptied so that the check below sees the second call's reason and not the one left from the
    // first.
    error.clear();
    CHECK(!open_folder_in_file_manager(notepad, &error));
    CHECK(!error.empty());
    // Listed as skipped so that the summary shows that the successful case is not covered here.
    skip("opening an existing folder (it would start a file manager window)");
}

// The settings loader reads only a regular file of bounded size; folders and devices are refused at once.
void regular_file_reading()
{
    using Status = platform::RegularFileRead::Status;
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    std::string folder;
    for (const wchar_t* c = temp; *c != 0; ++c) {
        folder.push_back(static_cast<char>(*c));
    }
    // GetTempPathW returns the path with a backslash at its end, so the name can be added
    // directly.
    folder += "olvane-regular-file-test";
    CreateDirectoryA(folder.c_str(), nullptr);
    const std::string file = folder + "\\settings.json";
    const std::string content = "{\"customer_name\": \"Acme\"}";
    // Share mode 0 keeps everyone else out, so the handle must be closed before the readers below
    // can open the file. CREATE_ALWAYS replaces what an earlier run left behind.
    HANDLE out = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    WriteFile(out, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(out);

    const platform::RegularFileRead whole = platform::read_regular_file(file, 1024);
    CHECK(whole.status == Status::ok);
    CHECK(whole.bytes == content);
    // The content has 25 bytes and the limit is 24, one too few. The size reported is still the
    // full 25, so a message can name it.
    const platform::RegularFileRead large = platform::read_regular_file(file, content.size() - 1);
    CHECK(large.status == Status::too_large);
    CHECK_EQ(large.size, static_cast<unsigned long long>(content.size()));
    CHECK(platform::read_regular_file(folder, 1024).status == Status::not_regular);
    // NUL can be opened like a file from any folder, so the refusal has to come from its type and
    // not from a failed open.
    CHECK(platform::read_regular_file("NUL", 1024).status == Status::not_regular);
    CHECK(platform::read_regular_file(folder + "\\missing.json", 1024).status == Status::missing);

    // The journal's reader: the same rules, then slices, and the file may be renamed while it is open.
    std::string reason;
    platform::RegularFileReader reader;
    // One reader is used for all four tries, so a refused open must leave it ready for the next.
    CHECK(reader.open(folder, reason) == Status::not_regular);
    CHECK(reader.open("NUL", reason) == Status::not_regular);
    CHECK(reader.open(folder + "\\missing.json", reason) == Status::missing);
    CHECK(reader.open(file, reason) == Status::ok);
    CHECK_EQ(reader.size(), static_cast<unsigned long long>(content.size()));
    std::string slices;
    char slice[5];
    // With a buffer of 5, the 25 bytes take at least five reads. Both 0 and a negative result end
    // the loop, and the comparison after it catches a read that broke off early.
    for (long long got = 0; (got = reader.read_some(slice, sizeof slice, reason)) > 0;)
        slices.append(slice, static_cast<std::size_t>(got));
    CHECK(slices == content);
    const std::string moved = folder + "\\moved.json";
    // Windows allows this with the reader still open only if the reader shares the file for
    // deletion, so that is what the check is about.
    CHECK(MoveFileExA(file.c_str(), moved.c_str(), MOVEFILE_REPLACE_EXISTING) != 0);
    reader.close();
    DeleteFileA(moved.c_str());

    // Finds nothing after a successful rename. It is for the case where the rename failed, as the
    // folder can only be removed when empty.
    DeleteFileA(file.c_str());
    RemoveDirectoryA(folder.c_str());
}

// %LOCALAPPDATA% is the user's own already: nothing is changed, and nothing fails.
void private_files()
{
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    std::string folder;
    for (const wchar_t* c = temp; *c != 0; ++c) {
        folder.push_back(static_cast<char>(*c));
    }
    folder += "olvane-private-files-test";
    CreateDirectoryA(folder.c_str(), nullptr);
    const std::string file = folder + "\\Olvane_History.db";
    // Only an existing file is needed, so the handle is closed at once and the file stays empty.
    CloseHandle(CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    platform::keep_new_files_private();
    const platform::PrivateFolderResult result = platform::make_folder_private(folder);
    CHECK(result.tightened.empty());
    CHECK(result.failures.empty());
    // Making the folder private must not have removed or hidden the file.
    CHECK(GetFileAttributesA(file.c_str()) != INVALID_FILE_ATTRIBUTES);
    DeleteFileA(file.c_str());
    RemoveDirectoryA(folder.c_str());
}

// The log's file: appended to, cut back after a torn record, and renamed while open by another program.
void append_file()
{
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    std::string path;
    for (const wchar_t* c = temp; *c != 0; ++c) {
        path.push_back(static_cast<char>(*c));
    }
    path += "olvane-append-test.log";
    DeleteFileA(path.c_str());
    platform::AppendFile file;
    std::string error;
    CHECK(file.open(path, error));
    CHECK_EQ(file.write_some("first\r\n", 7, error), 7LL);
    CHECK_EQ(file.write_some("torn", 4, error), 4LL);
    CHECK(file.truncate(7));
    CHECK_EQ(file.write_some("second\r\n", 8, error), 8LL);
    CHECK_EQ(file.size(), 15LL);
    const std::string moved = path + ".1";
    DeleteFileA(moved.c_str());
    CHECK(MoveFileExA(path.c_str(), moved.c_str(), MOVEFILE_REPLACE_EXISTING) != 0);
    file.close();
    platform::AppendFile reopened;
    CHECK(reopened.open(moved, error));
    CHECK_EQ(reopened.size(), 15LL);
    reopened.close();
    platform::AppendFile refused;
    CHECK(!refused.open("C:\\olvane-no-such-folder\\x.log", error));
    CHECK(!error.empty());

    // The journal's open: a regular file only, never what a link in its place names.
    platform::AppendFile journal;
    CHECK(journal.open_regular(moved, error));
    CHECK(journal.is_open());
    journal.close();
    const std::string folder = path + ".folder";
    CreateDirectoryA(folder.c_str(), nullptr);
    CHECK(!journal.open_regular(folder, error));
    RemoveDirectoryA(folder.c_str());
    const std::string target = path + ".target";
    const std::string link = path + ".link";
    DeleteFileA(target.c_str());
    DeleteFileA(link.c_str());
    // Wine keeps no reparse point for the link it makes: the handle cannot tell it from a file.
    if (running_under_wine()) {
        skip("a symbolic link in the place of an appended file (Wine reports no reparse point)");
    } else if (CreateSymbolicLinkA(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0) {
        CHECK(!journal.open_regular(link, error));
        CHECK_TEXT(error, "a symbolic link");
        CHECK(GetFileAttributesA(target.c_str()) == INVALID_FILE_ATTRIBUTES);
        DeleteFileA(link.c_str());
    } else {
        skip("a symbolic link in the place of an appended file (none can be made here)");
    }
    DeleteFileA(moved.c_str());
}

void start_at_login()
{
    const wchar_t* run_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    // Reads the registry directly, so the writing is not judged by the platform code's own query.
    // A value that is missing or cannot be read gives "(none)".
    const auto stored = [&]() -> std::wstring {
        wchar_t value[512] = {};
        DWORD size = sizeof(value);
        if (RegGetValueW(HKEY_CURRENT_USER, run_key, L"Olvane", RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
            return L"(none)";
        return value;
    };
    std::string error;
    // Works on the real Run key of the current user, so it first clears any value that is there.
    // Switching off needs no path, hence the empty one.
    CHECK(platform::set_start_at_login(false, "", error));
    CHECK(!platform::start_at_login_enabled());
    CHECK(stored() == L"(none)");

    const std::string path = "C:\\Users\\A B\\AppData\\Local\\Programs\\Olvane\\olvane.exe";
    CHECK(platform::set_start_at_login(true, path, error));
    CHECK(platform::start_at_login_enabled());
    // The quotes belong to the stored value: the path has a blank, and without them the command
    // could be split there.
    CHECK(stored() == L"\"C:\\Users\\A B\\AppData\\Local\\Programs\\Olvane\\olvane.exe\"");
    // Writing again replaces the value rather than failing or adding a second one.
    CHECK(platform::set_start_at_login(true, path, error));
    CHECK(platform::start_at_login_enabled());

    CHECK(platform::set_start_at_login(false, path, error));
    CHECK(!platform::start_at_login_enabled());
    CHECK(stored() == L"(none)");
    // Removing what is already gone is no failure.
    CHECK(platform::set_start_at_login(false, path, error));
    // An entry without a program would be useless, so an empty path is refused with a reason, and
    // the check below shows that nothing was written.
    CHECK(!platform::set_start_at_login(true, "", error));
    CHECK(!error.empty());
    CHECK(!platform::start_at_login_enabled());
}

void startup_is_shared()
{
    std::vector<std::thread> threads;
    std::atomic<int> started{0};
    for (int i = 0; i < 8; ++i) {
        // Eight threads start the sockets at about the same time, and each must be told that it
        // worked, whichever came first. The threads refer to the local counter, so they are joined
        // before it goes away.
        threads.emplace_back([&] {
            net::SocketError error;
            if (net::initialize_sockets(error)) {
                ++started;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    CHECK_EQ(started.load(), 8);
}

// The name a profiler shows, where the system has thread descriptions (Windows 10 1607 and Wine have).
void thread_names()
{
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    // Looked up at run time, because a direct call would keep the program from starting on a
    // system without it.
    const FARPROC found = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription");
    if (!found) {
        skip("GetThreadDescription is missing");
        return;
    }
    GetDescription get_description = nullptr;
    // Copies the pointer's bits into the right function type, which avoids a cast between
    // unrelated function types.
    std::memcpy(&get_description, &found, sizeof get_description);
    // Runs on a thread of its own, so that the main thread keeps its name. Using CHECK_EQ there is
    // fine because join() follows at once.
    std::thread([&] {
        olvane::set_os_thread_name("classify");
        PWSTR description = nullptr;
        const bool read = SUCCEEDED(get_description(GetCurrentThread(), &description)) && description;
        CHECK_EQ(read, true);
        if (read) {
            CHECK_EQ(std::wstring(description) == L"classify", true);
            // The system allocates the text, and the caller has to free it with LocalFree.
            LocalFree(description);
        }
    }).join();
}

// The request is the thread's own state: the previous state that the next call returns shows what is held.
void sleep_lock()
{
    std::string error;
    CHECK_EQ(platform::sleep_inhibited(), false);
    CHECK(platform::inhibit_sleep(error));
    CHECK_TEXT(error, "");
    CHECK_EQ(platform::sleep_inhibited(), true);
    CHECK_TEXT(platform::sleep_lock_problem(), "");
    CHECK(platform::inhibit_sleep(error)); // held already
    const EXECUTION_STATE held = SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    CHECK_EQ(static_cast<unsigned long>(held & (ES_CONTINUOUS | ES_SYSTEM_REQUIRED)),
             static_cast<unsigned long>(ES_CONTINUOUS | ES_SYSTEM_REQUIRED));
    platform::allow_sleep();
    CHECK_EQ(platform::sleep_inhibited(), false);
    const EXECUTION_STATE released = SetThreadExecutionState(ES_CONTINUOUS);
    CHECK_EQ(static_cast<unsigned long>(released & ES_SYSTEM_REQUIRED), 0ul);
    platform::allow_sleep(); // not held: nothing to do

    // The keeper asks on the calling thread and tells the outcome before it returns.
    int reports = 0;
    bool reported_held = false;
    platform::keep_sleep_locked([&](bool now_held, const std::string&) {
        ++reports;
        reported_held = now_held;
    });
    CHECK_EQ(reports, 1);
    CHECK(reported_held);
    CHECK_EQ(platform::sleep_inhibited(), true);
    platform::allow_sleep();
    CHECK_EQ(platform::sleep_inhibited(), false);
}

// Nothing to set on Windows: the call must leave the heap as it was and large blocks usable.
void heap_tuning()
{
    olvane::return_large_buffers_to_the_system();
    std::vector<char> large(4 << 20, 'x');
    CHECK(large.back() == 'x');
    // With a null block, HeapValidate goes through the whole process heap, so damage outside the
    // vector is found too.
    CHECK(HeapValidate(GetProcessHeap(), 0, nullptr) != 0);
}

// The name the system gives the account, the same as the environment's USERNAME under a normal log-on.
void user_name()
{
    const std::string name = platform::os_user_name();
    CHECK(!name.empty());
    wchar_t wide[256] = {};
    const DWORD length = GetEnvironmentVariableW(L"USERNAME", wide, 256);
    // 0 means that there is no value. When the buffer is too small, the call returns the size it
    // needs, so 256 or more means that wide does not hold the name.
    if (length == 0 || length >= 256) {
        skip("user name: no USERNAME to compare with");
        return;
    }
    CHECK_TEXT(name, windows::narrow(wide, static_cast<int>(length)));
}

std::string temp_folder(const char* name)
{
    wchar_t temp[MAX_PATH] = {};
    const DWORD length = GetTempPathW(MAX_PATH, temp);
    const std::string folder = windows::narrow(temp, static_cast<int>(length)) + name;
    CreateDirectoryW(windows::widen(folder).c_str(), nullptr);
    return folder;
}

std::string file_bytes(const std::string& path)
{
    HANDLE file = CreateFileW(windows::widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {};
    std::string bytes(64 * 1024, '\0');
    DWORD read = 0;
    ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
    CloseHandle(file);
    bytes.resize(read);
    return bytes;
}

void put_file(const std::string& path, const std::string& bytes)
{
    HANDLE file = CreateFileW(windows::widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

std::string sid_string(PSID sid)
{
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        return {};
    std::string result = windows::narrow(text, static_cast<int>(wcslen(text)));
    LocalFree(text);
    return result;
}

// Each allowed entry of an access list as "SID=mask", and whether the list is protected from inheritance.
std::vector<std::string> allowed_entries(PSECURITY_DESCRIPTOR descriptor, PACL dacl, bool& protected_list)
{
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    protected_list = (control & SE_DACL_PROTECTED) != 0;
    std::vector<std::string> entries;
    for (DWORD index = 0; dacl != nullptr && index < dacl->AceCount; ++index) {
        void* entry = nullptr;
        if (!GetAce(dacl, index, &entry) || static_cast<ACE_HEADER*>(entry)->AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        char mask[16];
        std::snprintf(mask, sizeof mask, "%#lx", static_cast<unsigned long>(allowed->Mask));
        entries.push_back(sid_string(&allowed->SidStart) + "=" + mask);
    }
    return entries;
}

// The service's password: sealed in the machine's scope, in a file only SYSTEM and Administrators may open.
void service_secret()
{
    const std::string folder = temp_folder("olvane-service-secret-test");
    const std::string path = folder + "\\smtp-password";
    DeleteFileW(windows::widen(path).c_str());
    std::string secret = "untouched";
    std::string error;
    CHECK(platform::read_service_secret(folder, secret, error)); // none kept yet
    CHECK_TEXT(secret, "");
    CHECK_TEXT(error, "");

    const std::string password = "service p\xC3\xA4ssword";
    CHECK(platform::write_service_secret(folder, password, error));
    CHECK_TEXT(error, "");
    const std::string sealed = file_bytes(path);
    CHECK(!sealed.empty());
    CHECK(sealed.find("service p") == std::string::npos);
    // The blob names its scope in its flags after the version, the provider and the master key.
    std::uint32_t flags = 0;
    if (sealed.size() >= 44)
        std::memcpy(&flags, sealed.data() + 40, sizeof flags);
    if (running_under_wine() && flags == 0)
        skip("the machine scope in the blob (Wine's DPAPI writes no flags and has no machine key)");
    else
        CHECK((flags & CRYPTPROTECT_LOCAL_MACHINE) != 0);
    CHECK(platform::read_service_secret(folder, secret, error));
    CHECK_TEXT(secret, password);
    CHECK(GetFileAttributesW(windows::widen(path + ".new").c_str()) == INVALID_FILE_ATTRIBUTES);

    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    CHECK_EQ(GetNamedSecurityInfoW(windows::widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, &dacl, nullptr, &descriptor),
             static_cast<DWORD>(ERROR_SUCCESS));
    bool protected_list = false;
    const std::vector<std::string> entries = allowed_entries(descriptor, dacl, protected_list);
    LocalFree(descriptor);
    // Wine 8 keeps no access list of a file: it shows one made from the Unix mode (the owner's entry alone).
    if (running_under_wine() && !protected_list) {
        skip("the password file's access list (Wine keeps none of a file's own)");
    } else {
        CHECK(protected_list);
        CHECK_EQ(entries.size(), std::size_t{3});
        if (entries.size() >= 2) {
            CHECK_TEXT(entries[0], "S-1-5-18=0x1f01ff");
            CHECK_TEXT(entries[1], "S-1-5-32-544=0x1f01ff");
        }
    }

    // Replaced whole; the file made anew keeps its own access list.
    CHECK(platform::write_service_secret(folder, "second", error));
    CHECK(platform::read_service_secret(folder, secret, error));
    CHECK_TEXT(secret, "second");

    // A file opened to others is refused, not read: machine-scope protection alone keeps nobody out.
    PSECURITY_DESCRIPTOR wide_open = nullptr;
    ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;WD)", SDDL_REVISION_1,
                                                         &wide_open, nullptr);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL open_dacl = nullptr;
    GetSecurityDescriptorDacl(wide_open, &present, &open_dacl, &defaulted);
    std::wstring wide_path = windows::widen(path);
    CHECK_EQ(SetNamedSecurityInfoW(wide_path.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   open_dacl, nullptr),
             static_cast<DWORD>(ERROR_SUCCESS));
    LocalFree(wide_open);
    secret = "untouched";
    CHECK(!platform::read_service_secret(folder, secret, error));
    CHECK_TEXT(secret, "");
    CHECK(error.find("S-1-1-0") != std::string::npos);

    // Bytes that are no protected blob: an error, never an empty password.
    CHECK(platform::write_service_secret(folder, "third", error));
    HANDLE file = CreateFileW(wide_path.c_str(), GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, "not a blob", 10, &written, nullptr);
    CloseHandle(file);
    CHECK(!platform::read_service_secret(folder, secret, error));
    CHECK(error.find("cannot be decrypted") != std::string::npos);

    CHECK(platform::write_service_secret(folder, "", error)); // removes it
    CHECK(GetFileAttributesW(wide_path.c_str()) == INVALID_FILE_ATTRIBUTES);
    CHECK(platform::write_service_secret(folder, "", error)); // nothing to remove
    CHECK(platform::read_service_secret(folder, secret, error));
    CHECK_TEXT(secret, "");
    CHECK(!platform::write_service_secret(folder + "\\missing", "x", error));
    CHECK(!error.empty());
}

// Records go to the Application log under the service's source; none is refused.
void system_log()
{
    platform::write_system_log(platform::SystemLogLevel::error, "before the log is opened");
    CHECK_EQ(platform::system_log_refused(), std::uint64_t{0});
    platform::open_system_log("Olvane");
    platform::write_system_log(platform::SystemLogLevel::warning, "Olvane test: TCP listener stopped");
    platform::write_system_log(platform::SystemLogLevel::error,
                               "Olvane test: Fatal application error \xC3\xBC\nsecond line");
    platform::write_system_log(platform::SystemLogLevel::error, std::string(40000, 'x'));
    CHECK_EQ(platform::system_log_refused(), std::uint64_t{0});
}

// A named pipe's client is checked by the token the pipe gives for it.
void console_peer()
{
    const wchar_t* name = L"\\\\.\\pipe\\Olvane.Test.Console";
    HANDLE server = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                     PIPE_UNLIMITED_INSTANCES, 0, 0, 1000, nullptr);
    CHECK(server != INVALID_HANDLE_VALUE);
    HANDLE client =
        CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    CHECK(client != INVALID_HANDLE_VALUE);
    CHECK(ConnectNamedPipe(server, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);
    // A free instance, as Qt's server keeps several listening, for the access list to be set through.
    HANDLE listening = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                        PIPE_UNLIMITED_INSTANCES, 0, 0, 1000, nullptr);

    const platform::ConsolePeer own =
        platform::check_console_peer(reinterpret_cast<std::intptr_t>(server), {"Users", true});
    CHECK(own.allowed);
    CHECK_TEXT(own.user, platform::os_user_name());
    CHECK_TEXT(own.reason, "");
    // The thread is back in its own account afterwards.
    HANDLE thread_token = nullptr;
    CHECK(!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &thread_token));
    CHECK_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));

    // Not a pipe, or a pipe without a client: refused with the reason.
    const platform::ConsolePeer none =
        platform::check_console_peer(reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE), {"Users", true});
    CHECK(!none.allowed);
    CHECK(none.reason.find("cannot be read") != std::string::npos);

    // The pipe's access list: SYSTEM, Administrators and this account in full, the group read and write.
    std::string error;
    CHECK(!platform::give_socket_to_group("\\\\.\\pipe\\Olvane.Test.Console", "No Such Olvane Group", error));
    CHECK_TEXT(error, "the operators' group \"No Such Olvane Group\" does not exist on this system");
    error.clear();
    CHECK(platform::give_socket_to_group("\\\\.\\pipe\\Olvane.Test.Console", "Users", error));
    CHECK_TEXT(error, "");
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    CHECK_EQ(GetSecurityInfo(server, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                             &descriptor),
             static_cast<DWORD>(ERROR_SUCCESS));
    bool protected_list = false;
    const std::vector<std::string> entries = allowed_entries(descriptor, dacl, protected_list);
    LocalFree(descriptor);
    // Wine keeps the entries but not the mark that the list is protected.
    if (running_under_wine() && !protected_list)
        skip("the protected mark of the pipe's access list (Wine does not keep it)");
    else
        CHECK(protected_list);
    CHECK_EQ(entries.size(), std::size_t{4});
    if (entries.size() == 4) {
        CHECK_TEXT(entries[0], "S-1-5-18=0x1f01ff");
        CHECK_TEXT(entries[1], "S-1-5-32-544=0x1f01ff");
        CHECK_TEXT(entries[3], "S-1-5-32-545=0x12019f");
    }
    CloseHandle(client);
    CloseHandle(server);
    CloseHandle(listening);
}

// A console asks who serves the pipe it connected to: a pipe made by this process is its own user's, and is
// believed. Every Wine process runs as one user, so a server of another account, LocalSystem and the
// membership of Administrators cannot be shown here.
void console_server()
{
    const wchar_t* name = L"\\\\.\\pipe\\Olvane.Test.Server";
    HANDLE server = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                     PIPE_UNLIMITED_INSTANCES, 0, 0, 1000, nullptr);
    CHECK(server != INVALID_HANDLE_VALUE);
    HANDLE client =
        CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    CHECK(client != INVALID_HANDLE_VALUE);
    CHECK(ConnectNamedPipe(server, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);

    const platform::ConsolePeer own = platform::check_console_server(reinterpret_cast<std::intptr_t>(client), "");
    CHECK(own.allowed);
    CHECK_TEXT(own.user, platform::os_user_name());
    CHECK_TEXT(own.reason, "");

    // Not a pipe, or no handle at all: nobody to believe.
    const platform::ConsolePeer none =
        platform::check_console_server(reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE), "");
    CHECK(!none.allowed);
    CHECK(none.reason.find("the server's process cannot be found") == 0);
    wchar_t folder[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, folder);
    const std::wstring path = std::wstring(folder) + L"olvane-not-a-pipe.txt";
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    CHECK(file != INVALID_HANDLE_VALUE);
    const platform::ConsolePeer plain = platform::check_console_server(reinterpret_cast<std::intptr_t>(file), "");
    CHECK(!plain.allowed);
    CHECK(!plain.reason.empty());
    CloseHandle(file);
    CloseHandle(client);
    CloseHandle(server);
}

// Outside the service manager the host says so at once; the run as a service is the --service mode below,
// which 20-windows.sh starts through sc.exe.
void service_host_outside_the_manager()
{
    bool stopped = false;
    std::string error;
    const auto started = std::chrono::steady_clock::now();
    CHECK(!platform::attach_service_host(
        "OlvaneTest", [&] { stopped = true; }, error));
    CHECK_TEXT(error, "not started by the service manager");
    // Windows answers at once; Wine's dispatcher gives up after 10 s.
    CHECK(std::chrono::steady_clock::now() - started < 30s);
    CHECK(!stopped);
    // Nothing to report to: each call does nothing.
    platform::report_service_ready();
    platform::report_service_status("ready");
    platform::report_service_stopping();
    platform::report_service_stopped(0);
}

// A small service for 20-windows.sh: started by the service manager, it reports itself running, waits for
// the stop, writes what it saw into the file named and reports itself stopped with exit code 3.
int run_as_service(const std::string& name, const std::string& file)
{
    const HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::string error;
    if (!platform::attach_service_host(
            name.c_str(), [stop] { SetEvent(stop); }, error)) {
        put_file(file, "attach failed: " + error + "\n");
        return 1;
    }
    put_file(file, "running\n");
    platform::report_service_ready();
    const bool asked = WaitForSingleObject(stop, 120000) == WAIT_OBJECT_0;
    platform::report_service_stopping();
    put_file(file, asked ? "running\nstop asked\n" : "running\nno stop came\n");
    platform::report_service_stopped(3);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "--service")
        return run_as_service(argv[2], argv[3]);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const std::pair<const char*, void (*)()> groups[] = {
        {"single-instance guard", single_instance_guard},
        {"message box texts", message_box_texts},
        {"password protection", password_protection},
        {"regular file reading", regular_file_reading},
        {"append file", append_file},
        {"private files", private_files},
        {"socket start-up", startup_is_shared},
        {"exclusive bind", exclusive_bind},
        {"listener retries", listener_retries},
        {"receive time-outs", receive_timeouts},
        {"round trips", round_trips},
        {"accept after a reset", accept_after_reset},
        {"readiness watch", readiness_watch},
        {"wake-ups", wake_ups},
        {"shell open", shell_open},
        {"start at log-in", start_at_login},
        {"thread names", thread_names},
        {"sleep lock", sleep_lock},
        {"heap tuning", heap_tuning},
        {"user name", user_name},
        {"service secret", service_secret},
        {"system log", system_log},
        {"console peer", console_peer},
        {"console server", console_server},
        {"service host outside the manager", service_host_outside_the_manager},
    };
    for (const auto& [name, run] : groups) {
        std::printf("== %s\n", name);
        run();
    }
    std::printf("%d checks, %d failed, %zu skipped\n", checks, failures, skipped.size());
    return failures == 0 ? 0 : 1;
}
