// padx42-render-strokes STROKES OUT.png: draws a stroke file with the service's own canvas code,
// as the service draws the same reports arriving from the pad. The page tests compare what the
// page received with it.

#include "tests/common/strokes.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: padx42-render-strokes STROKES OUT.png\n");
        return 64;
    }
    const QList<strokes::Sample> samples = strokes::load(QString::fromLocal8Bit(argv[1]));
    if (samples.isEmpty() || !strokes::render(samples).save(QString::fromLocal8Bit(argv[2]))) {
        std::fprintf(stderr, "padx42-render-strokes: no samples in %s, or %s not written\n",
                     argv[1], argv[2]);
        return 1;
    }
    return 0;
}
