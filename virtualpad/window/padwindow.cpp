/*
 * Turns mouse input into pen reports and button commands, and shows what the pad is asked. PadArea
 * maps the pointer to raw pad coordinates, keeps the strokes in them and emits a report at each
 * tick while the button is held. PadWindow formats the reports as "pen x y pressure" lines for
 * PadLink and counts those sent and those dropped. Event lines and errors come back through
 * PadLink's signals into the list. When asked to, the window also prints its geometry and
 * connection state to stdout for scripts.
 */
#include "virtualpad/window/padwindow.h"

#include "virtualpad/window/padlink.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QShortcut>
#include <QTextStream>
#include <QTime>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cstdio>

namespace {
// The pointer's place in the widget, to a fraction of a pixel.
QPointF eventPosition(const QMouseEvent *event)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return event->position();
#else
    return event->localPos();
#endif
}
} // namespace

PadArea::PadArea(QWidget *parent) : QWidget(parent)
{
    // Without tracking, move events come only while a button is held, and hovered would not follow
    // a free pointer.
    setMouseTracking(true);
    setMinimumSize(340, 248);
    setCursor(Qt::CrossCursor);
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(kReportIntervalMs);
    connect(&ticker, &QTimer::timeout, this, &PadArea::sendReport);
}

QRect PadArea::area() const
{
    // Tries the full width first, then falls back to the full height. A 760 x 300 widget would
    // need a height of 552, so it gets 412 x 300, centred with x at 174.
    const double aspect = double(kRawWidth) / kRawHeight;
    int w = width();
    int h = int(w / aspect);
    if (h > height()) {
        h = height();
        w = int(h * aspect);
    }
    return QRect((width() - w) / 2, (height() - h) / 2, w, h);
}

QPoint PadArea::toRaw(const QPointF &widgetPoint) const
{
    const QRect r = area();
    const double x = (widgetPoint.x() - r.x()) / r.width() * kRawWidth;
    const double y = (widgetPoint.y() - r.y()) / r.height() * kRawHeight;
    // A drag that leaves the area stays pinned to its edge. With the area at x 174 and 412 wide,
    // pointer x 380 gives 206 / 412 * 10206 = 5103; x 100 gives 0.
    return QPoint(std::clamp(int(x), 0, kRawWidth), std::clamp(int(y), 0, kRawHeight));
}

void PadArea::clearInk()
{
    strokes.clear();
    update();
}

void PadArea::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), palette().window());
    const QRect r = area();
    // For an area 494 pixels high this is 421, which leaves a shaded band of 73.
    const int drawableHeight = int(double(kRawDrawableHeight) / kRawHeight * r.height());
    painter.fillRect(r, Qt::white);
    painter.fillRect(QRect(r.x(), r.y() + drawableHeight, r.width(), r.height() - drawableHeight),
                     QColor(0xe4, 0xe4, 0xe4));
    painter.setPen(QColor(0x99, 0x99, 0x99));
    // A one-pixel outline is drawn one pixel beyond the rectangle's width and height, so both are
    // reduced to keep it inside the area.
    painter.drawRect(r.adjusted(0, 0, -1, -1));
    painter.drawText(QRect(r.x(), r.y() + drawableHeight, r.width(), r.height() - drawableHeight),
                     Qt::AlignCenter, tr("below the drawable area: not drawn"));

    painter.setRenderHint(QPainter::Antialiasing);
    // The inverse of toRaw. Strokes are kept in raw units, so the ink follows the area when the
    // window is resized.
    const auto toWidget = [&r](QPoint raw) {
        return QPointF(r.x() + double(raw.x()) / kRawWidth * r.width(),
                       r.y() + double(raw.y()) / kRawHeight * r.height());
    };
    QPen ink(QColor(0x20, 0x30, 0x80));
    ink.setCapStyle(Qt::RoundCap);
    for (const QVector<Ink> &stroke : strokes) {
        // Each segment takes the pressure of its end point, so the width can change along a
        // stroke. A stroke of a single point draws nothing.
        for (int i = 1; i < stroke.size(); ++i) {
            // The service's pen: 6 pixels at full pressure on an 800-pixel-wide image.
            ink.setWidthF(std::max(1.0, stroke[i].pressure * 6.0 / 1024.0 * r.width() / 800.0));
            // Pressure 600 on an area 680 wide gives 600 * 6 / 1024 * 680 / 800, about 3 pixels;
            // light strokes stay at least 1 wide.
            painter.setPen(ink);
            painter.drawLine(toWidget(stroke[i - 1].raw), toWidget(stroke[i].raw));
        }
    }
}

