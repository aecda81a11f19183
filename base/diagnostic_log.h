#pragma once

#include "base/log_repeat_filter.h"

#include <QString>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace olvane {

namespace platform {
class AppendFile;
}

// The process-wide diagnostic log "Olvane": INFO and above, one line per record of four " | " fields,
// rotated by size with three older copies. Thread-safe; records before configure() are dropped.
// It is the fallback when everything else fails, so it never loses a record quietly: a record is written
// whole or not at all, a rotation that fails keeps appending to the current file, and a log that cannot
// be written is reported on standard error once and counted until it can be written again.
class DiagnosticLog
{
public:
    enum class Level
    {
        info,
        warning,
        error
    };

    // Rotation happens before a record would make the file reach this size.
    static constexpr long long MAX_BYTES = 1'000'000;
    static constexpr int BACKUP_COUNT = 3;

    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static DiagnosticLog& instance();

    // Opens the output on the first call only; later calls change nothing. Returns false with a reason
    // when the file cannot be opened.
    bool configure(const QString& log_file, QString* reason = nullptr);
    // Tests only: closes any output, forgets held-back repeats and opens a new one.
    bool reconfigure(const QString& log_file, QString* reason = nullptr);
    // Tests only: the clock that times repeats (the steady clock unless set).
    void set_clock(Clock clock);

    void info(const QString& message);
    void warning(const QString& message);
    // A record written while handling a failure: the failure's details follow on further lines.
    void error(const QString& message, const QString& details);

    void write(Level level, const QString& message, const QString& details = {});

    // True while records are being lost because the file cannot be written.
    bool losing_records() const;

    // The start: records from every thread wait in memory from now on, in order and with their own times,
    // until open_run() or release_held(); so the record that opens a run comes first in the file. Past
    // MAX_HELD_BYTES they are written at once, since no record may wait on an unbounded start.
    void hold_records();
    // Writes `message` as an INFO record, then every record held since hold_records(), and holds no more.
    void open_run(const QString& message);
    // Writes the held records and holds no more: a start that ends without its first record.
    void release_held();
    static constexpr std::size_t MAX_HELD_BYTES = 256 * 1024;

    // Holds the records from its making; a start that ends before started() (an exception) writes them at
    // its end, so none is lost with the start.
    class HeldStart
    {
    public:
        HeldStart() { instance().hold_records(); }
        ~HeldStart()
        {
            if (!started_)
                instance().release_held();
        }
        HeldStart(const HeldStart&) = delete;
        HeldStart& operator=(const HeldStart&) = delete;
        // The start record has opened the run (open_run), which wrote what was held.
        void started() { started_ = true; }

    private:
        bool started_ = false;
    };

    // Where the WARNING and ERROR records also go (the service's system log): told each one the log admits
    // (repeats held back are not told), as UTF-8 text, the message then its details on lines of their own,
    // after the log's lock is let go. Set at the start, before other threads write; none by default.
    using SystemHook = std::function<void(Level level, const std::string& text)>;
    void set_system_hook(SystemHook hook);

    // Writes the summaries of held-back repeats whose period has ended. The log's own timer thread calls
    // it every second; tests with their own clock call it directly.
    void write_due_summaries();

private:
    DiagnosticLog();
    ~DiagnosticLog();
    bool open_locked(QString* reason);
    void write_record(Level level, const QString& message, const QString& details, bool opens_run);
    // Holds the record while the start holds records, else writes it.
    void emit_locked(const std::string& record);
    void release_held_locked();
    void write_locked(const std::string& record);
    bool append_locked(const std::string& record, QString* reason);
    void rotate_locked(long long incoming);
    QString shift_copies_locked();
    void report_unwritable_locked(const QString& reason);
    void write_summaries_locked();
    void start_summary_timer_locked();
    std::chrono::steady_clock::time_point now_locked() const;

    mutable std::mutex mutex_;
    QString path_;
    std::unique_ptr<platform::AppendFile> file_;
    long long size_ = 0;
    // A torn record could not be cut off again, so the next one starts with a line end.
    bool torn_ = false;
    // After a failed rotation, the size at which it is tried again.
    long long retry_rotation_at_ = 0;
    // Records lost while the file could not be written, and why; written as one ERROR record once it can.
    long long lost_records_ = 0;
    QString lost_reason_;
    bool reported_on_stderr_ = false;

    bool holding_ = false;
    std::vector<std::string> held_;
    std::size_t held_bytes_ = 0;

    LogRepeatFilter repeats_;
    std::shared_ptr<const SystemHook> system_hook_;
    Clock clock_;
    bool summary_timer_started_ = false;
    std::condition_variable summary_wake_;
};

// Opens the process-wide log at log_file (the first call only); false with the reason when it cannot.
bool configure_logging(const QString& log_file, QString* reason = nullptr);

// The name written in the third field: "MainThread" for the thread that first calls it from main, else
// "Thread-N (target)" as given by start_background_thread.
std::string current_thread_name();
void set_current_thread_name(std::string name);

// Control characters (C0, DEL, C1) as \xHH, so that logged values cannot split a record or drive the
// terminal that shows the log.
QString escape_log_text(const QString& text);

} // namespace olvane
