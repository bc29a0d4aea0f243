#pragma once

#include "web/configfile.h"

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
// seal-certificate=none says in so many words that nothing is sealed.
// live-ink: whether a protocol-2 page gets the ink while the signer writes (PadxInk); by default
// true without a certificate and false with one, since the ink is all the sealed data.
//
// Once the running service has sealed, only seal-certificate=none ends the seal: a file that is
// not there, cannot be read, is empty or names no certificate (as a file half written does)
// holds it (SealHold), and no pen data goes to any page meanwhile, neither sealed nor in the
// clear, nor the live ink.
enum class SealHold {
    None,          // the file says what is sealed
    Missing,       // the file is not there
    Unreadable,    // it cannot be read (not a file, too large, a bad link, not this user's)
    Empty,         // it holds nothing
    NoCertificate, // it names no seal certificate, and does not say none
};

struct DataSettings
{
    QString sealCertificate; // empty: none, the pen data goes in the clear as before
    bool sealNone = false;   // the file says seal-certificate=none
    ConfigBytes certificate; // its file as read with the configuration (readSealCertificateFile)
    bool liveInk = true;     // in force
    bool liveInkSet = false; // the file sets it
    SealHold hold = SealHold::None;
    QString holdReason; // when held: what is amiss with the file ("is not there"), no path in it

    bool sealed() const { return !sealCertificate.isEmpty(); }
    bool held() const { return hold != SealHold::None; }
    bool operator==(const DataSettings &o) const
    {
        return sealCertificate == o.sealCertificate && sealNone == o.sealNone &&
               certificate == o.certificate && liveInk == o.liveInk && liveInkSet == o.liveInkSet &&
               hold == o.hold && holdReason == o.holdReason;
    }
    bool operator!=(const DataSettings &o) const { return !(*this == o); }
};

// Whether key (as QSettings names it, "data/live-ink") is one of the group's.
bool isDataSettingKey(const QString &key);

// The group as the file sets it, from the file's parsed values (keys as QSettings names them);
// each mistake is added to problems as a sentence naming path. The certificate's file is not
// read here.
DataSettings readDataSettings(const QMap<QString, QVariant> &values, const QString &path,
                              QStringList &problems);

// The seal held, for the file at path: hold, its reason, and nothing of the pen data (no live
// ink); the certificate of before is kept to name it.
DataSettings heldSeal(const DataSettings &before, SealHold hold, const QString &reason);
// The log's and --check's sentence for a held seal of the file at path: what is amiss, and
// what ends the hold.
QString sealHoldText(const DataSettings &data, const QString &path);
// The same for a page, which is not told where the file is.
QString sealHoldPageText(const DataSettings &data);
// The log line when the file at path ends the seal of before or gives back a held one; empty
// when neither.
QString sealChangeLine(const DataSettings &before, const DataSettings &after, const QString &path);
