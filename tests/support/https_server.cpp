/*
 * Builds the command line for https_server.py, starts it through start_server_process() and stops
 * it on destruction. What the server received comes back through record.json in folder_, which
 * requests() reads afresh on each call, so a test can ask repeatedly while requests arrive.
 */
#include "tests/support/https_server.h"

#include "tests/support/smtp_server.h"

#include <QFile>
#include <QJsonDocument>

namespace olvane::testing {

HttpsServer::HttpsServer(HttpsServerOptions options)
{
    // Just the certificate's name is looked at: a key given without one is replaced along with it.
    if (options.certificate.certificate.isEmpty())
        options.certificate = test_certificates().localhost;
    QStringList arguments = {QStringLiteral(OLVANE_TEST_SUPPORT_DIR "/https_server.py"),
                             QStringLiteral("--record"),
                             folder_.filePath(QStringLiteral("record.json")),
                             QStringLiteral("--cert"),
                             options.certificate.certificate,
                             QStringLiteral("--key"),
                             options.certificate.key,
                             QStringLiteral("--statuses"),
                             options.statuses,
                             QStringLiteral("--delay"),
                             QString::number(options.delay_seconds)};
    if (options.endless)
        arguments << QStringLiteral("--endless");
    port_ = start_server_process(process_, arguments, folder_.filePath(QStringLiteral("server.log")));
}

HttpsServer::~HttpsServer()
{
    stop_server_process(process_);
}

QString HttpsServer::url(const QString& path) const
{
    return QStringLiteral("https://localhost:%1%2").arg(port_).arg(path);
}

QJsonArray HttpsServer::requests() const
{
    QFile file(folder_.filePath(QStringLiteral("record.json")));
    // A file that is not there yet means no requests; text that does not parse as JSON gives an
    // empty array too.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).array();
}

} // namespace olvane::testing
