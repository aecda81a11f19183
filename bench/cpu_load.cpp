// CPU cost of the whole program at rest and under steady routine traffic: the real application object on
// the offscreen platform (listeners, intake, pump, window), fed by a separate sender process, so what is
// counted is this process alone.
//
//   olvane_cpu_load [--rates 1000,5000,50000] [--seconds S] [--idle-seconds S] [--every N] [--service]
//
// --service: the headless service (OlvaneService) in place of the desktop program, measured the same way.
// Prints one JSON line: per rate the CPU seconds used while it ran, CPU as a share of one core, and the
// context switches (a proxy for wake-ups); the same for the idle period. Traffic goes to 127.0.0.1 only.
#include "service/olvane_service.h"
#include "ui/main_window.h"
#include "whole_program.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace olvane;

struct Usage
{
    double cpu_seconds = 0;
    long long switches = 0;
};

Usage usage_now()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_nvcsw + usage.ru_nivcsw};
}

// Runs the event loop for a while, sleeping between events as the program's own loop does.
void run_for(double seconds)
{
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    std::vector<double> rates{1000, 5000, 50000};
    double seconds = 5;
    double idle_seconds = 5;
    QString every = QStringLiteral("100000000"); // routine traffic only
    bool service = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--service") == 0)
            service = true;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--service") == 0) {
            --i;
        } else if (std::strcmp(argv[i], "--rates") == 0) {
            rates.clear();
            for (const QString& rate : QString::fromUtf8(argv[i + 1]).split(QLatin1Char(',')))
                rates.push_back(rate.toDouble());
        } else if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::atof(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--idle-seconds") == 0) {
            idle_seconds = std::atof(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--every") == 0) {
            every = QString::fromUtf8(argv[i + 1]);
        }
    }

    QApplication app(argc, argv);
    std::unique_ptr<bench::WholeProgram> program;
    std::unique_ptr<OlvaneService> headless;
    QTemporaryDir service_folder;
    QString port;
    if (service) {
        ServiceOptions options;
        options.paths = AppPaths::in_folder(service_folder.path());
        options.port = 0;
        headless = std::make_unique<OlvaneService>(options);
        while (headless->udp_port() == 0)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        port = QString::number(headless->udp_port());
    } else {
        program = std::make_unique<bench::WholeProgram>();
        program->wait_for_udp();
        port = QString::number(program->application.udp_port());
    }
    // The sender is the flood bench beside this one.
    const QString sender = QCoreApplication::applicationDirPath() + QStringLiteral("/olvane_flood");

    run_for(1.0); // start-up settles
    std::string json = service ? "{\"program\":\"service\"," : "{\"program\":\"desktop\",";
    const Usage idle_start = usage_now();
    run_for(idle_seconds);
    const Usage idle_end = usage_now();
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, "\"idle\":{\"seconds\":%.1f,\"cpu_seconds\":%.3f,\"switches\":%lld}",
                  idle_seconds, idle_end.cpu_seconds - idle_start.cpu_seconds, idle_end.switches - idle_start.switches);
    json += buffer;

    for (const double rate : rates) {
        QProcess flood;
        flood.start(sender, {QStringLiteral("--send-only"), QStringLiteral("--target-port"), port,
                             QStringLiteral("--rate"), QString::number(rate), QStringLiteral("--seconds"),
                             QString::number(seconds), QStringLiteral("--every"), every});
        if (!flood.waitForStarted(5000)) {
            std::fprintf(stderr, "cannot start %s\n", qPrintable(sender));
            return 1;
        }
        const Usage start = usage_now();
        QElapsedTimer timer;
        timer.start();
        if (flood.state() != QProcess::NotRunning) {
            QEventLoop loop;
            QObject::connect(&flood, &QProcess::finished, &loop, &QEventLoop::quit);
            loop.exec();
        }
        // What arrived last is handled within the pump's period.
        run_for(0.3);
        const Usage end = usage_now();
        const double wall = static_cast<double>(timer.elapsed()) / 1000.0;
        const double cpu = end.cpu_seconds - start.cpu_seconds;
        std::snprintf(
            buffer, sizeof buffer,
            ",\"rate_%.0f\":{\"wall_seconds\":%.2f,\"cpu_seconds\":%.3f,\"core_share\":%.4f,\"switches\":%lld}", rate,
            wall, cpu, cpu / wall, end.switches - start.switches);
        json += buffer;
    }
    json += "}";
    std::printf("%s\n", json.c_str());
    std::fflush(stdout);
    std::_Exit(0);
}
