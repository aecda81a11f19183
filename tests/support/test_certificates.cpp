#include "tests/support/test_certificates.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace olvane::testing {

namespace {

bool run_openssl(const QStringList& arguments, const QString& folder)
{
    QProcess openssl;
    openssl.setWorkingDirectory(folder);
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    if (!openssl.waitForFinished(60'000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0) {
        ADD_FAILURE() << "openssl " << arguments.join(QLatin1Char(' ')).toStdString()
                      << " failed: " << openssl.readAll().toStdString();
        return false;
    }
    return true;
}

// P-256 keys: quick to make, and every TLS stack involved takes them.
QStringList new_key(const QString& key)
{
    return {QStringLiteral("-newkey"),
            QStringLiteral("ec"),
            QStringLiteral("-pkeyopt"),
            QStringLiteral("ec_paramgen_curve:prime256v1"),
            QStringLiteral("-nodes"),
            QStringLiteral("-keyout"),
            key};
}

bool write_text(const QString& path, const QByteArray& text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

// A server certificate for `name`, signed by the CA in `folder`, valid for `days` (negative: expired).
bool signed_pair(const QString& folder, const QString& base, const QString& name, int days, int serial,
                 CertificatePair& pair)
{
    pair = {folder + QLatin1Char('/') + base + QStringLiteral(".pem"),
            folder + QLatin1Char('/') + base + QStringLiteral(".key")};
    const QString request = base + QStringLiteral(".csr");
    const QString extensions = base + QStringLiteral(".ext");
    if (!write_text(folder + QLatin1Char('/') + extensions,
                    "subjectAltName=DNS:" + name.toLatin1() +
                        "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"))
        return false;
    return run_openssl(
               QStringList{QStringLiteral("req")} + new_key(pair.key) +
                   QStringList{QStringLiteral("-out"), request, QStringLiteral("-subj"), QStringLiteral("/CN=") + name},
               folder) &&
           run_openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), request,
                        QStringLiteral("-CA"), QStringLiteral("ca.pem"), QStringLiteral("-CAkey"),
                        QStringLiteral("ca.key"), QStringLiteral("-set_serial"), QString::number(serial),
                        QStringLiteral("-days"), QString::number(days), QStringLiteral("-extfile"), extensions,
                        QStringLiteral("-out"), pair.certificate},
                       folder);
}

TestCertificates make_certificates(const QString& folder)
{
    TestCertificates made;
    made.authority = folder + QStringLiteral("/ca.pem");
    const QStringList days = {QStringLiteral("-days"), QStringLiteral("3")};
    const bool ok =
        run_openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + new_key(QStringLiteral("ca.key")) +
                        days +
                        QStringList{QStringLiteral("-out"), QStringLiteral("ca.pem"), QStringLiteral("-subj"),
                                    QStringLiteral("/CN=Olvane Test Authority")},
                    folder) &&
        signed_pair(folder, QStringLiteral("localhost"), QStringLiteral("localhost"), 3, 2, made.localhost) &&
        signed_pair(folder, QStringLiteral("wrong_name"), QStringLiteral("mail.wrong-name.test"), 3, 3,
                    made.wrong_name) &&
        signed_pair(folder, QStringLiteral("expired"), QStringLiteral("localhost"), -1, 4, made.expired);
    made.untrusted = {folder + QStringLiteral("/untrusted.pem"), folder + QStringLiteral("/untrusted.key")};
    const bool self_signed =
        ok &&
        run_openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + new_key(made.untrusted.key) + days +
                        QStringList{QStringLiteral("-out"), made.untrusted.certificate, QStringLiteral("-subj"),
                                    QStringLiteral("/CN=localhost"), QStringLiteral("-addext"),
                                    QStringLiteral("subjectAltName=DNS:localhost")},
                    folder);
    return self_signed ? made : TestCertificates{};
}

} // namespace

QSslCertificate TestCertificates::authority_certificate() const
{
    const QList<QSslCertificate> found = QSslCertificate::fromPath(authority);
    return found.isEmpty() ? QSslCertificate() : found.first();
}

const TestCertificates& test_certificates()
{
    // Lives until the process ends; the folder goes with it.
    static QTemporaryDir folder;
    static const TestCertificates made = make_certificates(folder.path());
    return made;
}

} // namespace olvane::testing
