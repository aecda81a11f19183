/*
 * Builds the two alarm sounds as WAVE data in memory and plays them from a background thread. A
 * request only sets a pending flag under the shared mutex; the first one also builds both sounds
 * and starts the thread, later ones wake it. The thread hands each pending sound to the player,
 * whose callback clears the playing mark and records the outcome that the diagnostics read.
 * Speaker, thread and callbacks each hold the shared state by shared_ptr, so it outlives the
 * speaker, which never waits for the thread.
 */
#include "ui/alarm_speaker.h"

#include "base/background_thread.h"
#include "base/diagnostic_log.h"
#include "notify/notification_settings.h"
#include "platform/sound_player.h"

#include <QtEndian>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

namespace olvane {
namespace {

constexpr int SAMPLE_RATE = 22050;
// Just below full scale: as loud as the output allows without clipping.
constexpr double PEAK = 0.89 * 32767;
constexpr double EDGE_SECONDS = 0.008;

struct Tone
{
    double hertz; // 0: silence
    double seconds;
};

// Odd harmonics make a bright, nearly square tone that carries across a room better than a pure one; each
// tone fades in and out over a few milliseconds so its edges do not click.
void append_tone(std::vector<double>& samples, const Tone& tone)
{
    // Rounded to whole samples: 0.25 s * 22050 = 5512.5 gives 5513.
    const int count = int(std::lround(tone.seconds * SAMPLE_RATE));
    const int edge = int(EDGE_SECONDS * SAMPLE_RATE);
    for (int i = 0; i < count; ++i) {
        double value = 0;
        if (tone.hertz > 0) {
            const double phase = 2 * std::numbers::pi * tone.hertz * i / SAMPLE_RATE;
            // The highest component is 5 * 960 = 4800 Hz, below half the sample rate (11025 Hz),
            // so no harmonic folds back as a false tone.
            value = std::sin(phase) + std::sin(3 * phase) / 3 + std::sin(5 * phase) / 5;
            // Distance to the nearer end: 0 at the first and last sample, so a tone starts and
            // ends at zero. The factor reaches 1 after 176 samples (0.008 * 22050, cut to an int).
            const int from_edge = std::min(i, count - 1 - i);
            if (from_edge < edge)
                value *= double(from_edge) / edge;
        }
        samples.push_back(value);
    }
}

std::vector<Tone> pattern(AlarmKind kind)
{
    if (kind == AlarmKind::trouble)
        return {{660, 0.22}, {0, 0.11}, {520, 0.22}, {0, 0.11}, {390, 0.40}, {0, 0.2}};
    std::vector<Tone> tones;
    for (int cycle = 0; cycle < 4; ++cycle) {
        tones.push_back({960, 0.25});
        tones.push_back({770, 0.25});
    }
    return tones;
}

void put_le32(QByteArray& bytes, quint32 value)
{
    char raw[4];
    // WAVE fields are little-endian whatever the host is; the parameter's type fixes how many
    // bytes are written.
    qToLittleEndian(value, raw);
    bytes.append(raw, 4);
}

void put_le16(QByteArray& bytes, quint16 value)
{
    char raw[2];
    qToLittleEndian(value, raw);
    bytes.append(raw, 2);
}

const char* stream_name(AlarmKind kind)
{
    return kind == AlarmKind::alert ? "Olvane: 911 emergency call" : "Olvane: phone system link trouble";
}

} // namespace

QByteArray alarm_wav(AlarmKind kind)
{
    std::vector<double> samples;
    for (const Tone& tone : pattern(kind))
        append_tone(samples, tone);
    // The summed harmonics have no fixed peak, so the loudest sample is measured first and the
    // whole sound scaled to PEAK. Silence keeps scale 0 instead of dividing by zero.
    double highest = 0;
    for (const double sample : samples)
        highest = std::max(highest, std::abs(sample));
    const double scale = highest > 0 ? PEAK / highest : 0;
    const auto data_size = quint32(samples.size() * sizeof(qint16));
    QByteArray bytes;
    bytes.reserve(int(44 + data_size));
    bytes.append("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 44 of header less 8 is 36.
    put_le32(bytes, 36 + data_size);
    bytes.append("WAVEfmt ", 8);
    put_le32(bytes, 16);
    put_le16(bytes, 1); // PCM
    put_le16(bytes, 1); // mono
    put_le32(bytes, SAMPLE_RATE);
    // Bytes per second, then bytes per sample frame (2) and bits per sample (16); all three must
    // change with the sample format.
    put_le32(bytes, SAMPLE_RATE * 2);
    put_le16(bytes, 2);
    put_le16(bytes, 16);
    bytes.append("data", 4);
    put_le32(bytes, data_size);
    // Scaled values stay within about 29163 either way, so they fit qint16; the cast to quint16
    // keeps the bits of negative ones.
    for (const double sample : samples)
        put_le16(bytes, quint16(qint16(std::lround(sample * scale))));
    return bytes;
}

struct AlarmSpeaker::Shared
{
    std::mutex mutex;
    std::condition_variable wake;
    // Both arrays, like sounds, are indexed by the value of AlarmKind: alert 0, trouble 1.
    std::array<bool, 2> pending{};
    std::array<bool, 2> playing{};
    bool started = false;
    bool stopped = false;
    bool failing = false;
    int played = 0;
    QString problem;
    // Alive as long as the process: the player reads them while they play.
    std::array<std::string, 2> sounds;

    // Takes the mutex itself, so the caller must not hold it. An empty error means the sound
    // played.
    void report(const std::string& error)
    {
        const std::lock_guard<std::mutex> guard(mutex);
        if (stopped)
            return; // cut short by the close
        if (error.empty()) {
            ++played;
            if (failing)
                DiagnosticLog::instance().info(QStringLiteral("Alarm sound plays again"));
            failing = false;
            problem.clear();
            return;
        }
        problem = QString::fromStdString(error);
        if (!failing)
            DiagnosticLog::instance().warning(QStringLiteral("Alarm sound could not be played: ") + problem);
        failing = true;
    }

    void run(const std::shared_ptr<Shared>& self)
    {
        platform::SoundPlayer player;
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            // The condition is tested before sleeping, so a request made before the thread got
            // here is not lost.
            wake.wait(lock, [this] { return stopped || pending[0] || pending[1]; });
            if (stopped)
                return;
            for (std::size_t kind = 0; kind < pending.size(); ++kind) {
                if (!pending[kind])
                    continue;
                // Cleared before the check for playing: a request for a kind that still sounds is
                // dropped, not queued.
                pending[kind] = false;
                if (playing[kind])
                    continue;
                playing[kind] = true;
                // Released during the call so that play() on the GUI thread need not wait for the
                // player, and because the callback locks the same mutex.
                lock.unlock();
                std::string error;
                const bool started_playing = player.play(
                    sounds[kind], stream_name(AlarmKind(kind)),
                    [self, kind](const std::string& outcome) {
                        {
                            const std::lock_guard<std::mutex> guard(self->mutex);
                            self->playing[kind] = false;
                        }
                        self->report(outcome);
                    },
                    error);
                // Without clearing the mark here, this kind would count as playing for good and be
                // skipped from then on.
                if (!started_playing) {
                    {
                        const std::lock_guard<std::mutex> guard(mutex);
                        playing[kind] = false;
                    }
                    report(error);
                }
                lock.lock();
            }
        }
    }
};

AlarmSpeaker::AlarmSpeaker(std::shared_ptr<const SettingsHolder> settings)
    : settings_(std::move(settings)), shared_(std::make_shared<Shared>())
{
}

AlarmSpeaker::~AlarmSpeaker()
{
    {
        // Set under the mutex, so the thread cannot miss it between testing its condition and
        // falling asleep.
        const std::lock_guard<std::mutex> guard(shared_->mutex);
        shared_->stopped = true;
    }
    shared_->wake.notify_all();
}

void AlarmSpeaker::play(AlarmKind kind)
{
    if (!settings_->current()->alerting.alarm_sound)
        return;
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->pending[std::size_t(kind)] = true;
    if (!shared_->started) {
        shared_->started = true;
        // Built before the thread exists, which then reads them without the lock; they must not
        // change while it runs.
        for (const AlarmKind each : {AlarmKind::alert, AlarmKind::trouble})
            shared_->sounds[std::size_t(each)] = alarm_wav(each).toStdString();
        lock.unlock();
        try {
            start_background_thread("alarm_sound", [shared = shared_] { shared->run(shared); });
        } catch (const std::exception& failure) {
            // Without a thread there is no sound; the window and the bell go on.
            shared_->report(std::string("no thread for the sound: ") + failure.what());
            // Lets the next play() try to start the thread again.
            const std::lock_guard<std::mutex> guard(shared_->mutex);
            shared_->started = false;
        }
        return;
    }
    lock.unlock();
    shared_->wake.notify_all();
}

QString AlarmSpeaker::diagnostics_line() const
{
    if (!settings_->current()->alerting.alarm_sound)
        return QString();
    const std::lock_guard<std::mutex> guard(shared_->mutex);
    // The latest outcome wins: after three sounds played and one failure this says Failed, though
    // played is still 3.
    if (shared_->failing)
        return QStringLiteral("Alarm sound: Failed: ") + shared_->problem;
    return shared_->played > 0 ? QStringLiteral("Alarm sound: Played") : QStringLiteral("Alarm sound: Not played yet");
}

int AlarmSpeaker::played_count() const
{
    const std::lock_guard<std::mutex> guard(shared_->mutex);
    return shared_->played;
}

QString AlarmSpeaker::problem() const
{
    const std::lock_guard<std::mutex> guard(shared_->mutex);
    return shared_->problem;
}

} // namespace olvane
