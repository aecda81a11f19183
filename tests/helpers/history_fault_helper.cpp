// A second process for the history fault tests.
//   history_fault_helper insert PATH COUNT   stores COUNT events through HistoryDatabase and prints each
//                                            returned id on its own line once the insert has returned
//   history_fault_helper lock PATH [MS]      holds the file's write lock, prints "locked", and lets go when
//                                            standard input ends (also when the test process is gone) or
//                                            after MS milliseconds
//   history_fault_helper replay PATH         stores the journal beside PATH as the program does at a start,
//                                            prints "stored" once it is all in the history
//   history_fault_helper read PATH [UID GID] as another user when given (it drops to them), opens the file
//                                            read-only as a site's tools do and prints "ROWS MAX_ID" of the
//                                            events table, or the failure
//   history_fault_helper announce PATH       stores calls as the intake does, about 2,000 a second from four
//                                            threads, until it is killed; prints "EXTENSION STATE" for each
//                                            once its store has returned, the moment the program announces it

#include "base/message_queue.h"
#include "history/history_database.h"
#include "intake/event_store.h"

#include <QString>

#include <mutex>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <poll.h>
#include <unistd.h>

namespace {

int insert_events(const QString& path, long count)
{
    olvane::HistoryDatabase database(path);
    for (long k = 0; k < count; ++k) {
        olvane::EventRecord event;
        event.received_at = QStringLiteral("2024-01-01 12:00:00 PM");
        event.source_ip = QStringLiteral("127.0.0.1 (UDP)");
        event.dialed = QStringLiteral("911");
        // Large enough that inserts keep growing the file and its journal while the process is killed.
        event.raw_message = QStringLiteral("Emergency call %1 ").arg(k) + QString(2000, QLatin1Char('x'));
        const qint64 id = database.insert(event);
        std::printf("%lld\n", static_cast<long long>(id));
        std::fflush(stdout);
    }
    return 0;
}

int hold_lock(const QString& path, int hold_ms)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "cannot lock: %s\n", sqlite3_errmsg(db));
        sqlite3_close(db);
        return 1;
    }
    std::printf("locked\n");
    std::fflush(stdout);
    pollfd input{STDIN_FILENO, POLLIN, 0};
    char byte = 0;
    while (::poll(&input, 1, hold_ms) > 0 && ::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return 0;
}

int read_as(const char* path, int argc, char** argv)
{
    if (argc == 5 && (::setgid(gid_t(std::atol(argv[4]))) != 0 || ::setuid(uid_t(std::atol(argv[3]))) != 0)) {
        std::printf("cannot become that user\n");
        return 2;
    }
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "SELECT count(*), max(id) FROM emergency_events", -1, &statement, nullptr) !=
            SQLITE_OK ||
        sqlite3_step(statement) != SQLITE_ROW) {
        std::printf("cannot read: %s\n", sqlite3_errmsg(db));
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return 1;
    }
    std::printf("%lld %lld\n", static_cast<long long>(sqlite3_column_int64(statement, 0)),
                static_cast<long long>(sqlite3_column_int64(statement, 1)));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return 0;
}

int replay_journal(const QString& path)
{
    auto database = std::make_shared<olvane::HistoryDatabase>(path);
    auto store = olvane::EventStore::create(database, std::make_shared<olvane::MessageQueue>());
    const bool stored = store->wait_until_stored(std::chrono::minutes(2));
    std::printf(stored ? "stored\n" : "not stored\n");
    std::fflush(stdout);
    return stored ? 0 : 1;
}

int announce_calls(const QString& path)
{
    auto database = std::make_shared<olvane::HistoryDatabase>(path);
    auto store = olvane::EventStore::create(database, std::make_shared<olvane::MessageQueue>());
    std::mutex output;
    const auto announcer = [&](int thread) {
        for (long sequence = 0;; ++sequence) {
            std::vector<olvane::EventStore::Entry> entries;
            for (int k = 0; k < 5; ++k) {
                const long extension = thread * 10'000'000L + sequence * 5 + k;
                olvane::EventStore::Entry entry;
                entry.event.received_at = QStringLiteral("2024-01-01 12:00:00 PM");
                entry.event.source_ip = QStringLiteral("127.0.0.1 (UDP)");
                entry.event.dialed = QStringLiteral("911");
                entry.event.user_extension = QString::number(extension);
                entry.event.raw_message =
                    QStringLiteral("Emergency call %1 ").arg(extension) + QString(300, QLatin1Char('x'));
                entry.source_ip = QStringLiteral("127.0.0.1");
                entry.protocol = QStringLiteral("UDP");
                entries.push_back(std::move(entry));
            }
            const std::vector<olvane::EventStore::Outcome> outcomes = store->store(entries);
            std::lock_guard lock(output);
            for (std::size_t k = 0; k < outcomes.size(); ++k) {
                static constexpr const char* states[] = {"stored", "late", "kept", "lost"};
                std::printf("%s %s\n", entries[k].event.user_extension.toUtf8().constData(),
                            states[static_cast<int>(outcomes[k].state)]);
            }
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    std::vector<std::thread> threads;
    for (int thread = 1; thread <= 4; ++thread)
        threads.emplace_back(announcer, thread);
    for (std::thread& thread : threads)
        thread.join();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        if (argc == 4 && std::strcmp(argv[1], "insert") == 0)
            return insert_events(QString::fromLocal8Bit(argv[2]), std::strtol(argv[3], nullptr, 10));
        if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "lock") == 0)
            return hold_lock(QString::fromLocal8Bit(argv[2]), argc == 4 ? std::atoi(argv[3]) : -1);
        if ((argc == 3 || argc == 5) && std::strcmp(argv[1], "read") == 0)
            return read_as(argv[2], argc, argv);
        if (argc == 3 && std::strcmp(argv[1], "replay") == 0)
            return replay_journal(QString::fromLocal8Bit(argv[2]));
        if (argc == 3 && std::strcmp(argv[1], "announce") == 0)
            return announce_calls(QString::fromLocal8Bit(argv[2]));
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: history_fault_helper insert PATH COUNT | lock PATH [MS] | replay PATH | announce PATH\n");
    return 2;
}
