#pragma once

#include "web/configfile.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

// The seal of the pen data: a CMS AuthEnvelopedData (RFC 5083) with AES-256-GCM for the content,
// its key sent to the deployer's certificate by RSA-OAEP (SHA-256) or by ECDH (P-256, P-384,
// P-521; the KDF on SHA-256, the key wrapped with AES-256). Only the holder of the certificate's
// private key opens it; `openssl cms -decrypt -inform DER -inkey KEY` does. Made with OpenSSL's
// own CMS code. Plain functions; any thread.

// The most a certificate file may hold; a larger file is not read.
constexpr qint64 kMaxCertificateBytes = 64 * 1024;
// Below this an RSA key is refused.
constexpr int kMinRsaBits = 2048;
// Within this many days of its end the certificate is a warning.
constexpr int kExpiryWarningDays = 30;

// What a certificate file says, for the seal and for --check.
struct SealCertificate
{
    QString path;
    bool read = false;               // the file holds an X.509 certificate that could be read
    QString subject, issuer, serial; // RFC 2253 names; the serial in hex
    QString keyType;                 // "RSA" or "EC"; another type's name when refused
    int keyBits = 0;
    QString curve; // EC: OpenSSL's name of the group (prime256v1, secp384r1, secp521r1)
    QDateTime notBefore, notAfter; // UTC
    QString sha256;                // of the certificate's DER, hex
    QByteArray pem;                // the file's bytes
    QStringList problems;          // each stops the seal: a sentence for --check and the page
    QStringList warnings;          // it seals, but

    bool usable() const { return read && problems.isEmpty(); }
};

// Reads the certificate file at path as the administrator's file is read (readFileOnce): once,
// without waiting on what is there, a symbolic link not followed, at most kMaxCertificateBytes.
ConfigBytes readSealCertificateFile(const QString &path);
// Reads and checks the certificate at path as of now.
SealCertificate inspectSealCertificate(const QString &path, const QDateTime &now);
// The same for what readSealCertificateFile found at path.
SealCertificate inspectSealCertificateFile(const ConfigBytes &file, const QString &path,
                                           const QDateTime &now);
// The same for a file's bytes (path only names it in the sentences).
SealCertificate inspectSealCertificatePem(const QByteArray &pem, const QString &path,
                                          const QDateTime &now);
// A sentence about the certificate at path as a page may read it: the path, which is the log's
// and --check's to say, becomes "the seal certificate", said once.
QString sealTextForPage(const QString &sentence, const QString &path);
// "CN=Back office, RSA 3072 bits, valid 2026-01-01 to 2028-01-01 (UTC)"
QString sealCertificateSummary(const SealCertificate &certificate);

struct SealOutcome
{
    QByteArray bytes; // the seal's DER, or the opened content
    QString error;    // empty when it worked
    bool ok() const { return error.isEmpty(); }
};

// Seals content for the certificate (PEM, as inspected usable).
SealOutcome sealForCertificate(const QByteArray &content, const QByteArray &certificatePem);

// Opens a seal (DER) with the private key (PEM): the content, or why not. Only an
// AuthEnvelopedData is opened: a seal without the integrity of GCM is not one of ours.
SealOutcome openSeal(const QByteArray &der, const QByteArray &privateKeyPem);

// A seal as the deployer keeps it: its DER, its base64 (PadxSealed's "data"), or the whole
// PadxSealed message. The DER; empty when it is none of these.
QByteArray sealDerOf(const QByteArray &kept);
