#include "base/diagnostic_log.h"
#include "base/log_repeat_filter.h"
#include "base/unicode_text.h"

#include "tests/support/other_user.h"
#include "tests/support/temp_folder.h"
#include "tests/support/thread_names.h"
#include "tests/support/wait_until.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <csignal>
#include <functional>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace olvane {
namespace {

using testing::read_file;
using testing::TempFolder;
using testing::threads_named;

constexpr long long MAX = DiagnosticLog::MAX_BYTES;

DiagnosticLog& the_log()
{
    return DiagnosticLog::instance();
}

// The filler carries no information but its length: a record cut short by a failed write shows up
// as too few 'r' characters.
QString record_text(int number, int filler)
{
    return QStringLiteral("record %1 ").arg(number) + QString(filler, QLatin1Char('r'));
}

// Each line of a file that holds only records written by record_text, as (number, whole); a line that is
// not one whole record has number 0.
struct Lines
{
    // Kept in file order, so comparing with one_to finds gaps, duplicates and swapped records
    // alike.
    QList<int> numbers;
    QStringList other; // records of other kinds, message field only
    // Records with a readable number whose filler has another length than asked for; their numbers
    // are left out of the list above.
    int torn = 0;
};

Lines read_records(const QString& path, int filler)
{
    // Four fields: time with milliseconds, level, thread name, message. The thread name may hold
    // anything but a bar, and the message takes the rest of the line.
    static const QRegularExpression record(QStringLiteral(
        "\\A\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} \\| (INFO|WARNING|ERROR) \\| [^|]+ \\| (.*)\\z"));
    // The filler may be empty here, so a record cut anywhere after the space behind its number
    // still matches and is counted as torn.
    static const QRegularExpression numbered(QStringLiteral("\\Arecord (\\d+) (r*)\\z"));
    Lines lines;
    for (const QString& line : QString::fromUtf8(read_file(path)).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch match = record.match(line);
        if (!match.hasMatch()) {
            // Anything without a complete header lands here too, so a test that expects no other
            // lines also catches a broken header.
            lines.other << line; // a details line
            continue;
        }
        const QRegularExpressionMatch number = numbered.match(match.captured(2));
        if (!number.hasMatch())
            lines.other << match.captured(2);
        else if (number.captured(2).size() != filler)
            ++lines.torn;
        else
            lines.numbers << number.captured(1).toInt();
    }
    return lines;
}

// one_to(3) gives 1, 2, 3, and one_to(0) gives an empty list.
QList<int> one_to(int last, int first = 1)
{
    QList<int> numbers;
    for (int i = first; i <= last; ++i)
        numbers << i;
    return numbers;
}

// Standard error of this process, caught in a file while the object lives.
class StderrCapture
{
public:
    // Works on descriptor 2 itself, so it catches text written through stdio as well as direct
    // writes.
    explicit StderrCapture(const QString& path) : path_(path)
    {
        // Text buffered before the capture belongs to the old target and must leave before the
        // switch.
        std::fflush(stderr);
        // This duplicate is the only way back to the real standard error; the destructor restores
        // it and closes it.
        saved_ = ::dup(2);
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture()
    {
        // Flushed while descriptor 2 still leads to the file; after the switch back the rest would
        // appear on the real standard error.
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    QString text() const
    {
        // Reads the file from its start and empties nothing, so a second call returns the earlier
        // text again plus whatever came since.
        std::fflush(stderr);
        return QString::fromUtf8(read_file(path_));
    }

private:
    QString path_;
    int saved_ = -1;
};

class DiagnosticLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The first configuration serves only to measure a record; the test body starts after the
        // second one, with an empty file.
        ASSERT_TRUE(the_log().reconfigure(path()));
        the_log().info(QStringLiteral("x"));
        // Everything but the message and its line end: time, level, thread, separators.
        prefix_ = QFileInfo(path()).size() - 2;
        // The file is emptied behind the log's back, so the log is configured again before the
        // test writes to it.
        QFile::resize(path(), 0);
        ASSERT_TRUE(the_log().reconfigure(path()));
    }
    // The manual clock's function captures this fixture, and the log outlives it, so the function
    // has to go before the fixture does.
    void TearDown() override { the_log().set_clock({}); }

    QString path() const { return folder.file(QStringLiteral("Olvane_Application.log")); }
    // Number 1 is the newest older copy, and higher numbers are older.
    QString copy(int number) const { return path() + QLatin1Char('.') + QString::number(number); }
    // An INFO record whose line, line end included, is `bytes` long.
    void write_record_of(long long bytes, QChar fill = QLatin1Char('f'))
    {
        // The line is prefix_ bytes, the fill and one line end. If prefix_ were 50, a 200-byte
        // record would need 149 fill characters. The fill must be a character of one UTF-8 byte,
        // and `bytes` at least prefix_ + 1.
        the_log().info(QString(int(bytes - prefix_ - 1), fill));
    }

