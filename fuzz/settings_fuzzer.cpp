// Arbitrary file content through the settings reader: it must never crash or trip a sanitizer, and
// whatever record it yields must survive the writer and a second reading unchanged.
#include "notify/settings_store.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace olvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const NotificationSettings loaded = settings_from_bytes(bytes);

    // Without the protection service the written file carries no password, so the reread record has none.
    NotificationSettings expected = loaded;
    expected.password.clear();
    const QByteArray written = settings_file_text(loaded, QString());
    for (const char byte : written) {
        if (static_cast<unsigned char>(byte) > 0x7F)
            std::abort(); // the writer escapes everything beyond ASCII
    }
    if (settings_from_bytes(written) != expected)
        std::abort();
    return 0;
}
