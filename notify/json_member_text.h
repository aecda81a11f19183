#pragma once

#include <QByteArray>
#include <QStringView>

#include <optional>

namespace olvane {

// The raw text of the last top-level member named `key` whose value is a number, exactly as written, in a
// JSON text that QJsonDocument has already accepted as one object. QJsonValue keeps a number only as a
// double or a 64-bit integer, which loses digits a password may have.
std::optional<QByteArray> last_top_level_number(const QByteArray& json, QStringView key);

} // namespace olvane
