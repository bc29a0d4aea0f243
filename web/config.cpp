#include "web/config.h"

#include "web/configfile.h"
#include "web/protocol.h"
#include "web/seal.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QTimer>

namespace {

const QString kOriginsKey = QStringLiteral("web/allowed-origins");
const QString kPoliciesKey = QStringLiteral("web/browser-policies");

// The value as written: QSettings hands an unquoted value with commas over as a list.
QString valueText(const QVariant &value)
{
    return value.userType() == QMetaType::QStringList ? value.toStringList().join(QLatin1Char(','))
                                                      : value.toString();
}

bool isWebSettingKey(const QString &key)
{
    return key == kOriginsKey || key == kPoliciesKey;
}

// A file that is there but whose words cannot be known: no web page is served (serving the
// build's list instead could let in a page the administrator has taken out), and the problem
// and its mend say why.
void refuseUnreadable(ServiceConfig &config, const ConfigBytes &file)
{
    const QString &path = config.path;
    config.unreadable = true;
    config.origins = OriginPolicy{OriginPolicy::Listed, {}, {}};
    config.originsFrom = ServiceConfig::File;
    switch (file.state) {
    case ConfigBytes::NotAFile:
    case ConfigBytes::TooLarge:
    case ConfigBytes::BadLink:
        config.problems << QStringLiteral("%1 cannot be read: %2, so no web page is "
                                          "served")
                               .arg(path, file.why);
        config.mend = file.state == ConfigBytes::TooLarge
                          ? QStringLiteral("put the few lines of the settings in %1 (it is read up "
                                           "to %2 bytes)")
                                .arg(path)
                                .arg(kMaxConfigBytes)
                          : QStringLiteral("make %1 a regular file that every user can read, or "
                                           "remove it")
                                .arg(path);
        break;
    case ConfigBytes::Read:
        config.problems << QStringLiteral("%1 could not be read: no room for a copy of it "
                                          "in %2, so no web page is served")
                               .arg(path, QDir::tempPath());
        config.mend = QStringLiteral("make room in %1").arg(QDir::tempPath());
        break;
    default:
        config.problems << QStringLiteral("%1 cannot be read by this user, so no web page is "
                                          "served")
                               .arg(path);
        config.mend = QStringLiteral("let every user read it: /usr/bin/sudo /usr/bin/chmod 0644 %1")
                          .arg(path);
        break;
    }
}

// The [web] group over what config holds so far (the build's defaults): the origins served and
// whether the browser policies are written, from the file's parsed values; each mistake is added
// to config's problems as a sentence naming its path.
void readWebSettings(const QMap<QString, QVariant> &values, ServiceConfig &config)
{
    const QString &path = config.path;
    const QStringList entries = parseOriginList(valueText(values.value(kOriginsKey)));
    if (!entries.isEmpty()) {
        config.origins = originPolicyFromEntries(entries);
        config.originsFrom = ServiceConfig::File;
        for (const QString &entry : config.origins.invalid)
            config.problems
                << (entry == QLatin1String("*")
                        ? QStringLiteral("%1: allowed-origins has * beside other entries; * "
                                         "(every page) must stand alone, so it is ignored")
                              .arg(path)
                        : QStringLiteral("%1: \"%2\" in allowed-origins is not an origin "
                                         "(scheme://host or scheme://host:port); it is ignored")
                              .arg(path, entry));
        if (config.origins.kind == OriginPolicy::Listed && config.origins.origins.isEmpty())
            config.problems << QStringLiteral("%1: allowed-origins holds no valid origin, so no "
                                              "web page is served until it is mended")
                                   .arg(path);
    }

    const QString policies = valueText(values.value(kPoliciesKey)).trimmed().toLower();
    if (policies.isEmpty())
        return;
    if (QStringList{"true", "yes", "on", "1"}.contains(policies))
        config.browserPolicies = true;
    else if (QStringList{"false", "no", "off", "0"}.contains(policies))
        config.browserPolicies = false;
    else
        config.problems << QStringLiteral("%1: browser-policies is \"%2\"; write true or false "
                                          "(until then: %3)")
                               .arg(path, policies,
                                    config.browserPolicies ? QStringLiteral("true")
                                                           : QStringLiteral("false"));
}

} // namespace

