#pragma once

#include <QObject>

class QSocketNotifier;

// SIGTERM, SIGINT and SIGHUP (a log-out, systemctl, a package upgrade, a terminal's Ctrl+C) as a
// Qt signal on the main thread, so that the service can close the pad and its pages before it
// ends. The handler only writes the signal's number to a socket pair; the rest runs from the
// event loop. One per process.
class StopSignals : public QObject
{
    Q_OBJECT

public:
    explicit StopSignals(QObject *parent = nullptr);
    ~StopSignals() override;

signals:
    void stopRequested(int signalNumber);

private:
    QSocketNotifier *notifier = nullptr;
};
