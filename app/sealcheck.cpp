/*
 * Tells how the pen data is sealed as problems and warnings with their fixes, as lines of the text
 * report, and as JSON. Two things decide most of it: whether the configuration file sets a seal,
 * and whether the running service says it holds one. The second comes from the service's answer
 * and can be true when the first is not, so they are tested apart. The certificate's own findings
 * in c.seal are used only when the file sets a seal.
 */
#include "app/sealcheck.h"

#include <QJsonArray>

namespace {

// One text serves every certificate problem. Both paths go in by a single arg() call, so a %
// sequence in the first is not taken as the place of the second.
QString certificateFix(const DeskCheck &c)
{
    return QStringLiteral("put the deployer's certificate (X.509 in PEM; RSA of %1 bits or more, "
                          "or EC on P-256, P-384 or P-521) at %2, or name it in [data] "
                          "seal-certificate of %3; until then protocol-2 pages get no pen data")
        .arg(kMinRsaBits)
        .arg(c.config.data.sealCertificate, c.config.path);
}

// The running service's word that it holds its seal for want of the file's.
QString heldByService(const DeskCheck &c)
{
    return c.service ? c.service->sealHeld : QString();
}

} // namespace

QVector<DeskProblem> sealProblems(const DeskCheck &c)
{
    QVector<DeskProblem> problems;
    // Ahead of the sealed() test, since the service can hold its seal while the file names no
    // certificate.
    if (!heldByService(c).isEmpty())
        problems.append(
            {QStringLiteral("the running padx42 holds its seal: %1").arg(heldByService(c)),
             QStringLiteral("write %1 whole, at once (/usr/bin/sudo /usr/bin/install -m 0644 "
                            "NEW %1, or write it beside and rename it over), with [data] "
                            "seal-certificate, or seal-certificate=none to end the seal")
                 .arg(c.config.path)});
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
    // The fix ends in "before then", so it reads right only for a warning that names a time.
    for (const QString &warning : c.seal.warnings)
        warnings.append({warning, QStringLiteral("replace the certificate at %1 with the "
                                                 "deployer's next one before then")
                                      .arg(c.config.data.sealCertificate)});
    // Reached only with a seal set; without one there is nothing for live ink to undo.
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
    // This case must come first, or the next one would report the data as sent in the clear. With
    // a certificate in the file the last case speaks instead, and sealProblems() still reports the
    // hold.
    if (!heldByService(c).isEmpty() && !data.sealed()) {
        line(QStringLiteral("pen data"),
             QStringLiteral("not sent: the running padx42 holds its seal until the file names "
                            "the certificate again or says seal-certificate=none"));
        return;
    }
    if (!data.sealed()) {
        line(QStringLiteral("pen data"),
             QStringLiteral("in the clear to protocol-2 pages (PadxSignData; no "
                            "seal-certificate set)%1")
                 .arg(data.liveInk ? QString() : QStringLiteral("; live ink off")));
        return;
    }
    // Both tests are needed: a certificate that was not read counts as sealing nothing, even with
    // an empty problem list.
    line(QStringLiteral("pen data"),
         QStringLiteral("%1; live ink %2")
             .arg(c.seal.problems.isEmpty() && c.seal.read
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
    // The running service's held seal: its sentence; null when it holds none or none answered.
    out.insert(QStringLiteral("heldByService"),
               heldByService(c).isEmpty() ? QJsonValue() : QJsonValue(heldByService(c)));
    // Without a seal set, sealsNow and certificate are left out rather than null, so a reader
    // looks at sealed first.
    if (!data.sealed())
        return out;
    const SealCertificate &s = c.seal;
    // Comes from the certificate as the check read it, whatever heldByService says.
    out.insert(QStringLiteral("sealsNow"), s.usable());
    // Present even when the certificate could not be read, then with read false; a date that is
    // not valid becomes an empty string.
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
