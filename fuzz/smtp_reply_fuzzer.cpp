// Arbitrary server bytes through the reply reader, taken as one block and again as two pieces split at a
// point chosen by the input: both must give the same replies and the same outcome, every reply must keep
// the shape the session relies on, and nothing may crash, loop or trip a sanitizer.
#include "notify/smtp_delivery.h"
#include "notify/smtp_reply.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace olvane;

namespace {

struct Outcome
{
    std::vector<SmtpReply> replies;
    bool failed = false;
    QByteArray rest; // bytes still waiting for the end of a reply

    bool operator==(const Outcome& other) const
    {
        if (failed != other.failed || replies.size() != other.replies.size())
            return false;
        if (!failed && rest != other.rest)
            return false;
        for (size_t i = 0; i < replies.size(); ++i) {
            if (replies[i].code != other.replies[i].code || replies[i].lines != other.replies[i].lines)
                return false;
        }
        return true;
    }
};

void check_reply(const SmtpReply& reply)
{
    if (reply.code < 200 || reply.code > 599 || reply.lines.isEmpty())
        std::abort();
    for (const QString& line : reply.lines) {
        // Reply text ends up in failure texts and message boxes: no control characters, no edge blanks.
        for (const QChar c : line) {
            if (c.category() == QChar::Other_Control)
                std::abort();
        }
        if (line != line.trimmed())
            std::abort();
    }
    (void)reply.describe();
}

// Takes replies until the reader wants more bytes or fails.
void drain(QByteArray& buffer, Outcome& outcome)
{
    while (!outcome.failed) {
        const qsizetype before = buffer.size();
        try {
            std::optional<SmtpReply> reply = take_smtp_reply(buffer);
            if (!reply) {
                if (buffer.size() != before)
                    std::abort(); // an incomplete reply leaves the buffer as it was
                return;
            }
            if (buffer.size() >= before)
                std::abort(); // every reply consumes bytes, so the loop ends
            check_reply(*reply);
            outcome.replies.push_back(std::move(*reply));
        } catch (const SendFailure& failure) {
            if (failure.text().isEmpty())
                std::abort();
            outcome.failed = true;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char*>(data + 2), static_cast<qsizetype>(size - 2));

    Outcome whole;
    QByteArray buffer = bytes;
    drain(buffer, whole);
    whole.rest = buffer;

    // The first two bytes pick where the rest is cut, as a network read would cut it.
    const qsizetype cut = ((data[0] << 8) | data[1]) % (bytes.size() + 1);
    Outcome pieces;
    buffer = bytes.left(cut);
    drain(buffer, pieces);
    if (!pieces.failed) {
        buffer += bytes.mid(cut);
        drain(buffer, pieces);
    }
    pieces.rest = buffer;
    if (!(whole == pieces))
        std::abort();
    return 0;
}
