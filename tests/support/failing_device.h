#pragma once

#include <QByteArray>
#include <QIODevice>

namespace olvane::testing {

// A write-only device that takes the first `capacity` bytes and then refuses, like a full disk.
class FailingDevice : public QIODevice
{
public:
    explicit FailingDevice(qint64 capacity);

    const QByteArray& written() const { return written_; }

protected:
    qint64 readData(char* data, qint64 max_size) override;
    qint64 writeData(const char* data, qint64 size) override;

private:
    qint64 capacity_;
    QByteArray written_;
};

// Caps the size of files this process may write (RLIMIT_FSIZE) while it lives, so real file writes fail
// with "File too large" even for root, whom permission bits do not stop. Not available on Windows.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(long long max_bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    static bool supported();

private:
    long long previous_current_ = 0;
    long long previous_maximum_ = 0;
    void (*previous_handler_)(int) = nullptr;
};

} // namespace olvane::testing
