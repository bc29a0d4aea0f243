/*
 * Inspects the certificate that pen data is sealed for, encrypts content to its public key as a
 * CMS AuthEnvelopedData structure, and opens such a structure again with the private key. The
 * inspections by path and by bytes already read both end in the one on PEM text, which collects
 * facts, problems and warnings in a SealCertificate. Sealing takes the same PEM again and does not
 * repeat those checks, so a caller inspects first. Kept seals in other forms are turned into DER
 * before they are opened. OpenSSL's error queue is shared by all calls on a thread, so it is
 * emptied around them to keep one call's errors out of another's text.
 */
#include "web/seal.h"

#include "web/qtcompat.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

namespace {

// The free function is a template argument, so the deleter holds no state. The aliases below own
// their object; pointers from OpenSSL's get0 calls are borrowed and must not be put in one.
template <typename T, void (*Free)(T *)> struct Freer
{
    void operator()(T *p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Freer<CMS_ContentInfo, CMS_ContentInfo_free>>;

// OpenSSL's error queue as one text, emptied.
QString opensslErrors()
{
    QStringList parts;
    // ERR_get_error removes the oldest entry each time, so the reasons come out in the order they
    // arose and a second call finds none of them. ERR_error_string_n cuts a long text to the
    // buffer and still ends it with a zero.
    while (const unsigned long code = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        parts << QString::fromLatin1(text);
    }
    return parts.isEmpty() ? QStringLiteral("no reason given") : parts.join(QStringLiteral("; "));
}

// The BIO reads the array's own memory without copying it, so the array must outlive the BIO and
// stay unchanged. Each BIO has its own read position, so reading the same bytes again takes a new
// one.
Bio memoryOf(const QByteArray &bytes)
{
    return Bio(BIO_new_mem_buf(bytes.constData(), bytes.size()));
}

QByteArray drain(BIO *bio)
{
    QByteArray out;
    char chunk[4096];
    int n;
    // An empty memory BIO returns zero or less, which ends the loop; content longer than one chunk
    // is gathered over several reads.
    while ((n = BIO_read(bio, chunk, sizeof chunk)) > 0)
        out.append(chunk, n);
    return out;
}

QString nameText(const X509_NAME *name)
{
    Bio out(BIO_new(BIO_s_mem()));
    // The RFC 2253 form puts the most specific part first, as in CN=a,O=b, and escapes special
    // characters. A name that cannot be printed gives a null string.
    if (!out || X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253) < 0)
        return QString();
    return QString::fromUtf8(drain(out.get()));
}

QDateTime timeOf(const ASN1_TIME *time)
{
    std::tm parts{};
    // The null test has to come first: ASN1_TIME_to_tm takes a null pointer to mean the current
    // time, which would pass for a real date.
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1)
        return QDateTime();
    // tm counts years from 1900 and months from 0: 125 and 2 become 2025 and 3, March 2025. The
    // fields are already in UTC, so no local zone may be applied.
    return utcDateTime(QDate(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday),
                       QTime(parts.tm_hour, parts.tm_min, parts.tm_sec));
}

QString dayText(const QDateTime &t)
{
    return t.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// These are OpenSSL's names for the curves; P-256 is called prime256v1 there.
bool isSealCurve(const QString &curve)
{
    return curve == QLatin1String("prime256v1") || curve == QLatin1String("secp384r1") ||
           curve == QLatin1String("secp521r1");
}

X509Ptr certificateOf(const QByteArray &pem)
{
    Bio in = memoryOf(pem);
    return X509Ptr(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
}

} // namespace

ConfigBytes readSealCertificateFile(const QString &path)
{
    return readFileOnce(path, kMaxCertificateBytes, Links::NoLinks);
}

SealCertificate inspectSealCertificate(const QString &path, const QDateTime &now)
{
    // Tested before any read, since a relative path would depend on the working directory. The
    // time is not used on this way out, so a caller may pass an invalid one for a relative path.
    if (!QFileInfo(path).isAbsolute()) {
        SealCertificate c;
        c.path = path;
        c.problems << QStringLiteral("seal-certificate %1 is not an absolute path").arg(path);
        return c;
    }
    return inspectSealCertificateFile(readSealCertificateFile(path), path, now);
}

// Does no file access of its own, so a page can judge bytes read earlier against the present time.
// The path serves only to name the file in the texts.
SealCertificate inspectSealCertificateFile(const ConfigBytes &file, const QString &path,
                                           const QDateTime &now)
{
    if (file.state == ConfigBytes::Read)
        return inspectSealCertificatePem(file.bytes, path, now);
    SealCertificate c;
    c.path = path;
    switch (file.state) {
    case ConfigBytes::Missing:
        c.problems << QStringLiteral("the seal certificate %1 is not there").arg(path);
        break;
    case ConfigBytes::TooLarge:
        c.problems << QStringLiteral("the seal certificate %1 is larger than %2 bytes: not a "
                                     "certificate")
                          .arg(path)
                          .arg(kMaxCertificateBytes);
        break;
    case ConfigBytes::Unreadable:
        c.problems << QStringLiteral("the seal certificate %1 cannot be read by this user (%2)")
                          .arg(path, file.why);
        break;
    default: // not a file, a link: the reason says which
        c.problems
            << QStringLiteral("the seal certificate %1 cannot be read: %2").arg(path, file.why);
        break;
    }
    return c;
}

QString sealTextForPage(const QString &sentence, const QString &path)
{
    if (path.isEmpty())
        return sentence;
    const QString named = QStringLiteral("the seal certificate");
    QString text = sentence;
    // The longer phrases go before the bare path. With the path /a/b.pem, "the seal certificate
    // /a/b.pem is not there" becomes "the seal certificate is not there"; replacing the bare path
    // first would say "the seal certificate the seal certificate".
    text.replace(named + QLatin1Char(' ') + path, named);
    text.replace(QStringLiteral("seal-certificate ") + path, named);
    text.replace(path, named);
    return text;
}

// Only text without a readable certificate returns early. Later findings add to the problems and
// the checks go on, so one run can report a weak key and an expired date together.
SealCertificate inspectSealCertificatePem(const QByteArray &pem, const QString &path,
                                          const QDateTime &now)
{
    SealCertificate c;
    c.path = path;
    c.pem = pem;
    const X509Ptr x509 = certificateOf(pem);
    if (!x509) {
        ERR_clear_error();
        c.problems << QStringLiteral("%1 holds no X.509 certificate in PEM (-----BEGIN "
                                     "CERTIFICATE-----)")
                          .arg(path);
        return c;
    }
    // A second certificate in the file: which one the deployer meant cannot be known.
    int count = 0;
    // A fresh BIO starts again at the first certificate, so that one is counted too. Each parsed
    // certificate is freed within the condition, and the read that finds no more leaves an error
    // in the queue, hence the clearing after the loop.
    for (Bio in = memoryOf(pem);
         in && X509Ptr(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));)
        ++count;
    ERR_clear_error();
    if (count > 1)
        c.problems << QStringLiteral("%1 holds %2 certificates; it must hold the deployer's one "
                                     "alone")
                          .arg(path)
                          .arg(count);
    // Means that a certificate was parsed, not that it can be used: it is set even when the file
    // holds several, and the fields below then describe the first.
    c.read = true;
    c.subject = nameText(X509_get_subject_name(x509.get()));
    c.issuer = nameText(X509_get_issuer_name(x509.get()));
    if (BIGNUM *serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x509.get()), nullptr)) {
        if (char *hex = BN_bn2hex(serial)) {
            c.serial = QString::fromLatin1(hex).toLower();
            OPENSSL_free(hex);
        }
        BN_free(serial);
    }
    unsigned char *der = nullptr;
    // With a null der, i2d_X509 allocates the buffer, which is freed here after hashing. The hash
    // is over the DER, so line breaks or text around the PEM do not change it.
    const int derLength = i2d_X509(x509.get(), &der);
    if (derLength > 0) {
        c.sha256 = QString::fromLatin1(
            QCryptographicHash::hash(QByteArray(reinterpret_cast<const char *>(der), derLength),
                                     QCryptographicHash::Sha256)
                .toHex());
        OPENSSL_free(der);
    }
    c.notBefore = timeOf(X509_get0_notBefore(x509.get()));
    c.notAfter = timeOf(X509_get0_notAfter(x509.get()));

    // Borrowed from the certificate, so it is not freed here and is valid only as long as x509 is.
    EVP_PKEY *key = X509_get0_pubkey(x509.get());
    const int type = key ? EVP_PKEY_get_base_id(key) : NID_undef;
    c.keyBits = key ? EVP_PKEY_get_bits(key) : 0;
    const uint32_t usage = X509_get_key_usage(x509.get()); // UINT32_MAX: no key usage given
    if (type == EVP_PKEY_RSA) {
        c.keyType = QStringLiteral("RSA");
        if (c.keyBits < kMinRsaBits)
            c.problems << QStringLiteral("%1: an RSA key of %2 bits is too weak to seal "
                                         "biometric data for; use %3 bits or more")
                              .arg(path)
                              .arg(c.keyBits)
                              .arg(kMinRsaBits);
        if (usage != UINT32_MAX && !(usage & KU_KEY_ENCIPHERMENT))
            c.problems << QStringLiteral("%1: the certificate's key usage does not allow "
                                         "keyEncipherment, which an RSA seal needs")
                              .arg(path);
    } else if (type == EVP_PKEY_EC) {
        c.keyType = QStringLiteral("EC");
        char group[80] = {};
        size_t length = 0;
        if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) == 1)
            c.curve = QString::fromLatin1(group, int(length));
        if (!isSealCurve(c.curve))
            c.problems << QStringLiteral("%1: the EC key is on the curve %2; padx42 seals for "
                                         "P-256, P-384 or P-521")
                              .arg(path, c.curve.isEmpty() ? QStringLiteral("(unnamed)") : c.curve);
        if (usage != UINT32_MAX && !(usage & KU_KEY_AGREEMENT))
            c.problems << QStringLiteral("%1: the certificate's key usage does not allow "
                                         "keyAgreement, which an EC seal needs")
                              .arg(path);
    } else {
        c.keyType = key ? QString::fromLatin1(OBJ_nid2sn(type)) : QStringLiteral("none");
        c.problems << QStringLiteral("%1: the certificate's key is %2; padx42 seals for RSA or "
                                     "EC keys")
                          .arg(path, c.keyType);
    }
    // The first case that fits wins. Unreadable dates come first because the comparisons need
    // both. A time equal to notAfter is not yet expired and falls through to the warning, which is
    // kept apart from the problems.
    if (!c.notBefore.isValid() || !c.notAfter.isValid())
        c.problems << QStringLiteral("%1: the certificate's validity cannot be read").arg(path);
    else if (now < c.notBefore)
        c.problems << QStringLiteral("%1: the certificate is not valid before %2 (UTC)")
                          .arg(path, dayText(c.notBefore));
    else if (now > c.notAfter)
        c.problems << QStringLiteral("%1: the certificate expired on %2 (UTC)")
                          .arg(path, dayText(c.notAfter));
    else if (now.addDays(kExpiryWarningDays) > c.notAfter)
        c.warnings << QStringLiteral("%1: the certificate expires on %2 (UTC); after that "
                                     "nothing is sealed")
                          .arg(path, dayText(c.notAfter));
    ERR_clear_error();
    return c;
}

