#pragma once

#include <QString>
#include <QTemporaryDir>

namespace olvane::testing {

// A fresh folder per test, removed afterwards.
class TempFolder
{
public:
    TempFolder() { dir_.setAutoRemove(true); }
    QString path() const { return dir_.path(); }
    QString file(const QString& name) const { return dir_.filePath(name); }

private:
    QTemporaryDir dir_;
};

// Reads a whole file as bytes; empty when it cannot be read.
QByteArray read_file(const QString& path);
void write_file(const QString& path, const QByteArray& bytes);

} // namespace olvane::testing
