#pragma once

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace olvane::testing {

// A PulseAudio server of the test's own (a private runtime folder and home, anonymous clients on one
// socket) whose only output is a null sink that a recorder listens to; the test process is pointed at it
// through PULSE_SERVER while the object lives. The desktop's own sound server is never touched.
class PulseServer
{
public:
    PulseServer() = default;
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Starts the server and the recorder; false with the reason where pulseaudio or parec is missing.
    bool start(QString& why_not);
    // The stretches of sound recorded so far, each ended by at least 0.3 s of quiet.
    int bursts() const;
    // Zero crossings a second within the sound recorded, about twice its mean pitch; 0 without sound.
    double crossings_per_second() const;

private:
    QByteArray recording() const;

    TempFolder folder_;
    QByteArray saved_server_;
    bool replaced_ = false;
    std::unique_ptr<ChildProcess> server_;
    std::unique_ptr<ChildProcess> recorder_;
};

} // namespace olvane::testing
