#include "base/diagnostic_log.h"

#include "platform/append_file.h"
#include "platform/line_ending.h"
#include "platform/os_thread_name.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

namespace olvane {
namespace {

// Plain bytes, no destructor: with mingw-w64 a thread_local's destructor can run on freed memory when a
// std::thread ends, and a heap string here is what every short-lived reader thread would free there.
constexpr std::size_t MAX_THREAD_NAME = 127;
thread_local char t_thread_name[MAX_THREAD_NAME + 1] = {};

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
    // Reached only by a value outside the enumeration, such as a cast integer.
    return "INFO";
}

// The detail lines of a record, each escaped and after its line end.
std::string format_details(const QString& details)
{
    std::string lines;
    // Splitting an empty text would still give one empty line.
    if (details.isEmpty())
        return lines;
    QString body = details;
    // Otherwise each line of a Windows text would end in an escaped "\x0d". The split comes before
    // the escaping, which would turn the line breaks themselves into text.
    body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    for (const QString& line : body.split(QLatin1Char('\n'))) {
        lines += LINE_END;
        lines += escape_log_text(line).toStdString();
    }
    return lines;
}

// `message` is already escaped, `details` formatted.
std::string format_record(DiagnosticLog::Level level, const std::string& message, const std::string& details,
                          const std::string& thread_name)
{
    // Taken before write() has the lock, so records of two threads can stand in the file slightly
    // out of time order.
    const QString time = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz"));
    std::string record = time.toStdString();
    record += " | ";
    record += level_name(level);
    record += " | ";
    record += thread_name;
    record += " | ";
    record += message;
    record += details;
    record += LINE_END;
    return record;
}

std::string format_record(DiagnosticLog::Level level, const std::string& message, const QString& details,
                          const std::string& thread_name)
{
    return format_record(level, message, format_details(details), thread_name);
}

std::filesystem::path fs_path(const QString& path)
{
    // Goes through UTF-16, so that the name does not depend on the local 8-bit encoding.
    return std::filesystem::path(path.toStdU16String());
}

QString copy_name(const QString& path, int number)
{
    return path + QLatin1Char('.') + QString::number(number);
}

// Renames, replacing the target; the empty text on success, else why not.
QString rename_over(const QString& from, const QString& to)
{
    std::error_code failure;
    std::filesystem::rename(fs_path(from), fs_path(to), failure);
    if (!failure)
        return {};
    return QStringLiteral("Cannot rename %1 to %2: %3")
        .arg(QDir::toNativeSeparators(from), QDir::toNativeSeparators(to),
             QString::fromLocal8Bit(failure.message().c_str()));
}

bool exists(const QString& path)
{
    std::error_code ignored;
    // Does not follow links: a link whose target is gone still counts as existing and is moved
    // along with the copies.
    return std::filesystem::exists(std::filesystem::symlink_status(fs_path(path), ignored));
}

// A name beside the log that nothing uses yet, for what stood in its place.
QString unusable_name(const QString& path)
{
    const QString base = path + QDateTime::currentDateTime().toString(QStringLiteral("'.unusable-'yyyyMMdd-HHmmss"));
    QString name = base;
    for (int n = 1; exists(name); ++n)
        name = base + QLatin1Char('-') + QString::number(n);
    return name;
}

} // namespace

std::string current_thread_name()
{
    // An empty buffer means that the thread never set a name, so any unnamed thread is logged as
    // "MainThread".
    if (t_thread_name[0] == '\0')
        return "MainThread";
    return t_thread_name;
}

void set_current_thread_name(std::string name)
{
    // The program's names ("Thread-N (stage)") are ASCII and far shorter than the buffer.
    const std::size_t length = std::min(name.size(), MAX_THREAD_NAME);
    // A longer name is cut to 127 bytes, which leaves room for the closing zero.
    std::memcpy(t_thread_name, name.data(), length);
    t_thread_name[length] = '\0';
}

QString escape_log_text(const QString& text)
{
    // Covers line breaks, tabs, DEL and the range 0x80 to 0x9F, so an escaped text always stays on
    // one line.
    const auto is_control = [](char16_t unit) { return unit < 0x20 || (unit >= 0x7F && unit <= 0x9F); };
    if (std::none_of(text.begin(), text.end(), [&](QChar ch) { return is_control(ch.unicode()); }))
        return text;
    static constexpr char HEX[] = "0123456789abcdef";
    QString escaped;
    escaped.reserve(text.size() + 16);
    for (const QChar ch : text) {
        const char16_t unit = ch.unicode();
        if (!is_control(unit)) {
            escaped += ch;
            continue;
        }
        escaped += QLatin1String("\\x");
        // Two digits are enough, since the highest escaped unit is 0x9F. A tab, 0x09, becomes
        // "\x09".
        escaped += QLatin1Char(HEX[(unit >> 4) & 0xF]);
        escaped += QLatin1Char(HEX[unit & 0xF]);
    }
    return escaped;
}

