#pragma once

#include <QString>

#include <cstdio>
#include <mutex>
#include <string>

namespace olvane {

// The process-wide diagnostic log "Olvane": INFO and above, one line per record of four " | " fields,
// rotated by size with three older copies. Thread-safe; records before configure() are dropped.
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

    static DiagnosticLog& instance();

    // Opens the output on the first call only; later calls change nothing. Returns false with a reason
    // when the file cannot be opened.
    bool configure(const QString& log_file, QString* reason = nullptr);
    // Tests only: closes any output and opens a new one.
    bool reconfigure(const QString& log_file, QString* reason = nullptr);

    void info(const QString& message);
    void warning(const QString& message);
    // A record written while handling a failure: the failure's details follow on further lines.
    void error(const QString& message, const QString& details);

    void write(Level level, const QString& message, const QString& details = {});

private:
    DiagnosticLog() = default;
    // One record, without its line break.
    static std::string format_record(Level level, const QString& message, const QString& details,
                                     const std::string& thread_name);
    bool open_locked(const QString& log_file, QString* reason);
    void rotate_locked();

    mutable std::mutex mutex_;
    std::FILE* file_ = nullptr;
    std::string path_; // local 8-bit path of the current file
    long long size_ = 0;
};

// Opens the process-wide log at log_file (the first call only); false with the reason when it cannot.
bool configure_logging(const QString& log_file, QString* reason = nullptr);

// The name written in the third field: "MainThread" for the thread that first calls it from main, else
// "Thread-N (target)" as given by start_background_thread.
std::string current_thread_name();
void set_current_thread_name(std::string name);

} // namespace olvane
