// olvane_make_corpus OUTPUT [--records N] [--seed S]
// Writes a classification corpus that depends only on its seed: routine syslog lines, 1 KiB binary
// payloads, emergency records and awkward mixed text.
#include "corpus_file.h"
#include "payload_generator.h"

#include <QFile>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace olvane::bench;

// Parses the arguments, then draws each record from one seeded generator: a roll picks the kind
// and further draws make the payload. Kind and payload share the one sequence, so an added or
// moved draw changes the records after it. The corpus is held in memory and written in one go; the
// exit code is 2 for bad usage and 1 for a file error.
int main(int argc, char** argv)
{
    const char* output = nullptr;
    unsigned long records = 20000;
    unsigned long seed = 1;
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--records") == 0 && k + 1 < argc)
            records = std::strtoul(argv[++k], nullptr, 10);
        else if (std::strcmp(argv[k], "--seed") == 0 && k + 1 < argc)
            seed = std::strtoul(argv[++k], nullptr, 10);
        else if (!output && argv[k][0] != '-')
            output = argv[k];
        else
            output = nullptr, k = argc;
    }
    // Also reached after an unknown option, a second path or an option without its value, since
    // these clear the output and end the loop.
    if (!output) {
        std::fprintf(stderr, "usage: olvane_make_corpus OUTPUT [--records N] [--seed S]\n");
        return 2;
    }

    Corpus corpus;
    // The generator gets the narrowed 32-bit seed, the same value that the corpus stores.
    corpus.seed = static_cast<quint32>(seed);
    PayloadGenerator generator(corpus.seed);
    corpus.records.reserve(records);
    for (unsigned long k = 0; k < records; ++k) {
        CorpusRecord record;
        // The limits are cumulative: 60 % routine, 12 % binary, 15 % emergency and 13 % mixed.
        const int roll = generator.below(100);
        if (roll < 60) {
            record.kind = ROUTINE_LINE;
            record.payload = generator.routine_line();
        } else if (roll < 72) {
            record.kind = BINARY_PAYLOAD;
            record.payload = generator.binary_payload(1024, true);
        } else if (roll < 87) {
            record.kind = EMERGENCY_RECORD;
            record.flags = FLAG_MEANT_AS_EMERGENCY;
            record.payload = generator.emergency_record();
        } else {
            record.kind = MIXED_TEXT;
            record.payload = generator.mixed_text();
        }
        corpus.records.push_back(std::move(record));
    }

    QFile file(QString::fromLocal8Bit(output));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(serialise_corpus(corpus)) < 0) {
        std::fprintf(stderr, "olvane_make_corpus: %s\n", qPrintable(file.errorString()));
        return 1;
    }
    return 0;
}