void PadArea::mousePressEvent(QMouseEvent *event)
{
    // A press outside the area leaves down false, so the moves after it only hover.
    if (event->button() != Qt::LeftButton || !area().contains(event->pos()))
        return;
    down = true;
    pen = toRaw(eventPosition(event));
    // sendReport appends to the last stroke, so the new one must exist before it runs. That first
    // report goes out at once, not a tick later.
    strokes.append(QVector<Ink>());
    sendReport();
    ticker.start();
}

void PadArea::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint raw = toRaw(eventPosition(event));
    emit hovered(raw);
    if (down)
        pen = raw; // sent at the next tick, as a pad samples the pen
}

void PadArea::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !down)
        return;
    pen = toRaw(eventPosition(event));
    // Must run while down is still true, or sendReport would do nothing. The last place is sent
    // with its pressure first, then again with pressure 0 as the pen-up.
    sendReport();
    ticker.stop();
    down = false;
    emit report(pen.x(), pen.y(), 0);
}

void PadArea::wheelEvent(QWheelEvent *event)
{
    // One notch of a usual wheel is 120 units, and changes the pressure by 32.
    const int steps = event->angleDelta().y() / 120;
    if (steps == 0)
        return;
    // The lower bound is 1 because 0 is what the pen-up report carries. From 1000, one notch up
    // gives 1023, not 1032.
    currentPressure = std::clamp(currentPressure + steps * 32, 1, 1023);
    emit pressureChanged(currentPressure);
}

void PadArea::sendReport()
{
    if (!down)
        return;
    // Runs at each tick even when the pointer rests, so a wheel turn during a stroke shows in the
    // next report.
    strokes.last().append({pen, currentPressure});
    update();
    emit report(pen.x(), pen.y(), currentPressure);
}

PadWindow::PadWindow(PadLink *padLink, bool printGeometryLines)
    : link(padLink), pad(new PadArea), clearButton(new QPushButton(tr("CL"))),
      okButton(new QPushButton(tr("OK"))), cancelButton(new QPushButton(tr("CNCL"))),
      pressureLabel(new QLabel), status(new QLabel), position(new QLabel),
      requests(new QPlainTextEdit), reportGeometry(printGeometryLines)
{
    setWindowTitle(tr("padx42 virtual pad"));
    clearButton->setToolTip(tr("Clear (Backspace)"));
    okButton->setToolTip(tr("Confirm (Enter)"));
    cancelButton->setToolTip(tr("Cancel (Esc)"));
    requests->setReadOnly(true);
    // Beyond 500 lines the oldest are removed, which bounds the list in a long session.
    requests->setMaximumBlockCount(500);
    requests->setPlaceholderText(tr("Requests the pad receives from the service appear here."));
    requests->setMinimumHeight(110);

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(clearButton);
    buttons->addWidget(okButton);
    buttons->addWidget(cancelButton);
    buttons->addStretch();
    buttons->addWidget(pressureLabel);

    auto *statusRow = new QHBoxLayout;
    statusRow->addWidget(status, 1);
    statusRow->addWidget(position);

    // The widgets were made without a parent; this layout hands them to the window, which then
    // deletes them.
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(pad, 1);
    layout->addLayout(buttons);
    layout->addWidget(new QLabel(tr("Requests the pad received:")));
    layout->addWidget(requests);
    layout->addLayout(statusRow);

    connect(clearButton, &QPushButton::clicked, this, [this] { press(QStringLiteral("CL")); });
    connect(okButton, &QPushButton::clicked, this, [this] { press(QStringLiteral("OK")); });
    connect(cancelButton, &QPushButton::clicked, this, [this] { press(QStringLiteral("CNCL")); });
    // The shortcuts click the buttons instead of calling press, so keys and mouse take the same
    // path.
    for (const auto key : {Qt::Key_Backspace, Qt::Key_Delete})
        connect(new QShortcut(key, this), &QShortcut::activated, clearButton, &QPushButton::click);
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter})
        connect(new QShortcut(key, this), &QShortcut::activated, okButton, &QPushButton::click);
    connect(new QShortcut(Qt::Key_Escape, this), &QShortcut::activated, cancelButton,
            &QPushButton::click);

    // A refused report is counted and not sent again; the next tick brings a newer place.
    connect(pad, &PadArea::report, this, [this](int x, int y, int p) {
        if (link->send(QStringLiteral("pen %1 %2 %3").arg(x).arg(y).arg(p)))
            ++reportsThisSecond;
        else
            ++dropped;
    });
    connect(pad, &PadArea::pressureChanged, this, [this] { updateStatus(); });
    connect(pad, &PadArea::hovered, this, [this](QPoint raw) {
        position->setText(
            tr("x %1 y %2%3")
                .arg(raw.x())
                .arg(raw.y())
                .arg(raw.y() > PadArea::kRawDrawableHeight ? tr(" (not drawn)") : QString()));
    });
    connect(link, &PadLink::connectionChanged, this, [this](bool connected) {
        updateStatus();
        if (reportGeometry) {
            std::printf("%s\n", connected ? "connected" : "disconnected");
            std::fflush(stdout);
        }
    });
    connect(link, &PadLink::padRequest, this, &PadWindow::padRequest);
    connect(link, &PadLink::commandFailed, this,
            [this](const QString &answer) { requests->appendPlainText(tr("(pad) ") + answer); });

    rateTimer.setInterval(1000);
    connect(&rateTimer, &QTimer::timeout, this, [this] {
        // Shows the count of the last full second, about 200 while the button is held, and starts
        // the next one from 0.
        reportsPerSecond = reportsThisSecond;
        reportsThisSecond = 0;
        updateStatus();
    });
    rateTimer.start();
    geometryTimer.setSingleShot(true);
    geometryTimer.setInterval(50);
    connect(&geometryTimer, &QTimer::timeout, this, &PadWindow::printGeometry);
    // Fills the labels before any signal has come.
    updateStatus();
}

