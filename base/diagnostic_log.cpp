#include "base/diagnostic_log.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <sys/stat.h>

namespace olvane {
namespace {

thread_local std::string t_thread_name;

const char* level_name(DiagnosticLog::Level level)
{
    switch (level) {
    case DiagnosticLog::Level::info:
        return "INFO";
    case DiagnosticLog::Level::warning:
        return "WARNING";
    case DiagnosticLog::Level::error:
        return "ERROR";
    }
    return "INFO";
}

#ifdef Q_OS_WIN
constexpr const char* LINE_END = "\r\n";
#else
constexpr const char* LINE_END = "\n";
#endif

std::string native_path(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

} // namespace

std::string current_thread_name()
{
    if (t_thread_name.empty())
        return "MainThread";
    return t_thread_name;
}

void set_current_thread_name(std::string name)
{
    t_thread_name = std::move(name);
}

DiagnosticLog& DiagnosticLog::instance()
{
    // Never destroyed: background threads may still log while the process ends.
    static DiagnosticLog* log = new DiagnosticLog();
    return *log;
}

bool DiagnosticLog::configure(const QString& log_file, QString* reason)
{
    std::lock_guard lock(mutex_);
    if (file_)
        return true;
    return open_locked(log_file, reason);
}

bool DiagnosticLog::reconfigure(const QString& log_file, QString* reason)
{
    std::lock_guard lock(mutex_);
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    return open_locked(log_file, reason);
}

bool DiagnosticLog::open_locked(const QString& log_file, QString* reason)
{
    path_ = native_path(log_file);
    file_ = std::fopen(path_.c_str(), "ab");
    if (!file_) {
        if (reason)
            *reason = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    std::fseek(file_, 0, SEEK_END);
    size_ = std::ftell(file_);
    return true;
}

void DiagnosticLog::rotate_locked()
{
    std::fclose(file_);
    file_ = nullptr;
    for (int i = BACKUP_COUNT - 1; i >= 1; --i) {
        const std::string from = path_ + "." + std::to_string(i);
        const std::string to = path_ + "." + std::to_string(i + 1);
        struct stat st;
        if (::stat(from.c_str(), &st) == 0) {
            std::remove(to.c_str());
            std::rename(from.c_str(), to.c_str());
        }
    }
    const std::string first = path_ + ".1";
    std::remove(first.c_str());
    std::rename(path_.c_str(), first.c_str());
    file_ = std::fopen(path_.c_str(), "wb");
    size_ = 0;
}

std::string DiagnosticLog::format_record(Level level, const QString& message, const QString& details,
                                         const std::string& thread_name)
{
    const QString time = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz"));
    std::string record = time.toStdString();
    record += " | ";
    record += level_name(level);
    record += " | ";
    record += thread_name;
    record += " | ";
    record += message.toStdString();
    if (!details.isEmpty()) {
        QString body = details;
        body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        for (const QString& line : body.split(QLatin1Char('\n'))) {
            record += LINE_END;
            record += line.toStdString();
        }
    }
    return record;
}

void DiagnosticLog::write(Level level, const QString& message, const QString& details)
{
    const std::string record = format_record(level, message, details, current_thread_name()) + LINE_END;
    std::lock_guard lock(mutex_);
    if (!file_)
        return;
    const auto length = static_cast<long long>(record.size());
    if (size_ > 0 && size_ + length >= MAX_BYTES) {
        rotate_locked();
        if (!file_)
            return;
    }
    if (std::fwrite(record.data(), 1, record.size(), file_) == record.size())
        size_ += length;
    std::fflush(file_);
}

void DiagnosticLog::info(const QString& message)
{
    write(Level::info, message);
}

void DiagnosticLog::warning(const QString& message)
{
    write(Level::warning, message);
}

void DiagnosticLog::error(const QString& message, const QString& details)
{
    write(Level::error, message, details);
}

bool configure_logging(const QString& log_file, QString* reason)
{
    return DiagnosticLog::instance().configure(log_file, reason);
}

} // namespace olvane
