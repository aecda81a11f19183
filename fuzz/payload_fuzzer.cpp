// Arbitrary bytes through decoding, recognition, parsing and the fingerprint text: none of them may
// crash, hang or trip a sanitizer, and their results must keep the shapes the pipeline relies on.
#include "base/event_summary.h"
#include "base/unicode_text.h"
#include "intake/event_parsing.h"
#include "intake/payload_decoding.h"
#include "intake/recognition.h"

#include <QDateTime>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace olvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArrayView payload(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QString text = strip_white_space(decode_avaya_message(payload));
    // The searchable text never holds NUL and is valid UTF-16.
    if (text.contains(QChar(0)) || text != QString::fromUtf8(text.toUtf8()))
        std::abort();
    const QString fingerprint = collapse_white_space(text);
    if (fingerprint.isEmpty() != text.isEmpty())
        std::abort();
    const bool emergency = !text.isEmpty() && looks_like_emergency(text);
    // The hand-written search inside recognition must answer as the rules' regular expressions do.
    if (looks_like_emergency(text) != _looks_like_emergency_by_patterns(text))
        std::abort();
    // Parse every text, not only recognised ones, so that the field patterns see all inputs.
    // A fixed time keeps the run deterministic and spares a time-zone lookup per input.
    static const QDateTime received_at(QDate(2024, 1, 2), QTime(15, 4, 5));
    const EventRecord event = parse_emergency_message(text, QStringLiteral("127.0.0.1"), received_at);
    if (event.received_at != QStringLiteral("2024-01-02 03:04:05 PM"))
        std::abort();
    if (event.dialed.isEmpty() || event.result.isEmpty() || event.raw_message != text)
        std::abort();
    if (emergency)
        (void)format_event(event, QString());
    (void)_printable_runs(payload);
    return 0;
}