DiagnosticLog::DiagnosticLog() : file_(std::make_unique<platform::AppendFile>()) {}

DiagnosticLog::~DiagnosticLog() = default;

DiagnosticLog& DiagnosticLog::instance()
{
    // Never destroyed: background threads may still log while the process ends.
    static DiagnosticLog* log = new DiagnosticLog();
    return *log;
}

bool DiagnosticLog::configure(const QString& log_file, QString* reason)
{
    std::lock_guard lock(mutex_);
    // The first file stays: a later call changes nothing and still reports success.
    if (!path_.isEmpty())
        return true;
    path_ = log_file;
    if (open_locked(reason))
        return true;
    // An empty path means not configured, so write() drops records and a later call may try again.
    path_.clear();
    return false;
}

bool DiagnosticLog::reconfigure(const QString& log_file, QString* reason)
{
    std::lock_guard lock(mutex_);
    file_->close();
    path_ = log_file;
    torn_ = false;
    retry_rotation_at_ = 0;
    lost_records_ = 0;
    lost_reason_.clear();
    reported_on_stderr_ = false;
    repeats_.clear();
    holding_ = false;
    held_.clear();
    held_bytes_ = 0;
    return open_locked(reason);
}

void DiagnosticLog::set_clock(Clock clock)
{
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

std::chrono::steady_clock::time_point DiagnosticLog::now_locked() const
{
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

bool DiagnosticLog::open_locked(QString* reason)
{
    // Plain OS calls: each write is known at once to have failed or not, so a record can be cut off again.
    std::string error;
    bool not_regular = false;
    if (file_->open(path_.toStdString(), error, &not_regular)) {
        size_ = std::max(0LL, file_->size());
        return true;
    }
    if (!not_regular) {
        if (reason)
            *reason = QString::fromUtf8(error);
        return false;
    }
    // A FIFO or a device in its place would hold the program, or swallow every record: it is moved out of
    // the way, never opened for reading or removed, and a new log is started.
    const QString aside = unusable_name(path_);
    if (const QString failure = rename_over(path_, aside); !failure.isEmpty()) {
        if (reason)
            *reason = QStringLiteral("not a regular file, and it cannot be moved aside: ") + failure;
        return false;
    }
    if (!file_->open(path_.toStdString(), error)) {
        if (reason)
            *reason = QString::fromUtf8(error);
        return false;
    }
    size_ = std::max(0LL, file_->size());
    torn_ = false;
    const std::string notice = format_record(
        Level::warning,
        escape_log_text(
            QStringLiteral("The diagnostic log %1 was not a regular file; moved it to %2 and started a new log")
                .arg(QDir::toNativeSeparators(path_), QDir::toNativeSeparators(aside)))
            .toStdString(),
        std::string(), current_thread_name());
    // Held like any record of the start, so the start record still opens the run.
    emit_locked(notice);
    return true;
}

void DiagnosticLog::write(Level level, const QString& message, const QString& details)
{
    write_record(level, message, details, false);
}

void DiagnosticLog::hold_records()
{
    std::lock_guard lock(mutex_);
    holding_ = true;
}

void DiagnosticLog::open_run(const QString& message)
{
    write_record(Level::info, message, {}, true);
}

void DiagnosticLog::release_held()
{
    std::lock_guard lock(mutex_);
    release_held_locked();
}

void DiagnosticLog::release_held_locked()
{
    holding_ = false;
    std::vector<std::string> held = std::move(held_);
    held_.clear();
    held_bytes_ = 0;
    for (const std::string& record : held)
        write_locked(record);
}

void DiagnosticLog::emit_locked(const std::string& record)
{
    if (holding_) {
        if (held_bytes_ + record.size() <= MAX_HELD_BYTES) {
            held_.push_back(record);
            held_bytes_ += record.size();
            return;
        }
        release_held_locked();
    }
    write_locked(record);
}

void DiagnosticLog::write_record(Level level, const QString& message, const QString& details, bool opens_run)
{
    const std::string thread_name = current_thread_name();
    const std::string escaped = escape_log_text(message).toStdString();
    const std::string detail_lines = format_details(details);
    const std::string record = format_record(level, escaped, detail_lines, thread_name);
    // A digest no outside text can steer into another record's: records that differ are never folded.
    QCryptographicHash digest(QCryptographicHash::Sha256);
    const char level_byte = static_cast<char>(level);
    digest.addData(QByteArrayView(&level_byte, 1));
    digest.addData(QByteArray::number(qsizetype(escaped.size())) + '|');
    digest.addData(QByteArrayView(escaped.data(), qsizetype(escaped.size())));
    digest.addData(QByteArrayView(detail_lines.data(), qsizetype(detail_lines.size())));
    const QByteArray identity = digest.result();

    std::shared_ptr<const SystemHook> hook;
    {
        std::lock_guard lock(mutex_);
        if (path_.isEmpty()) {
            if (opens_run)
                holding_ = false;
            return;
        }
        const bool admitted =
            repeats_.admit(identity.toStdString(), int(level), thread_name, escaped, detail_lines, now_locked());
        if (!admitted)
            start_summary_timer_locked();
        if (opens_run) {
            if (admitted)
                write_locked(record);
            release_held_locked();
        } else if (admitted) {
            emit_locked(record);
        }
        if (admitted && level != Level::info)
            hook = system_hook_;
    }
    // The system log may be slow to take a record: never while other threads wait for the file.
    if (hook) {
        std::string text = escaped;
        if (!details.isEmpty()) {
            QString body = details;
            body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
            for (const QString& line : body.split(QLatin1Char('\n'))) {
                text += '\n';
                text += escape_log_text(line).toStdString();
            }
        }
        (*hook)(level, text);
    }
}

void DiagnosticLog::set_system_hook(SystemHook hook)
{
    std::lock_guard lock(mutex_);
    system_hook_ = hook ? std::make_shared<const SystemHook>(std::move(hook)) : nullptr;
}

void DiagnosticLog::write_locked(const std::string& record)
{
    QString reason;
    // Opening is tried again with each record, so logging resumes by itself once the file can be
    // opened.
    if (!file_->is_open() && !open_locked(&reason)) {
        ++lost_records_;
        lost_reason_ = reason;
        report_unwritable_locked(reason);
        return;
    }
    // The notice goes first, so the gap shows at its place in the file. The count is cleared only
    // once the notice is written: with 3 records lost and the notice failing too, the current
    // record makes it 4.
    if (lost_records_ > 0) {
        const std::string notice =
            format_record(Level::error, "Diagnostic log records were lost",
                          QStringLiteral("%1 records could not be written: %2").arg(lost_records_).arg(lost_reason_),
                          current_thread_name());
        if (!append_locked(notice, &reason)) {
            ++lost_records_;
            lost_reason_ = reason;
            report_unwritable_locked(reason);
            return;
        }
        lost_records_ = 0;
        reported_on_stderr_ = false;
    }
    // Includes the line end that append_locked() puts in front after a torn record.
    const auto incoming = static_cast<long long>(record.size() + (torn_ ? std::strlen(LINE_END) : 0));
    // An empty file is not rotated, even for a record larger than the limit. retry_rotation_at_ is
    // 0 unless the last rotation failed.
    if (size_ > 0 && size_ + incoming >= MAX_BYTES && size_ + incoming >= retry_rotation_at_)
        rotate_locked(incoming);
    // The file is closed here when rotation could not reopen it. reason is then empty, and
    // lost_reason_ already holds the cause.
    if (!file_->is_open() || !append_locked(record, &reason)) {
        ++lost_records_;
        if (!reason.isEmpty())
            lost_reason_ = reason;
        report_unwritable_locked(lost_reason_);
    }
}

bool DiagnosticLog::losing_records() const
{
    std::lock_guard lock(mutex_);
    return lost_records_ > 0;
}

bool DiagnosticLog::append_locked(const std::string& record, QString* reason)
{
    const std::string bytes = torn_ ? std::string(LINE_END) + record : record;
    std::string error;
    long long done = 0;
    while (done < static_cast<long long>(bytes.size())) {
        const long long written = file_->write_some(bytes.data() + done, bytes.size() - std::size_t(done), error);
        // Zero bytes also count as a failure, since the loop would otherwise never end.
        if (written <= 0)
            break;
        done += written;
    }
    if (done == static_cast<long long>(bytes.size())) {
        size_ += done;
        torn_ = false;
        return true;
    }
    *reason = error.empty() ? QStringLiteral("only %1 of %2 bytes written").arg(done).arg(bytes.size())
                            : QString::fromUtf8(error);
    // A torn record would glue the next one onto it: cut it off, or failing that start the next on a new line.
    // Another copy of the program may append to the same file; its records are never cut.
    if (done > 0) {
        // With size_ 1000 and 40 bytes written, a length of 1040 means that nobody else wrote, and
        // the file is cut back to 1000. At 1100 another writer has added something, so nothing is
        // cut, size_ becomes 1100 and the next record starts with a line end. After a successful
        // cut torn_ keeps its value, as the file is as it was before.
        const long long actual = file_->size();
        if (actual != size_ + done || !file_->truncate(size_)) {
            size_ = std::max(0LL, actual);
            torn_ = true;
        }
    }
    return false;
}

// Renames only, in an order that keeps every record: when a step fails, the files keep what they hold and
// the current file is appended to again.
void DiagnosticLog::rotate_locked(long long incoming)
{
    // Windows cannot rename a file this process holds open.
    file_->close();
    const QString failure = shift_copies_locked();
    QString reason;
    // Opens a new file after a successful shift, or the old one again after a failed one.
    if (!open_locked(&reason)) {
        lost_reason_ = reason;
        return;
    }
    if (failure.isEmpty()) {
        retry_rotation_at_ = 0;
        return;
    }
    // The next multiple of MAX_BYTES above the present need: at 1.2 times the limit it is twice
    // the limit, at exactly twice it is three times. Without it each further record would try the
    // rotation again.
    retry_rotation_at_ = ((size_ + incoming) / MAX_BYTES + 1) * MAX_BYTES;
    const std::string record = format_record(
        Level::error, "Log rotation failed; appending to the current file",
        failure + QStringLiteral("\nTrying again when the file reaches %1 bytes.").arg(retry_rotation_at_),
        current_thread_name());
    if (!append_locked(record, &reason))
        lost_reason_ = reason;
}

QString DiagnosticLog::shift_copies_locked()
{
    // Highest number first, so that each copy moves to a name already vacated; only the oldest is
    // overwritten. If BACKUP_COUNT were 3: .2 to .3, .1 to .2, then the current file to .1. A
    // failed step ends the shift, since going on would overwrite the copy that did not move.
    for (int number = BACKUP_COUNT - 1; number >= 1; --number) {
        const QString from = copy_name(path_, number);
        if (!exists(from))
            continue;
        if (QString failure = rename_over(from, copy_name(path_, number + 1)); !failure.isEmpty())
            return failure;
    }
    return rename_over(path_, copy_name(path_, 1));
}

void DiagnosticLog::report_unwritable_locked(const QString& reason)
{
    // One line for each outage: write_locked() clears the flag once the loss notice is in the
    // file.
    if (reported_on_stderr_)
        return;
    reported_on_stderr_ = true;
    std::fprintf(stderr, "Olvane: the diagnostic log %s cannot be written: %s; trying again with every record.\n",
                 QDir::toNativeSeparators(path_).toLocal8Bit().constData(), reason.toLocal8Bit().constData());
    std::fflush(stderr);
}

void DiagnosticLog::write_due_summaries()
{
    std::lock_guard lock(mutex_);
    write_summaries_locked();
}

void DiagnosticLog::write_summaries_locked()
{
    if (path_.isEmpty())
        return;
    for (const LogRepeatFilter::Summary& summary : repeats_.take_due(now_locked())) {
        const std::string message = summary.message + " \xE2\x80\xA6 " // U+2026, an ellipsis
                                    + std::to_string(summary.suppressed) +
                                    " more duplicate records suppressed in the last 10 s";
        emit_locked(format_record(Level(summary.level), message, summary.details, summary.thread_name));
    }
}

void DiagnosticLog::start_summary_timer_locked()
{
    if (summary_timer_started_)
        return;
    try {
        // Detached; it ends once no summary is owed, so a quiet program has no timer waking it.
        std::thread([this] {
            set_current_thread_name("LogSummaries");
            set_os_thread_name("LogSummaries");
            std::unique_lock lock(mutex_);
            while (true) {
                // Releases the mutex while waiting, so other threads can log. Waking early does no
                // harm, as only summaries that are due get written.
                summary_wake_.wait_for(lock, std::chrono::seconds(1));
                write_summaries_locked();
                if (!repeats_.has_pending()) {
                    // Cleared under the same mutex that guards the check above, so a record held
                    // back afterwards starts a new thread.
                    summary_timer_started_ = false;
                    return;
                }
            }
        }).detach();
        // The caller still holds mutex_, so the new thread cannot get into its loop and clear the
        // flag before it is set here.
        summary_timer_started_ = true;
    } catch (const std::system_error&) {
        // No thread now: the next held-back record tries again.
    }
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
