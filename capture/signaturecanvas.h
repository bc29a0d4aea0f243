#pragma once

#include "capture/pngwriter.h"

#include <QByteArray>
#include <QImage>
#include <QPainter>
#include <QPen>

// The off-screen canvas of one reader thread with its painter, pen and stroke state. Owned and
// used by that thread alone. A QImage rather than a pixmap, so that it can be painted off the main
// thread on every platform.
class SignatureCanvas
{
public:
    SignatureCanvas();
    SignatureCanvas(const SignatureCanvas &) = delete;
    SignatureCanvas &operator=(const SignatureCanvas &) = delete;

    // Fills every pixel with transparent; the painter stays as it was.
    void clear();

    // Ends the painter and encodes the canvas as PNG in memory (PngWriter, kept with the
    // canvas). The caller begins the painter again. Empty if the encoding failed.
    QByteArray encodePng();
    void begin();
    void end() { painter.end(); }

    // The pen data of one report with ID 2 (bytes 2 to 7 of the read buffer). Draws at most one
    // line, from the previous report's point. Returns true when the report took the drawing
    // branch (pressure and a previous point), whether or not a line was drawn.
    bool handlePenData(const unsigned char *buffer);

    // The next report starts a new line: it draws nothing from the report before it.
    void forgetPoint() { pointCounter = 0; }

    const QImage &image() const { return canvas; }

private:
    QImage canvas;
    QPainter painter;
    QPen pen;
    PngWriter writer;
    int pointCounter = 0; // 0 = no previous point yet
    int previousX = 0;
    int previousY = 0;
};
