#include "web/origins.h"

#include <QRegularExpression>

QString normaliseOrigin(const QString &text)
{
    // scheme://host[:port][/]; the host a name, an IPv4 address or an IPv6 one in brackets.
    static const QRegularExpression form(QStringLiteral(
        "^([A-Za-z][A-Za-z0-9+.-]*)://([A-Za-z0-9-]+(?:\\.[A-Za-z0-9-]+)*|\\[[0-9A-Fa-f:.]+\\])"
        "(?::([0-9]{1,5}))?/?$"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return QString();
    const QString scheme = match.captured(1).toLower();
    const QString host = match.captured(2).toLower();
    QString port = match.captured(3);
    if (!port.isEmpty()) {
        const int number = port.toInt();
        if (number < 1 || number > 65535)
            return QString();
        port = QString::number(number);
        if ((scheme == QLatin1String("http") && number == 80) ||
            (scheme == QLatin1String("https") && number == 443))
            port.clear();
    }
    return port.isEmpty() ? scheme + QStringLiteral("://") + host
                          : scheme + QStringLiteral("://") + host + QLatin1Char(':') + port;
}

bool isOriginAllowed(const QStringList &allowed, const QString &origin)
{
    if (allowed.isEmpty() || origin.isEmpty())
        return true;
    const QString page = normaliseOrigin(origin);
    if (page.isEmpty())
        return false;
    for (const QString &entry : allowed) {
        if (normaliseOrigin(entry) == page)
            return true;
    }
    return false;
}
