/*
 * Words the port's place and its holders for the check's report. portSquatters() picks the holders
 * that are in the way, and squatterProblem() makes one sentence of them. The functions work on
 * their arguments alone.
 */
#include "app/portplace.h"

#include <QStringList>

QString portPlaceLine(PortKeeper::Place place)
{
    switch (place) {
    case PortKeeper::Place::Socket:
        return QStringLiteral("port: held by the system for this user");
    case PortKeeper::Place::Coming:
        return QStringLiteral("port: the system takes the port once older services let go of it");
    case PortKeeper::Place::Absent:
        break;
    }
    return QStringLiteral("port: this service listens itself");
}

// With selfUid 1000 and holders of uid 0, 1000 and 1002, Socket or Coming leaves 1002, Absent
// leaves 0 and 1002; the order is kept.
QVector<PortHolder> portSquatters(const QVector<PortHolder> &holders, PortKeeper::Place place,
                                  uint selfUid)
{
    QVector<PortHolder> squatters;
    for (const PortHolder &h : holders) {
        if (h.uid == selfUid)
            continue;
        if (h.uid == 0 && place != PortKeeper::Place::Absent)
            continue;
        squatters.append(h);
    }
    return squatters;
}

// An empty list still gives the sentence, with nothing after the colon, so call it only with a
// holder to name.
QString squatterProblem(quint16 port, const QVector<PortHolder> &squatters)
{
    QStringList who;
    for (const PortHolder &h : squatters) {
        QString one = QStringLiteral("uid %1").arg(h.uid);
        if (h.pid >= 0)
            one += QStringLiteral(" (pid %1, %2)").arg(h.pid).arg(h.program);
        else
            one += QStringLiteral(" (its process is not visible to you)");
        if (!h.address.isEmpty())
            one += QStringLiteral(" on ") + h.address;
        who << one;
    }
    return QStringLiteral("port %1 is held by another user: %2")
        .arg(port)
        .arg(who.join(QStringLiteral("; ")));
}
