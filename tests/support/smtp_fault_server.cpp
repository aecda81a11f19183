/*
 * Runs smtp_fault_server.py as a child process and reads back what it noted. The constructor turns
 * the mode into a command line and keeps the port that the start helper returns. Script and object
 * share one record file in the temporary folder, and sessions() reads it afresh at each call. The
 * destructor's body ends the process before the folder member is destroyed.
 */
#include "tests/support/smtp_fault_server.h"

#include "tests/support/smtp_server.h"
#include "tests/support/test_certificates.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace olvane::testing {

namespace {

// The result is passed on as the script's --mode, so a new enumerator needs a case here and the
// same word in the script.
QString mode_name(SmtpFaultServer::Mode mode)
{
    switch (mode) {
    case SmtpFaultServer::Mode::drop_in_data:
        return QStringLiteral("drop_in_data");
    case SmtpFaultServer::Mode::reset_tls:
        return QStringLiteral("reset_tls");
    case SmtpFaultServer::Mode::starttls_then_garbage:
        return QStringLiteral("starttls_then_garbage");
    case SmtpFaultServer::Mode::starttls_then_close:
        return QStringLiteral("starttls_then_close");
    case SmtpFaultServer::Mode::starttls_with_injection:
        return QStringLiteral("starttls_with_injection");
    case SmtpFaultServer::Mode::slow_drip:
        return QStringLiteral("slow_drip");
    case SmtpFaultServer::Mode::slow_replies:
        return QStringLiteral("slow_replies");
    case SmtpFaultServer::Mode::drip_greeting:
        return QStringLiteral("drip_greeting");
    case SmtpFaultServer::Mode::refuse_first:
        return QStringLiteral("refuse_first");
    }
    // Reached only by a value outside the enumerators; the script would then get an empty --mode.
    return {};
}

} // namespace

SmtpFaultServer::SmtpFaultServer(Mode mode, double delay_seconds)
{
    // Passed in every mode, also those without TLS, so the command line keeps one shape.
    const CertificatePair& certificate = test_certificates().localhost;
    const QStringList arguments = {QStringLiteral(OLVANE_TEST_SUPPORT_DIR "/smtp_fault_server.py"),
                                   QStringLiteral("--record"),
                                   folder_.filePath(QStringLiteral("record.json")),
                                   QStringLiteral("--mode"),
                                   mode_name(mode),
                                   QStringLiteral("--cert"),
                                   certificate.certificate,
                                   QStringLiteral("--key"),
                                   certificate.key,
                                   QStringLiteral("--delay"),
                                   QString::number(delay_seconds)};
    port_ = start_server_process(process_, arguments, folder_.filePath(QStringLiteral("server.log")));
}

SmtpFaultServer::~SmtpFaultServer()
{
    stop_server_process(process_);
}

QJsonArray SmtpFaultServer::sessions() const
{
    QFile file(folder_.filePath(QStringLiteral("record.json")));
    // A file that cannot be opened gives an empty array. So does text that does not parse, because
    // fromJson then returns a null document whose object() is empty.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object().value(QLatin1String("sessions")).toArray();
}

} // namespace olvane::testing