QString sealCertificateSummary(const SealCertificate &c)
{
    if (!c.read)
        return QStringLiteral("%1 (not a certificate that can be read)").arg(c.path);
    const QString key = c.keyType == QLatin1String("EC")
                            ? QStringLiteral("EC %1 (%2 bits)").arg(c.curve).arg(c.keyBits)
                            : QStringLiteral("%1 %2 bits").arg(c.keyType).arg(c.keyBits);
    return QStringLiteral("%1: %2, %3, valid %4 to %5 (UTC), sha256 %6")
        .arg(c.path, c.subject, key, dayText(c.notBefore), dayText(c.notAfter), c.sha256);
}

// On failure the error is set and the bytes stay empty. The queue is cleared first so that the
// error text holds only what this call caused.
SealOutcome sealForCertificate(const QByteArray &content, const QByteArray &certificatePem)
{
    SealOutcome outcome;
    ERR_clear_error();
    const X509Ptr x509 = certificateOf(certificatePem);
    EVP_PKEY *key = x509 ? X509_get0_pubkey(x509.get()) : nullptr;
    if (!key) {
        outcome.error = QStringLiteral("no certificate: %1").arg(opensslErrors());
        return outcome;
    }
    const bool rsa = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
    CmsPtr cms(CMS_AuthEnvelopedData_create(EVP_aes_256_gcm()));
    // With CMS_KEY_PARAM the key transport's context is left for its parameters to be set.
    CMS_RecipientInfo *recipient =
        cms ? CMS_add1_recipient_cert(cms.get(), x509.get(), rsa ? CMS_KEY_PARAM : 0) : nullptr;
    // Recipient and context belong to cms. A failure in any step up to here leaves the context
    // null, so parameters is false and the encryption below is never reached.
    EVP_PKEY_CTX *context = recipient ? CMS_RecipientInfo_get0_pkey_ctx(recipient) : nullptr;
    bool parameters = context != nullptr;
    if (parameters && rsa)
        parameters = EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_OAEP_PADDING) > 0 &&
                     EVP_PKEY_CTX_set_rsa_oaep_md(context, EVP_sha256()) > 0 &&
                     EVP_PKEY_CTX_set_rsa_mgf1_md(context, EVP_sha256()) > 0;
    else if (parameters)
        parameters = EVP_PKEY_CTX_set_ecdh_kdf_md(context, EVP_sha256()) > 0;
    // The content inside the structure, not beside it.
    if (parameters)
        parameters = CMS_set_detached(cms.get(), 0) == 1;
    Bio in = memoryOf(content);
    // CMS_final does the encryption, so the padding, digests and embedding must be set before it.
    // CMS_BINARY keeps the content byte for byte, without line-end conversion.
    if (!parameters || !in || CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY) != 1) {
        outcome.error = QStringLiteral("the seal could not be made: %1").arg(opensslErrors());
        return outcome;
    }
    unsigned char *der = nullptr;
    const int length = i2d_CMS_ContentInfo(cms.get(), &der);
    if (length <= 0) {
        outcome.error = QStringLiteral("the seal could not be written: %1").arg(opensslErrors());
        return outcome;
    }
    outcome.bytes = QByteArray(reinterpret_cast<const char *>(der), length);
    OPENSSL_free(der);
    return outcome;
}

