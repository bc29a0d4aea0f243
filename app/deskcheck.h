#pragma once

#include "web/portkeeper.h"

#include "app/browserpolicies.h"
#include "app/deskplatform.h"
#include "app/servicestatus.h"
#include "app/sessionwatch.h"
#include "app/trayhosts.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <optional>

#include "pad/padfinding.h"
#include "web/seal.h"

// `padx42 --check`: whether this desk can sign, and if not, why. Gathering the facts
// (runDeskCheck) touches the USB bus, /proc and the display; everything else here is plain
// functions over a DeskCheck, so that the verdict and both reports can be tested without any.

struct PortHolder
{
    qint64 pid = -1; // -1: the process is not visible to this user
    QString program; // its command name, when visible
    uint uid = 0;
    QString user;
    QString address; // the local address it listens on, e.g. "127.0.0.1" or "::"
};

struct PortFinding
{
    enum State { Free, HeldByOwnService, HeldByOther };
    quint16 port = 0;
    State state = Free;
    QVector<PortHolder> holders;
};

struct TrayFinding
{
    QString platform;               // the Qt platform the service will use; empty: none works
    QString display;                // where: $DISPLAY for xcb, the Wayland socket for wayland
    TrayKind icon = TrayKind::None; // how the service's tray icon will show
    bool shown = true;              // whether a host shows an icon of that kind
    QStringList notInstalled;       // platforms of the session's choice whose plugin is missing
};

struct FileFinding
{
    QString path;
    bool present = false;
};

struct DeskCheck
{
    QString version;
    quint16 vendorId = 0, productId = 0;
    PadFinding pad;
    FileFinding udevRule; // the installed rule for the pad's ids; path empty when none is found
    PortFinding port;
    // Whether the system's port keeper holds the port for this user's service.
    PortKeeper::Place portPlace = PortKeeper::Place::Absent;
    TrayFinding tray;
    ServiceConfig config; // /etc/padx42/padx42.conf over the build's defaults
    QVector<PolicyFile> browserPolicies;
    QString log; // where the launcher sends the service's log lines
    SessionFinding session;
    GnomeTrayFinding gnomeTray;
    // What the running service said of itself on the session bus; nothing when none answered,
    // and the display and tray above are then this check's own look at the desk.
    std::optional<ServiceState> service;
    SealCertificate seal; // the config's seal-certificate, when it names one by an absolute path
    // The programs of deskFixTools() this desk has: a fix names no program the desk lacks.
    QStringList tools;
};

// The programs outside the package that a fix may name, where the desk has them.
QStringList deskFixTools();

struct DeskProblem
{
    QString what; // what stops signing (or, as a warning, what the signer will miss)
    QString fix;  // what an admin can do about it
};

// What stops this desk from signing; empty when signing can work.
QVector<DeskProblem> deskProblems(const DeskCheck &check);
// What is amiss without stopping signing: no system tray, so no icon (yet).
QVector<DeskProblem> deskWarnings(const DeskCheck &check);

QString deskCheckText(const DeskCheck &check);
QByteArray deskCheckJson(const DeskCheck &check);

// One listening TCP socket of /proc/net/tcp or /proc/net/tcp6.
struct ListeningSocket
{
    QString address;
    quint16 port = 0;
    uint uid = 0;
    quint64 inode = 0;
};
// The sockets in LISTEN state on the port, from the text of /proc/net/tcp (ipv6 false) or
// /proc/net/tcp6 (ipv6 true). Lines it cannot read are skipped.
QVector<ListeningSocket> parseListeningSockets(const QByteArray &procNetTcp, bool ipv6,
                                               quint16 port);

// Where the launcher sends the service's lines: the user's journal where systemd's journal
// runs and systemd-cat is there, otherwise the size-capped file under ~/.local/state/padx42.
QString logDestination(bool journalRuns, bool systemdCatFound, const QString &home);

// Gathers the facts; the display and the tray from the running service when it answers on the
// session bus, otherwise through the QApplication that must exist, made on the platforms of
// qtPlatforms() with offscreen last. configFile: the configuration file to read. notInstalled:
// the platforms left out for want of a plugin.
DeskCheck runDeskCheck(quint16 port, const QString &configFile,
                       const QStringList &notInstalled = {});

// The whole command: the report on standard output, as text or JSON; returns the exit status
// (0 only when signing can work). Creates the application object itself, falling back to no
// display when there is none.
int runCheckCommand(int argc, char *argv[], bool json, quint16 port, const QString &configFile);
