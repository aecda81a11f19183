#include "platform/sound_player.h"

#include "platform/windows_api.h"

#include <mmsystem.h>

namespace olvane::platform {

struct SoundPlayer::Impl
{
};

SoundPlayer::SoundPlayer() : impl_(std::make_unique<Impl>()) {}

SoundPlayer::~SoundPlayer()
{
    // A sound played from memory must not outlive its bytes.
    PlaySoundW(nullptr, nullptr, 0);
}

bool SoundPlayer::play(const std::string& wav, const std::string&, Finished finished, std::string& error)
{
    // Asynchronous from memory: returns once the system has the sound; a new sound replaces one still playing.
    if (!PlaySoundW(reinterpret_cast<LPCWSTR>(wav.data()), nullptr, SND_MEMORY | SND_ASYNC | SND_NODEFAULT)) {
        error = "Windows could not play the sound (no audio device, or it is in use)";
        return false;
    }
    // Windows says nothing of the end of an asynchronous sound.
    if (finished)
        finished(std::string());
    return true;
}

} // namespace olvane::platform