void PadWindow::press(const QString &button)
{
    link->send(QStringLiteral("button ") + button);
    // OK and CNCL clear the ink just as CL does, so the next drawing starts on an empty area.
    pad->clearInk();
}

// The requests worth a word: the command reports 06 01 (sign) and 06 04 (stop).
void PadWindow::padRequest(const QString &line)
{
    QString note;
    if (line.startsWith(QLatin1String("feature 06 01")))
        note = tr("  — start signing");
    else if (line.startsWith(QLatin1String("feature 06 04")))
        note = tr("  — stop signing");
    requests->appendPlainText(QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz  ")) +
                              line + note);
}

void PadWindow::updateStatus()
{
    pressureLabel->setText(tr("pressure %1 (mouse wheel)").arg(pad->pressure()));
    // Reflects the command connection only, not the one that watches.
    QString text = link->isConnected()
                       ? tr("virtual pad at %1").arg(link->socketPath())
                       : tr("waiting for the virtual pad at %1 …").arg(link->socketPath());
    if (reportsPerSecond > 0)
        text += tr(" — %1 reports/s").arg(reportsPerSecond);
    // A total since the window was made, unlike the rate, which starts again each second.
    if (dropped > 0)
        text += tr(" — %1 reports dropped").arg(dropped);
    status->setText(text);
}

void PadWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    scheduleGeometry();
}

void PadWindow::moveEvent(QMoveEvent *event)
{
    QWidget::moveEvent(event);
    scheduleGeometry();
}

void PadWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    scheduleGeometry();
}

void PadWindow::scheduleGeometry()
{
    // Starting a running timer restarts it, so a burst of moves and resizes while dragging gives
    // one printout, 50 ms after the last.
    if (reportGeometry)
        geometryTimer.start();
}

// For scripts that drive the window with xdotool: where the writing area and the buttons are on
// the screen, one line each, after every change.
void PadWindow::printGeometry()
{
    // The rectangle must be in the coordinates of the widget passed with it. An area at 174, 0 in
    // a pad whose corner is at 100, 50 on the screen prints "geometry area 274 50 412 300".
    const auto line = [](const char *name, const QWidget *widget, QRect r) {
        const QPoint topLeft = widget->mapToGlobal(r.topLeft());
        std::printf("geometry %s %d %d %d %d\n", name, topLeft.x(), topLeft.y(), r.width(),
                    r.height());
    };
    line("area", pad, pad->area());
    line("CL", clearButton, clearButton->rect());
    line("OK", okButton, okButton->rect());
    line("CNCL", cancelButton, cancelButton->rect());
    // A piped stdout is buffered in blocks; without the flush a waiting script would not see these
    // lines in time.
    std::fflush(stdout);
}
