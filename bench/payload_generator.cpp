/*
 * Builds syslog-like byte strings by drawing from small text tables and from one 64-bit state.
 * Each draw, whether through below, chance or pick, ends in next and moves that state on, so a
 * payload depends on the seed and on what was drawn before it. Adding, removing or reordering a
 * draw, or changing the length of a table, therefore changes the later output for the same seed.
 * The larger payloads reuse the smaller makers: a binary payload can embed a whole emergency
 * record.
 */
#include "payload_generator.h"

#include <cstdarg>
#include <cstdio>

namespace olvane::bench {

namespace {

const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const HOSTS[] = {"ipo-500v2", "ipo-srv01", "seserver", "IPOffice-Primary", "10.0.11.2"};
// Several bodies hold 911 or 11 inside longer numbers or beside call words, as in Dialled:2011,
// without being emergency records. They are appended as plain data; the last one has a percent
// sign and must not be used as a printf format.
const char* const ROUTINE_BODIES[] = {
    "IPOfficeServer[1211]: 11:12:13 1245678mS SIP Rx: UDP 10.0.11.5:5060 -> 10.0.11.2:5060 OPTIONS sip:10.0.11.2",
    "systemd[1]: Started Session 11 of user root.",
    "sshd[2211]: Accepted publickey for admin from 10.1.1.11 port 51122 ssh2",
    "IPOfficeServer[1211]: CMCallEvt: 0000.042 Dialled:2011 ConnectedTo:2011 Usr:2011:\"Reception\"",
    "IPOfficeServer[1211]: CALL: 2024/01/11 10:11:12,00:00:31,002,2011,O,2011,2011,,,,0,,\"\"",
    "kernel: [ 1111.911001] eth0: link up, 1000 Mbps, full-duplex",
    "CRON[4411]: (root) CMD (/usr/lib/ipoffice/backup.sh > /dev/null 2>&1)",
    "IPOfficeServer[1211]: Voicemail: mailbox 211 new message from 9115550100",
    "IPOfficeServer[1211]: Alarm: Licence Server connection restored (code 11)",
    "IPOfficeServer[1211]: PRN: Extn:2011 registered H323 phone 9611G from 10.0.11.40",
    "webcontrol[811]: login succeeded for user Administrator from 10.0.11.30",
    "IPOfficeServer[1211]: Trunk 11 line 1: call redialed:2011 Dialled Digits:2011",
    "rsyslogd: action 'action-1-builtin:omfwd' resumed (module 'builtin:omfwd')",
    "IPOfficeServer[1211]: DSP usage 11% channels free 29 of 32",
};
const char* const NAMES[] = {"Olvane Test",
                             "Front Desk",
                             "Jos\xC3\xA9 Mart\xC3\xADnez",
                             "D\xC4\xB1m\xC4\xB1tr\xC4\xB1",
                             "\xC4\xB0lkay",
                             "\xE5\xB1\xB1\xE7\x94\xB0 \xE5\xA4\xAA\xE9\x83\x8E",
                             "Lab 2",
                             "Nurse Station",
                             "  Ward 7  ",
                             "K\xC3\xBChl Raum"};
const char* const LOCATIONS[] = {
    "Test Location", "Building A Floor 2", "Main Lobby", "Warehouse \xE2\x80\x93 Dock 4", "", "Clinic\xC2\xA0North"};
const char* const CAUSES[] = {"Test - No actual call", "No channel", "Call barred", "Busy", "", "Network out of order"};
const char* const TYPES[] = {"TDM", "SIP", "H323", "IPDECT", "Analog"};
// These entries are used as printf formats, so each needs exactly one %s and no other conversion.
const char* const DIALED_FORMS[] = {"Dialled:%s",  "Dialed:%s",   "Dialled: \"%s\"", "Dialled Digits:\"%s\"",
                                    "dialed : %s", "DIALLED:'%s'"};
const char* const EMERGENCY_NUMBERS[] = {"911", "*911", "9911", "*711", "112", "11"};
// Two literals are split after their hex escapes because the next letter, a or A, is itself a hex
// digit and would be read as part of the escape.
const char* const MIXED_PIECES[] = {"Dialled:",
                                    "Dialed",
                                    "Dialled Digits:",
                                    "FailCause:",
                                    "Usr:",
                                    "Extn:",
                                    "Location:",
                                    "ELIN:",
                                    "Called:",
                                    "ConnectedTo:",
                                    "Destination:",
                                    "911",
                                    "*711",
                                    "711",
                                    "9911",
                                    "11",
                                    "emergency",
                                    "EMERGENCY",
                                    "call blocked",
                                    "no channel",
                                    "alarm",
                                    "event",
                                    "call",
                                    "Disconnected",
                                    "M1P30",
                                    "M12P4",
                                    ":",
                                    "\"",
                                    "'",
                                    "*",
                                    "TDM",
                                    "238",
                                    "D\xC4\xB1"
                                    "aled",
                                    "D\xC4\xB0"
                                    "ALED",
                                    "\xE2\x84\xAA",
                                    "\xC5\xBF",
                                    "\xD9\xA3",
                                    "\xEF\xBC\x99",
                                    "\xCC\x87",
                                    "\xE2\x80\x8B",
                                    "\xE1\xA0\x8E",
                                    "\xEF\xBB\xBF",
                                    "\xF0\x9F\x93\x9E",
                                    "\xCE\xA3",
                                    "\x1C",
                                    "\x1F",
                                    "\x7F"};
// The plain space stands here three times among 13 entries, which gives it more weight than the
// others.
const char* const WHITE_SPACES[] = {
    " ",   " ", " ", "  ", "\t", "\n", "\r\n", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\x83", "\xC2\x85", "\xE2\x80\xA8",
    "\x0B"};
// The array has 65 elements with its terminator, so callers index it with below(64); pick would
// now and then return the NUL.
const char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

QByteArray printf_bytes(const char* format, ...)
{
    char buffer[256];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    // vsnprintf returns the length the full text would have had, or a negative value on error. The
    // bound turns 300 into the 255 bytes really written, and an error into an empty result.
    return QByteArray(buffer, qBound(0, length, int(sizeof buffer) - 1));
}

// Pairs each byte with a zero byte, so "A" becomes 41 00 in little endian and 00 41 in big endian.
// Nothing is decoded first: a UTF-8 character of two bytes becomes two units.
QByteArray utf16(const QByteArray& ascii, bool little_endian)
{
    QByteArray out;
    for (const char c : ascii) {
        if (little_endian) {
            out.append(c);
            out.append('\0');
        } else {
            out.append('\0');
            out.append(c);
        }
    }
    return out;
}

} // namespace

PayloadGenerator::PayloadGenerator(quint64 seed) : state_(seed) {}

// splitmix64: small, fast and the same everywhere.
quint64 PayloadGenerator::next()
{
    // The step is odd and the sum wraps at 64 bits, so a seed of 0 works too and the state takes
    // all 2^64 values before it repeats. The mixing below changes only the copy.
    quint64 z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Gives 0 to bound - 1. The bound must be positive: 0 would divide by zero, and a negative one
// would turn into a huge unsigned divisor.
int PayloadGenerator::below(int bound)
{
    return static_cast<int>(next() % static_cast<quint64>(bound));
}

// The strict comparison makes 0 never true and 100 always true; either way one draw is spent.
bool PayloadGenerator::chance(int percent)
{
    return below(100) < percent;
}

// Both limits are inclusive and leading zeros can occur, so the result is a digit string rather
// than a value. Equal limits still spend a draw on the length.
QByteArray PayloadGenerator::number(int min_digits, int max_digits)
{
    QByteArray out;
    const int digits = min_digits + below(max_digits - min_digits + 1);
    for (int k = 0; k < digits; ++k)
        out.append(static_cast<char>('0' + below(10)));
    return out;
}

QByteArray PayloadGenerator::timestamp()
{
    // The priority is facility times 8 plus severity, from 0 to 191; facility 1 with severity 5
    // gives <13>. Days stop at 28 so that the date exists in every month.
    return printf_bytes("<%d>%s %2d %02d:%02d:%02d", 8 * below(24) + below(8), pick(MONTHS), 1 + below(28), below(24),
                        below(60), below(60));
}

QByteArray PayloadGenerator::white_space()
{
    // A single space comes out in about 85 % of cases: the 80 % here plus 3 of 13 table entries in
    // the remaining 20 %.
    return chance(80) ? QByteArray(" ") : QByteArray(pick(WHITE_SPACES));
}

QByteArray PayloadGenerator::routine_line()
{
    QByteArray line = timestamp() + ' ' + pick(HOSTS) + ' ' + pick(ROUTINE_BODIES);
    if (chance(20))
        line += " seq=" + number(1, 6);
    if (chance(5))
        line += '\n';
    return line;
}

QByteArray PayloadGenerator::emergency_record()
{
    QByteArray record = timestamp() + ' ' + pick(HOSTS) + " IPOfficeServer[1211]: ";
    // Drawn here but used further down in the dialled field, so the opening wording and the number
    // are independent of each other.
    const char* number_text = pick(EMERGENCY_NUMBERS);
    switch (below(4)) {
    case 0:
        record += "Emergency call blocked!";
        break;
    case 1:
        record += "TEST ONLY - Emergency call blocked!";
        break;
    case 2:
        record += "911 alarm";
        break;
    default:
        record += "CALL:";
        break;
    }
    // Puts the separator before the text, so the record does not end in white space however many
    // optional fields are left out.
    const auto field = [&](const QByteArray& text) {
        record += white_space();
        record += text;
    };
    if (chance(80))
        field("Location:\"" + QByteArray(pick(LOCATIONS)) + '"');
    // The one field that is always present; those around it are each subject to chance.
    field(printf_bytes(pick(DIALED_FORMS), number_text));
    if (chance(60))
        field("FailCause:\"" + QByteArray(pick(CAUSES)) + '"');
    // Drawn even if no field uses it, and shared so that the user and extension fields usually
    // name the same number.
    const QByteArray extension = number(2, 5);
    if (chance(85))
        field("Usr:" + extension + ":\"" + pick(NAMES) + '"');
    if (chance(75)) {
        QByteArray extn = "Extn:" + (chance(80) ? extension : number(2, 5));
        // The three parts that follow are dropped independently, so a part's position does not
        // tell what it is: Extn:201:SIP:M1P30 has no number in the middle.
        if (chance(90))
            extn += ':' + number(2, 4);
        if (chance(85))
            extn += ':' + QByteArray(pick(TYPES));
        if (chance(85))
            extn += printf_bytes(":M%dP%d", below(16), 1 + below(48));
        field(extn);
    }
    if (chance(25))
        field("ConnectedTo:\"" + number(3, 10) + '"');
    if (chance(20))
        field("ELIN:" + number(10, 10));
    if (chance(10))
        field("Disconnected");
    return record;
}

QByteArray PayloadGenerator::binary_payload(int size, bool carry_emergency)
{
    QByteArray out;
    // The last piece can run past the requested size, and the extra room usually saves a
    // reallocation before the cut at the end.
    out.reserve(size + 256);
    while (out.size() < size) {
        // Binary noise over the whole byte range between the embedded pieces.
        const int noise = 16 + below(80);
        for (int k = 0; k < noise; ++k)
            out.append(static_cast<char>(below(256)));
        // ASCII text has two of the eight cases and so comes up twice as often as each other kind
        // of piece.
        switch (below(8)) {
        case 0:
        case 1:
            // Without carry_emergency the chance is not drawn at all, so the flag also changes the
            // bytes that follow for the same seed. With it, about 1 piece in 40 is a plain
            // emergency record.
            out.append(carry_emergency && chance(10) ? emergency_record()
                                                     : QByteArray(pick(ROUTINE_BODIES)).left(8 + below(40)));
            break;
        case 2:
            out.append(utf16(QByteArray(pick(ROUTINE_BODIES)).left(6 + below(20)), true));
            break;
        case 3:
            out.append(utf16(QByteArray(pick(HOSTS)), false));
            break;
        case 4: { // Base64 of a text or of binary
            // The second form is the hex text of two draws, at most 32 characters and sometimes
            // fewer, as leading zeros are not written.
            QByteArray inner = chance(50) ? QByteArray(pick(ROUTINE_BODIES)).left(18 + below(40))
                                          : QByteArray::number(next(), 16) + QByteArray::number(next(), 16);
            // Replaces the text before the UTF-16 step, so a hidden record can be widened as well
            // and then needs both layers undone.
            if (carry_emergency && chance(10))
                inner = emergency_record();
            if (chance(20))
                inner = utf16(inner, chance(50));
            // Padding matters only when the length is not a multiple of 3: 18 bytes give 24
            // characters without any, 19 bytes give 26 and two equals signs, which are left off in
            // 30 % of cases.
            out.append(inner.toBase64(chance(30) ? QByteArray::OmitTrailingEquals : QByteArray::Base64Encoding));
            break;
        }
        case 5: { // a run of Base64 characters of any length
            // Lengths run from 20 to 31, including 21, 25 and 29, which no Base64 encoder
            // produces.
            const int count = 20 + below(12);
            for (int k = 0; k < count; ++k)
                out.append(BASE64_ALPHABET[below(64)]);
            break;
        }
        case 6:
            out.append(QByteArray(1 + below(12), '\0'));
            break;
        default:
            out.append(number(1, 8));
            break;
        }
    }
    // Cuts the overrun to the exact size, possibly in the middle of a piece, so an embedded record
    // near the end may be incomplete.
    out.truncate(size);
    return out;
}

QByteArray PayloadGenerator::mixed_text()
{
    QByteArray out;
    // From 3 to 26 pieces; labels and odd characters take five of the eight cases below.
    const int pieces = 3 + below(24);
    for (int k = 0; k < pieces; ++k) {
        switch (below(8)) {
        case 0:
            out += pick(WHITE_SPACES);
            break;
        case 1:
            out += number(1, 4);
            break;
        case 2:
            // The control range includes 0. Adding it as a char keeps it as a NUL byte within the
            // text.
            out += static_cast<char>(chance(50) ? 0x80 + below(128) : below(32)); // invalid or control byte
            break;
        default:
            out += pick(MIXED_PIECES);
            break;
        }
        // Without the space, neighbouring pieces run together: "*" and "711" become one token, and
        // a digit can attach itself to a number.
        if (chance(40))
            out += ' ';
    }
    // Encodes the finished text as a whole, so its labels show only after decoding.
    if (chance(10))
        out = out.toBase64();
    return out;
}

} // namespace olvane::bench