OriginPolicy builtInOriginPolicy()
{
    return originPolicyFromEntries(parseOriginList(QString::fromUtf8(PADX42_ALLOWED_ORIGINS)));
}

bool builtInBrowserPolicies()
{
    return PADX42_BROWSER_POLICY;
}

ServiceConfig readServiceConfig(const QString &path, const OriginPolicy &builtInOrigins,
                                bool builtInPolicies)
{
    ServiceConfig config =
        serviceConfigFrom(path, readConfigBytes(path), builtInOrigins, builtInPolicies);
    config.data.certificate = sealCertificateFileOf(config.data);
    return config;
}

ConfigBytes sealCertificateFileOf(const DataSettings &data)
{
    if (!QDir::isAbsolutePath(data.sealCertificate))
        return ConfigBytes();
    return readSealCertificateFile(data.sealCertificate);
}

ServiceConfig followSeal(const DataSettings &before, ServiceConfig fresh, const ConfigBytes &file)
{
    if (!before.sealed() || (!fresh.unreadable && (fresh.data.sealed() || fresh.data.sealNone)))
        return fresh;
    SealHold hold = SealHold::NoCertificate;
    QString reason = QStringLiteral("names no seal certificate ([data] seal-certificate)");
    if (!fresh.found) {
        hold = SealHold::Missing;
        reason = QStringLiteral("is not there");
    } else if (fresh.unreadable) {
        hold = SealHold::Unreadable;
        reason = file.state == ConfigBytes::Read ? QStringLiteral("could not be read")
                 : file.state == ConfigBytes::Unreadable
                     ? QStringLiteral("cannot be read by this user (%1)").arg(file.why)
                     : QStringLiteral("cannot be read: %1").arg(file.why);
    } else if (file.bytes.trimmed().isEmpty()) {
        hold = SealHold::Empty;
        reason = QStringLiteral("is empty");
    }
    fresh.data = heldSeal(before, hold, reason);
    fresh.problems << sealHoldText(fresh.data, fresh.path);
    return fresh;
}

ServiceConfig serviceConfigFrom(const QString &path, const ConfigBytes &file,
                                const OriginPolicy &builtInOrigins, bool builtInPolicies)
{
    ServiceConfig config;
    config.path = path;
    config.origins = builtInOrigins;
    config.browserPolicies = builtInPolicies;
    config.found = file.state != ConfigBytes::Missing;
    if (!config.found)
        return config;

    const IniContents settings =
        file.state == ConfigBytes::Read ? parseIni(file.bytes) : IniContents();
    if (!settings.ok) {
        refuseUnreadable(config, file);
        return config;
    }
    if (settings.status == QSettings::FormatError)
        config.problems << QStringLiteral("%1 has a line that is neither [section], key=value nor "
                                          "a comment (comments start with ;)")
                               .arg(path);
    for (const QString &key : settings.keys) {
        if (!isWebSettingKey(key) && !isDataSettingKey(key))
            config.problems << QStringLiteral("%1: %2 is not a setting of padx42 (it has [web] "
                                              "allowed-origins and browser-policies, [data] "
                                              "seal-certificate and live-ink; comments start "
                                              "with ;)")
                                   .arg(path, key.contains(QLatin1Char('/'))
                                                  ? QStringLiteral("[%1] %2").arg(
                                                        key.section(QLatin1Char('/'), 0, 0),
                                                        key.section(QLatin1Char('/'), 1))
                                                  : key);
    }
    readWebSettings(settings.values, config);
    config.data = readDataSettings(settings.values, path, config.problems);
    return config;
}

ServiceConfig currentServiceConfig(const QString &path)
{
    return readServiceConfig(path, builtInOriginPolicy(), builtInBrowserPolicies());
}

QStringList serviceConfigLog(const ServiceConfig &config)
{
    QStringList lines;
    lines << QStringLiteral("allowed origins: %1 (%2)")
                 .arg(originPolicyText(config.origins),
                      config.originsFrom == ServiceConfig::File
                          ? QStringLiteral("from %1").arg(config.path)
                          : QStringLiteral("the build's; %1 sets none").arg(config.path));
    for (const QString &problem : config.problems)
        lines << QStringLiteral("configuration: %1").arg(problem);
    return lines;
}

