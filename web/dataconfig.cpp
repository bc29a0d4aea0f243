/*
 * Turns the parsed [data] keys into a DataSettings and words the sentences that tell of a seal
 * held, ended or given back. readDataSettings never fails: a mistake becomes a line in problems
 * and the settings stay usable. heldSeal makes the settings that stand in during a hold, and the
 * two text functions build on the reason stored there. sealChangeLine compares the settings before
 * and after a reading.
 */
#include "web/dataconfig.h"

#include <QDir>

namespace {
const QString kCertificateKey = QStringLiteral("data/seal-certificate");
const QString kLiveInkKey = QStringLiteral("data/live-ink");
} // namespace

bool isDataSettingKey(const QString &key)
{
    return key == kCertificateKey || key == kLiveInkKey;
}

DataSettings readDataSettings(const QMap<QString, QVariant> &values, const QString &path,
                              QStringList &problems)
{
    DataSettings data;
    // A value with a comma comes as a list: no path of a certificate has one that is meant.
    const QVariant certificate = values.value(kCertificateKey);
    // QVariant::toString gives an empty string for a list of several parts, which would pass for
    // no certificate at all; joined, the parts "/etc/a" and "b.pem" give "/etc/a,b.pem".
    const QString certificatePath = certificate.userType() == QMetaType::QStringList
                                        ? certificate.toStringList().join(QLatin1Char(','))
                                        : certificate.toString().trimmed();
    // Leaves sealCertificate empty, as an unset key does; sealNone alone tells the two apart.
    if (certificatePath.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0) {
        data.sealNone = true;
    } else if (!certificatePath.isEmpty()) {
        // Kept even when it is not absolute: the pen data is then never sent in the clear, and
        // the seal says why it cannot be made.
        data.sealCertificate = QDir::cleanPath(certificatePath);
        if (!QDir::isAbsolutePath(certificatePath))
            problems << QStringLiteral("%1: seal-certificate \"%2\" is not an absolute path; "
                                       "nothing is sealed until it is one")
                            .arg(path, certificatePath);
    }
    // The default depends on the certificate, so it comes first and a readable live-ink then
    // overrides it. With a certificate, live-ink=maybe keeps false, leaves liveInkSet false and
    // adds a problem.
    data.liveInk = !data.sealed();
    const QString liveInk = values.value(kLiveInkKey).toString().trimmed().toLower();
    if (!liveInk.isEmpty()) {
        if (QStringList{"true", "yes", "on", "1"}.contains(liveInk)) {
            data.liveInk = true;
            data.liveInkSet = true;
        } else if (QStringList{"false", "no", "off", "0"}.contains(liveInk)) {
            data.liveInk = false;
            data.liveInkSet = true;
        } else {
            problems << QStringLiteral("%1: live-ink is \"%2\"; write true or false (until "
                                       "then: %3)")
                            .arg(path, liveInk,
                                 data.liveInk ? QStringLiteral("true") : QStringLiteral("false"));
        }
    }
    return data;
}

DataSettings heldSeal(const DataSettings &before, SealHold hold, const QString &reason)
{
    DataSettings held;
    // Keeps sealed() true through the hold, so sealChangeLine still notices when none ends it. The
    // certificate's bytes are not carried over.
    held.sealCertificate = before.sealCertificate;
    held.liveInk = false;
    held.hold = hold;
    held.holdReason = reason;
    return held;
}

QString sealHoldText(const DataSettings &data, const QString &path)
{
    // holdReason is a predicate that follows the path: "is not there" reads on as "and the pen
    // data has been sealed".
    return QStringLiteral("%1 %2, and the pen data has been sealed: no page gets it, neither "
                          "sealed nor in the clear, until the file names the seal certificate "
                          "again or says seal-certificate=none")
        .arg(path, data.holdReason);
}

QString sealHoldPageText(const DataSettings &data)
{
    return QStringLiteral("the service's configuration file %1; the pen data stays sealed until "
                          "it is mended")
        .arg(data.holdReason);
}

QString sealChangeLine(const DataSettings &before, const DataSettings &after, const QString &path)
{
    if (before.sealed() && !after.sealed())
        return QStringLiteral("%1 says seal-certificate=none: the seal is off, and protocol-2 "
                              "pages get the pen data in the clear (PadxSignData)")
            .arg(path);
    // Swapping one certificate for another without a hold between gives no line.
    if (before.held() && after.sealed() && !after.held())
        return QStringLiteral("%1 names the seal certificate %2: the pen data is sealed for it "
                              "again")
            .arg(path, after.sealCertificate);
    return QString();
}
