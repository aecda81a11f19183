/*
 * Plays in-memory sounds through libcanberra, giving each one a file descriptor the library can
 * open by path. The first play of a sound writes its bytes to such a file, and the connection to
 * the sound server is opened on demand and kept for later plays. Each started sound gets an id
 * under which its callback waits until the library reports the end on its own thread. A failed
 * start drops that callback and the whole connection, so the next play connects anew.
 */
#include "platform/sound_player.h"

#include <canberra.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace olvane::platform {
namespace {

std::string canberra_text(int code)
{
    const char* text = ca_strerror(code);
    // A code without a text still shows its number, so -99 would read "error -99".
    return text != nullptr ? text : "error " + std::to_string(code);
}

// libcanberra reads sounds from files only: the sound lives in an anonymous file of this process, which
// its /proc/self/fd name opens, so nothing is written to any disk.
int memory_file(const std::string& bytes, std::string& error)
{
#ifdef __linux__
    int fd = memfd_create("olvane-sound", MFD_CLOEXEC);
#else
    char name[] = "/tmp/olvane-sound-XXXXXX";
    int fd = mkstemp(name);
    // The name goes at once; the data stays for as long as the descriptor is open.
    if (fd >= 0)
        unlink(name);
#endif
    if (fd < 0) {
        error = std::string("no room for the sound: ") + std::strerror(errno);
        return -1;
    }
    std::size_t written = 0;
    // One write may take only part of the bytes, so the loop goes on from where the last one
    // ended.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = std::string("no room for the sound: ") + std::strerror(errno);
            ::close(fd);
            return -1;
        }
        written += std::size_t(n);
    }
    return fd;
}

} // namespace

struct SoundPlayer::Impl
{
    ca_context* context = nullptr;
    // The memory file of each sound, by the address of its bytes.
    std::map<const void*, int> files;
    // Guards playing and next_id, which done shares with play; context and files have no lock and
    // rely on play being called by one thread at a time.
    std::mutex mutex;
    std::map<std::uint32_t, Finished> playing;
    std::uint32_t next_id = 1;

    static void done(ca_context*, std::uint32_t id, int code, void* self)
    {
        auto* impl = static_cast<Impl*>(self);
        // Moved out under the lock but called after it, so a slow callback does not hold up play.
        Finished finished;
        {
            const std::lock_guard<std::mutex> guard(impl->mutex);
            const auto found = impl->playing.find(id);
            if (found == impl->playing.end())
                return;
            finished = std::move(found->second);
            impl->playing.erase(found);
        }
        if (finished)
            finished(code == CA_SUCCESS ? std::string() : "the sound server stopped the sound: " + canberra_text(code));
    }

    void disconnect()
    {
        if (context != nullptr)
            ca_context_destroy(context); // tells every sound still playing that it was cut short
        context = nullptr;
    }

    bool connect(std::string& error)
    {
        // A context that is set is an open one, since a failure at any step below destroys it.
        if (context != nullptr)
            return true;
        int code = ca_context_create(&context);
        if (code == CA_SUCCESS)
            code = ca_context_change_props(context, CA_PROP_APPLICATION_NAME, "Olvane", CA_PROP_APPLICATION_ID,
                                           "com.morrowell.Olvane", CA_PROP_APPLICATION_ICON_NAME, "olvane", nullptr);
        if (code == CA_SUCCESS)
            code = ca_context_open(context);
        if (code != CA_SUCCESS) {
            error = "the sound server cannot be reached: " + canberra_text(code);
            disconnect();
            return false;
        }
        return true;
    }
};

SoundPlayer::SoundPlayer() : impl_(std::make_unique<Impl>()) {}

SoundPlayer::~SoundPlayer()
{
    // Before the descriptors close and while the map still exists, because destroying the context
    // runs done for sounds not yet ended.
    impl_->disconnect();
    for (const auto& [bytes, fd] : impl_->files)
        ::close(fd);
}

bool SoundPlayer::play(const std::string& wav, const std::string& name, Finished finished, std::string& error)
{
    // Found by address alone: the same bytes played again reuse their file, and changed bytes at
    // that address would still play the old sound.
    auto file = impl_->files.find(wav.data());
    if (file == impl_->files.end()) {
        const int fd = memory_file(wav, error);
        if (fd < 0)
            return false;
        file = impl_->files.emplace(wav.data(), fd).first;
    }
    if (!impl_->connect(error))
        return false;
    ca_proplist* properties = nullptr;
    if (ca_proplist_create(&properties) != CA_SUCCESS) {
        error = "out of memory";
        return false;
    }
    // With descriptor 7 this is /proc/self/fd/7. Opening it starts reading at the beginning,
    // though writing left the descriptor's own position at the end.
    const std::string path = "/proc/self/fd/" + std::to_string(file->second);
    ca_proplist_sets(properties, CA_PROP_MEDIA_FILENAME, path.c_str());
    ca_proplist_sets(properties, CA_PROP_MEDIA_NAME, name.c_str());
    // Not an "event" sound: desktops turn those down or off with their alert sounds, and this is an alarm.
    ca_proplist_sets(properties, CA_PROP_MEDIA_ROLE, "alarm");
    ca_proplist_sets(properties, CA_PROP_CANBERRA_CACHE_CONTROL, "never");
    std::uint32_t id = 0;
    {
        // Entered before the sound starts, as done may run before ca_context_play_full returns.
        const std::lock_guard<std::mutex> guard(impl_->mutex);
        id = impl_->next_id++;
        impl_->playing.emplace(id, std::move(finished));
    }
    const int code = ca_context_play_full(impl_->context, id, properties, &Impl::done, impl_.get());
    ca_proplist_destroy(properties);
    if (code == CA_SUCCESS)
        return true;
    {
        // Removed first, so that disconnect cannot report a sound that never started. The lock
        // must be free again by then, since done takes it.
        const std::lock_guard<std::mutex> guard(impl_->mutex);
        impl_->playing.erase(id);
    }
    error = "the sound server did not play the sound: " + canberra_text(code);
    // A server that went away is asked again from the start next time.
    impl_->disconnect();
    return false;
}

} // namespace olvane::platform
