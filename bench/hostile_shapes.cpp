/*
 * Builds test payloads by name from a table that pairs each shape with a generator taking a byte
 * count. Both public functions build that table afresh and walk it, so the names listed and the
 * names accepted cannot drift apart. The generators end in one framing routine, which repeats a
 * filler between an optional head and tail and brings the result to the exact size; the
 * white-space shapes first expand a template into that head. Counters and random seeds are local
 * to a generator's call, so no state passes from one payload to the next.
 */
#include "hostile_shapes.h"

#include <functional>
#include <utility>
#include <vector>

namespace olvane::bench {

namespace {

// Recognised through the *711 test call and its alarm word, without the word "emergency", so that
// every recognition pattern runs over the whole text before it.
constexpr char TEST_CALL_711[] = " Dialled:*711 FailCause:\"Test - No actual call\" Usr:238:\"Olvane Test\" "
                                 "Extn:238:130:TDM:M1P30";
// Unlike the test call above, this record does contain the word "emergency". It is the repeated
// unit of record_flood and the tail of nul_bytes.
constexpr char FULL_RECORD[] = "TEST ONLY - Emergency call blocked! Location:\"Test Location\" Dialled:*711 "
                               "FailCause:\"Test - No actual call\" Usr:238:\"Olvane Test\" Extn:238:130:TDM:M1P30";
// ASCII and Unicode white space (no-break space, ideographic space, em space).
constexpr char WHITE_SPACE[] = " \t \xC2\xA0  \xE3\x80\x80 \r\n \xE2\x80\x83";
// Callers pass the length 64 themselves, so the terminating NUL is never drawn.
constexpr char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char HEX_DIGITS[] = "0123456789abcdef";

// splitmix64, as in the payload generator: the same bytes on every machine.
class Random
{
public:
    // Each generator that needs random data makes its own instance with its own fixed seed, so
    // adding or reordering shapes leaves the bytes of the others unchanged.
    explicit Random(quint64 seed) : state_(seed) {}
    // The state moves on by a constant and only a copy is mixed, so the output never feeds back.
    // The arithmetic relies on unsigned wrap-around.
    quint64 next()
    {
        quint64 z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Gives 0 to bound - 1; bound must be positive.
    int below(int bound) { return int(next() % quint64(bound)); }

private:
    quint64 state_;
};

// `head`, then `filler` repeated, then `tail`, exactly `size` bytes. Whole fillers only, padded with
// blanks, so that no multi-byte character is cut; a tail that does not fit is cut from its front.
QByteArray framed(const QByteArray& head, const std::function<QByteArray()>& filler, const QByteArray& tail,
                  qsizetype size)
{
    // With size 10, no head, a 4-byte filler and a 3-byte tail, body_end is 7: one filler, 3
    // blanks, then the tail. With size 5 and an 8-byte tail, body_end is 0 and the tail's last 5
    // bytes are the whole payload.
    QByteArray out = head.left(size);
    const qsizetype body_end = qMax<qsizetype>(out.size(), size - tail.size());
    out.reserve(size);
    while (out.size() < body_end) {
        const QByteArray piece = filler();
        // An empty piece has to end the loop, which would otherwise never advance;
        // white_space_template passes such a filler to get blanks alone.
        if (piece.isEmpty() || out.size() + piece.size() > body_end)
            break;
        out.append(piece);
    }
    // The loop never goes past body_end, so this count is zero or more, and the tail then brings
    // the total to exactly size.
    out.append(QByteArray(body_end - out.size(), ' '));
    out.append(tail.right(size - out.size()));
    return out;
}

// A template with "~" where a white-space run goes: the runs share the room left beside the test
// call that follows.
QByteArray white_space_template(const char* pattern, qsizetype size)
{
    // For "Usr~:~238~:~" at 1024 bytes there are 4 runs, and 8 literal bytes plus the 92 of the
    // test call are fixed, leaving 924 / 4 = 231 bytes per run. The -1 drops the terminating NUL
    // from sizeof. A size too small for the fixed part gives empty runs.
    const QByteArray text(pattern);
    const qsizetype runs = text.count('~');
    const qsizetype fixed = text.size() - runs + qsizetype(sizeof TEST_CALL_711) - 1;
    const qsizetype run_size = qMax<qsizetype>(0, (size - fixed) / qMax<qsizetype>(runs, 1));
    const QByteArray unit(WHITE_SPACE);
    QByteArray run;
    run.reserve(run_size);
    // Only whole units are added, since a cut could split a multi-byte space; blanks make up the
    // rest. A run of 231 bytes holds 13 units of 17 bytes and 10 blanks.
    while (run.size() + unit.size() <= run_size)
        run.append(unit);
    run.append(QByteArray(run_size - run.size(), ' '));
    QByteArray out;
    for (const char c : text) {
        if (c == '~')
            out.append(run);
        else
            out.append(c);
    }
    // Bytes lost to the rounding of run_size become blanks between the template and the test call.
    return framed(
        out, [] { return QByteArray(); }, QByteArray(TEST_CALL_711), size);
}

// Widens each byte to a two-byte unit with a zero high byte, without a byte order mark: "A"
// becomes 41 00 in little-endian order and 00 41 in big-endian. This holds for ASCII input only.
QByteArray utf16(const QByteArray& ascii, bool little_endian)
{
    QByteArray out;
    for (const char c : ascii) {
        out.append(little_endian ? c : '\0');
        out.append(little_endian ? '\0' : c);
    }
    return out;
}

QByteArray random_token(Random& random, const char* alphabet, int alphabet_size, int length)
{
    // The bytes start out indeterminate; the loop below must fill each one.
    QByteArray token(length, Qt::Uninitialized);
    for (int k = 0; k < length; ++k)
        token[k] = alphabet[random.below(alphabet_size)];
    return token;
}

// The two generators that cycle through these words use a literal % 20, so a change in the number
// of entries must be made there too.
const char* const ROUTINE_WORDS[] = {"IPOfficeServer[1211]:",
                                     "SIP",
                                     "Rx:",
                                     "UDP",
                                     "10.0.11.5:5060",
                                     "->",
                                     "OPTIONS",
                                     "sip:10.0.11.2",
                                     "CMCallEvt:",
                                     "0000.042",
                                     "ConnectedTo:2011",
                                     "Trunk",
                                     "line",
                                     "channels",
                                     "free",
                                     "29",
                                     "of",
                                     "32",
                                     "Voicemail:",
                                     "mailbox"};

using Maker = std::function<QByteArray(qsizetype)>;

// The order of the add calls is the order callers see. Names must be unique, because the lookup
// stops at the first match. Filler lambdas may capture locals by reference, as framed finishes
// with them before it returns.
std::vector<std::pair<QByteArray, Maker>> makers()
{
    std::vector<std::pair<QByteArray, Maker>> list;
    const auto add = [&](const char* name, Maker maker) { list.emplace_back(QByteArray(name), std::move(maker)); };

    // Each token is well-formed Base64 that decodes to 18 zero bytes.
    add("base64_24", [](qsizetype size) {
        return framed(
            {}, [] { return QByteArray(24, 'A') + ' '; }, {}, size);
    });
    add("base64_mixed_lengths", [](qsizetype size) {
        Random random(1);
        static const int LENGTHS[] = {24, 25, 26, 27, 31, 32, 44, 64, 76, 100, 333};
        int k = 0;
        return framed(
            {},
            [&] {
                // k is raised here, before the ending is picked: the first token has 24 characters
                // and "==" with a newline, the second 25 and a blank, the third 26 and "=". With
                // 11 lengths and 3 endings, a pairing recurs after 33 tokens.
                QByteArray token = random_token(random, BASE64_ALPHABET, 64, LENGTHS[k++ % 11]);
                token.append(k % 3 == 0 ? "= " : k % 3 == 1 ? "==\n" : " ");
                return token;
            },
            {}, size);
    });
    // The pieces carry no separator, so they join into a single token as long as the payload,
    // apart from blanks where size is not a multiple of 64.
    add("base64_one_token", [](qsizetype size) {
        Random random(2);
        return framed(
            {}, [&] { return random_token(random, BASE64_ALPHABET, 64, 64); }, {}, size);
    });
    add("base64_of_utf16_text", [](qsizetype size) {
        int k = 0;
        return framed(
            {},
            [&] {
                // k goes up inside this statement, so the text numbered 0 is encoded big-endian,
                // number 1 little-endian, and so on in turn.
                const QByteArray text = "Dialled:2011 Usr:" + QByteArray::number(k++) + ":\"Ward\" Trunk 11 line";
                return utf16(text, k % 2 == 0).toBase64() + ' ';
            },
            {}, size);
    });
    add("base64_of_text_runs", [](qsizetype size) {
        int k = 0;
        return framed(
            {},
            [&] {
                // Control bytes cut the decoded text into short runs. The literal is split after
                // \x01 because the E of "Extn" would otherwise be read as part of the hex escape.
                return QByteArray("abcd\x01"
                                  "Extn:" +
                                  QByteArray::number(k++) + "\x02 efgh\x03ijkl")
                           .toBase64() +
                       ' ';
            },
            {}, size);
    });
    add("hex_dump", [](qsizetype size) {
        Random random(3);
        qsizetype offset = 0;
        return framed(
            {},
            [&] {
                // Each line is 78 bytes: offset, 16 byte pairs and the text column. At 1024 bytes,
                // 13 lines fit and 10 blanks follow.
                QByteArray line = QByteArray::number(offset, 16).rightJustified(8, '0') + "  ";
                QByteArray ascii;
                for (int k = 0; k < 16; ++k) {
                    const char b = char(random.below(256));
                    // The masks remove the sign bits where char is signed. The range test below
                    // likewise turns bytes from 0x80 up into a dot whether char is signed or not.
                    line.append(HEX_DIGITS[(b >> 4) & 0xF]).append(HEX_DIGITS[b & 0xF]).append(' ');
                    ascii.append(b >= 0x20 && b < 0x7F ? b : '.');
                }
                offset += 16;
                return line + " |" + ascii + "|\n";
            },
            {}, size);
    });
    // Token lengths run from 32 to 128 characters, odd ones included, since below(97) gives 0 to
    // 96.
    add("hex_tokens", [](qsizetype size) {
        Random random(4);
        return framed(
            {}, [&] { return random_token(random, HEX_DIGITS, 16, 32 + random.below(97)) + ' '; }, {}, size);
    });
    add("random_bytes", [](qsizetype size) {
        Random random(5);
        return framed(
            {},
            [&] {
                QByteArray chunk(8, Qt::Uninitialized);
                const quint64 bits = random.next();
                // Taking bytes by shifting, lowest first, keeps the payload independent of the
                // machine's byte order.
                for (int k = 0; k < 8; ++k)
                    chunk[k] = char(bits >> (8 * k));
                return chunk;
            },
            {}, size);
    });
    for (const bool little_endian : {true, false}) {
        // little_endian is captured by value because the generator runs after this loop has ended.
        add(little_endian ? "utf16le_text" : "utf16be_text", [little_endian](qsizetype size) {
            int k = 0;
            return framed(
                {}, [&] { return utf16(QByteArray(ROUTINE_WORDS[k++ % 20]) + " Dialled:2011 ", little_endian); }, {},
                size);
        });
    }
    // In these templates each "~" marks where white space goes. Here one run stands between the
    // word and the test call: 926 bytes of it at size 1024.
    add("ws_dialed_then_711", [](qsizetype size) { return white_space_template("dialed~", size); });
    add("ws_dialled_colon", [](qsizetype size) { return white_space_template("Dialled~:~\"~", size); });
    add("ws_dialled_digits", [](qsizetype size) { return white_space_template("Dialled~Digits~", size); });
    add("ws_failcause", [](qsizetype size) { return white_space_template("FailCause~:~", size); });
    add("ws_location", [](qsizetype size) { return white_space_template("Location~:~", size); });
    add("ws_usr", [](qsizetype size) { return white_space_template("Usr~:~238~:~", size); });
    add("ws_extn", [](qsizetype size) { return white_space_template("Extn~:~238~:~130~:~TDM~:~", size); });
    add("ws_called", [](qsizetype size) { return white_space_template("ConnectedTo~:~\"~", size); });
    add("ws_elin", [](qsizetype size) { return white_space_template("ELIN~:~", size); });
    add("ws_911_alarm", [](qsizetype size) { return white_space_template("911~alar~", size); });
    add("ws_alarm_words", [](qsizetype size) { return white_space_template("no~chan call~block~", size); });
    // Labels follow one another without values, and the single quote in each piece finds its
    // partner only in the next piece.
    add("repeated_labels", [](qsizetype size) {
        return framed(
            {},
            [] {
                return QByteArray("Dialled:Dialed Digits:FailCause:Location:Usr:Extn:Called:ConnectedTo:"
                                  "Destination:ELIN:\"");
            },
            QByteArray(TEST_CALL_711), size);
    });
    // Includes near misses, such as keywords joined without a gap and 7111 in place of 711. There
    // is no test call at the end.
    add("repeated_keywords", [](qsizetype size) {
        return framed(
            {},
            [] {
                return QByteArray("emergency dialed dialled 911 call alarm event failcause no channel call blocked "
                                  "dialeddialled emergencyemergency 7111 ");
            },
            {}, size);
    });
    // Each piece breaks off at "*7", so the complete *711 first appears in the tail.
    add("repeated_ones", [](qsizetype size) {
        return framed(
            {}, [] { return QByteArray("1111111111111111ed:*7 "); }, QByteArray(TEST_CALL_711), size);
    });
    // The filler holds no line break, so the payload is one line up to its end.
    add("one_long_line", [](qsizetype size) {
        int k = 0;
        return framed(
            {}, [&] { return QByteArray(ROUTINE_WORDS[k++ % 20]) + ' '; }, QByteArray(TEST_CALL_711), size);
    });
    add("long_field_values", [](qsizetype size) {
        // Values that run on without their end: no colon after the user's extension, no "P" after
        // the module's digits, no closing quote after the location.
        const qsizetype third = size / 3;
        // The 14 and 13 are the lengths of the literals in front, so each value with its label
        // fills a third. At 1024 bytes that makes 327 letters, 328 digits and, after the location
        // label, 331 more letters.
        QByteArray out = "Emergency Usr:" + QByteArray(third - 14, 'a');
        out += " Extn:1:2:3:M" + QByteArray(third - 13, '1');
        out += " Location:\"";
        return framed(
            out, [] { return QByteArray("b"); }, {}, size);
    });
    add("record_flood", [](qsizetype size) {
        return framed(
            {}, [] { return QByteArray(FULL_RECORD) + '\n'; }, {}, size);
    });
    // Full Unicode lowercasing turns this one character into two code points, so lowered text can
    // be longer than its source and offsets between the two no longer match.
    add("dotted_capital_i", [](qsizetype size) {
        return framed(
            {}, [] { return QByteArray("\xC4\xB0"); }, QByteArray(TEST_CALL_711), size);
    });
    add("utf8_text", [](qsizetype size) {
        return framed(
            {},
            [] {
                // Mixes characters of one to four bytes. The literal is broken before "aled"
                // because its "a" would extend the hex escape.
                return QByteArray("\xD0\x92\xD1\x8B\xD0\xB7\xD0\xBE\xD0\xB2 \xE5\xB1\xB1\xE7\x94\xB0 D\xC4\xB1"
                                  "aled "
                                  "\xF0\x9F\x93\x9E \xC4\xB0lkay \xE2\x84\xAA\xC5\xBF ");
            },
            QByteArray(TEST_CALL_711), size);
    });
    add("invalid_utf8", [](qsizetype size) {
        return framed(
            {},
            [] {
                // Combines sequences cut short, a stray continuation byte, a byte that UTF-8 never
                // uses and an encoded surrogate.
                return QByteArray("\xE2\x82"
                                  "A\xF0\x9F\x93"
                                  "\xC3\x80\x80\xFF\xED\xA0\x80 ");
            },
            {}, size);
    });
    add("short_runs_distinct", [](qsizetype size) {
        int k = 0;
        // Base 36 padded with "r" gives rrr0, rrr1 and, for 36, rr10. Each run is four characters
        // and a control byte, so 1 MiB holds 209715 of them, still within four digits.
        return framed(
            {}, [&] { return QByteArray::number(k++, 36).rightJustified(4, 'r') + '\x01'; }, {}, size);
    });
    // Has the same five-byte layout as short_runs_distinct, so a gap between their timings points
    // to the variety of the runs and not to their number.
    add("short_runs_same", [](qsizetype size) {
        return framed(
            {}, [] { return QByteArray("abcd\x01"); }, {}, size);
    });
    // The record comes after the zero bytes, so code that stops at the first NUL would miss it.
    add("nul_bytes", [](qsizetype size) {
        return framed(
            {}, [] { return QByteArray(64, '\0'); }, QByteArray(FULL_RECORD), size);
    });
    return list;
}

} // namespace

QList<QByteArray> hostile_shape_names()
{
    QList<QByteArray> names;
    for (const auto& [name, maker] : makers())
        names.append(name);
    return names;
}

// The name must match exactly, including case. Only the matching generator runs; building the
// table produces no payload.
QByteArray hostile_payload(const QByteArray& shape, qsizetype size)
{
    for (const auto& [name, maker] : makers()) {
        if (name == shape)
            return maker(size);
    }
    return {};
}

} // namespace olvane::bench
