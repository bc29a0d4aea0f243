#pragma once

#include <QString>
#include <QStringList>

// The service's own options. Everything else on the command line is left to Qt (-platform ...),
// as before; without one of these the service starts.
struct CommandLine
{
    enum Action { Run, Help, Version, Check, WritePolicies, PrintPolicy, OpenSeal, Error };
    Action action = Run;
    bool json = false;
    // OpenSeal: --open-seal FILE --key KEY [--image PNG]
    QString sealFile, keyFile, imageFile;
    // --config FILE (or --config=FILE): the configuration file to read instead of
    // /etc/padx42/padx42.conf, as an absolute path; empty when not given.
    QString configPath;
    QString error; // for Error: what was wrong
};

CommandLine parseCommandLine(const QStringList &arguments); // without the program name
// The configuration file the service and its commands read: --config's; without it the one the
// environment variable PADX42_CONFIG names (environment: its value, empty when not set); else
// /etc/padx42/padx42.conf. Plain function.
QString serviceConfigFile(const CommandLine &line, const QString &environment);
QString usageText();
// "padx42 0.1.0 (pad ids 0xf042:0x0042)"
QString versionText();
