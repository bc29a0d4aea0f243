#include "app/sealcheck.h"

#include <QJsonArray>

namespace {

QString certificateFix(const DeskCheck &c)
{
    return QStringLiteral("put the deployer's certificate (X.509 in PEM; RSA of %1 bits or more, "
                          "or EC on P-256, P-384 or P-521) at %2, or name it in [data] "
                          "seal-certificate of %3; until then protocol-2 pages get no pen data")
        .arg(kMinRsaBits)
        .arg(c.config.data.sealCertificate, c.config.path);
}

} // namespace

QVector<DeskProblem> sealProblems(const DeskCheck &c)
{
    QVector<DeskProblem> problems;
    if (!c.config.data.sealed())
        return problems;
    for (const QString &problem : c.seal.problems)
        problems.append({problem, certificateFix(c)});
    return problems;
}

QVector<DeskProblem> sealWarnings(const DeskCheck &c)
{
    QVector<DeskProblem> warnings;
    if (!c.config.data.sealed())
        return warnings;
    for (const QString &warning : c.seal.warnings)
        warnings.append({warning, QStringLiteral("replace the certificate at %1 with the "
                                                 "deployer's next one before then")
                                      .arg(c.config.data.sealCertificate)});
    if (c.config.data.liveInk)
        warnings.append(
            {QStringLiteral("live-ink=true beside seal-certificate: the page sees every pen "
                            "report as the signer writes (x, y, pressure, time), all that the "
                            "seal keeps from it"),
             QStringLiteral("take live-ink=true out of [data] in %1, unless the page may see "
                            "the pen data")
                 .arg(c.config.path)});
    return warnings;
}

void sealLines(const DeskCheck &c,
               const std::function<void(const QString &, const QString &)> &line)
{
    const DataSettings &data = c.config.data;
    if (!data.sealed()) {
        line(QStringLiteral("pen data"),
             QStringLiteral("in the clear to protocol-2 pages (PadxSignData; no "
                            "seal-certificate set)%1")
                 .arg(data.liveInk ? QString() : QStringLiteral("; live ink off")));
        return;
    }
    line(QStringLiteral("pen data"),
         QStringLiteral("%1; live ink %2")
             .arg(sealProblems(c).isEmpty() && c.seal.read
                      ? QStringLiteral("sealed for the certificate (PadxSealed)")
                      : QStringLiteral("not sent: the certificate seals nothing"),
                  data.liveInk ? QStringLiteral("on") : QStringLiteral("off")));
    line(QStringLiteral("seal certificate"), sealCertificateSummary(c.seal));
}

QJsonObject sealJson(const DeskCheck &c)
{
    const DataSettings &data = c.config.data;
    QJsonObject out{{QStringLiteral("sealed"), data.sealed()},
                    {QStringLiteral("liveInk"), data.liveInk}};
    if (!data.sealed())
        return out;
    const SealCertificate &s = c.seal;
    out.insert(QStringLiteral("sealsNow"), s.usable());
    out.insert(QStringLiteral("certificate"),
               QJsonObject{{QStringLiteral("path"), data.sealCertificate},
                           {QStringLiteral("read"), s.read},
                           {QStringLiteral("subject"), s.subject},
                           {QStringLiteral("issuer"), s.issuer},
                           {QStringLiteral("serial"), s.serial},
                           {QStringLiteral("keyType"), s.keyType},
                           {QStringLiteral("keyBits"), s.keyBits},
                           {QStringLiteral("curve"), s.curve},
                           {QStringLiteral("notBefore"), s.notBefore.toString(Qt::ISODate)},
                           {QStringLiteral("notAfter"), s.notAfter.toString(Qt::ISODate)},
                           {QStringLiteral("sha256"), s.sha256},
                           {QStringLiteral("problems"), QJsonArray::fromStringList(s.problems)},
                           {QStringLiteral("warnings"), QJsonArray::fromStringList(s.warnings)}});
    return out;
}