    // The repeats' clock stands still until the test moves it.
    void use_manual_clock()
    {
        // The log has a summary thread of its own, so the time is read from an atomic that the
        // test may change meanwhile.
        the_log().set_clock([this] {
            return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(manual_now_.load()));
        });
    }
    // Converts to clock ticks first: with nanosecond ticks, one second adds 1,000,000,000. Tests
    // call write_due_summaries after moving the clock to get the summaries that have come due.
    void advance(std::chrono::seconds by) { manual_now_ += std::chrono::steady_clock::duration(by).count(); }

    TempFolder folder;
    // Holds for INFO records from the thread that ran SetUp; another level or thread name would
    // give a header of another length.
    long long prefix_ = 0;
    std::atomic<std::chrono::steady_clock::rep> manual_now_{
        std::chrono::steady_clock::now().time_since_epoch().count()};
};

TEST_F(DiagnosticLogTest, RotatesOnlyWhenTheNextRecordWouldReachTheLimit)
{
    const struct
    {
        const char* name;
        long long after; // size the next record would give
        bool rotates;
    } cases[] = {{"one byte short", MAX - 1, false}, {"reaching the limit", MAX, true}, {"beyond it", MAX + 50, true}};
    // Each case starts without a copy and with an empty file, so the result of one cannot pass for
    // that of the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(copy(1));
        QFile::resize(path(), 0);
        ASSERT_TRUE(the_log().reconfigure(path()));
        // Two records make up the size under test. With a limit of 1,000,000, 999,799 + 200 gives
        // 999,999 and stays, while 999,800 + 200 gives 1,000,000 and rotates.
        write_record_of(c.after - 200);
        const QByteArray before = read_file(path());
        ASSERT_EQ(before.size(), c.after - 200);
        write_record_of(200, QLatin1Char('n'));
        if (c.rotates) {
            // The old content moves over whole, and the record that caused the rotation is the
            // first of the new file.
            EXPECT_EQ(read_file(copy(1)), before);
            EXPECT_EQ(QFileInfo(path()).size(), 200);
        } else {
            EXPECT_FALSE(QFileInfo::exists(copy(1)));
            EXPECT_EQ(QFileInfo(path()).size(), c.after);
        }
    }
}

