/*
 * Runs one action of the command line and gives its exit status. The one-shot actions return from
 * inside the switch, before this function makes a QApplication. Only Run leaves the switch, to
 * start the log, the window and the event loop in that order.
 */
#include "app/asynclog.h"
#include "app/browserpolicies.h"
#include "app/commandline.h"
#include "app/deskcheck.h"
#include "app/mainwindow.h"
#include "app/opensealcommand.h"
#include "app/translations.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const CommandLine line = parseCommandLine(arguments);
    // Worked out ahead of the switch because the check, the policy actions and the service all
    // take it.
    const QString configFile = serviceConfigFile(line, qEnvironmentVariable("PADX42_CONFIG"));
    switch (line.action) {
    case CommandLine::Help:
        std::fputs(usageText().toLocal8Bit().constData(), stdout);
        return 0;
    case CommandLine::Version:
        std::printf("%s\n", versionText().toLocal8Bit().constData());
        return 0;
    case CommandLine::Error:
        std::fprintf(stderr, "padx42: %s\n%s", line.error.toLocal8Bit().constData(),
                     usageText().toLocal8Bit().constData());
        return 64;
    case CommandLine::Check:
        return runCheckCommand(argc, argv, line.json, MainWindow::kServerPort, configFile);
    case CommandLine::WritePolicies:
        return runBrowserPolicyCommand(true, configFile);
    case CommandLine::PrintPolicy:
        return runBrowserPolicyCommand(false, configFile);
    case CommandLine::OpenSeal:
        return runOpenSealCommand(line);
    case CommandLine::Run:
        break;
    }
    // Before anything logs: no reader of the log can hold up the main thread.
    const AsyncLog log;
    QApplication app(argc, argv);
    // Ahead of the window, whose constructor fetches its menu texts through tr() once.
    installDesktopTranslation(app);
    MainWindow window(configFile);
    return app.exec();
}
