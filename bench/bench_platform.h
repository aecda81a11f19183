#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace olvane::bench {

// Picks the window system before the QApplication is made: Qt's offscreen platform, or with --x11 anywhere on
// the command line the X server of DISPLAY with its window manager, as a desk has it. Offscreen makes no native
// window and flushes nothing, so its GUI figures understate a real screen's. Takes --x11 out of the arguments,
// so the bench reads the rest in pairs; returns whether it was given.
inline bool choose_platform(int& argc, char** argv)
{
    bool x11 = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--x11") == 0)
            x11 = true;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    if (x11 && !std::getenv("DISPLAY")) {
        std::fprintf(stderr, "--x11 needs DISPLAY\n");
        std::exit(2);
    }
    qputenv("QT_QPA_PLATFORM", QByteArray(x11 ? "xcb" : "offscreen"));
    return x11;
}

} // namespace olvane::bench
