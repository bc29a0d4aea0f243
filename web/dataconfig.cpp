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
    const QString certificatePath = certificate.userType() == QMetaType::QStringList
                                        ? certificate.toStringList().join(QLatin1Char(','))
                                        : certificate.toString().trimmed();
    if (!certificatePath.isEmpty()) {
        // Kept even when it is not absolute: the pen data is then never sent in the clear, and
        // the seal says why it cannot be made.
        data.sealCertificate = QDir::cleanPath(certificatePath);
        if (!QDir::isAbsolutePath(certificatePath))
            problems << QStringLiteral("%1: seal-certificate \"%2\" is not an absolute path; "
                                       "nothing is sealed until it is one")
                            .arg(path, certificatePath);
    }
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
