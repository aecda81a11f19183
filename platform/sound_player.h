#pragma once

// Playing a sound through the desktop's sound server: libcanberra off Windows (PulseAudio, and the pulse
// server of PipeWire), PlaySound on Windows. Standard library and OS only, so the Windows side can be
// cross-compiled and tested under Wine.

#include <functional>
#include <memory>
#include <string>

namespace olvane::platform {

class SoundPlayer
{
public:
    // Told once for each sound that started: empty when it played to its end, else why not. Runs on a
    // thread of the sound library (off Windows) or before play returns (Windows).
    using Finished = std::function<void(const std::string& error)>;

    SoundPlayer();
    // Cuts short what still plays.
    ~SoundPlayer();
    SoundPlayer(const SoundPlayer&) = delete;
    SoundPlayer& operator=(const SoundPlayer&) = delete;

    // Starts wav (a whole RIFF WAVE file in memory, unchanged and alive as long as this player) and returns
    // without waiting for its end. name: what the sound server shows for the stream. False with the reason
    // when it cannot start; finished is then not told. May wait for the sound server while it connects:
    // never call it on the GUI thread. One thread at a time.
    bool play(const std::string& wav, const std::string& name, Finished finished, std::string& error);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace olvane::platform
