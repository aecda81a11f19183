/*
 * Makes the TLS certificates for the tests by running openssl, once per process, in a temporary
 * folder. make_certificates creates the authority first, then the server certificates it signs,
 * then a self-signed one. test_certificates() keeps the result for the whole process and, under
 * Wine, also registers the authority as a trusted root. Any openssl failure is reported as a test
 * failure and leaves all paths empty.
 */
#include "tests/support/test_certificates.h"

#include "tests/support/host_program.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <string>

namespace olvane::testing {

namespace {

// Every file is named with its folder, so no working folder has to reach the Linux program under Wine.
bool run_openssl(const QStringList& arguments)
{
    const HostRun run = run_host_program(QStringLiteral("/usr/bin/openssl"), arguments, 60'000);
    // The exit code is used only for a run that finished; otherwise the message carries the error
    // text of the run.
    if (!run.finished || run.exit_code != 0) {
        ADD_FAILURE() << "openssl " << arguments.join(QLatin1Char(' ')).toStdString() << " failed ("
                      << (run.finished ? "exit code " + std::to_string(run.exit_code) : run.error.toStdString())
                      << "): " << run.output.toStdString();
        return false;
    }
    return true;
}

// P-256 keys: quick to make, and every TLS stack involved takes them.
QStringList new_key(const QString& key)
{
    // -nodes leaves the key unencrypted, so a server can load it without a passphrase.
    return {QStringLiteral("-newkey"),
            QStringLiteral("ec"),
            QStringLiteral("-pkeyopt"),
            QStringLiteral("ec_paramgen_curve:prime256v1"),
            QStringLiteral("-nodes"),
            QStringLiteral("-keyout"),
            key};
}

// True only when every byte was accepted. The file is closed, and so flushed, on return, before
// openssl reads it.
bool write_text(const QString& path, const QByteArray& text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

// A server certificate for `name`, signed by the CA in `folder`, valid for `days` (negative: expired).
bool signed_pair(const QString& folder, const QString& base, const QString& name, int days, int serial,
                 CertificatePair& pair)
{
    // Each base name yields four files: for "expired" these are expired.pem, expired.key,
    // expired.csr and expired.ext.
    const QString stem = folder + QLatin1Char('/') + base;
    // Filled in before anything is made, so the paths mean nothing when this returns false.
    pair = {stem + QStringLiteral(".pem"), stem + QStringLiteral(".key")};
    const QString request = stem + QStringLiteral(".csr");
    const QString extensions = stem + QStringLiteral(".ext");
    if (!write_text(extensions,
                    "subjectAltName=DNS:" + name.toLatin1() +
                        "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"))
        return false;
    // Two steps: a new key with a signing request, then the authority's signature on that request.
    // The extensions come from their own file at the second step, as the request does not carry
    // them.
    return run_openssl(
               QStringList{QStringLiteral("req")} + new_key(pair.key) +
               QStringList{QStringLiteral("-out"), request, QStringLiteral("-subj"), QStringLiteral("/CN=") + name}) &&
           run_openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), request,
                        QStringLiteral("-CA"), folder + QStringLiteral("/ca.pem"), QStringLiteral("-CAkey"),
                        folder + QStringLiteral("/ca.key"), QStringLiteral("-set_serial"), QString::number(serial),
                        QStringLiteral("-days"), QString::number(days), QStringLiteral("-extfile"), extensions,
                        QStringLiteral("-out"), pair.certificate});
}

// All or nothing: the caller gets every certificate or only empty paths.
TestCertificates make_certificates(const QString& folder)
{
    TestCertificates made;
    made.authority = folder + QStringLiteral("/ca.pem");
    const QStringList days = {QStringLiteral("-days"), QStringLiteral("3")};
    // The order matters, because signed_pair reads the ca.pem and ca.key that the first command
    // writes; the chain stops at the first failure. Serials 2, 3 and 4 differ because one issuer
    // must not use a serial twice. The -1 puts the end of validity one day before now.
    const bool ok =
        run_openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} +
                    new_key(folder + QStringLiteral("/ca.key")) + days +
                    QStringList{QStringLiteral("-out"), made.authority, QStringLiteral("-subj"),
                                QStringLiteral("/CN=Olvane Test Authority")}) &&
        signed_pair(folder, QStringLiteral("localhost"), QStringLiteral("localhost"), 3, 2, made.localhost) &&
        signed_pair(folder, QStringLiteral("wrong_name"), QStringLiteral("mail.wrong-name.test"), 3, 3,
                    made.wrong_name) &&
        signed_pair(folder, QStringLiteral("expired"), QStringLiteral("localhost"), -1, 4, made.expired);
    // Has the right name and valid dates, so a client that knows the test authority can object
    // only to the issuer.
    made.untrusted = {folder + QStringLiteral("/untrusted.pem"), folder + QStringLiteral("/untrusted.key")};
    const bool self_signed =
        ok &&
        run_openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + new_key(made.untrusted.key) + days +
                    QStringList{QStringLiteral("-out"), made.untrusted.certificate, QStringLiteral("-subj"),
                                QStringLiteral("/CN=localhost"), QStringLiteral("-addext"),
                                QStringLiteral("subjectAltName=DNS:localhost")});
    return self_signed ? made : TestCertificates{};
}

} // namespace

// Gives a null certificate when the path is empty or the file holds none.
QSslCertificate TestCertificates::authority_certificate() const
{
    const QList<QSslCertificate> found = QSslCertificate::fromPath(authority);
    return found.isEmpty() ? QSslCertificate() : found.first();
}

#ifdef _WIN32
namespace {

// Wine's chain engine does not look for the issuer among the authorities a program adds for one
// connection (Windows does), so under Wine the test authority is also one of the prefix's trusted roots:
// the prefix is the suite's own, made for this run.
void trust_under_wine(const TestCertificates& made)
{
    // An empty authority path means that making the certificates failed and was already reported,
    // so no second failure is added.
    if (!running_under_wine() || made.authority.isEmpty())
        return;
    using AddToSystemStore = BOOL(WINAPI*)(LPCWSTR, const BYTE*, DWORD);
    // Looked up at run time, which needs no link to crypt32; a missing function gives null and is
    // reported below.
    const auto add = reinterpret_cast<AddToSystemStore>(reinterpret_cast<void*>(
        GetProcAddress(LoadLibraryW(L"crypt32.dll"), "CertAddEncodedCertificateToSystemStoreW")));
    // The store takes the binary DER form, while the file is PEM.
    const QByteArray der = made.authority_certificate().toDer();
    if (add == nullptr || der.isEmpty() ||
        !add(L"ROOT", reinterpret_cast<const BYTE*>(der.constData()), static_cast<DWORD>(der.size())))
        ADD_FAILURE() << "the test authority could not be trusted in the Wine prefix";
}

} // namespace
#endif

const TestCertificates& test_certificates()
{
    // Lives until the process ends; the folder goes with it.
    static QTemporaryDir folder;
    // The initialiser runs on the first call only, after folder has been constructed. A failed
    // attempt is kept as well: later callers get the same empty paths without another try or
    // another reported failure.
    static const TestCertificates made = [] {
        TestCertificates certificates = make_certificates(folder.path());
#ifdef _WIN32
        trust_under_wine(certificates);
#endif
        return certificates;
    }();
    return made;
}

} // namespace olvane::testing