ConfigWatcher::ConfigWatcher(const QString &file, QObject *parent)
    : QObject(parent), path(QFileInfo(file).absoluteFilePath())
{
    watcher = new QFileSystemWatcher(this);
    settle = new QTimer(this);
    settle->setSingleShot(true);
    settle->setInterval(kSettleMs);
    connect(watcher, &QFileSystemWatcher::fileChanged, settle, qOverload<>(&QTimer::start));
    connect(watcher, &QFileSystemWatcher::directoryChanged, settle, qOverload<>(&QTimer::start));
    connect(settle, &QTimer::timeout, this, &ConfigWatcher::reread);
    // A watch can miss a change (a full inotify table, a file system that tells nothing, a
    // change through a link into a folder not watched): the bytes are looked at now and then
    // whatever the watches say.
    poll = new QTimer(this);
    poll->setInterval(kPollMs);
    connect(poll, &QTimer::timeout, this, &ConfigWatcher::reread);
    poll->start();
    const ConfigBytes bytes = readConfigBytes(path);
    current = serviceConfigFrom(path, bytes, builtInOriginPolicy(), builtInBrowserPolicies());
    current.data.certificate = sealCertificateFileOf(current.data);
    remember(bytes, current.data.certificate);
    for (const QString &line : serviceConfigLog(current))
        qDebug().noquote() << line;
    watch();
}

void ConfigWatcher::remember(const ConfigBytes &bytes, const ConfigBytes &certificate)
{
    // Bytes that could not be handed to the INI reader are read again next time.
    digest =
        bytes.state == ConfigBytes::Read && current.unreadable ? QByteArray() : configDigest(bytes);
    certificateDigest = configDigest(certificate);
}

void ConfigWatcher::watch()
{
    // The file itself, for a change in place; its folder, for a rename over it, its creation or
    // removal; where the folder is missing, the nearest folder above it that exists, for the
    // folder's creation. A watch on a file ends when the file is replaced, so each reading
    // renews them all; the reading comes after, so nothing between the two is missed.
    QStringList wanted;
    if (QFileInfo(path).isFile())
        wanted << path;
    QString dir = QFileInfo(path).absolutePath();
    while (!QFileInfo(dir).isDir() && dir != QDir::rootPath())
        dir = QFileInfo(dir).absolutePath();
    wanted << dir;
    // The certificate's folder, for its replacement (the poll finds a change in place).
    const QString certificateDir = QFileInfo(current.data.sealCertificate).absolutePath();
    if (QDir::isAbsolutePath(current.data.sealCertificate) && QFileInfo(certificateDir).isDir() &&
        !wanted.contains(certificateDir))
        wanted << certificateDir;
    const QStringList watched = watcher->files() + watcher->directories();
    if (!watched.isEmpty())
        watcher->removePaths(watched);
    watcher->addPaths(wanted);
}

void ConfigWatcher::reread()
{
    watch();
    // The bytes decide, not the file's size or times: a file replaced by one of the same size
    // and time (cp -p, rsync -a, touch -r) is a change all the same.
    const ConfigBytes bytes = readConfigBytes(path);
    const ConfigBytes certificate = sealCertificateFileOf(current.data);
    const bool fileChanged = configDigest(bytes) != digest;
    if (!fileChanged && configDigest(certificate) == certificateDigest)
        return;
    ServiceConfig fresh =
        serviceConfigFrom(path, bytes, builtInOriginPolicy(), builtInBrowserPolicies());
    fresh.data.certificate = fresh.data.sealCertificate == current.data.sealCertificate
                                 ? certificate
                                 : sealCertificateFileOf(fresh.data);
    fresh = followSeal(current.data, fresh, bytes);
    if (fresh.data.held()) // its certificate as it is now, so that only a change shows
        fresh.data.certificate = certificate;
    const bool differs = fresh != current;
    const DataSettings before = current.data;
    current = fresh;
    remember(bytes, current.data.certificate);
    if (!differs)
        return;
    qDebug().noquote() << (fileChanged ? QStringLiteral("%1 changed").arg(path)
                                       : QStringLiteral("the seal certificate %1 changed")
                                             .arg(current.data.sealCertificate));
    for (const QString &line : serviceConfigLog(current))
        qDebug().noquote() << line;
    const QString seal = sealChangeLine(before, current.data, path);
    if (!seal.isEmpty())
        qDebug().noquote() << seal;
    emit changed(current);
}
