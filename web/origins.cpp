/*
 * Brings web origins into one comparable form and decides by a policy whether a page may connect.
 * originPolicyFromEntries() normalises the configured entries once, and isOriginAllowed()
 * normalises the incoming origin the same way, so a listed origin is found by plain string
 * equality. An empty result from normaliseOrigin() means the text is no origin, and callers have
 * to test for it or let it match nothing.
 */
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

OriginPolicy originPolicyFromEntries(const QStringList &entries)
{
    OriginPolicy policy;
    if (entries.isEmpty())
        return policy;
    if (entries == QStringList{QStringLiteral("*")}) {
        policy.kind = OriginPolicy::Every;
        return policy;
    }
    // Set before the entries are checked, so a list with only invalid entries stays Listed with no
    // origins and does not fall back to ThisMachine.
    policy.kind = OriginPolicy::Listed;
    for (const QString &entry : entries) {
        const QString origin = normaliseOrigin(entry);
        if (origin.isEmpty())
            policy.invalid << entry;
        else if (!policy.origins.contains(origin))
            policy.origins << origin;
    }
    return policy;
}

bool isThisMachineOrigin(const QString &origin)
{
    static const QRegularExpression local(
        QStringLiteral("^https?://(127\\.0\\.0\\.1|localhost|\\[::1\\])(:[0-9]+)?$"));
    return local.match(normaliseOrigin(origin)).hasMatch();
}

bool isOriginAllowed(const OriginPolicy &policy, const QString &origin)
{
    // Has to come before the policy is applied: an empty origin would fail both the ThisMachine
    // and Listed checks. The text "null" is not empty, so only Every lets it in.
    if (origin.isEmpty())
        return true;
    switch (policy.kind) {
    case OriginPolicy::Every:
        return true;
    case OriginPolicy::ThisMachine:
        return isThisMachineOrigin(origin);
    case OriginPolicy::Listed:
        break;
    }
    const QString page = normaliseOrigin(origin);
    return !page.isEmpty() && policy.origins.contains(page);
}

QString originPolicyText(const OriginPolicy &policy)
{
    switch (policy.kind) {
    case OriginPolicy::Every:
        return QStringLiteral("every page (*)");
    case OriginPolicy::ThisMachine:
        return QStringLiteral("pages of this machine only (http or https on 127.0.0.1, localhost "
                              "or [::1]; no list is set)");
    case OriginPolicy::Listed:
        break;
    }
    if (policy.origins.isEmpty())
        return QStringLiteral("no web page (the list holds no valid origin)");
    return policy.origins.join(QStringLiteral(", "));
}
