// padx42-vpad-window: the virtual pad as a window. Draw with the mouse (the wheel sets the
// pressure), press CL, OK or CNCL; the window sends the virtual pad the reports a real pad would
// send, and lists the requests the pad receives.
//
//   padx42-vpad-window [--socket PATH] [--print-geometry]

#include "virtualpad/window/padlink.h"
#include "virtualpad/window/padwindow.h"

#include "virtualpad/socket_path.h"
#include <QApplication>
#include <QCommandLineParser>

namespace {
// The control socket's place, as the preload library chooses it.
QString defaultSocket()
{
    return QString::fromStdString(vpad::defaultSocketPath());
}
} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("padx42-vpad-window"));
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("The padx42 virtual pad as a window: draw with the mouse."));
    parser.addHelpOption();
    parser.addOptions({
        {QStringLiteral("socket"),
         QStringLiteral("The virtual pad's control socket (default: $PADX42_VPAD_SOCKET, "
                        "else $XDG_RUNTIME_DIR/padx42-vpad.sock, else /tmp/padx42-vpad-UID/vpad.sock)."),
         QStringLiteral("path"), defaultSocket()},
        {QStringLiteral("print-geometry"),
         QStringLiteral("Print where the writing area and the buttons are on the screen.")},
    });
    parser.process(app);

    PadLink link(parser.value(QStringLiteral("socket")));
    PadWindow window(&link, parser.isSet(QStringLiteral("print-geometry")));
    window.resize(760, 740);
    window.show();
    return app.exec();
}
