#pragma once

#include "app/deskcheck.h"

#include <QJsonObject>
#include <QVector>

#include <functional>

// What `padx42 --check` says of the pen data: sealed for which certificate (subject, key, validity,
// mistakes), and whether the page sees the ink. Plain functions over a DeskCheck.

// A certificate that seals nothing: each of its mistakes, with the fix.
QVector<DeskProblem> sealProblems(const DeskCheck &check);
// It seals, but: it expires soon; live-ink=true beside it shows the page what it seals.
QVector<DeskProblem> sealWarnings(const DeskCheck &check);
// The report's lines ("pen data", "seal certificate").
void sealLines(const DeskCheck &check,
               const std::function<void(const QString &, const QString &)> &line);
QJsonObject sealJson(const DeskCheck &check);
