#pragma once

#include "web/config.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

// The managed policies of Chromium, Google Chrome and Edge that let the allowed origins reach
// this machine without asking the signer, written from /etc/padx42/padx42.conf by
// `padx42 --write-browser-policies` (as root; the package runs it at each install and upgrade).

// /etc/chromium/policies/managed/padx42.json and the same for Chrome and Edge.
QStringList browserPolicyPaths();

// What each policy file holds for this configuration: LocalNetworkAccessAllowedForUrls set to
// exactly the listed origins. Empty when there must be none: no list (this machine's own pages
// are not asked about), "*" (it would let every site reach every service on this machine), a
// list with no valid origin, or browser-policies=false.
QByteArray browserPolicyJson(const ServiceConfig &config);

struct PolicyFile
{
    QString path;
    bool present = false;
    bool agrees = false; // it holds what it should, or it is absent and should be
};

// Each file against what it should hold (wanted; empty: it should not be there).
QVector<PolicyFile> inspectBrowserPolicies(const QByteArray &wanted, const QStringList &paths);

// Makes each file hold wanted: a whole new file (0644) renamed into place, its folders made as
// needed; or removes it when wanted is empty. Returns what failed, one sentence a file.
QStringList writeBrowserPolicies(const QByteArray &wanted, const QStringList &paths);

// `padx42 --write-browser-policies` (write true): writes them and says what it did; exit status 0
// when every file holds what it should. `padx42 --browser-policy`: prints the policy, for
// administrators who manage their browsers' policies themselves; exit status 1 when there is none.
// Either from the configuration file at configFile.
int runBrowserPolicyCommand(bool write, const QString &configFile);
