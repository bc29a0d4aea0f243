/*
 * Opens a kept seal with the deployer's key and reports on the record inside. The files are read
 * first, the DER is taken out of the seal file, and openSeal() gives the record's bytes; a failure
 * up to there ends the command with 1 and nothing on standard output. After that, faults are
 * gathered in a list, so the record is printed even when it has some.
 */
#include "app/opensealcommand.h"

#include "web/penrecord.h"
#include "web/seal.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace {

// A seal of an hour's signing is some 30 MB of base64; nothing kept is larger.
constexpr qint64 kMaxFileBytes = 256 * 1024 * 1024;

// On false, why holds the reason and bytes is left as it was. The size is tested before reading,
// so an oversized file is not loaded.
bool readFile(const QString &path, QByteArray &bytes, QString &why)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        why = QStringLiteral("%1 cannot be read: %2").arg(path, file.errorString());
        return false;
    }
    if (file.size() > kMaxFileBytes) {
        why = QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(kMaxFileBytes);
        return false;
    }
    bytes = file.readAll();
    return true;
}

// Standard error, so that standard output carries the record alone and can be piped on.
void say(const QString &text)
{
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

} // namespace

int runOpenSealCommand(const CommandLine &line)
{
    QByteArray kept, key, image;
    QString why;
    if (!readFile(line.sealFile, kept, why) || !readFile(line.keyFile, key, why) ||
        (!line.imageFile.isEmpty() && !readFile(line.imageFile, image, why))) {
        say(QStringLiteral("padx42: ") + why);
        return 1;
    }
    const QByteArray der = sealDerOf(kept);
    if (der.isEmpty()) {
        say(QStringLiteral("padx42: %1 holds no seal (DER, its base64, or a PadxSealed message)")
                .arg(line.sealFile));
        return 1;
    }
    const SealOutcome opened = openSeal(der, key);
    key.fill('\0');
    if (!opened.ok()) {
        say(QStringLiteral("padx42: %1 did not open: %2").arg(line.sealFile, opened.error));
        return 1;
    }
    QStringList problems = penRecordProblems(opened.bytes);
    // Bytes that are no JSON object give an empty record: imageHash is then empty and the summary
    // line is left out.
    const QJsonObject record = QJsonDocument::fromJson(opened.bytes).object();
    const QString imageHash =
        record.value(QLatin1String("image")).toObject().value(QLatin1String("sha256")).toString();
    if (!line.imageFile.isEmpty()) {
        const QString hash = QString::fromLatin1(
            QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex());
        // toHex() gives lower case, so a hash written in capitals counts as another image, as does
        // a missing one.
        if (hash != imageHash)
            problems << QStringLiteral("the record names another image than %1 (sha256 %2, the "
                                       "record %3)")
                            .arg(line.imageFile, hash, imageHash);
    }
    std::fwrite(opened.bytes.constData(), 1, size_t(opened.bytes.size()), stdout);
    std::fputc('\n', stdout);
    // Flushed so the record comes before the lines on standard error when both go to one terminal.
    std::fflush(stdout);
    // Only a JSON null reads as "none bound"; a missing member is undefined and leaves the place
    // empty.
    const QJsonValue document = record.value(QLatin1String("document"));
    if (!record.isEmpty())
        say(QStringLiteral("opened: %1, %2 points (%3 dropped), confirmed at %4, document %5, "
                           "image sha256 %6%7")
                .arg(record.value(QLatin1String("schema")).toString())
                .arg(record.value(QLatin1String("points")).toArray().size())
                .arg(record.value(QLatin1String("dropped")).toVariant().toULongLong())
                .arg(record.value(QLatin1String("confirmedAt")).toString(),
                     document.isNull() ? QStringLiteral("none bound") : document.toString(),
                     imageHash,
                     line.imageFile.isEmpty() || !problems.isEmpty()
                         ? QString()
                         : QStringLiteral(" (that of %1)").arg(line.imageFile)));
    for (const QString &problem : problems)
        say(QStringLiteral("problem: ") + problem);
    return problems.isEmpty() ? 0 : 1;
}
