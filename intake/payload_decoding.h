#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringList>

// Turns a syslog payload into searchable text. Pure functions; called from every listener thread.
namespace olvane {

// The runs of at least `minimum` printable ASCII bytes, then of printable UTF-16LE characters,
// then of printable UTF-16BE characters, each pass in the order of the data.
QStringList _printable_runs(QByteArrayView data, int minimum = 4);

// The payload read as UTF-8 (NUL as a blank), followed, after a marker line, by the distinct
// readable lines found in it: printable runs and the contents of Base64 tokens. Never fails.
QString decode_avaya_message(QByteArrayView data);

} // namespace olvane
