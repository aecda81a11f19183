// Store CPU per event at a steady rate, on a real history file, in one run:
//   olvane_store_cost [--rate 100] [--events 300] [--folder DIR] [--only TEXT]
// The history's own store (EventStore over HistoryDatabase, and HistoryDatabase alone) beside SQLite alone:
// a connection per event as the history once did (each event's transaction made its table and asked for the
// key table), and one kept connection in each journal mode, with synchronous FULL (and WAL without syncs, to
// show what the sync itself costs), with the parts of a stored event that are not SQLite's: the file
// identity check and the hand-over between threads. CPU is the whole process's user and system time while
// the events go in, divided by their number. --only runs the rows whose label contains TEXT (for a profiler).

#include "base/message_queue.h"
#include "history/history_database.h"
#include "intake/event_store.h"

#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* CREATE_SQL = "CREATE TABLE IF NOT EXISTS emergency_events (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                         "received_at TEXT NOT NULL, source_ip TEXT, dialed TEXT, result TEXT, failure_cause TEXT, "
                         "user_name TEXT, user_extension TEXT, base_extension TEXT, extension_id TEXT, "
                         "telephone_type TEXT, module TEXT, port TEXT, location TEXT, called_number TEXT, elin "
                         "TEXT, email_status TEXT, raw_message TEXT NOT NULL)";
const char* INSERT_SQL = "INSERT INTO emergency_events (received_at,source_ip,dialed,user_extension,raw_message) "
                         "VALUES ('2024-01-01 12:00:00 PM','127.0.0.1 (UDP)','911',?,?)";
const std::string RAW(400, 'r');

double cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs `store` for each event at the rate; the CPU per event in microseconds.
double per_event_us(int rate, int events, const std::function<void(int)>& store)
{
    const auto period = std::chrono::microseconds(1'000'000 / rate);
    auto next = std::chrono::steady_clock::now();
    const double before = cpu_seconds();
    for (int k = 0; k < events; ++k) {
        store(k);
        next += period;
        std::this_thread::sleep_until(next);
    }
    return (cpu_seconds() - before) * 1e6 / events;
}

void check(int rc, sqlite3* db, const char* what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

void insert_one(sqlite3* db, int k)
{
    sqlite3_stmt* statement = nullptr;
    check(sqlite3_prepare_v2(db, INSERT_SQL, -1, &statement, nullptr), db, "prepare");
    const std::string extension = std::to_string(k);
    sqlite3_bind_text(statement, 1, extension.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, RAW.c_str(), int(RAW.size()), SQLITE_STATIC);
    check(sqlite3_step(statement), db, "insert");
    sqlite3_finalize(statement);
}

olvane::EventRecord event(int k)
{
    olvane::EventRecord event;
    event.received_at = QStringLiteral("2024-01-01 12:00:00 PM");
    event.source_ip = QStringLiteral("127.0.0.1 (UDP)");
    event.dialed = QStringLiteral("911");
    event.user_extension = QString::number(k);
    event.raw_message = QString::fromStdString(RAW);
    return event;
}

void exec(sqlite3* db, const char* sql)
{
    check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql);
}

} // namespace

