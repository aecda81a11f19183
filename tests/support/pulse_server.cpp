/*
 * Plays a test's sound into a null sink of a private PulseAudio server and measures what arrived
 * there. start() brings up the server, then a recorder on the sink's monitor, and only then points
 * PULSE_SERVER at it. The recorder keeps appending raw mono 16-bit samples to a file, which the
 * measuring methods read afresh on each call, so their results cover everything since the recorder
 * began.
 */
#include "tests/support/pulse_server.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>

#include <cstdlib>
#include <cstring>

namespace olvane::testing {
namespace {

constexpr int RATE = 22050;
constexpr int LOUD = 3000;
// Counted in samples: 22050 * 3 / 10 = 6615, which is 0.3 s.
constexpr int QUIET_GAP = RATE * 3 / 10;

// Makes one shell word of any text. A single quote inside closes the quoting, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
QString quoted(const QString& text)
{
    QString inner = text;
    inner.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + inner + QLatin1Char('\'');
}

bool run_quietly(const QString& command)
{
    return std::system((command + QStringLiteral(" >/dev/null 2>&1")).toLocal8Bit().constData()) == 0;
}

} // namespace

// The recorder is a client of the server, so it goes first. PULSE_SERVER is touched only if
// start() replaced it.
PulseServer::~PulseServer()
{
    recorder_.reset();
    server_.reset();
    if (!replaced_)
        return;
    if (saved_server_.isNull())
        qunsetenv("PULSE_SERVER");
    else
        qputenv("PULSE_SERVER", saved_server_);
}

bool PulseServer::start(QString& why_not)
{
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
    const QString parec = QStandardPaths::findExecutable(QStringLiteral("parec"));
    const QString pactl = QStandardPaths::findExecutable(QStringLiteral("pactl"));
    if (daemon.isEmpty() || parec.isEmpty() || pactl.isEmpty()) {
        why_not = QStringLiteral("pulseaudio, parec or pactl is missing (packages pulseaudio, pulseaudio-utils)");
        return false;
    }
    const QString runtime = folder_.file(QStringLiteral("runtime"));
    const QString home = folder_.file(QStringLiteral("home"));
    QDir().mkpath(runtime);
    QDir().mkpath(home);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString socket = runtime + QStringLiteral("/native");
    const QString address = QStringLiteral("unix:") + socket;
    // -n: none of the system's configuration, so no real sound card is opened.
    server_ = std::make_unique<ChildProcess>(
        QStringLiteral("/bin/sh"),
        QStringList{QStringLiteral("-c"),
                    QStringLiteral("HOME=%1 XDG_RUNTIME_DIR=%2 exec %3 -n --daemonize=no --exit-idle-time=-1 "
                                   "--use-pid-file=no --disable-shm=yes -L 'module-null-sink sink_name=olvane_test' "
                                   "-L 'module-native-protocol-unix auth-anonymous=1 socket=%4' 2>%5")
                        .arg(quoted(home), quoted(runtime), quoted(daemon), socket,
                             quoted(folder_.file(QStringLiteral("server.log"))))});
    const QString probe = quoted(pactl) + QStringLiteral(" -s ") + quoted(address) + QStringLiteral(" info");
    bool up = false;
    // Looks for the socket first, which is cheaper than running pactl, then has pactl confirm that
    // the server answers. The pauses add up to at most 100 * 50 ms = 5 s.
    for (int i = 0; i < 100 && !up; ++i) {
        up = QFileInfo::exists(socket) && run_quietly(probe);
        if (!up)
            QThread::msleep(50);
    }
    if (!up) {
        why_not = QStringLiteral("the test's PulseAudio server did not start: ") +
                  QString::fromUtf8(read_file(folder_.file(QStringLiteral("server.log"))));
        return false;
    }
    recorder_ = std::make_unique<ChildProcess>(
        QStringLiteral("/bin/sh"),
        QStringList{QStringLiteral("-c"),
                    QStringLiteral("exec %1 -s %2 -d olvane_test.monitor --raw --format=s16le --rate=%3 --channels=1 "
                                   ">%4 2>/dev/null")
                        .arg(quoted(parec), quoted(address), QString::number(RATE),
                             quoted(folder_.file(QStringLiteral("recording.raw"))))});
    // The monitor records silence all the time: once the file grows, the recorder hears everything played.
    bool listening = false;
    for (int i = 0; i < 200 && !listening; ++i) {
        // The file size is in bytes: 22050 / 5 = 4410 bytes are 2205 samples, or 0.1 s of sound.
        listening = recording().size() >= RATE / 5;
        if (!listening)
            QThread::msleep(50);
    }
    if (!listening) {
        why_not = QStringLiteral("the recorder of the test's sink did not start");
        return false;
    }
    saved_server_ = qgetenv("PULSE_SERVER");
    replaced_ = true;
    qputenv("PULSE_SERVER", address.toUtf8());
    return true;
}

QByteArray PulseServer::recording() const
{
    return read_file(folder_.file(QStringLiteral("recording.raw")));
}

// Counts sounds separated by at least 0.3 s without a loud sample. Shorter dips, including a
// wave's own passes through zero, stay within one burst: loud samples 2000 apart count once, 7000
// apart twice.
int PulseServer::bursts() const
{
    const QByteArray raw = recording();
    // Two bytes make a sample; an odd last byte, from a write still under way, is left out.
    const qsizetype count = raw.size() / 2;
    int bursts = 0;
    // Starts as if a full gap had passed, so that a sound at the very beginning counts.
    qsizetype quiet = QUIET_GAP;
    for (qsizetype i = 0; i < count; ++i) {
        qint16 sample = 0;
        std::memcpy(&sample, raw.constData() + 2 * i, 2);
        if (std::abs(sample) >= LOUD) {
            if (quiet >= QUIET_GAP)
                ++bursts;
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return bursts;
}

// Counts sign changes while the sound is on and scales them to one second. A plain tone crosses
// zero twice per cycle, so 440 Hz gives about 880: 440 crossings in 11025 samples are 440 * 22050
// / 11025 = 880.
double PulseServer::crossings_per_second() const
{
    const QByteArray raw = recording();
    const qsizetype count = raw.size() / 2;
    qsizetype loud = 0;
    qsizetype crossings = 0;
    qint16 previous = 0;
    // Far enough back that leading silence is not taken for sound: at i = 0 the distance is 22050,
    // well over 200.
    qsizetype last_loud = -RATE;
    // Within a short while of a loud sample the sound is on, its crossings near zero included.
    for (qsizetype i = 0; i < count; ++i) {
        qint16 sample = 0;
        std::memcpy(&sample, raw.constData() + 2 * i, 2);
        if (std::abs(sample) >= LOUD)
            last_loud = i;
        // 200 samples are about 9 ms.
        if (i - last_loud < 200) {
            ++loud;
            // Zero counts as positive, so a step from 5 to 0 is no crossing but one from 0 to -5
            // is.
            if ((sample >= 0) != (previous >= 0))
                ++crossings;
        }
        previous = sample;
    }
    // A recording without a loud sample gives 0 instead of a division by zero.
    return loud == 0 ? 0 : double(crossings) * RATE / double(loud);
}

} // namespace olvane::testing
