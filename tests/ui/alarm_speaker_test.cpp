/*
 * Checks the alarm sounds as generated wave data, parsed and measured directly, and as
 * AlarmSpeaker plays them to a sound server that the test runs. Both ways tell the two sounds
 * apart by zero crossings per second, about twice a tone's frequency. Playing goes on after play()
 * returns, so results are polled with time limits. The fixture sends the process-wide diagnostic
 * log to a temporary file, where tests look for a failure's warnings.
 */
#include "ui/alarm_speaker.h"

#include "base/diagnostic_log.h"
#include "notify/notification_settings.h"
#include "tests/support/pulse_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"

#include <QtEndian>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

namespace olvane {
namespace {

using namespace std::chrono_literals;

struct WaveFacts
{
    int rate = 0;
    int channels = 0;
    int bits = 0;
    double seconds = 0;
    int peak = 0;
    double crossings_per_second = 0;
};

// Accepts only a 44-byte header with format 1 whose two size fields match the real length;
// anything else gives all zeros, which the test's rate check then reports. Samples are read as
// 16-bit and one channel, so seconds holds only for that format, which the test checks too.
WaveFacts read_wave(const QByteArray& wav)
{
    WaveFacts facts;
    if (wav.size() < 44 || !wav.startsWith("RIFF") || wav.mid(8, 8) != "WAVEfmt " || wav.mid(36, 4) != "data")
        return facts;
    const auto* bytes = reinterpret_cast<const uchar*>(wav.constData());
    if (qFromLittleEndian<quint32>(bytes + 4) != quint32(wav.size() - 8) ||
        qFromLittleEndian<quint32>(bytes + 40) != quint32(wav.size() - 44) ||
        qFromLittleEndian<quint16>(bytes + 20) != 1)
        return facts;
    facts.channels = qFromLittleEndian<quint16>(bytes + 22);
    facts.rate = int(qFromLittleEndian<quint32>(bytes + 24));
    facts.bits = qFromLittleEndian<quint16>(bytes + 34);
    const qsizetype count = (wav.size() - 44) / 2;
    facts.seconds = double(count) / facts.rate;
    qsizetype crossings = 0;
    qint16 previous = 0;
    for (qsizetype i = 0; i < count; ++i) {
        const auto sample = qFromLittleEndian<qint16>(bytes + 44 + 2 * i);
        facts.peak = std::max(facts.peak, std::abs(int(sample)));
        // Exact zeros are skipped and previous keeps the last non-zero sample: 5, 0, -5 is one
        // crossing and 5, 0, 5 is none. The first sample has nothing to cross from.
        if (sample != 0 && (sample > 0) != (previous > 0) && previous != 0)
            ++crossings;
        if (sample != 0)
            previous = sample;
    }
    facts.crossings_per_second = double(crossings) / facts.seconds;
    return facts;
}

TEST(AlarmSounds, AreLoudWaveFilesAndTheTroubleSoundIsLowerAndShorter)
{
    const WaveFacts alert = read_wave(alarm_wav(AlarmKind::alert));
    const WaveFacts trouble = read_wave(alarm_wav(AlarmKind::trouble));
    for (const WaveFacts& facts : {alert, trouble}) {
        EXPECT_EQ(facts.rate, 22050);
        EXPECT_EQ(facts.channels, 1);
        EXPECT_EQ(facts.bits, 16);
        EXPECT_GE(facts.peak, 29000) << "near full scale, to be heard across a room";
        EXPECT_LE(facts.peak, 32767);
    }
    EXPECT_NEAR(alert.seconds, 2.0, 0.01);
    EXPECT_NEAR(trouble.seconds, 1.26, 0.01);
    // Two tones of 960 and 770 Hz against three falling ones of 660 to 390 Hz (with silences).
    EXPECT_NEAR(alert.crossings_per_second, 2 * 865, 40);
    // Silences add no crossings but count as time, so they pull this rate below that of the tones
    // alone.
    EXPECT_LT(trouble.crossings_per_second, 1000);
}

class AlarmSpeakerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(DiagnosticLog::instance().reconfigure(folder.file(QStringLiteral("log.txt"))));
    }

    std::shared_ptr<SettingsHolder> settings_with_sound(bool on)
    {
        NotificationSettings settings;
        settings.alerting.alarm_sound = on;
        return std::make_shared<SettingsHolder>(settings);
    }
    QString log() const { return QString::fromUtf8(testing::read_file(folder.file(QStringLiteral("log.txt")))); }

