#include "app/commandline.h"

#include "pad/padconnection.h"

#include <QFileInfo>

CommandLine parseCommandLine(const QStringList &arguments)
{
    CommandLine line;
    bool check = false, json = false, help = false, version = false, write = false, print = false;
    const QString configOption = QStringLiteral("--config");
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &a = arguments.at(i);
        if (a == configOption || a.startsWith(configOption + QLatin1Char('='))) {
            const bool inOne = a != configOption;
            const QString file = inOne ? a.mid(configOption.size() + 1)
                                 : i + 1 < arguments.size() ? arguments.at(++i) : QString();
            if (file.isEmpty()) {
                line.action = CommandLine::Error;
                line.error = QStringLiteral("--config needs a file: --config FILE");
                return line;
            }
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
    if (help) {
        line.action = CommandLine::Help;
    } else if (version) {
        line.action = CommandLine::Version;
    } else if (write) {
        line.action = CommandLine::WritePolicies;
    } else if (print) {
        line.action = CommandLine::PrintPolicy;
    } else if (check) {
        line.action = CommandLine::Check;
        line.json = json;
    } else if (json) {
        line.action = CommandLine::Error;
        line.error = QStringLiteral("--json goes with --check");
    }
    return line;
}

QString usageText()
{
    return QStringLiteral(
        "usage: padx42 [--config FILE] [--check [--json] | --write-browser-policies |\n"
        "               --browser-policy | --version | --help]\n"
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
        "  --version    the version and the pad ids of this build\n"
        "  -h, --help   this text\n");
}

QString versionText()
{
    return QStringLiteral("padx42 %1 (pad ids 0x%2:0x%3)")
        .arg(QStringLiteral(PADX42_VERSION))
        .arg(kPadVendorId, 4, 16, QLatin1Char('0'))
        .arg(kPadProductId, 4, 16, QLatin1Char('0'));
}
