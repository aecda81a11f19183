#pragma once

#include <QByteArray>
#include <QList>

// Payloads shaped to find super-linear paths in decoding, recognition and parsing: Base64-like
// tokens, hex dumps, random and UTF-16 bytes, long white-space runs inside each field pattern,
// repeated keywords and labels, one long line. The same name and size give the same bytes everywhere.
namespace olvane::bench {

// The names of the shapes, in a fixed order.
QList<QByteArray> hostile_shape_names();

// The payload of `shape` with exactly `size` bytes; empty for an unknown name.
QByteArray hostile_payload(const QByteArray& shape, qsizetype size);

} // namespace olvane::bench