    testing::TempFolder folder;
};

TEST_F(AlarmSpeakerTest, PlaysThroughTheSoundServerOnlyWhileTheOptionIsOn)
{
    testing::PulseServer server;
    QString why_not;
    if (!server.start(why_not))
        GTEST_SKIP() << why_not.toStdString();
    // The speaker is given this same holder, so the replace() below reaches it without a new
    // speaker.
    const auto settings = settings_with_sound(false);
    AlarmSpeaker speaker(settings);
    speaker.play(AlarmKind::alert);
    EXPECT_EQ(speaker.diagnostics_line(), QString());
    // There is no condition to poll for a sound that must not come, hence a fixed wait.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(server.bursts(), 0);

    NotificationSettings on = *settings->current();
    on.alerting.alarm_sound = true;
    settings->replace(on);
    EXPECT_EQ(speaker.diagnostics_line(), QStringLiteral("Alarm sound: Not played yet"));
    speaker.play(AlarmKind::alert);
    // Asked again while it plays (many calls at once): one sound.
    speaker.play(AlarmKind::alert);
    ASSERT_TRUE(testing::wait_until([&] { return speaker.played_count() == 1; }, 10s))
        << speaker.problem().toStdString();
    ASSERT_TRUE(testing::wait_until([&] { return server.bursts() == 1; }, 5s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(server.bursts(), 1);
    EXPECT_EQ(speaker.played_count(), 1);
    // The alert's wave data has about 1730 crossings per second and the trouble sound's under
    // 1000, so 1500 separates them with room on both sides.
    EXPECT_GT(server.crossings_per_second(), 1500) << "the high two-tone alarm";
    EXPECT_EQ(speaker.diagnostics_line(), QStringLiteral("Alarm sound: Played"));
    EXPECT_FALSE(log().contains(QStringLiteral("Alarm sound"))) << log().toStdString();
}

TEST_F(AlarmSpeakerTest, TheTroubleSoundIsAnotherOne)
{
    testing::PulseServer server;
    QString why_not;
    if (!server.start(why_not))
        GTEST_SKIP() << why_not.toStdString();
    AlarmSpeaker speaker(settings_with_sound(true));
    speaker.play(AlarmKind::trouble);
    ASSERT_TRUE(testing::wait_until([&] { return speaker.played_count() == 1; }, 10s))
        << speaker.problem().toStdString();
    // This sound has silences inside it, so the test does not depend on the server hearing it as
    // exactly one burst.
    ASSERT_TRUE(testing::wait_until([&] { return server.bursts() >= 1; }, 5s));
    EXPECT_LT(server.crossings_per_second(), 1100) << "lower than the call's alarm";
}

TEST_F(AlarmSpeakerTest, WithoutASoundServerTheFailureIsLoggedOnceAndShown)
{
    const QByteArray saved = qgetenv("PULSE_SERVER");
    // Nothing listens at this path in the temporary folder, so connecting fails whatever sound
    // setup the machine has.
    qputenv("PULSE_SERVER", "unix:" + folder.file(QStringLiteral("no-server")).toUtf8());
    {
        // The inner block destroys the speaker before the variable is put back and the log is
        // read.
        AlarmSpeaker speaker(settings_with_sound(true));
        speaker.play(AlarmKind::alert);
        ASSERT_TRUE(testing::wait_until([&] { return !speaker.problem().isEmpty(); }, 10s));
        // The first failure is already known here; two more requests, one for the other sound,
        // must add no second warning.
        speaker.play(AlarmKind::alert);
        speaker.play(AlarmKind::trouble);
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(speaker.diagnostics_line().startsWith(QStringLiteral("Alarm sound: Failed: the sound server cannot "
                                                                         "be reached: ")))
            << speaker.diagnostics_line().toStdString();
        EXPECT_EQ(speaker.played_count(), 0);
    }
    // A null value means the variable was not set, so it is removed again rather than left empty.
    if (saved.isNull())
        qunsetenv("PULSE_SERVER");
    else
        qputenv("PULSE_SERVER", saved);
    EXPECT_EQ(log().count(QStringLiteral("| WARNING | ")), 1) << log().toStdString();
    EXPECT_EQ(log().count(QStringLiteral("Alarm sound could not be played: the sound server cannot be reached")), 1)
        << log().toStdString();
}

} // namespace
} // namespace olvane
