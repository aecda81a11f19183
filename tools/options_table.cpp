// Keeps the user guide's table of the alerting options the same as the rows they are made from.
//   olvane_options_table                 prints the table
//   olvane_options_table --check GUIDE   fails, saying so, when the guide's table differs
//   olvane_options_table --write GUIDE   puts the table into the guide
#include "notify/alerting_options.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdio>
#include <cstring>

namespace {

// Matched byte for byte, line end included, so the table begins right at the start of the next
// line.
constexpr char BEGIN[] = "<!-- The table below is made from notify/alerting_options.cpp: after changing an option run "
                         "`olvane_options_table --write docs/USER_GUIDE.md`. -->\n";
constexpr char END[] = "<!-- End of the options table. -->\n";

// Returns the exit status 1, so main can print the reason and leave in one statement.
int fail(const QString& text)
{
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    const QByteArray table = olvane::alerting_options_table().toUtf8();
    if (argc == 1) {
        std::fwrite(table.constData(), 1, std::size_t(table.size()), stdout);
        return 0;
    }
    // The count of arguments is tested first, here and below, so argv[1] is read only when it is
    // there.
    const bool write = argc == 3 && std::strcmp(argv[1], "--write") == 0;
    if (argc != 3 || (!write && std::strcmp(argv[1], "--check") != 0))
        return fail(QStringLiteral("usage: olvane_options_table [--check GUIDE | --write GUIDE]"));
    const QString path = QString::fromLocal8Bit(argv[2]);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("%1: %2").arg(path, file.errorString()));
    QByteArray guide = file.readAll();
    file.close();
    const qsizetype begin = guide.indexOf(BEGIN);
    // Searched from the begin line on, so an end line standing earlier in the guide does not
    // count.
    const qsizetype end = begin < 0 ? -1 : guide.indexOf(END, begin);
    if (begin < 0 || end < 0)
        return fail(QStringLiteral("%1 has no options table between the lines\n%2%3")
                        .arg(path, QString::fromUtf8(BEGIN), QString::fromUtf8(END)));
    const qsizetype start = begin + qsizetype(std::strlen(BEGIN));
    // An equal table ends both modes here, so --write leaves a guide that is already right
    // untouched.
    if (guide.mid(start, end - start) == table)
        return 0;
    if (!write)
        return fail(QStringLiteral("The options table in %1 differs from the options: run olvane_options_table "
                                   "--write %1\nThe table of the options:\n%2")
                        .arg(path, QString::fromUtf8(table)));
    // Only the bytes between the two marker lines change; the markers stay for the next run to
    // find.
    guide.replace(start, end - start, table);
    // Opening truncates the guide. The flush brings out a write error that buffering would
    // otherwise hide until after the success status.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(guide) != guide.size() || !file.flush())
        return fail(QStringLiteral("%1 could not be written: %2").arg(path, file.errorString()));
    return 0;
}
