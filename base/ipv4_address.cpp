/*
 * Reads an address in one pass, giving up at the first misfit, and splits address lists without
 * checking that the entries are addresses.
 */
#include "base/ipv4_address.h"

#include <QRegularExpression>

namespace olvane {

std::optional<std::uint32_t> parse_ipv4_address(QStringView text)
{
    std::uint32_t address = 0;
    int parts = 0;
    qsizetype at = 0;
    const qsizetype size = text.size();
    while (parts < 4) {
        const qsizetype start = at;
        std::uint32_t part = 0;
        // Stopping at three digits keeps the part within 999, so it cannot overflow; a fourth
        // digit then fails as a missing dot or as trailing text.
        while (at < size && at - start < 3 && text[at] >= u'0' && text[at] <= u'9')
            part = part * 10 + std::uint32_t(text[at++].unicode() - u'0');
        const qsizetype digits = at - start;
        if (digits == 0 || part > 255 || (digits > 1 && text[start] == u'0'))
            return std::nullopt;
        address = (address << 8) | part;
        if (++parts < 4) {
            if (at >= size || text[at] != u'.')
                return std::nullopt;
            ++at;
        }
    }
    if (at != size)
        return std::nullopt;
    return address;
}

QStringList split_address_list(const QString& text)
{
    static const QRegularExpression separators(QStringLiteral("[,;]"));
    QStringList entries;
    for (const QString& entry : text.split(separators)) {
        const QString trimmed = entry.trimmed();
        if (!trimmed.isEmpty())
            entries.append(trimmed);
    }
    return entries;
}

} // namespace olvane
