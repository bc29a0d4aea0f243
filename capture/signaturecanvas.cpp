/*
 * Turns pen reports into strokes on a transparent image and encodes it as PNG. Each report's point
 * is kept as the start of the next line, so the order of reports matters. After encodePng, begin
 * must run before more is drawn.
 */
#include "capture/signaturecanvas.h"

#include "capture/penmapping.h"
#include "pad/padreports.h"

#include <climits>

SignatureCanvas::SignatureCanvas()
    : canvas(kCanvasWidth, kCanvasHeight, QImage::Format_ARGB32_Premultiplied)
{
    canvas.fill(Qt::transparent);
    painter.begin(&canvas);
    pen.setStyle(Qt::SolidLine);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
}

void SignatureCanvas::clear()
{
    if (!painter.isActive()) {
        canvas.fill(Qt::transparent);
        return;
    }
    const QPainter::CompositionMode mode = painter.compositionMode();
    // Source replaces the pixels; under the default source-over mode a transparent fill would
    // leave the ink unchanged.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(canvas.rect(), Qt::transparent);
    painter.setCompositionMode(mode);
}

QByteArray SignatureCanvas::encodePng()
{
    painter.end();
    return writer.encode(canvas);
}

void SignatureCanvas::begin()
{
    painter.begin(&canvas);
}

bool SignatureCanvas::handlePenData(const unsigned char *buffer)
{
    const PenSample sample = decodePenSample(buffer);
    const int x = mapX(sample.x);
    const int y = mapY(sample.y);
    // A report without pressure still leaves its point behind, and the next one with pressure
    // draws from there.
    const bool drawing = sample.pressure != 0 && pointCounter != 0;
    if (drawing) {
        // Set before every line: a save ends the painter, and a fresh one has neither.
        painter.setRenderHint(QPainter::Antialiasing);
        // Pressure 512 gives width 3; anything below 171 truncates to 0.
        pen.setWidth(penWidth(sample.pressure));
        painter.setPen(pen);
        if (inDrawableArea(x, y) && inDrawableArea(previousX, previousY))
            painter.drawLine(previousX, previousY, x, y);
        // Stops short of signed overflow; only zero or non-zero is ever tested.
        if (pointCounter < INT_MAX)
            ++pointCounter;
    } else {
        pointCounter = 1;
    }
    previousX = x;
    previousY = y;
    return drawing;
}
