#pragma once

#include "base/event_record.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace olvane {

// The channel between the service and its consoles: a frame is a 4-byte big-endian length, then one CBOR map
// with "v" (the version) and "t" (the kind). Every member is checked; a frame that fails any check ends its
// connection.
inline constexpr int CONSOLE_PROTOCOL_VERSION = 1;
inline constexpr qsizetype CONSOLE_MAX_FRAME_BYTES = 1024 * 1024;
inline constexpr qsizetype CONSOLE_FRAME_HEADER_BYTES = 4;

// One call announced by the service. key: the service's own name of the call, what an ack names, never 0 (the
// history's event id of a stored call).
struct ConsoleCall
{
    qint64 key = 0;
    std::optional<qint64> event_id;
    EventRecord event;
    // When the call arrived, in milliseconds since the epoch.
    qint64 arrived_ms = 0;
    bool test = false;
    // Left unacknowledged by an earlier run of the service.
    bool earlier_run = false;
    // Its raw message is only the start of the record's; the history holds it whole.
    bool raw_cut = false;

    bool operator==(const ConsoleCall&) const = default;
};

// From a console: the operator acknowledged key there (when is filled by the service). From the service: the
// call of key was acknowledged, by whom and how.
struct ConsoleAck
{
    qint64 key = 0;
    std::optional<qint64> event_id;
    qint64 when_ms = 0;
    QString user;
    QString how;

    bool operator==(const ConsoleAck&) const = default;
};

// The listener states, in the words of the status line ("ready", "failed", "starting") with why a failed one
// failed.
struct ConsoleStatus
{
    QString udp;
    QString tcp;
    QString udp_reason;
    QString tcp_reason;
    // The routine messages the service's intake discarded since its start.
    qint64 discarded = 0;

    bool operator==(const ConsoleStatus&) const = default;
};

// The service's greeting, then every call it still holds unacknowledged, oldest first.
struct ConsoleHello
{
    int version = CONSOLE_PROTOCOL_VERSION;
    qint64 started_ms = 0;
    // The service's history file, which a console reads only.
    QString history_file;
    std::vector<ConsoleCall> calls;

    bool operator==(const ConsoleHello&) const = default;
};

struct ConsoleSettingsGet
{
    bool operator==(const ConsoleSettingsGet&) const = default;
};

// The settings as their file's JSON text, never with the password.
struct ConsoleSettings
{
    QByteArray json;

    bool operator==(const ConsoleSettings&) const = default;
};

// New settings, and a new password only when the operator typed one; the password is never sent back.
struct ConsoleSettingsPut
{
    QByteArray json;
    std::optional<QString> password;

    bool operator==(const ConsoleSettingsPut&) const = default;
};

// The outcome of a request, or why a console is refused.
struct ConsoleResult
{
    bool ok = false;
    QString text;

    bool operator==(const ConsoleResult&) const = default;
};

using ConsoleMessage = std::variant<ConsoleHello, ConsoleCall, ConsoleAck, ConsoleStatus, ConsoleSettingsGet,
                                    ConsoleSettings, ConsoleSettingsPut, ConsoleResult>;

// The whole frame, header included. Throws std::length_error when the map is over the bound (a snapshot of
// very many calls is sent as a hello and then one call frame each, never as one frame over the bound).
QByteArray encode_console_frame(const ConsoleMessage& message);

struct ConsoleFrameError
{
    QString reason;
};

// One frame's map (the bytes after its header).
std::variant<ConsoleMessage, ConsoleFrameError> decode_console_message(const QByteArray& body);

// Cuts a stream of bytes into frames. After an error it takes nothing more: the connection is to end.
class ConsoleFrameReader
{
public:
    void append(const QByteArray& bytes) { buffer_.append(bytes); }
    // The next whole message; nothing while its bytes are still to come or after an error (error() says).
    std::optional<ConsoleMessage> next();
    const std::optional<QString>& error() const { return error_; }
    qsizetype buffered() const { return buffer_.size(); }

private:
    QByteArray buffer_;
    qsizetype start_ = 0;
    std::optional<QString> error_;
};

} // namespace olvane
