#pragma once

#include <QSslCertificate>
#include <QString>

namespace olvane::testing {

// A certificate file and its private key, both PEM.
struct CertificatePair
{
    QString certificate;
    QString key;
};

// Made at test time with the openssl command line, once per test process, in a temporary folder.
struct TestCertificates
{
    QString authority;          // the test CA's certificate (PEM file)
    CertificatePair localhost;  // for "localhost", signed by the test CA
    CertificatePair wrong_name; // for "mail.wrong-name.test", signed by the test CA
    CertificatePair untrusted;  // for "localhost", self-signed
    CertificatePair expired;    // for "localhost", signed by the test CA, already expired

    QSslCertificate authority_certificate() const;
};

// Fails the calling test (ADD_FAILURE) and returns empty paths when openssl is missing or refuses.
const TestCertificates& test_certificates();

} // namespace olvane::testing
