#pragma once

#include "app/deskcheck.h"
#include "web/portkeeper.h"

#include <QString>
#include <QVector>

// What `padx42 --check` says of the port where the system's port keeper (padx42-portd) may hold
// it. Plain functions over what runDeskCheck gathers (the holders of the port from /proc, and
// PortKeeper::place()), for app/deskcheck.* to call.

// The report's line for the port's place:
//   "port: held by the system for this user"   the keeper's socket is there
//   "port: this service listens itself"        no keeper (no systemd, a developer's build)
//   "port: the system takes the port once older services let go of it"   the package's takeover
QString portPlaceLine(PortKeeper::Place place);

// The holders of the port that are a problem for a service of user selfUid: every holder of
// another user but root (a squatter, named with its uid always, its pid and command where this
// user may see them), and, where the keeper's socket is not there, root's too (no keeper of the
// system holds it then). Where the keeper is there, root's sockets are the system's own.
QVector<PortHolder> portSquatters(const QVector<PortHolder> &holders, PortKeeper::Place place,
                                  uint selfUid);

// "port 12349 is held by another user: uid 1002 (pid 345, python3) on 127.0.0.1"; with a
// holder not visible to this user, its uid alone.
QString squatterProblem(quint16 port, const QVector<PortHolder> &squatters);
