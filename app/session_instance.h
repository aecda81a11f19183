#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>

class QLocalServer;
class QLockFile;

namespace olvane {

// One copy per user and data folder off Windows (Windows has its mutex and box): the first copy holds a lock
// and a local socket in the user's runtime folder; a second start asks it to show its window and ends, so
// a menu click never opens a second window that cannot listen. Nothing of it is reachable from the network.
class SessionInstance : public QObject
{
    Q_OBJECT

public:
    enum class Outcome
    {
        run,         // this copy is the one that listens
        shown_other, // the running copy took the request to show its window: end this one
    };

    // Before the window is built; a running copy that does not answer within answer_ms is taken for gone
    // and this copy runs, as it would without the lock.
    static std::unique_ptr<SessionInstance> claim(const QString& data_folder, Outcome& outcome, int answer_ms = 10'000);
    ~SessionInstance() override;

    // The window to bring to the front when another start asks.
    void set_window(QWidget* window) { window_ = window; }
    // Where the socket is, for tests.
    QString socket_path() const { return socket_path_; }

private:
    SessionInstance() = default;
    void show_window();

    std::unique_ptr<QLockFile> lock_;
    QLocalServer* server_ = nullptr;
    QPointer<QWidget> window_;
    QString socket_path_;
};

} // namespace olvane
