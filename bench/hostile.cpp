// olvane_hostile [--shape NAME]... [--sizes 1,64,1024] [--min-seconds S] [--write-corpus FILE [--corpus-sizes 1,64]]
// Times decode, strip, recognise and parse (parse always, so that the field patterns see every shape)
// of each hostile payload shape at each size in KiB, on one thread, and prints per shape the CPU time
// per KiB in microseconds at each size and the time of one payload at the largest. With
// --write-corpus it writes the shapes at the corpus sizes as an olvane_classify corpus instead.
#include "corpus_file.h"
#include "hostile_shapes.h"

#include "base/unicode_text.h"
#include "intake/event_parsing.h"
#include "intake/payload_decoding.h"
#include "intake/recognition.h"

#include <QDateTime>
#include <QFile>

#include <cstdio>
#include <cstring>
#include <ctime>

using namespace olvane;
using namespace olvane::bench;

namespace {

// CPU time of the calling thread in seconds, so time spent preempted or waiting is not charged to
// a payload. A single reading means little; main subtracts two.
double thread_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Takes one payload through the stages in order. The result merges recognition with whether a
// dialled number was parsed; it is no verdict on the payload, and main ignores it.
bool run_once(const QByteArray& payload)
{
    // Built on the first call and then reused, so later runs do not pay for it and the parser gets
    // the same arrival time each run.
    static const QDateTime received_at(QDate(2024, 1, 2), QTime(15, 4, 5));
    const QString text = strip_white_space(decode_avaya_message(payload));
    const bool emergency = !text.isEmpty() && looks_like_emergency(text);
    const EventRecord event = parse_emergency_message(text, QStringLiteral("127.0.0.1"), received_at);
    return emergency != event.dialed.isEmpty();
}

// Turns a comma-separated list of KiB into bytes: "1,64" gives 1024 and 65536. An item that is not
// a number becomes 0. The list has at least one entry even for empty text, which sizes.last() in
// main relies on.
QList<qsizetype> parse_sizes(const char* list)
{
    QList<qsizetype> sizes;
    for (const QByteArray& item : QByteArray(list).split(','))
        sizes.append(item.toLongLong() * 1024);
    return sizes;
}

} // namespace

int main(int argc, char** argv)
{
    QList<QByteArray> shapes;
    QList<qsizetype> sizes = parse_sizes("1,64,1024");
    QList<qsizetype> corpus_sizes = parse_sizes("1,64");
    double min_seconds = 0.2;
    const char* corpus_path = nullptr;
    // An option with a value takes the next argument through ++k. One that stands last without its
    // value falls through to the usage text and exit code 2.
    for (int k = 1; k < argc; ++k) {
        const bool has_value = k + 1 < argc;
        if (std::strcmp(argv[k], "--shape") == 0 && has_value) {
            shapes.append(argv[++k]);
        } else if (std::strcmp(argv[k], "--sizes") == 0 && has_value) {
            sizes = parse_sizes(argv[++k]);
        } else if (std::strcmp(argv[k], "--corpus-sizes") == 0 && has_value) {
            corpus_sizes = parse_sizes(argv[++k]);
        } else if (std::strcmp(argv[k], "--min-seconds") == 0 && has_value) {
            min_seconds = std::strtod(argv[++k], nullptr);
        } else if (std::strcmp(argv[k], "--write-corpus") == 0 && has_value) {
            corpus_path = argv[++k];
        } else {
            std::fprintf(stderr, "usage: olvane_hostile [--shape NAME]... [--sizes 1,64,1024] [--min-seconds S] "
                                 "[--write-corpus FILE [--corpus-sizes 1,64]]\n");
            return 2;
        }
    }
    // Names are checked before any work, so a misspelt shape stops the run before a file is
    // truncated or time is spent measuring.
    const QList<QByteArray> known = hostile_shape_names();
    if (shapes.isEmpty())
        shapes = known;
    for (const QByteArray& shape : shapes) {
        if (!known.contains(shape)) {
            std::fprintf(stderr, "olvane_hostile: unknown shape %s\n", shape.constData());
            return 2;
        }
    }

    // Writing a corpus replaces measuring: records go in shape by shape, each at the corpus sizes
    // in turn, and the program ends without using --sizes or --min-seconds.
    if (corpus_path) {
        Corpus corpus;
        for (const QByteArray& shape : shapes) {
            for (const qsizetype size : corpus_sizes)
                corpus.records.push_back({0, MIXED_TEXT, hostile_payload(shape, size)});
        }
        QFile file(QString::fromLocal8Bit(corpus_path));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(serialise_corpus(corpus)) < 0) {
            std::fprintf(stderr, "olvane_hostile: %s\n", qPrintable(file.errorString()));
            return 1;
        }
        return 0;
    }

    std::printf("%-24s", "shape (us per KiB)");
    for (const qsizetype size : sizes)
        std::printf(" %9lld KiB", static_cast<long long>(size / 1024));
    std::printf("   ms at %lld KiB\n", static_cast<long long>(sizes.last() / 1024));
    for (const QByteArray& shape : shapes) {
        std::printf("%-24s", shape.constData());
        double last_ms = 0;
        for (const qsizetype size : sizes) {
            const QByteArray payload = hostile_payload(shape, size);
            run_once(hostile_payload(shape, 1024)); // compiles the patterns
            int runs = 0;
            const double start = thread_seconds();
            double elapsed = 0;
            // The body runs at least once, however small min_seconds is. With 0.2 s asked and 0.03
            // s per run it stops after 7 runs at 0.21 s, and the division gives back 0.03 s.
            do {
                run_once(payload);
                ++runs;
                elapsed = thread_seconds() - start;
            } while (elapsed < min_seconds);
            const double per_run = elapsed / runs;
            last_ms = per_run * 1e3;
            // A run of 0.032 s on 64 KiB prints 32000 / 64 = 500 us per KiB. Linear work keeps the
            // columns of a row about level; figures that climb with size show super-linear work.
            std::printf(" %13.2f", per_run * 1e6 / (double(size) / 1024));
            std::fflush(stdout);
        }
        std::printf("   %9.2f\n", last_ms);
    }
    return 0;
}