TEST_F(DiagnosticLogTest, KeepsThreeOlderCopiesNewestFirst)
{
    // Every record but the first fills more than half the limit, so each one rotates.
    for (int generation = 1; generation <= 5; ++generation)
        the_log().info(QStringLiteral("generation %1 ").arg(generation) + QString(600'000, QLatin1Char('g')));
    // Field 3 of the line is the message, "generation 4 ggg...", and its second word is the
    // number.
    const auto generation_in = [](const QString& file) {
        return QString::fromUtf8(read_file(file)).section(QStringLiteral(" | "), 3).section(QLatin1Char(' '), 1, 1);
    };
    EXPECT_EQ(generation_in(path()), QStringLiteral("5"));
    EXPECT_EQ(generation_in(copy(1)), QStringLiteral("4"));
    EXPECT_EQ(generation_in(copy(2)), QStringLiteral("3"));
    EXPECT_EQ(generation_in(copy(3)), QStringLiteral("2"));
    // Five records cause four rotations. The fourth pushes generation 1 out past copy 3, and it
    // must not survive as a copy 4.
    EXPECT_FALSE(QFileInfo::exists(copy(4)));
}

TEST_F(DiagnosticLogTest, AnEmptyFileIsNeverRotatedEvenForARecordBeyondTheLimit)
{
    // Rotating an empty file would make an empty copy and still leave the record too big, so it is
    // written where it is.
    write_record_of(MAX + 1000);
    EXPECT_FALSE(QFileInfo::exists(copy(1)));
    EXPECT_EQ(QFileInfo(path()).size(), MAX + 1000);
    // Now the file holds something, so even a short record moves the oversized one to copy 1.
    the_log().info(QStringLiteral("next"));
    EXPECT_EQ(QFileInfo(copy(1)).size(), MAX + 1000);
}

TEST_F(DiagnosticLogTest, ControlCharactersInValuesAreEscapedAndDetailsKeepTheirLines)
{
    // The message must stay on one line, so its line breaks are escaped like the other control
    // characters, U+009B and DEL included. Details are split at line breaks instead, and the rest
    // is escaped within each line.
    the_log().error(QStringLiteral("dialed=\x1b[2J911\rlocation=Lobby\nuser=\u009b31m\x7f"),
                    QStringLiteral("first \x1b]0;title\x07\r\nsecond\tline"));
    const QStringList lines = QString::fromUtf8(read_file(path())).split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 4) << "one record line, two details lines, the final line end";
    EXPECT_TRUE(lines[0].endsWith(
        QStringLiteral(" | ERROR | MainThread | dialed=\\x1b[2J911\\x0dlocation=Lobby\\x0auser=\\x9b31m\\x7f")))
        << lines[0].toStdString();
    // The \r\n pair counts as one line end, so no \x0d is left at the end of this line.
    EXPECT_EQ(lines[1], QStringLiteral("first \\x1b]0;title\\x07"));
    EXPECT_EQ(lines[2], QStringLiteral("second\\x09line"));
    EXPECT_EQ(lines[3], QString());
}

// The service's system log takes the WARNING and ERROR records the file takes, details on lines of their own;
// INFO records and repeats held back stay in the file only. Without a hook (the desktop) nothing else changes.
TEST_F(DiagnosticLogTest, WarningsAndErrorsAlsoReachTheSystemHookOnceEach)
{
    std::vector<std::pair<DiagnosticLog::Level, std::string>> told;
    the_log().set_system_hook(
        [&told](DiagnosticLog::Level level, const std::string& text) { told.emplace_back(level, text); });
    the_log().info(QStringLiteral("TCP listener ready"));
    the_log().warning(QStringLiteral("Emergency event id=7 dialed=911"));
    the_log().error(QStringLiteral("TCP listener stopped"), QStringLiteral("first\r\nsecond\x1b"));
    for (int k = 0; k < 3 * LogRepeatFilter::REPEATS_PER_SECOND; ++k)
        the_log().warning(QStringLiteral("the same warning"));
    the_log().set_system_hook({});
    the_log().warning(QStringLiteral("after the hook"));

    ASSERT_EQ(told.size(), 2u + LogRepeatFilter::REPEATS_PER_SECOND);
    EXPECT_EQ(told[0], std::make_pair(DiagnosticLog::Level::warning, std::string("Emergency event id=7 dialed=911")));
    EXPECT_EQ(told[1],
              std::make_pair(DiagnosticLog::Level::error, std::string("TCP listener stopped\nfirst\nsecond\\x1b")));
    EXPECT_EQ(told.back(), std::make_pair(DiagnosticLog::Level::warning, std::string("the same warning")));
    EXPECT_TRUE(read_file(path()).contains("after the hook"));
}

// The start record opens every run: what the start writes before it, on any thread, follows it in order with
// the time it was written; a start that fails writes it all the same.
TEST_F(DiagnosticLogTest, HeldRecordsFollowTheRecordThatOpensTheRun)
{
    the_log().info(QStringLiteral("before the start"));
    the_log().hold_records();
    the_log().info(QStringLiteral("Tightened the permissions"));
    std::thread([] {
        set_current_thread_name("Thread-1 (store)");
        the_log().warning(QStringLiteral("journal read"));
    }).join();
    const QByteArray held_part = read_file(path());
    the_log().open_run(QStringLiteral("Olvane 640318 started; data folder=/d"));
    the_log().info(QStringLiteral("after the start"));

    EXPECT_EQ(held_part.count('\n'), 1) << "nothing is written while the start holds records";
    const QStringList lines = QString::fromUtf8(read_file(path())).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 5) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" | INFO | MainThread | before the start")));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" | INFO | MainThread | Olvane 640318 started; data folder=/d")));
    EXPECT_TRUE(lines[2].endsWith(QStringLiteral(" | INFO | MainThread | Tightened the permissions")));
    EXPECT_TRUE(lines[3].endsWith(QStringLiteral(" | WARNING | Thread-1 (store) | journal read")));
    EXPECT_TRUE(lines[4].endsWith(QStringLiteral(" | INFO | MainThread | after the start")));
    // Each keeps the moment it was written, which is not later than the start record's.
    EXPECT_LE(lines[2].left(23), lines[1].left(23));

    // A start that ends before its record: what it held is written, then whatever follows.
    QFile::resize(path(), 0);
    ASSERT_TRUE(the_log().reconfigure(path()));
    the_log().hold_records();
    the_log().warning(QStringLiteral("Settings file unreadable"));
    the_log().release_held();
    the_log().error(QStringLiteral("Fatal application error"), QStringLiteral("no history"));
    const QString failed = QString::fromUtf8(read_file(path()));
    EXPECT_LT(failed.indexOf(QStringLiteral("Settings file unreadable")),
              failed.indexOf(QStringLiteral("Fatal application error")));
    EXPECT_FALSE(failed.contains(QStringLiteral("started")));
}

