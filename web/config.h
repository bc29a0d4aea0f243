#pragma once

#include "web/configfile.h"
#include "web/dataconfig.h"
#include "web/origins.h"

#include <QObject>
#include <QString>
#include <QStringList>

class QFileSystemWatcher;
class QTimer;

// The administrator's settings for every user of this machine, /etc/padx42/padx42.conf (INI, as
// QSettings reads it):
//
//   [web]
//   allowed-origins=https://shop.example, https://branch.example:8443
//   browser-policies=true
//
// A key that is not set, or set to nothing, leaves the build's default.
struct ServiceConfig
{
    enum OriginsFrom { Build, File };

    QString path;
    bool found = false;      // the file exists
    bool unreadable = false; // it exists, but this user cannot read it: no web page is served
    QStringList problems;    // what is wrong in it, each a sentence for the log and --check
    QString mend;            // when unreadable: what makes it readable, for --check

    OriginPolicy origins; // what the service serves
    OriginsFrom originsFrom = Build;
    bool browserPolicies = true; // whether --write-browser-policies writes the browser policies
    DataSettings data;           // [data]: what becomes of the pen data

    bool operator==(const ServiceConfig &o) const
    {
        return path == o.path && found == o.found && unreadable == o.unreadable &&
               problems == o.problems && mend == o.mend && origins == o.origins &&
               originsFrom == o.originsFrom && browserPolicies == o.browserPolicies &&
               data == o.data;
    }
    bool operator!=(const ServiceConfig &o) const { return !(*this == o); }
};

// The administrator's file, unless the service is told another (app/commandline.h,
// serviceConfigFile): whoever reads the configuration is handed the path.
constexpr char kServiceConfigPath[] = "/etc/padx42/padx42.conf";

// The build's PADX42_ALLOWED_ORIGINS and PADX42_BROWSER_POLICY.
OriginPolicy builtInOriginPolicy();
bool builtInBrowserPolicies();

// Reads the file at path over the build's defaults, and the seal certificate it names
// (sealCertificateFileOf). Any thread; touches only those two files (and a copy of the file's
// bytes in a temporary file of its own, for QSettings to read). Never waits on what is at either
// path: see readFileOnce. What is there but cannot be read as a file (no regular
// file, over kMaxConfigBytes, a link to nothing, a file this user may not read) is unreadable:
// no web page is served.
ServiceConfig readServiceConfig(const QString &path, const OriginPolicy &builtInOrigins,
                                bool builtInPolicies);
// The same, from what readConfigBytes found at path.
ServiceConfig serviceConfigFrom(const QString &path, const ConfigBytes &file,
                                const OriginPolicy &builtInOrigins, bool builtInPolicies);
// The same for the file at path and the build's defaults.
ServiceConfig currentServiceConfig(const QString &path);

// The certificate file that data names by an absolute path, read as the file is
// (readSealCertificateFile); Missing when it names none.
ConfigBytes sealCertificateFileOf(const DataSettings &data);

// While the service runs: the configuration in force after the file, found as file, was read
// again as fresh, given the [data] in force before. Once sealed, only the file's own word ends
// or changes the seal (a seal-certificate, or seal-certificate=none); a file that is not there,
// cannot be read, is empty or names none holds it (heldSeal), and that is one more problem. The
// rest of the file holds as read, as at start.
ServiceConfig followSeal(const DataSettings &before, ServiceConfig fresh, const ConfigBytes &file);

// The log lines for a configuration just read: what is allowed and from where, then each problem.
QStringList serviceConfigLog(const ServiceConfig &config);

// Reads the configuration at start and again shortly after its file changes: written in place,
// replaced by a rename (as editors and configuration tools do), created or removed, its folder
// made or removed, the seal certificate it names changed; and every kPollMs whatever the watches
// say. Once read at start, the seal follows followSeal. A change is a change of the bytes (a digest
// of them, the certificate's too), never judged by the file's size or times. Lives on the main
// thread; nothing at either path can make it wait.
class ConfigWatcher : public QObject
{
    Q_OBJECT

public:
    // Reads the file now (config() holds it) and logs it.
    explicit ConfigWatcher(const QString &path, QObject *parent = nullptr);
    const ServiceConfig &config() const { return current; }

    // How long after a change the file is read again, so that a burst of changes is read once.
    static constexpr int kSettleMs = 300;
    // How often the file is looked at besides: its bytes read and compared by their digest.
    static constexpr int kPollMs = 2000;

signals:
    // A configuration that differs from the one before, once logged.
    void changed(const ServiceConfig &config);

private:
    void reread();
    void watch();
    void remember(const ConfigBytes &bytes, const ConfigBytes &certificate);

    QString path;
    ServiceConfig current;
    QFileSystemWatcher *watcher;
    QTimer *settle;
    QTimer *poll;
    QByteArray digest;            // of the bytes current was read from
    QByteArray certificateDigest; // of its certificate's
};