SealOutcome openSeal(const QByteArray &der, const QByteArray &privateKeyPem)
{
    SealOutcome outcome;
    ERR_clear_error();
    const auto *cursor = reinterpret_cast<const unsigned char *>(der.constData());
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, der.size()));
    // The parser moves cursor past what it read. A structure of 500 bytes in an array of 501
    // leaves it one short of the end, so trailing bytes are refused as well as broken DER.
    if (!cms || cursor != reinterpret_cast<const unsigned char *>(der.constData()) + der.size()) {
        outcome.error = QStringLiteral("not a CMS structure in DER");
        ERR_clear_error();
        return outcome;
    }
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_id_smime_ct_authEnvelopedData) {
        outcome.error = QStringLiteral("not an AuthEnvelopedData: not sealed by padx42");
        return outcome;
    }
    Bio keyIn = memoryOf(privateKeyPem);
    const KeyPtr key(keyIn ? PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr)
                           : nullptr);
    if (!key) {
        outcome.error = QStringLiteral("no private key in PEM: %1").arg(opensslErrors());
        return outcome;
    }
    Bio out(BIO_new(BIO_s_mem()));
    // No certificate is given, so the key is tried without matching a recipient first. The output
    // is read only after success: GCM's tag is checked at the end, and bytes written before a
    // failed check must not be handed out.
    if (!out || CMS_decrypt(cms.get(), key.get(), nullptr, nullptr, out.get(), CMS_BINARY) != 1) {
        outcome.error = QStringLiteral("it does not open with this key, or it was changed: %1")
                            .arg(opensslErrors());
        return outcome;
    }
    outcome.bytes = drain(out.get());
    return outcome;
}

// Accepts raw DER, a PadxSealed message as JSON, or bare base64, and returns DER or an empty
// array. Raw DER is tested before trimming, because its last bytes may happen to equal whitespace
// and would be cut off.
QByteArray sealDerOf(const QByteArray &kept)
{
    // DER begins with a SEQUENCE (0x30); base64 and JSON never do.
    if (kept.startsWith('\x30'))
        return kept;
    QByteArray text = kept.trimmed();
    if (text.startsWith('{')) {
        // Text that does not parse gives an empty object, whose missing typeName fails the test
        // below.
        const QJsonObject message = QJsonDocument::fromJson(text).object();
        if (message.value(QLatin1String("typeName")).toString() != QLatin1String("PadxSealed") ||
            message.value(QLatin1String("format")).toString() != QLatin1String("cms"))
            return QByteArray();
        text = message.value(QLatin1String("data")).toString().toLatin1();
    }
    // Decoding stops at any invalid character instead of skipping it. The first byte is then
    // checked: "MII" decodes to 0x30 0x82 and passes. The rest of the structure is left for
    // openSeal to judge.
    const auto decoded =
        QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    return decoded && decoded.decoded.startsWith('\x30') ? decoded.decoded : QByteArray();
}