TEST_F(DiagnosticLogTest, AStartThatHoldsTooMuchWritesItAtOnce)
{
    static_assert(DiagnosticLog::MAX_HELD_BYTES < 3 * 100'000 && DiagnosticLog::MAX_HELD_BYTES > 2 * 100'100);
    the_log().hold_records();
    const QString big(100'000, QLatin1Char('b'));
    for (int record = 0; record < 3; ++record)
        the_log().info(QStringLiteral("%1 ").arg(record) + big);
    // The third would pass the bound: every record so far is in the file, in order, and nothing waits.
    const QStringList lines = QString::fromUtf8(read_file(path())).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3);
    for (int record = 0; record < 3; ++record)
        EXPECT_TRUE(lines[record].section(QStringLiteral(" | "), 3).startsWith(QStringLiteral("%1 ").arg(record)));
    the_log().info(QStringLiteral("next"));
    EXPECT_TRUE(read_file(path()).endsWith(" | next\n"));
    the_log().open_run(QStringLiteral("started"));
    EXPECT_TRUE(read_file(path()).endsWith(" | started\n"));
}

TEST_F(DiagnosticLogTest, AFloodOfOneRecordIsSummarisedAndCannotRotateTheEvidenceOut)
{
    // With the clock standing still, a whole burst falls into the same second however slowly the
    // test machine runs.
    use_manual_clock();
    the_log().warning(QStringLiteral("Emergency event id=1 source=10.0.0.5 dialed=911"));
    const QString repeated = QStringLiteral("TCP connection from 127.0.0.1 closed: 64 connection readers are busy");
    // 20 s of a flood: 5,000 a second.
    for (int second = 0; second < 20; ++second) {
        // Ten of these are written and 4,990 held back; the next second allows ten again.
        for (int i = 0; i < 5'000; ++i)
            the_log().warning(repeated);
        // A different record amid the flood has a count of its own and must come through each
        // time.
        the_log().info(QStringLiteral("another record %1").arg(second));
        advance(std::chrono::seconds(1));
        the_log().write_due_summaries();
    }
    // A last full period, so that a summary still owed would be written before the file is read.
    advance(std::chrono::seconds(10));
    the_log().write_due_summaries();

    // Written out in full, the 100,000 repeats would pass the limit several times and push the
    // emergency record from file to file.
    EXPECT_FALSE(QFileInfo::exists(copy(1)));
    QStringList messages;
    for (const QString& line : QString::fromUtf8(read_file(path())).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        messages << line.section(QStringLiteral(" | "), 3);
    EXPECT_EQ(messages.first(), QStringLiteral("Emergency event id=1 source=10.0.0.5 dialed=911"));
    EXPECT_EQ(messages.count(repeated), 20 * 10) << "ten a second";
    long long summarised = 0;
    int summaries = 0;
    const QString suffix = QStringLiteral(" more duplicate records suppressed in the last 10 s");
    for (const QString& message : messages) {
        if (message.startsWith(repeated + QStringLiteral(" \u2026 ")) && message.endsWith(suffix)) {
            ++summaries;
            // The count sits between the repeated text with its three-character " … " and the
            // suffix, so both lengths are cut away before the number is read.
            summarised +=
                message.mid(repeated.size() + 3, message.size() - repeated.size() - 3 - suffix.size()).toLongLong();
        }
    }
    EXPECT_EQ(summaries, 2) << "one every 10 s";
    // 20 × 4,990 is 99,800; with the 200 written ones that accounts for all 100,000 repeats.
    EXPECT_EQ(summarised, 20 * (5'000 - 10)) << "every held-back record counted";
    for (int second = 0; second < 20; ++second)
        EXPECT_TRUE(messages.contains(QStringLiteral("another record %1").arg(second)));
}

// A flood of one failure told two ways (kept, not kept) and for two reasons: each is counted apart, and its
// summary carries its own details, so the log says how many calls were not kept.
TEST_F(DiagnosticLogTest, RecordsThatDifferInWhatTheyReportAreCountedApart)
{
    use_manual_clock();
    const QString message = QStringLiteral("Emergency event could not be saved");
    const QString call =
        QStringLiteral("\nsource=10.0.0.1 protocol=UDP dialed=911 extension=201 result=Emergency Call");
    // Each pair is the details text and how often it occurs. The first two share a cause and the
    // first and third share an outcome, so only the details as a whole tell all three apart.
    const std::vector<std::pair<QString, int>> floods = {
        {QStringLiteral("Cannot store the event in the history: database is locked") + call +
             QStringLiteral("\nkept; it is stored once the history takes writes again"),
         100},
        {QStringLiteral("Cannot store the event in the history: database is locked") + call +
             QStringLiteral("\n10000 events already wait to be saved; this one is not kept"),
         300},
        {QStringLiteral("Cannot store the event in the history: database or disk is full") + call +
             QStringLiteral("\nkept; it is stored once the history takes writes again"),
         50},
    };
    // The three kinds alternate rather than arrive in blocks, so a filter that only compared a
    // record with the one before it would fail here.
    for (int i = 0; i < 300; ++i)
        for (const auto& [details, count] : floods)
            if (i < count)
                the_log().error(message, details);
    advance(LogRepeatFilter::SUMMARY_PERIOD);
    the_log().write_due_summaries();

    // Each record: its message field, then its detail lines.
    std::vector<std::pair<QString, QString>> records;
    // A line that begins with a date opens a new record; other lines belong to the details of the
    // record before.
    static const QRegularExpression start(QStringLiteral("\\A\\d{4}-\\d\\d-\\d\\d \\d\\d:"));
    for (const QString& line : QString::fromUtf8(read_file(path())).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (start.match(line).hasMatch())
            records.emplace_back(line.section(QStringLiteral(" | "), 3), QString());
        else if (!records.empty())
            records.back().second += QLatin1Char('\n') + line;
    }
    const QString prefix = message + QStringLiteral(" \u2026 ");
    const QString suffix = QStringLiteral(" more duplicate records suppressed in the last 10 s");
    for (const auto& [details, count] : floods) {
        int written = 0;
        QStringList summaries;
        for (const auto& [text, lines] : records) {
            // Every collected details line was added with a line break in front, hence the one in
            // front of the expected text.
            if (lines != QLatin1Char('\n') + details)
                continue;
            if (text == message)
                ++written;
            else if (text.startsWith(prefix) && text.endsWith(suffix))
                summaries << text.mid(prefix.size(), text.size() - prefix.size() - suffix.size());
        }
        EXPECT_EQ(written, LogRepeatFilter::REPEATS_PER_SECOND) << details.toStdString();
        // Exactly one summary for each kind, with its own count: at ten a second the three floods
        // of 100, 300 and 50 leave 90, 290 and 40.
        EXPECT_EQ(summaries, QStringList{QString::number(count - LogRepeatFilter::REPEATS_PER_SECOND)})
            << details.toStdString();
    }
}

// The thread that writes the summaries shows under its own name in top -H and a debugger, and only while
// a summary is owed.
TEST_F(DiagnosticLogTest, TheSummaryThreadCarriesItsNameWhileASummaryIsOwed)
{
    use_manual_clock();
    // Ten of the twenty go beyond the allowance for one second, which is what makes a summary
    // owed.
    for (int i = 0; i < 20; ++i)
        the_log().warning(QStringLiteral("the same record"));
    // The thread starts and ends in its own time, so both checks poll for up to five seconds
    // instead of looking once.
    EXPECT_TRUE(testing::wait_until([] { return threads_named("LogSummaries") == 1; }, std::chrono::seconds(5)));
    // One second more than the ten-second period, so the summary is surely due; once it is written
    // the thread has no reason to stay.
    advance(std::chrono::seconds(11));
    the_log().write_due_summaries();
    EXPECT_TRUE(testing::wait_until([] { return threads_named("LogSummaries") == 0; }, std::chrono::seconds(5)));
}

// /dev/full takes every open and refuses every write; said once, never silently.
TEST_F(DiagnosticLogTest, TheSummaryCutsALongMessageOnlyBetweenCharacters)
{
    use_manual_clock();
    // 999 ASCII bytes, then a three-byte character across the 1,000-byte cut.
    const QString repeated = QString(999, QLatin1Char('a')) + QStringLiteral("\u20ac tail");
    for (int i = 0; i < 20; ++i)
        the_log().warning(repeated);
    advance(LogRepeatFilter::SUMMARY_PERIOD);
    the_log().write_due_summaries();

    const QByteArray written = read_file(path());
    EXPECT_TRUE(is_valid_utf8(written));
    // A plain cut at 1,000 bytes would keep one of the euro sign's three bytes. The whole
    // character goes instead, leaving 999 letters before the ellipsis; 20 records less 10 written
    // give the 10.
    EXPECT_TRUE(written.contains(QByteArray(999, 'a') + " \xe2\x80\xa6 10 more duplicate records"))
        << "the summary keeps the whole characters before the cut";
}

// A file-size limit refuses every write (a device such as /dev/full is no longer written to at all);
// said once, never silently.
TEST_F(DiagnosticLogTest, ALogThatCannotBeWrittenIsReportedOnStandardErrorOnce)
{
    constexpr rlim_t LIMIT = 4096;
    testing::write_file(path(), QByteArray(LIMIT, 'o'));
    StderrCapture error_output(folder.file(QStringLiteral("stderr.txt")));
    ASSERT_TRUE(the_log().reconfigure(path()));
    rlimit saved = {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < LIMIT)
        GTEST_SKIP() << "the file-size limit is already below " << LIMIT;
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = LIMIT;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    for (int i = 1; i <= 50; ++i)
        the_log().info(record_text(i, 10));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    const QString text = error_output.text();
    EXPECT_EQ(text.count(QStringLiteral("Olvane: the diagnostic log %1 cannot be written: %2; trying again with "
                                        "every record.\n")
                             .arg(path(), QString::fromLocal8Bit(std::strerror(EFBIG)))),
              1)
        << text.toStdString();
    EXPECT_EQ(QFileInfo(path()).size(), LIMIT) << "nothing written, nothing cut";
}

// What stands in the log's place when it is opened, at the start or at a rotation: a FIFO once stopped the
// start for good. It is moved aside as it is, never opened for reading, and a new log takes the records.
struct NotAFile
{
    const char* name;
    std::function<bool(const QString&)> make;
    mode_t kind; // what the moved entry still is (lstat)
};

std::vector<NotAFile> not_files()
{
    const auto fifo = [](const QString& path) { return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0; };
    return {
        {"a FIFO", fifo, S_IFIFO},
        {"a folder", [](const QString& path) { return QDir().mkdir(path); }, S_IFDIR},
        {"a link to /dev/zero", [](const QString& path) { return QFile::link(QStringLiteral("/dev/zero"), path); },
         S_IFLNK},
        {"a link to a FIFO",
         [fifo](const QString& path) {
             return fifo(path + QStringLiteral(".target")) && QFile::link(path + QStringLiteral(".target"), path);
         },
         S_IFLNK},
    };
}

// The entries beside `log` that hold what stood in its place.
QStringList unusable_beside(const QString& log)
{
    return QFileInfo(log).dir().entryList({QFileInfo(log).fileName() + QStringLiteral(".unusable-*")},
                                          QDir::AllEntries | QDir::System | QDir::Hidden);
}

mode_t kind_of(const QString& path)
{
    struct stat info = {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & S_IFMT) : 0;
}

TEST_F(DiagnosticLogTest, WhatIsNoRegularFileIsMovedAsideAndANewLogStartsWithAWarning)
{
    for (const NotAFile& c : not_files()) {
        SCOPED_TRACE(c.name);
        TempFolder place;
        const QString log_file = place.file(QStringLiteral("Olvane_Application.log"));
        ASSERT_TRUE(c.make(log_file));
        // Would hang here for a FIFO without a reader.
        QString reason;
        ASSERT_TRUE(the_log().reconfigure(log_file, &reason)) << reason.toStdString();
        the_log().info(QStringLiteral("the next record"));

        const QStringList aside = unusable_beside(log_file);
        ASSERT_EQ(aside.size(), 1);
        const QString moved = place.file(aside[0]);
        EXPECT_EQ(kind_of(moved), c.kind) << "moved as it was";
        EXPECT_EQ(kind_of(log_file), mode_t(S_IFREG));
        const QStringList lines = QString::fromUtf8(read_file(log_file)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), 2) << lines.join(u'\n').toStdString();
        EXPECT_EQ(lines[0].section(QStringLiteral(" | "), 1),
                  QStringLiteral("WARNING | MainThread | The diagnostic log %1 was not a regular file; moved it to "
                                 "%2 and started a new log")
                      .arg(log_file, moved));
        EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" | INFO | MainThread | the next record")));
    }
}

