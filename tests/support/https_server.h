#pragma once

#include "tests/support/test_certificates.h"

#include <QJsonArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace olvane::testing {

struct HttpsServerOptions
{
    QString statuses = QStringLiteral("200"); // one answer per request, the last one repeated
    double delay_seconds = 0;                 // before each answer
    bool endless = false;                     // the answer's body never ends
    CertificatePair certificate;              // the localhost certificate when left empty
};

// A real HTTPS server process (Python's http.server with ssl) on 127.0.0.1 and a free port, recording every
// POST: {path, content_type, body, time, in_hand}, in_hand counting the requests then waiting for their
// answer, this one included. Killed when the object goes, also when the test failed.
class HttpsServer
{
public:
    explicit HttpsServer(HttpsServerOptions options = {});
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    quint16 port() const { return port_; }
    QString url(const QString& path) const;
    QJsonArray requests() const;

private:
    QTemporaryDir folder_;
    QProcess process_;
    quint16 port_ = 0;
};

} // namespace olvane::testing
