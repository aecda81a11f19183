/*
 * Packs console messages into frames and unpacks them again. A frame is a big-endian 32-bit length
 * and then a CBOR map, whose "t" names the kind of message and "v" the protocol version.
 * encode_console_frame() builds the map and puts the length in front; ConsoleFrameReader::next()
 * cuts one body at a time out of the buffered bytes and hands it to decode_console_message(),
 * which checks it member by member. A failed check inside the decoder travels as a BadMember and
 * comes out as a ConsoleFrameError, after which the reader yields nothing more.
 */
#include "console/console_protocol.h"

#include <QCborArray>
#include <QCborMap>
#include <QCborStreamReader>
#include <QCborValue>
#include <QtEndian>

#include <stdexcept>

namespace olvane {
namespace {

// Thrown inside the decoder only, for the first member that fails its check.
struct BadMember
{
    QString reason;
};

// Adds no "t" or "v", as the same map stands inside a hello's list and is the base of a call
// message, where message_map() adds both.
QCborMap call_map(const ConsoleCall& call)
{
    QCborMap fields;
    for (const auto& [name, member] : EVENT_FIELDS)
        fields.insert(QLatin1String(name), call.event.*member);
    QCborMap map;
    map.insert(QLatin1String("key"), call.key);
    if (call.event_id)
        map.insert(QLatin1String("id"), *call.event_id);
    map.insert(QLatin1String("at"), call.arrived_ms);
    map.insert(QLatin1String("test"), call.test);
    map.insert(QLatin1String("earlier"), call.earlier_run);
    map.insert(QLatin1String("cut"), call.raw_cut);
    map.insert(QLatin1String("event"), fields);
    return map;
}

QCborMap message_map(const ConsoleMessage& message)
{
    QCborMap map;
    const auto kind = [&map](const char* name) { map.insert(QLatin1String("t"), QLatin1String(name)); };
    if (const auto* hello = std::get_if<ConsoleHello>(&message)) {
        kind("hello");
        map.insert(QLatin1String("started"), hello->started_ms);
        map.insert(QLatin1String("history"), hello->history_file);
        QCborArray calls;
        for (const ConsoleCall& call : hello->calls)
            calls.append(call_map(call));
        map.insert(QLatin1String("calls"), calls);
    } else if (const auto* call = std::get_if<ConsoleCall>(&message)) {
        // The assignment replaces the whole map, so the kind has to be set after it.
        map = call_map(*call);
        kind("call");
    } else if (const auto* ack = std::get_if<ConsoleAck>(&message)) {
        kind("ack");
        map.insert(QLatin1String("key"), ack->key);
        if (ack->event_id)
            map.insert(QLatin1String("id"), *ack->event_id);
        map.insert(QLatin1String("when"), ack->when_ms);
        map.insert(QLatin1String("user"), ack->user);
        map.insert(QLatin1String("how"), ack->how);
    } else if (const auto* status = std::get_if<ConsoleStatus>(&message)) {
        kind("status");
        map.insert(QLatin1String("udp"), status->udp);
        map.insert(QLatin1String("tcp"), status->tcp);
        map.insert(QLatin1String("udp_reason"), status->udp_reason);
        map.insert(QLatin1String("tcp_reason"), status->tcp_reason);
        map.insert(QLatin1String("discarded"), status->discarded);
    } else if (std::holds_alternative<ConsoleSettingsGet>(message)) {
        kind("settings_get");
    } else if (const auto* settings = std::get_if<ConsoleSettings>(&message)) {
        kind("settings");
        map.insert(QLatin1String("json"), settings->json);
    } else if (const auto* put = std::get_if<ConsoleSettingsPut>(&message)) {
        kind("settings_put");
        map.insert(QLatin1String("json"), put->json);
        if (put->password)
            map.insert(QLatin1String("password"), *put->password);
    } else if (const auto* result = std::get_if<ConsoleResult>(&message)) {
        kind("result");
        map.insert(QLatin1String("ok"), result->ok);
        map.insert(QLatin1String("text"), result->text);
    }
    // Added last, where the assignment for a call cannot drop it; decode_console_message() refuses
    // a map without it.
    map.insert(QLatin1String("v"), CONSOLE_PROTOCOL_VERSION);
    return map;
}

// A missing name gives an undefined value, which fails the type checks in text(), integer() and
// flag() just as a wrong type does.
QCborValue member(const QCborMap& map, const char* name)
{
    return map.value(QLatin1String(name));
}

QString text(const QCborMap& map, const char* name)
{
    const QCborValue value = member(map, name);
    if (!value.isString())
        throw BadMember{QStringLiteral("\"%1\" is not text").arg(QLatin1String(name))};
    return value.toString();
}

// A floating point value fails even when it is whole, such as 5.0: nothing is rounded or
// converted.
qint64 integer(const QCborMap& map, const char* name)
{
    const QCborValue value = member(map, name);
    if (!value.isInteger())
        throw BadMember{QStringLiteral("\"%1\" is not an integer").arg(QLatin1String(name))};
    return value.toInteger();
}

bool flag(const QCborMap& map, const char* name)
{
    const QCborValue value = member(map, name);
    if (!value.isBool())
        throw BadMember{QStringLiteral("\"%1\" is not true or false").arg(QLatin1String(name))};
    return value.toBool();
}

qint64 call_key(const QCborMap& map)
{
    const qint64 key = integer(map, "key");
    if (key == 0)
        throw BadMember{QStringLiteral("\"key\" is not a call's key")};
    return key;
}

std::optional<qint64> event_id(const QCborMap& map)
{
    // Absent is allowed, but an "id" that is present and not an integer still fails the whole
    // message.
    if (!map.contains(QLatin1String("id")))
        return std::nullopt;
    return integer(map, "id");
}

ConsoleCall read_call(const QCborValue& value)
{
    if (!value.isMap())
        throw BadMember{QStringLiteral("a call is not a map")};
    const QCborMap map = value.toMap();
    ConsoleCall call;
    call.key = call_key(map);
    call.event_id = event_id(map);
    call.arrived_ms = integer(map, "at");
    call.test = flag(map, "test");
    call.earlier_run = flag(map, "earlier");
    call.raw_cut = flag(map, "cut");
    const QCborValue fields = member(map, "event");
    if (!fields.isMap())
        throw BadMember{QStringLiteral("\"event\" is not a map")};
    const QCborMap event = fields.toMap();
    // Each name in the table has to be present as text; an empty string passes, a missing one does
    // not.
    for (const auto& [name, field] : EVENT_FIELDS)
        call.event.*field = text(event, name);
    // The id travels beside "event", not in it, so it is copied into the record here.
    call.event.id = call.event_id;
    return call;
}

ConsoleMessage read_message(const QCborMap& map)
{
    const QString kind = text(map, "t");
    if (kind == QLatin1String("hello")) {
        ConsoleHello hello;
        hello.started_ms = integer(map, "started");
        hello.history_file = text(map, "history");
        const QCborValue calls = member(map, "calls");
        if (!calls.isArray())
            throw BadMember{QStringLiteral("\"calls\" is not a list")};
        // One bad entry throws and fails the whole greeting; no shortened list is returned.
        for (const auto& call : calls.toArray())
            hello.calls.push_back(read_call(call));
        return hello;
    }
    if (kind == QLatin1String("call"))
        return read_call(map);
    if (kind == QLatin1String("ack")) {
        ConsoleAck ack;
        ack.key = call_key(map);
        ack.event_id = event_id(map);
        ack.when_ms = integer(map, "when");
        ack.user = text(map, "user");
        ack.how = text(map, "how");
        return ack;
    }
    if (kind == QLatin1String("status")) {
        // Filled by position with four texts, so the order must match the members of
        // ConsoleStatus: a swap would still compile.
        ConsoleStatus status{text(map, "udp"), text(map, "tcp"), text(map, "udp_reason"), text(map, "tcp_reason")};
        // Absent from a service that does not count.
        if (map.contains(QLatin1String("discarded")))
            status.discarded = integer(map, "discarded");
        if (status.discarded < 0)
            throw BadMember{QStringLiteral("\"discarded\" is negative")};
        return status;
    }
    if (kind == QLatin1String("settings_get"))
        return ConsoleSettingsGet{};
    if (kind == QLatin1String("settings") || kind == QLatin1String("settings_put")) {
        const QCborValue json = member(map, "json");
        if (!json.isByteArray())
            throw BadMember{QStringLiteral("\"json\" is not bytes")};
        if (kind == QLatin1String("settings"))
            return ConsoleSettings{json.toByteArray()};
        ConsoleSettingsPut put{json.toByteArray(), std::nullopt};
        if (map.contains(QLatin1String("password")))
            put.password = text(map, "password");
        return put;
    }
    if (kind == QLatin1String("result"))
        return ConsoleResult{flag(map, "ok"), text(map, "text")};
    // The kind comes from the peer, so at most 40 characters of it go into the reason.
    throw BadMember{QStringLiteral("unknown kind \"%1\"").arg(kind.left(40))};
}

} // namespace

QByteArray encode_console_frame(const ConsoleMessage& message)
{
    const QByteArray body = message_map(message).toCborValue().toCbor();
    if (body.size() > CONSOLE_MAX_FRAME_BYTES)
        throw std::length_error("console frame over its bound");
    QByteArray frame(CONSOLE_FRAME_HEADER_BYTES, Qt::Uninitialized);
    // Writes exactly four bytes, so CONSOLE_FRAME_HEADER_BYTES must agree with that. A body of 300
    // bytes gets 00 00 01 2C.
    qToBigEndian(quint32(body.size()), frame.data());
    frame.append(body);
    return frame;
}

std::variant<ConsoleMessage, ConsoleFrameError> decode_console_message(const QByteArray& body)
{
    QCborStreamReader reader(body);
    const QCborValue value = QCborValue::fromCbor(reader);
    if (reader.lastError() != QCborError::NoError)
        return ConsoleFrameError{QStringLiteral("not CBOR: %1").arg(reader.lastError().toString())};
    // fromCbor() stops after one complete value, so anything behind it shows only in the offset.
    if (reader.currentOffset() != body.size())
        return ConsoleFrameError{QStringLiteral("bytes after the map")};
    if (!value.isMap())
        return ConsoleFrameError{QStringLiteral("not a map")};
    const QCborMap map = value.toMap();
    const QCborValue version = map.value(QLatin1String("v"));
    // Checked before the kind, so a peer of another version is reported as such and not by an
    // unknown kind or member.
    if (!version.isInteger() || version.toInteger() != CONSOLE_PROTOCOL_VERSION)
        return ConsoleFrameError{QStringLiteral("not version %1").arg(CONSOLE_PROTOCOL_VERSION)};
    try {
        return read_message(map);
    } catch (const BadMember& bad) {
        return ConsoleFrameError{bad.reason};
    }
}

std::optional<ConsoleMessage> ConsoleFrameReader::next()
{
    // An error is final for this reader; ConsoleClient makes a new one for each connection.
    if (error_)
        return std::nullopt;
    const qsizetype waiting = buffer_.size() - start_;
    if (waiting < CONSOLE_FRAME_HEADER_BYTES)
        return std::nullopt;
    const quint32 length = qFromBigEndian<quint32>(buffer_.constData() + start_);
    // Judged on the header alone, before the body is waited for: a claimed length near 4 GiB is
    // refused at once and not buffered.
    if (length == 0 || length > quint32(CONSOLE_MAX_FRAME_BYTES)) {
        error_ =
            length == 0
                ? QStringLiteral("an empty frame")
                : QStringLiteral("a frame of %1 bytes, over the bound of %2").arg(length).arg(CONSOLE_MAX_FRAME_BYTES);
        buffer_.clear();
        start_ = 0;
        return std::nullopt;
    }
    // start_ has not moved, so the next call reads the same header again. With 200 bytes waiting
    // and a length of 300, 196 < 300 ends here until more arrive.
    if (waiting - CONSOLE_FRAME_HEADER_BYTES < qsizetype(length))
        return std::nullopt;
    const QByteArray body = buffer_.mid(start_ + CONSOLE_FRAME_HEADER_BYTES, qsizetype(length));
    start_ += CONSOLE_FRAME_HEADER_BYTES + qsizetype(length);
    // Used bytes are dropped only when the buffer is spent or more than half used, so a run of
    // small frames does not shift the rest each time. With 1000 bytes, start_ at 400 stays, while
    // at 600 the last 400 move to the front and start_ returns to 0.
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ > buffer_.size() / 2) {
        buffer_.remove(0, start_);
        start_ = 0;
    }
    auto decoded = decode_console_message(body);
    if (auto* failure = std::get_if<ConsoleFrameError>(&decoded)) {
        error_ = failure->reason;
        buffer_.clear();
        start_ = 0;
        return std::nullopt;
    }
    return std::get<ConsoleMessage>(std::move(decoded));
}

} // namespace olvane
