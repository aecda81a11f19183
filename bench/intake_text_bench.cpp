// Decode + recognise (and parse, for emergency records) per payload kind, single-threaded. Each
// benchmark cycles through a pool of generated payloads so that one lucky input does not decide.
#include "payload_generator.h"

#include "base/unicode_text.h"
#include "intake/event_parsing.h"
#include "intake/payload_decoding.h"
#include "intake/recognition.h"

#include <QDateTime>

#include <benchmark/benchmark.h>

#include <functional>
#include <vector>

using namespace olvane;
using namespace olvane::bench;

namespace {

constexpr int POOL_SIZE = 256;

std::vector<QByteArray> pool(const std::function<QByteArray(PayloadGenerator&)>& make)
{
    PayloadGenerator generator(42);
    std::vector<QByteArray> payloads;
    for (int k = 0; k < POOL_SIZE; ++k)
        payloads.push_back(make(generator));
    return payloads;
}

// How the parser gets its time: it reads the clock itself, or it is given the arrival time.
enum class Clock
{
    read,
    given
};

void run_pool(benchmark::State& state, const std::vector<QByteArray>& payloads, bool parse, Clock clock = Clock::read)
{
    const QDateTime arrival = QDateTime::currentDateTime();
    size_t k = 0;
    qint64 bytes = 0;
    for (auto _ : state) {
        const QByteArray& payload = payloads[k++ % payloads.size()];
        bytes += payload.size();
        const QString text = strip_white_space(decode_avaya_message(payload));
        const bool emergency = !text.isEmpty() && looks_like_emergency(text);
        benchmark::DoNotOptimize(emergency);
        if (parse && emergency) {
            EventRecord event = clock == Clock::given
                                    ? parse_emergency_message(text, QStringLiteral("127.0.0.1"), arrival)
                                    : parse_emergency_message(text, QStringLiteral("127.0.0.1"));
            benchmark::DoNotOptimize(event);
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(bytes);
}

void BM_routine_syslog_line(benchmark::State& state)
{
    static const auto payloads = pool([](PayloadGenerator& g) { return g.routine_line(); });
    run_pool(state, payloads, false);
}
BENCHMARK(BM_routine_syslog_line);

void BM_binary_1k_with_strings_and_base64(benchmark::State& state)
{
    static const auto payloads = pool([](PayloadGenerator& g) { return g.binary_payload(1024, false); });
    run_pool(state, payloads, false);
}
BENCHMARK(BM_binary_1k_with_strings_and_base64);

void BM_emergency_record_with_parse(benchmark::State& state)
{
    static const auto payloads = pool([](PayloadGenerator& g) { return g.emergency_record(); });
    run_pool(state, payloads, true);
}
BENCHMARK(BM_emergency_record_with_parse);

// The same with the arrival time handed in, as the pipeline does: no clock read (on Linux each
// local-time reading of Qt re-checks the time-zone file).
void BM_emergency_record_with_parse_given_time(benchmark::State& state)
{
    static const auto payloads = pool([](PayloadGenerator& g) { return g.emergency_record(); });
    run_pool(state, payloads, true, Clock::given);
}
BENCHMARK(BM_emergency_record_with_parse_given_time);

} // namespace
