// handle_message end to end: decode, recognise, fingerprint, parse and, for accepted records, the insert
// into a real history file.
#include "base/message_queue.h"
#include "history/history_database.h"
#include "intake/intake_pipeline.h"
#include "notify/notification_settings.h"

#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using namespace olvane;

// Member order matters: the initialisers run from top to bottom and the pipeline's uses the three
// above it. Destruction runs in reverse, so the folder is removed after the fixture has let go of
// its database.
struct PipelineFixture
{
    QTemporaryDir folder;
    std::shared_ptr<HistoryDatabase> database =
        std::make_shared<HistoryDatabase>(QDir(folder.path()).filePath(QStringLiteral("bench.db")));
    std::shared_ptr<MessageQueue> messages = std::make_shared<MessageQueue>();
    std::shared_ptr<SettingsHolder> settings = std::make_shared<SettingsHolder>();
    IntakePipeline pipeline{database, messages, auto_send_in_effect(settings), IntakePipeline::AlertJobStarter{}};
};

// Measures a line that reports no emergency. The inputs are built outside the loop, so the time is
// that of handle_message alone.
void BM_handle_message_routine(benchmark::State& state)
{
    PipelineFixture fixture;
    const QByteArray line = "<134>Dec 20 10:15:42 ipo-se-01 systemd[1]: Started Session 4212 of user root.";
    const QString source = QStringLiteral("192.168.1.10");
    const QString protocol = QStringLiteral("UDP");
    for (auto _ : state)
        fixture.pipeline.handle_message(line, source, protocol);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_handle_message_routine);

// Measures records that are meant to be stored. Building each record's text and emptying the queue
// fall inside the timed loop and count towards the result.
void BM_handle_message_accepted(benchmark::State& state)
{
    PipelineFixture fixture;
    const QString source = QStringLiteral("192.168.1.10");
    const QString protocol = QStringLiteral("UDP");
    long long serial = 0;
    for (auto _ : state) {
        // Each record differs, so none is a repeat.
        const QByteArray record = "Emergency call blocked! Location:\"Lobby\" Dialled:911 FailCause:\"No channel\" "
                                  "Usr:201:\"Front Desk\" Extn:201:12:TDM:M1P2 seq=" +
                                  QByteArray::number(++serial);
        fixture.pipeline.handle_message(record, source, protocol);
        // Emptied on each pass so that the queue does not grow with the number of iterations.
        fixture.messages->take_all();
    }
    state.SetItemsProcessed(state.iterations());
}
// A longer minimum time gathers more samples of an operation that includes a file write, and wall
// time counts waiting that CPU time would leave out.
BENCHMARK(BM_handle_message_accepted)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The announcing stage with a group waiting, as in a burst: one commit for the group. Wall time, since
// the commit runs on the store thread.
void BM_announce_group(benchmark::State& state)
{
    PipelineFixture fixture;
    const QString source = QStringLiteral("192.168.1.10");
    const QString protocol = QStringLiteral("UDP");
    long long serial = 0;
    std::vector<IntakePipeline::Decision> group;
    for (auto _ : state) {
        // Examining and filtering stay outside the clock. The group is rebuilt each time with
        // serials that carry on from the last one, so no record repeats an earlier one.
        state.PauseTiming();
        group.clear();
        for (int k = 0; k < state.range(0); ++k) {
            const QByteArray record = "Emergency call blocked! Location:\"Lobby\" Dialled:911 FailCause:\"No channel\" "
                                      "Usr:201:\"Front Desk\" Extn:201:12:TDM:M1P2 seq=" +
                                      QByteArray::number(++serial);
            group.push_back(fixture.pipeline.examine(record, source, protocol, fixture.pipeline.arrival_now()));
            // Works on the element inside the vector, so the decision handed to announce is the
            // one that has been filtered.
            fixture.pipeline.filter(group.back());
        }
        state.ResumeTiming();
        fixture.pipeline.announce(group);
        fixture.messages->take_all();
    }
    // Counts records, not groups: 10 iterations of 64 make 640 items, which lets the rates of
    // different group sizes be compared.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// The reported time covers a whole group. Size 1 is the baseline that shows what sharing a commit
// saves at 64 and 512.
BENCHMARK(BM_announce_group)->Arg(1)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

} // namespace
