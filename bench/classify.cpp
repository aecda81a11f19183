// olvane_classify CORPUS [--limit N]
// Runs decode, strip, recognise and, for recognised payloads, parse over a corpus, single-threaded,
// three times, and prints one JSON line: the median pass's messages per second, the number of
// recognised payloads and SHA-256 digests of the searchable texts and of the parsed fields.
#include "corpus_file.h"

#include "base/unicode_text.h"
#include "intake/event_parsing.h"
#include "intake/payload_decoding.h"
#include "intake/recognition.h"

#include <QCryptographicHash>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

using namespace olvane;
using namespace olvane::bench;

namespace {

// Keep this odd, so that PASSES / 2 is the true middle of the sorted rates: index 1 of 3.
constexpr int PASSES = 3;
// The separators mark where one value ends in the hashed data. Without them "ab" followed by "c"
// would give the same digest as "a" followed by "bc".
constexpr char RECORD_SEPARATOR = '\x1E';
constexpr char UNIT_SEPARATOR = '\x1F';

struct Outcome
{
    QString text;
    std::optional<EventRecord> event;
};

// Each step works on the result of the one before. A payload that is empty after stripping, or
// isn't recognised, keeps its text but has no event.
Outcome classify(const QByteArray& payload)
{
    Outcome outcome;
    outcome.text = strip_white_space(decode_avaya_message(payload));
    if (!outcome.text.isEmpty() && looks_like_emergency(outcome.text))
        outcome.event = parse_emergency_message(outcome.text, QStringLiteral("127.0.0.1"));
    return outcome;
}

// An empty value still adds its separator, so the same text in a different field changes the
// digest.
void add_field(QCryptographicHash& hash, const QString& value)
{
    hash.addData(value.toUtf8());
    hash.addData(QByteArrayView(&UNIT_SEPARATOR, 1));
}

} // namespace

int main(int argc, char** argv)
{
    const char* path = nullptr;
    qint64 limit = -1;
    // A second path, an unknown option or a --limit without a value clears the path and ends the
    // loop, which leads to the usage message and exit code 2.
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--limit") == 0 && k + 1 < argc)
            limit = std::strtoll(argv[++k], nullptr, 10);
        else if (!path && argv[k][0] != '-')
            path = argv[k];
        else
            path = nullptr, k = argc;
    }
    if (!path || limit < -1) {
        std::fprintf(stderr, "usage: olvane_classify CORPUS [--limit N]\n");
        return 2;
    }
    QString error;
    const std::optional<Corpus> corpus = read_corpus_file(QString::fromLocal8Bit(path), limit, &error);
    if (!corpus) {
        std::fprintf(stderr, "olvane_classify: %s: %s\n", path, qPrintable(error));
        return 1;
    }

    // Sized before the passes so that no pass pays for growing it. Each pass overwrites the
    // outcomes, and the digests come from the last one.
    std::vector<Outcome> outcomes(corpus->records.size());
    std::vector<double> rates;
    for (int pass = 0; pass < PASSES; ++pass) {
        const auto start = std::chrono::steady_clock::now();
        for (size_t k = 0; k < corpus->records.size(); ++k)
            outcomes[k] = classify(corpus->records[k].payload);
        const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
        // The check avoids a division by zero if the clock didn't advance. 50000 records in 0.25 s
        // give 200000 messages per second.
        rates.push_back(seconds.count() > 0 ? double(corpus->records.size()) / seconds.count() : 0.0);
    }
    std::sort(rates.begin(), rates.end());

    // Hashing happens after the timed passes. The text digest covers every record, the field
    // digest only those with an event.
    QCryptographicHash texts(QCryptographicHash::Sha256);
    QCryptographicHash fields(QCryptographicHash::Sha256);
    qint64 emergency = 0;
    for (const Outcome& outcome : outcomes) {
        texts.addData(outcome.text.toUtf8());
        texts.addData(QByteArrayView(&RECORD_SEPARATOR, 1));
        if (!outcome.event)
            continue;
        ++emergency;
        const EventRecord& e = *outcome.event;
        // The order is part of the digest, so moving, adding or removing a field changes it for
        // the same corpus. received_at and raw_message are not included, so a difference in them
        // doesn't show.
        for (const QString* value :
             {&e.dialed, &e.result, &e.failure_cause, &e.user_name, &e.user_extension, &e.base_extension,
              &e.extension_id, &e.telephone_type, &e.module, &e.port, &e.location, &e.called_number, &e.elin})
            add_field(fields, *value);
        fields.addData(QByteArrayView(&RECORD_SEPARATOR, 1));
    }
    std::printf("{\"messages_per_second\": %.1f, \"emergency\": %lld, \"text_digest\": \"%s\", "
                "\"fields_digest\": \"%s\"}\n",
                rates[PASSES / 2], static_cast<long long>(emergency), texts.result().toHex().constData(),
                fields.result().toHex().constData());
    return 0;
}
