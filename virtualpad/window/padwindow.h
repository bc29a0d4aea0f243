#pragma once

#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVector>
#include <QWidget>

class PadLink;

// The pad's writing area, in the pad's aspect (raw 10206 x 7422). The band below raw y 6339
// lies outside the service's drawable range and is shaded. While the mouse button is held, the
// pen's place is sent as a pen report 200 times a second; releasing it sends a pen-up report.
class PadArea : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kRawWidth = 10206;
    static constexpr int kRawHeight = 7422;
    static constexpr int kRawDrawableHeight = 6339;
    static constexpr int kReportIntervalMs = 5;

    explicit PadArea(QWidget *parent = nullptr);

    // Where the writing area lies in this widget: the largest rectangle of the pad's aspect.
    QRect area() const;
    QPoint toRaw(const QPointF &widgetPoint) const;
    int pressure() const { return currentPressure; }
    void clearInk();

signals:
    void report(int x, int y, int pressure);
    void pressureChanged(int pressure);
    void hovered(QPoint raw);

protected:
    void paintEvent(QPaintEvent *) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    QSize sizeHint() const override { return {680, 495}; }

private:
    void sendReport();

    struct Ink
    {
        QPoint raw;
        int pressure;
    };
    QVector<QVector<Ink>> strokes;
    QTimer ticker;
    QPoint pen;
    bool down = false;
    int currentPressure = 600;
};

class PadWindow : public QWidget
{
    Q_OBJECT

public:
    PadWindow(PadLink *link, bool reportGeometry);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void press(const QString &button);
    void padRequest(const QString &line);
    void updateStatus();
    void scheduleGeometry();
    void printGeometry();

    PadLink *link;
    PadArea *pad;
    QPushButton *clearButton;
    QPushButton *okButton;
    QPushButton *cancelButton;
    QLabel *pressureLabel;
    QLabel *status;
    QLabel *position;
    QPlainTextEdit *requests;
    QTimer rateTimer;
    QTimer geometryTimer;
    int reportsThisSecond = 0;
    int reportsPerSecond = 0;
    int dropped = 0;
    bool reportGeometry;
};
