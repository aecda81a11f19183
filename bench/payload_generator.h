#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <cstdint>

// Deterministic syslog-like payloads for the benchmarks and the corpus: the same seed gives the
// same bytes on every machine (its own generator, no std distributions).
namespace olvane::bench {

class PayloadGenerator
{
public:
    explicit PayloadGenerator(quint64 seed);

    // One routine syslog line of IP Office or of the Linux server beside it.
    QByteArray routine_line();
    // `size` bytes of binary noise (the whole byte range) with embedded ASCII, UTF-16LE/BE strings,
    // NUL padding and Base64 tokens, one piece every 16 to 96 bytes; with
    // `carry_emergency`, now and then an emergency record among them, plain or in Base64.
    QByteArray binary_payload(int size, bool carry_emergency);
    // An emergency-call record in one of the wordings that the recogniser knows, plain text.
    QByteArray emergency_record();
    // Text made of field labels, numbers and awkward Unicode (white space of every kind, dotless
    // and dotted i, other digits, invalid bytes) for the corners of the rules.
    QByteArray mixed_text();

    quint64 next();
    int below(int bound);
    bool chance(int percent);

private:
    template <typename T, size_t N> const T& pick(const T (&items)[N]) { return items[below(static_cast<int>(N))]; }
    QByteArray timestamp();
    QByteArray number(int min_digits, int max_digits);
    QByteArray white_space();

    quint64 state_;
};

} // namespace olvane::bench
