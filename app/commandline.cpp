/*
 * Reads the service's options into a CommandLine, settles which configuration file holds, and
 * words the usage and version texts. The parser first walks the arguments, gathering flags and
 * file names, and then picks one action by a fixed precedence, so the order in which the flags are
 * given does not decide between them. Arguments it does not know are passed over without an error.
 */
#include "app/commandline.h"

#include "pad/padconnection.h"
#include "web/config.h"

#include <QFileInfo>

CommandLine parseCommandLine(const QStringList &arguments)
{
    CommandLine line;
    bool check = false, json = false, help = false, version = false, write = false, print = false;
    QString missing; // an option whose value is not there
    const QString configOption = QStringLiteral("--config");
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &a = arguments.at(i);
        QString *value = a == QLatin1String("--open-seal") ? &line.sealFile
                         : a == QLatin1String("--key")     ? &line.keyFile
                         : a == QLatin1String("--image")   ? &line.imageFile
                                                           : nullptr;
        if (value) {
            // The next argument is taken as the value even when it starts with a dash. If it is
            // absent or empty, the option is remembered and reported after the loop, which lets
            // --help still win.
            if (i + 1 < arguments.size() && !arguments[i + 1].isEmpty())
                *value = arguments[++i];
            else
                missing = a;
        } else if (a == configOption || a.startsWith(configOption + QLatin1Char('='))) {
            // The option name is eight characters long, so mid(9) of --config=pad.conf gives
            // pad.conf. Something like --configure matches neither form and is passed over.
            const bool inOne = a != configOption;
            const QString file = inOne ? a.mid(configOption.size() + 1)
                                 : i + 1 < arguments.size() ? arguments.at(++i) : QString();
            // Ends the parse at once, so this error wins even over a --help given before it.
            if (file.isEmpty()) {
                line.action = CommandLine::Error;
                line.error = QStringLiteral("--config needs a file: --config FILE");
                return line;
            }
            // Made absolute against the working directory of the moment, so a later change of
            // directory does not move it. When --config comes twice, the last one holds.
            line.configPath = QFileInfo(file).absoluteFilePath();
        } else if (a == QLatin1String("--check"))
            check = true;
        else if (a == QLatin1String("--json"))
            json = true;
        else if (a == QLatin1String("--help") || a == QLatin1String("-h"))
            help = true;
        else if (a == QLatin1String("--version"))
            version = true;
        else if (a == QLatin1String("--write-browser-policies"))
            write = true;
        else if (a == QLatin1String("--browser-policy"))
            print = true;
    }
    const bool sealOptions =
        !line.sealFile.isEmpty() || !line.keyFile.isEmpty() || !line.imageFile.isEmpty();
    // Help comes first, then a missing value, the seal options, version, write, print and check.
    // With --check and --version both given, the version is shown.
    if (help) {
        line.action = CommandLine::Help;
    } else if (!missing.isEmpty()) {
        line.action = CommandLine::Error;
        line.error = QStringLiteral("%1 needs a file after it").arg(missing);
    } else if (sealOptions) {
        line.action = CommandLine::OpenSeal;
        // An --image given alone also comes here, and lacks both files that are needed.
        if (line.sealFile.isEmpty() || line.keyFile.isEmpty()) {
            line.action = CommandLine::Error;
            line.error = QStringLiteral("--open-seal FILE goes with --key KEY");
        }
    } else if (version) {
        line.action = CommandLine::Version;
    } else if (write) {
        line.action = CommandLine::WritePolicies;
    } else if (print) {
        line.action = CommandLine::PrintPolicy;
    } else if (check) {
        line.action = CommandLine::Check;
        // Recorded only here: beside another action --json has no effect, and alone it is an
        // error.
        line.json = json;
    } else if (json) {
        line.action = CommandLine::Error;
        line.error = QStringLiteral("--json goes with --check");
    }
    return line;
}

QString serviceConfigFile(const CommandLine &line, const QString &environment)
{
    if (!line.configPath.isEmpty())
        return line.configPath;
    return environment.isEmpty() ? QString::fromLatin1(kServiceConfigPath) : environment;
}

// The option names, the port and the configuration path are written out by hand here, so a change
// to the parser or to those values needs the same change in this text.
QString usageText()
{
    return QStringLiteral(
        "usage: padx42 [--config FILE] [--check [--json] | --write-browser-policies |\n"
        "               --browser-policy | --open-seal FILE --key KEY [--image PNG] |\n"
        "               --version | --help]\n"
        "\n"
        "The padx42 signature pad service. It sits in the system tray and serves web pages on\n"
        "this computer only, at ws://127.0.0.1:12349 and ws://[::1]:12349. Installed, it is\n"
        "started as /usr/bin/padx42, which keeps a private copy of it for each user.\n"
        "\n"
        "  --check      tell whether this desk can sign, and if not, why (the pad, the right to\n"
        "               open it, port 12349, the display, the allowed origins, the browser\n"
        "               policies, the log), and how the tray icon will show; exit status 0\n"
        "               only when signing can work (no system tray is only a warning)\n"
        "  --json       with --check: the same as JSON, for scripts\n"
        "  --config FILE\n"
        "               read the configuration from FILE instead of /etc/padx42/padx42.conf\n"
        "               (as the environment variable PADX42_CONFIG does; this option wins),\n"
        "               for the service, --check and the browser policies alike\n"
        "  --write-browser-policies\n"
        "               (as root) write the Chromium, Chrome and Edge policies that let the\n"
        "               allowed origins of /etc/padx42/padx42.conf through unasked, or remove\n"
        "               them where none is needed; run it after each edit of that file\n"
        "  --browser-policy\n"
        "               print that policy, for browsers whose policies you manage yourself\n"
        "  --open-seal FILE --key KEY [--image PNG]\n"
        "               (the deployer's side) open a sealed record of pen data (PadxSealed: its\n"
        "               DER, its base64 or the whole message) with the private key of the seal\n"
        "               certificate, check it and print it; with --image, check that it names\n"
        "               that PNG. Exit status 0 only when it opened and holds no mistake\n"
        "  --version    the version and the pad ids of this build\n"
        "  -h, --help   this text\n");
}

// Ids are padded to four hex digits, so 0x42 reads 0042. PADX42_VERSION must expand to a string
// literal, because QStringLiteral accepts nothing else.
QString versionText()
{
    return QStringLiteral("padx42 %1 (pad ids 0x%2:0x%3)")
        .arg(QStringLiteral(PADX42_VERSION))
        .arg(kPadVendorId, 4, 16, QLatin1Char('0'))
        .arg(kPadProductId, 4, 16, QLatin1Char('0'));
}