// A reader on the FIFO gets nothing: no record goes into it, not even the warning.
TEST_F(DiagnosticLogTest, AFifoWithAReaderIsNeitherWrittenNorWaitedOn)
{
    const QString log_file = folder.file(QStringLiteral("fifo.log"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(log_file).constData(), 0600), 0);
    const int reader = ::open(QFile::encodeName(log_file).constData(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(the_log().reconfigure(log_file));
    the_log().info(QStringLiteral("a record"));
    char byte = 0;
    EXPECT_EQ(::read(reader, &byte, 1), 0) << "nothing written into it";
    ::close(reader);
    EXPECT_EQ(unusable_beside(log_file).size(), 1);
    EXPECT_TRUE(read_file(log_file).contains(" | INFO | MainThread | a record\n"));
}

// A FIFO put in the log's place while it is open: the rotation moves it on as a copy, never opens it, and
// the records go on in a new file.
TEST_F(DiagnosticLogTest, AFifoInThePlaceOfTheLogDoesNotHoldTheRotation)
{
    write_record_of(MAX - 100);
    ASSERT_TRUE(QFile::remove(path()));
    ASSERT_EQ(::mkfifo(QFile::encodeName(path()).constData(), 0600), 0);
    write_record_of(200, QLatin1Char('n'));
    the_log().info(QStringLiteral("after the rotation"));
    EXPECT_EQ(kind_of(path()), mode_t(S_IFREG));
    EXPECT_EQ(kind_of(copy(1)), mode_t(S_IFIFO));
    EXPECT_TRUE(read_file(path()).contains(" | INFO | MainThread | after the rotation\n"));
    EXPECT_EQ(read_file(path()).count('\n'), 2);
}

// A small file system of its own, so that the disk really fills up; needs the right to mount.
class FullDisk : public DiagnosticLogTest
{
protected:
    void SetUp() override
    {
        // The base part comes first: it creates the ordinary log that the later steps move away
        // from.
        DiagnosticLogTest::SetUp();
        disk_ = folder.file(QStringLiteral("disk"));
        ASSERT_TRUE(QDir().mkpath(disk_));
        if (::mount("olvane-test", QFile::encodeName(disk_).constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1200k") !=
            0)
            GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << std::strerror(errno);
        // Set only after a successful mount. A skip leaves SetUp early but TearDown still runs,
        // and it must not unmount what was never mounted.
        mounted_ = true;
    }
    void TearDown() override
    {
        // Moves the shared log off the small disk before that disk goes away, so the next test
        // does not inherit a path on it.
        the_log().reconfigure(folder.file(QStringLiteral("after.log")));
        // A lazy unmount succeeds even while something still has a file open there.
        if (mounted_)
            ::umount2(QFile::encodeName(disk_).constData(), MNT_DETACH);
        DiagnosticLogTest::TearDown();
    }

    QString disk_;
    bool mounted_ = false;
};

TEST_F(FullDisk, RecordsAreWholeOrMissingAndTheGapIsReportedOnceThereIsRoomAgain)
{
    const QString log_file = disk_ + QStringLiteral("/Olvane_Application.log");
    const QString filler = disk_ + QStringLiteral("/filler");
    // Takes 153,600 of the 1,228,800 bytes. What is left holds one full log of about 1,000,000
    // bytes and only a small part of the next, so the disk fills after the rotation.
    testing::write_file(filler, QByteArray(150 * 1024, 'x'));
    StderrCapture error_output(folder.file(QStringLiteral("stderr.txt")));
    ASSERT_TRUE(the_log().reconfigure(log_file));

    // About 1.3 MB: the log rotates at 1,000,000 bytes and then meets the full disk.
    constexpr int FILLER = 521;
    constexpr int RECORDS = 2200;
    for (int i = 1; i <= RECORDS; ++i)
        the_log().info(record_text(i, FILLER));
    const Lines first = read_records(log_file + QStringLiteral(".1"), FILLER);
    const Lines current = read_records(log_file, FILLER);
    // A write that the full disk cuts short must leave no fragment of a record behind.
    EXPECT_EQ(first.torn + current.torn, 0);
    EXPECT_TRUE(first.other.isEmpty() && current.other.isEmpty()) << current.other.join(u'\n').toStdString();
    // The copy holds the older records, so it goes first to give the order of writing.
    const QList<int> kept = first.numbers + current.numbers;
    ASSERT_FALSE(kept.isEmpty());
    // Without a single lost record the checks below would pass and prove nothing.
    ASSERT_LT(kept.size(), RECORDS) << "the disk did not fill up";
    EXPECT_EQ(kept, one_to(kept.size())) << "nothing written after the first failure, nothing skipped before it";
    EXPECT_EQ(error_output.text().count(QStringLiteral("cannot be written: No space left on device")), 1)
        << error_output.text().toStdString();

    // Frees room while the log stays as it is; no new configuration is needed for it to recover.
    QFile::remove(filler);
    the_log().info(record_text(RECORDS + 1, FILLER));
    const Lines after = read_records(log_file, FILLER);
    EXPECT_EQ(after.torn, 0);
    EXPECT_EQ(after.numbers, current.numbers + QList<int>{RECORDS + 1});
    // The loss is told as one record with one details line. Had 1,800 of the 2,200 been kept, it
    // would say 400; the record that found room again is not among them.
    EXPECT_EQ(
        after.other,
        (QStringList{
            QStringLiteral("Diagnostic log records were lost"),
            QStringLiteral("%1 records could not be written: No space left on device").arg(RECORDS - kept.size())}));
    // Still the single line from the first failure: recovery is told in the log, not on standard
    // error.
    EXPECT_EQ(error_output.text().count(QLatin1Char('\n')), 1) << "reported once";
}

// The folder refuses the rename while the file takes records (a folder without write access): every
// record stays, one ERROR record says why, and the rotation is tried again at the next threshold.
TEST(DiagnosticLogRotation, AFolderThatRefusesTheRenameKeepsEveryRecord)
{
    TempFolder folder;
    // Root may rename in any folder whatever its permissions, so as root the writer has to run
    // under another user.
    const bool as_root = ::geteuid() == 0;
    // The other user needs the right to pass through the temporary folder to reach the helper and
    // the log.
    QFile::setPermissions(folder.path(), QFile::permissions(folder.path()) | QFileDevice::ExeOther);
    QString helper = QStringLiteral(OLVANE_LOG_HELPER);
    if (as_root) {
        QString why;
        const std::optional<QString> copy = testing::copy_for_nobody(helper, folder.file(QStringLiteral("bin")), &why);
        if (!copy)
            GTEST_SKIP() << "cannot run the log writer as uid 65534: " << why.toStdString();
        helper = *copy;
    }
    const QString logs = folder.file(QStringLiteral("logs"));
    ASSERT_TRUE(QDir().mkpath(logs));
    const QString log_file = logs + QStringLiteral("/Olvane_Application.log");
    const QByteArray older = QByteArray("an older record\n").repeated(62'000); // 992,000 bytes
    testing::write_file(log_file, older);
    const auto all = QFileDevice::Permissions(0x7777);
    ASSERT_TRUE(QFile::setPermissions(log_file, all & ~(QFileDevice::ExeOwner | QFileDevice::ExeUser |
                                                        QFileDevice::ExeGroup | QFileDevice::ExeOther)));
    // Renaming needs write access to the folder, while appending needs it only on the file.
    // Reading and entering stay allowed, so rotation fails and records still go through.
    ASSERT_TRUE(QFile::setPermissions(logs, QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                QFileDevice::ExeOther));

    // The writing happens in a child process, since the test itself may hold rights that would let
    // the rename succeed. The arguments are the file, the number of records and the filler length.
    const auto run = [&](int records) {
        QProcess writer;
        // Only root can switch to another user; otherwise the child keeps the test's own, which
        // the folder refuses as well.
        if (as_root)
            writer.setChildProcessModifier(testing::become_nobody_or_exit);
        writer.start(helper, {log_file, QString::number(records), QStringLiteral("100")});
        EXPECT_TRUE(writer.waitForFinished(60'000));
        EXPECT_EQ(writer.exitCode(), 0) << writer.readAllStandardError().toStdString();
    };
    // From 992,000 bytes to about 2.7 MB: past the first threshold and the next.
    run(12'000);
    EXPECT_FALSE(QFileInfo::exists(log_file + QStringLiteral(".1")));
    const QByteArray text = read_file(log_file);
    EXPECT_TRUE(text.startsWith(older)) << "nothing truncated";
    // The older lines have no header, so they end up in `other` and are removed below before the
    // rest is counted.
    const Lines lines = read_records(log_file, 100);
    EXPECT_EQ(lines.torn, 0);
    EXPECT_EQ(lines.numbers, one_to(12'000));
    const QString folder_native = QDir::toNativeSeparators(log_file);
    const QStringList expected_failure = {
        QStringLiteral("Log rotation failed; appending to the current file"),
        QStringLiteral("Cannot rename %1 to %1.1: Permission denied").arg(folder_native),
    };
    QStringList others = lines.other;
    others.removeAll(QStringLiteral("an older record"));
    // Two failed rotations, each one message and two details lines.
    ASSERT_EQ(others.size(), 6) << others.join(u'\n').toStdString();
    EXPECT_EQ(others.mid(0, 2), expected_failure);
    // After a refusal the threshold moves up by one limit, from 1,000,000 to 2,000,000 and then
    // 3,000,000, so the failure is not repeated with every record.
    EXPECT_EQ(others[2], QStringLiteral("Trying again when the file reaches 2000000 bytes."));
    EXPECT_EQ(others.mid(3, 2), expected_failure);
    EXPECT_EQ(others[5], QStringLiteral("Trying again when the file reaches 3000000 bytes."));

    // Once the folder allows it, the next threshold rotates as usual.
    ASSERT_TRUE(QFile::setPermissions(logs, all));
    run(3'000);
    // Checked by its beginning, as the copy may also hold records this run wrote before the
    // rotation.
    EXPECT_TRUE(read_file(log_file + QStringLiteral(".1")).startsWith(text));
    EXPECT_LT(QFileInfo(log_file).size(), MAX);
}

} // namespace
} // namespace olvane
