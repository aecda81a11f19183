#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

namespace olvane {

class SettingsHolder;

enum class AlarmKind
{
    alert,   // a call: a high two-tone alarm
    trouble, // a fault of the link to the phone system: three falling beeps
};

// The program's own sound of kind as a whole WAVE file (16-bit mono PCM), made here: nothing to install
// or lose.
QByteArray alarm_wav(AlarmKind kind);

// Plays the alarm through the desktop's sound server beside the bell, while alarm_sound is on. The sound
// thread and its connection start with the first sound, so with the option off nothing starts. A failure to
// play is logged once (WARNING), and once more when sounds play again. GUI thread.
class AlarmSpeaker
{
public:
    explicit AlarmSpeaker(std::shared_ptr<const SettingsHolder> settings);
    // The sound thread ends by itself; what still plays is cut short.
    ~AlarmSpeaker();
    AlarmSpeaker(const AlarmSpeaker&) = delete;
    AlarmSpeaker& operator=(const AlarmSpeaker&) = delete;

    // Returns at once. A sound of kind still playing is not started again, so many calls at once sound once.
    void play(AlarmKind kind);
    // "Alarm sound: …" for Diagnostics; empty while the option is off.
    QString diagnostics_line() const;
    // Sounds that played to their end; the last failure, empty once a sound played after it.
    int played_count() const;
    QString problem() const;

    struct Shared;

private:
    std::shared_ptr<const SettingsHolder> settings_;
    std::shared_ptr<Shared> shared_;
};

} // namespace olvane
