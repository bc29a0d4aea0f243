#pragma once

#include "virtualpad/vpad.h"

#include <QList>

// The command codes of the feature reports that the pad on the virtual bus received, in order;
// -1 for a report too short to hold one.
inline QList<int> padCommands(vpad::DeviceId pad)
{
    QList<int> codes;
    for (const auto &report : vpad::featureReports(pad))
        codes.append(report.size() > 1 ? report[1] : -1);
    return codes;
}
