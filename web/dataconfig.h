#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

// The [data] group of /etc/padx42/padx42.conf: what becomes of the pen data.
//
//   [data]
//   seal-certificate=/etc/padx42/seal.pem
//   live-ink=false
//
// seal-certificate: the deployer's X.509 certificate (RSA or EC, PEM); with it a protocol-2 page
// gets the pen data of a confirm sealed for that certificate (PadxSealed) instead of in the clear.
// live-ink: whether a protocol-2 page gets the ink while the signer writes (PadxInk); by default
// true without a certificate and false with one, since the ink is all the sealed data.
struct DataSettings
{
    QString sealCertificate; // empty: none, the pen data goes in the clear as before
    bool liveInk = true;     // in force
    bool liveInkSet = false; // the file sets it

    bool sealed() const { return !sealCertificate.isEmpty(); }
    bool operator==(const DataSettings &o) const
    {
        return sealCertificate == o.sealCertificate && liveInk == o.liveInk &&
               liveInkSet == o.liveInkSet;
    }
    bool operator!=(const DataSettings &o) const { return !(*this == o); }
};

// Whether key (as QSettings names it, "data/live-ink") is one of the group's.
bool isDataSettingKey(const QString &key);

// The group as the file sets it, from the file's parsed values (keys as QSettings names them);
// each mistake is added to problems as a sentence naming path.
DataSettings readDataSettings(const QMap<QString, QVariant> &values, const QString &path,
                              QStringList &problems);
