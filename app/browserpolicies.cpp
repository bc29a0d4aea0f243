/*
 * Turns the configured origins into one JSON text and brings the browser policy files in line with
 * it. browserPolicyJson() makes the wanted bytes, which inspectBrowserPolicies() compares with the
 * files and writeBrowserPolicies() puts in place; to both, empty bytes mean that no file should
 * exist. runBrowserPolicyCommand() runs the chain from reading the configuration to the exit
 * status, and either prints the bytes or writes the files.
 */
#include "app/browserpolicies.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cstdio>
#include <unistd.h>

QStringList browserPolicyPaths()
{
    return {QStringLiteral("/etc/chromium/policies/managed/padx42.json"),
            QStringLiteral("/etc/opt/chrome/policies/managed/padx42.json"),
            QStringLiteral("/etc/opt/edge/policies/managed/padx42.json")};
}

QByteArray browserPolicyJson(const ServiceConfig &config)
{
    if (!config.browserPolicies || config.origins.kind != OriginPolicy::Listed ||
        config.origins.origins.isEmpty())
        return QByteArray();
    QStringList urls;
    for (const QString &origin : config.origins.origins)
        urls << QStringLiteral("    \"%1\"").arg(origin);
    return QStringLiteral("{\n  \"LocalNetworkAccessAllowedForUrls\": [\n%1\n  ]\n}\n")
        .arg(urls.join(QStringLiteral(",\n")))
        .toUtf8();
}

// The comparison is byte by byte, so the same JSON with other spacing does not agree, and a change
// to the layout made above leaves installed files in disagreement until they are rewritten. A file
// that cannot be opened does not agree either.
QVector<PolicyFile> inspectBrowserPolicies(const QByteArray &wanted, const QStringList &paths)
{
    QVector<PolicyFile> files;
    for (const QString &path : paths) {
        PolicyFile f;
        f.path = path;
        QFile file(path);
        f.present = file.exists();
        if (!f.present)
            f.agrees = wanted.isEmpty();
        else
            f.agrees =
                !wanted.isEmpty() && file.open(QIODevice::ReadOnly) && file.readAll() == wanted;
        files.append(f);
    }
    return files;
}

namespace {

// Makes dir and the folders above it that are missing, each 0755 whatever the umask: the
// browsers of every user read them.
bool makeReadableDir(const QString &dir)
{
    if (QFileInfo(dir).isDir())
        return true;
    const QString parent = QFileInfo(dir).absolutePath();
    // Climbs to the nearest folder that exists, then makes the missing ones on the way back: with
    // only /etc there, opt, edge, policies and managed come in turn. The root is its own parent,
    // which ends the climb. Permissions are set after mkdir because the umask cuts the mode mkdir
    // gives; a folder already there keeps its own.
    return parent != dir && makeReadableDir(parent) && QDir().mkdir(dir) &&
           QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                          QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                          QFileDevice::ExeOther);
}

} // namespace

QStringList writeBrowserPolicies(const QByteArray &wanted, const QStringList &paths)
{
    QStringList failures;
    for (const QString &path : paths) {
        if (wanted.isEmpty()) {
            if (QFileInfo::exists(path) && !QFile::remove(path))
                failures << QStringLiteral("cannot remove %1").arg(path);
            continue;
        }
        if (!makeReadableDir(QFileInfo(path).absolutePath())) {
            failures << QStringLiteral("cannot make the folder of %1").arg(path);
            continue;
        }
        // Until commit() renames it, the new text is in a temporary file, so a failed write leaves
        // the old policy whole. The loop then goes on to the next path.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) ||
            !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                 QFileDevice::ReadGroup | QFileDevice::ReadOther) ||
            file.write(wanted) != wanted.size() || !file.commit())
            failures << QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
    }
    return failures;
}

int runBrowserPolicyCommand(bool write, const QString &configFile)
{
    const ServiceConfig config = currentServiceConfig(configFile);
    // Problems go to stderr, so that stdout holds the JSON alone when it is printed. They do not
    // stop the command.
    for (const QString &problem : config.problems)
        std::fprintf(stderr, "padx42: %s\n", qPrintable(problem));
    const QByteArray wanted = browserPolicyJson(config);
    if (!write) {
        std::fwrite(wanted.constData(), 1, size_t(wanted.size()), stdout);
        return wanted.isEmpty() ? 1 : 0;
    }
    const QStringList failures = writeBrowserPolicies(wanted, browserPolicyPaths());
    for (const QString &failure : failures)
        std::fprintf(stderr, "padx42: %s%s\n", qPrintable(failure),
                     ::geteuid() == 0 ? ""
                                      : " (run it as root: sudo padx42 --write-browser-policies)");
    if (!failures.isEmpty())
        return 1;
    if (wanted.isEmpty())
        std::printf(
            "padx42: no browser policy (%s), none is left in place\n",
            !config.browserPolicies
                ? "browser-policies=false"
                : qPrintable(
                      QStringLiteral("allowed origins: %1").arg(originPolicyText(config.origins))));
    else
        std::printf("padx42: the browser policies of Chromium, Chrome and Edge let %s through "
                    "unasked (%s)\n",
                    qPrintable(config.origins.origins.join(QStringLiteral(", "))),
                    qPrintable(browserPolicyPaths().join(QStringLiteral(", "))));
    return 0;
}
