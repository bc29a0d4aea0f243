// CPU time of the real service on the virtual pad: idle, with a page holding the pad open and
// nobody signing, and while the pad streams pen reports at 200 per second. Prints one table.

#include "tests/common/service.h"
#include "tests/common/wsclient.h"

#include <QCoreApplication>
#include <QFile>
#include <QTextStream>
#include <QtMath>

#include <cstdio>
#include <unistd.h>

namespace {

// utime + stime of a process, in seconds.
double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / sysconf(_SC_CLK_TCK);
}

double measure(qint64 pid, int milliseconds)
{
    const double before = cpuSeconds(pid);
    QTest::qWait(milliseconds);
    return cpuSeconds(pid) - before;
}

QString writeStream(int reports)
{
    const QString path = QDir::temp().filePath(
        QStringLiteral("padx42-bench-%1.txt").arg(QCoreApplication::applicationPid()));
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Text);
    QTextStream out(&file);
    for (int i = 0; i < reports; ++i) {
        const double t = i / 200.0;
        out << int(5000 + 4000 * qCos(t * 2.1)) << ' ' << int(3000 + 2500 * qSin(t * 3.3)) << ' '
            << (i % 400 < 380 ? 600 : 0) << '\n';
    }
    return path;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? QString::fromLatin1(argv[1]).toInt() : 10;
    Service service;
    if (!service.start()) {
        std::fprintf(stderr, "the service did not start:\n%s\n", qPrintable(service.log()));
        return 1;
    }
    const qint64 pid = service.process.processId();
    const int window = seconds * 1000;

    const double idle = measure(pid, window);

    WsClient page;
    if (!page.open(12349)) {
        std::fprintf(stderr, "no connection to the service\n");
        return 1;
    }
    page.send(QStringLiteral("TavoStartSign"));
    QTest::qWait(500);
    const double padOpen = measure(pid, window);

    const QString stream = writeStream(200 * seconds);
    const double before = cpuSeconds(pid);
    QElapsedTimer timer;
    timer.start();
    const QString answer = service.pad(QStringLiteral("play ") + stream + QStringLiteral(" 200"),
                                       window * 3);
    const double streaming = cpuSeconds(pid) - before;
    const double streamSeconds = timer.elapsed() / 1000.0;
    QFile::remove(stream);
    if (!answer.startsWith(QLatin1String("ok"))) {
        std::fprintf(stderr, "the stream failed: %s\n", qPrintable(answer));
        return 1;
    }

    std::printf("%-44s %10s %12s\n", "service CPU", "CPU s", "% of a core");
    std::printf("%-44s %10.3f %12.2f\n", qPrintable(QStringLiteral("idle, %1 s").arg(seconds)),
                idle, 100 * idle / seconds);
    std::printf("%-44s %10.3f %12.2f\n",
                qPrintable(QStringLiteral("pad open, nobody signing, %1 s").arg(seconds)), padOpen,
                100 * padOpen / seconds);
    std::printf("%-44s %10.3f %12.2f\n",
                qPrintable(QStringLiteral("200 reports/s stream, %1 s").arg(streamSeconds, 0, 'f', 1)),
                streaming, 100 * streaming / streamSeconds);
    page.send(QStringLiteral("TavoCloseSocket"));
    QTest::qWait(200);
    return 0;
}