int main(int argc, char** argv)
{
    int rate = 100;
    int events = 300;
    QString folder;
    std::string only; // run only the rows whose label contains this (for a profiler)
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rate") == 0)
            rate = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--events") == 0)
            events = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--folder") == 0)
            folder = QString::fromLocal8Bit(argv[i + 1]);
        else if (std::strcmp(argv[i], "--only") == 0)
            only = argv[i + 1];
    }
    QTemporaryDir temporary(folder.isEmpty() ? QDir::tempPath() + QStringLiteral("/store-cost-XXXXXX")
                                             : folder + QStringLiteral("/store-cost-XXXXXX"));
    int file_number = 0;
    const auto new_file = [&] {
        return temporary.filePath(QStringLiteral("history-%1.db").arg(++file_number)).toStdString();
    };
    std::printf("store CPU per event at %d events/s, %d events each, synchronous FULL, in %s\n", rate, events,
                temporary.path().toUtf8().constData());

    const auto wanted = [&](const char* label) { return only.empty() || std::strstr(label, only.c_str()); };
    const auto report = [](const char* label, double us) { std::printf("  %-52s %8.1f us\n", label, us); };

    // What the rate itself costs (the sleeps and wake-ups), and one write and fsync of a file: the floor.
    if (wanted("pacing"))
        report("nothing (the pacing alone)", per_event_us(rate, events, [](int) {}));
    if (wanted("fsync")) {
        const std::string path = new_file();
        FILE* file = std::fopen(path.c_str(), "w");
        const double us = per_event_us(rate, events, [&](int) {
            std::fwrite(RAW.data(), 1, RAW.size(), file);
            std::fflush(file);
            fsync(fileno(file));
        });
        std::fclose(file);
        report("a 400-byte append and fsync", us);
    }
    // The parts of one stored event apart from SQLite's own insert.
    if (wanted("identity")) {
        const std::string path = new_file();
        std::fclose(std::fopen(path.c_str(), "w"));
        const double us = per_event_us(rate, events, [&](int) {
            struct stat status
            {
            };
            ::stat(path.c_str(), &status);
        });
        report("the file identity check (one stat)", us);
    }
    if (wanted("hand-over")) {
        // One event handed to another thread and its answer waited for, as announce and store do.
        std::mutex mutex;
        std::condition_variable work;
        std::condition_variable done;
        int asked = 0;
        int answered = 0;
        bool stop = false;
        std::thread worker([&] {
            std::unique_lock lock(mutex);
            for (;;) {
                work.wait(lock, [&] { return stop || asked > answered; });
                if (stop)
                    return;
                ++answered;
                done.notify_all();
            }
        });
        const double us = per_event_us(rate, events, [&](int) {
            std::unique_lock lock(mutex);
            ++asked;
            work.notify_one();
            done.wait(lock, [&] { return answered == asked; });
        });
        {
            std::lock_guard lock(mutex);
            stop = true;
        }
        work.notify_one();
        worker.join();
        report("a hand-over to another thread and back", us);
    }
    if (wanted("connection per event")) {
        const std::string path = new_file();
        const double us = per_event_us(rate, events, [&](int k) {
            sqlite3* db = nullptr;
            check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), db, "open");
            sqlite3_busy_timeout(db, 10'000);
            exec(db, "BEGIN IMMEDIATE");
            exec(db, CREATE_SQL);
            exec(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='stored_journal_keys'");
            insert_one(db, k);
            exec(db, "COMMIT");
            sqlite3_close(db);
        });
        report("SQLite, a connection per event (the old way)", us);
    }
    struct KeptMode
    {
        const char* label;
        const char* mode;
        const char* synchronous;
    };
    for (const KeptMode kept : {KeptMode{"SQLite, one kept connection, DELETE", "DELETE", "FULL"},
                                KeptMode{"SQLite, one kept connection, TRUNCATE", "TRUNCATE", "FULL"},
                                KeptMode{"SQLite, one kept connection, PERSIST", "PERSIST", "FULL"},
                                KeptMode{"SQLite, one kept connection, WAL", "WAL", "FULL"},
                                KeptMode{"SQLite, kept, WAL, synchronous OFF (no sync)", "WAL", "OFF"}}) {
        if (!wanted(kept.label))
            continue;
        const std::string path = new_file();
        sqlite3* db = nullptr;
        check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), db, "open");
        exec(db, (std::string("PRAGMA journal_mode=") + kept.mode).c_str());
        exec(db, (std::string("PRAGMA synchronous=") + kept.synchronous).c_str());
        exec(db, CREATE_SQL);
        const double us = per_event_us(rate, events, [&](int k) {
            exec(db, "BEGIN IMMEDIATE");
            insert_one(db, k);
            exec(db, "COMMIT");
        });
        sqlite3_close(db);
        report(kept.label, us);
    }
    if (wanted("HistoryDatabase")) {
        olvane::HistoryDatabase database(QString::fromStdString(new_file()));
        const double us = per_event_us(rate, events, [&](int k) { database.insert(event(k)); });
        report("HistoryDatabase::insert on the calling thread", us);
    }
    if (wanted("EventStore")) {
        auto database = std::make_shared<olvane::HistoryDatabase>(QString::fromStdString(new_file()));
        auto store = olvane::EventStore::create(database, std::make_shared<olvane::MessageQueue>());
        store->wait_until_stored(std::chrono::seconds(10));
        const double us = per_event_us(rate, events, [&](int k) {
            olvane::EventStore::Entry entry;
            entry.event = event(k);
            entry.source_ip = QStringLiteral("127.0.0.1");
            entry.protocol = QStringLiteral("UDP");
            std::vector<olvane::EventStore::Entry> entries;
            entries.push_back(std::move(entry));
            store->store(std::move(entries));
        });
        store->flush_on_close();
        report("Olvane's store (EventStore, this build)", us);
    }
    return 0;
}
