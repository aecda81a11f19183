#pragma once

// The whole program on the offscreen platform (or, with --x11, on the X server of DISPLAY) over a data folder
// (a temporary one unless given), with free ports, as the program benches drive it. Build it after the
// QApplication.

#include "app/application.h"
#include "base/constants.h"
#include "bench_platform.h"
#include "ui/main_window.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>

namespace olvane::bench {

struct WholeProgram
{
    // data_folder: an existing folder to run in, for example one holding a large history; empty: a new one.
    explicit WholeProgram(olvane::Dialogs* dialogs = nullptr, const QString& data_folder = QString())
        : root(new olvane::MainWindow()),
          application(root, options(data_folder.isEmpty() ? folder.path() : data_folder, dialogs))
    {
        root->show();
    }

    // Runs the event loop until the UDP listener is bound to its free port.
    void wait_for_udp()
    {
        while (application.udp_port() == 0 || application.udp_port() == olvane::LISTEN_PORT)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }

    QTemporaryDir folder;
    olvane::MainWindow* root;
    olvane::OlvaneApplication application;

private:
    static olvane::ApplicationOptions options(const QString& folder, olvane::Dialogs* dialogs)
    {
        olvane::ApplicationOptions options;
        options.paths = olvane::AppPaths::in_folder(folder);
        options.port = 0;
        options.dialogs = dialogs;
        return options;
    }
};

} // namespace olvane::bench
