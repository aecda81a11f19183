#pragma once

#include <QByteArrayView>
#include <QString>

#include <functional>
#include <optional>

class QIODevice;

namespace olvane {

// Writes a whole file or nothing: `write` fills a temporary file beside `path`, which replaces the file
// only when every write and the final flush succeeded, so an earlier file stays intact otherwise. `write`
// returns false when the device refused a write. Returns the system's description of a failure, or
// nothing on success; an exception from `write` discards the temporary file and passes on.
std::optional<QString> write_file_atomically(const QString& path, const std::function<bool(QIODevice&)>& write);

// Writes all of `bytes`: a device may take part of a buffer, and only a refusal is a failure.
bool write_all(QIODevice& device, QByteArrayView bytes);

} // namespace olvane
