/*
 * Turns a filled DeskCheck into one indented JSON object. The verdict is not stored in the struct:
 * problems and warnings are worked out here by deskProblems and deskWarnings, and canSign follows
 * from the first list being empty. The root object is built in one piece, then addConfigJson and
 * the pen data add their keys to it. Some enum values become words through arrays indexed by the
 * enumerator, so those arrays and their enums must keep the same order.
 */
#include "app/deskcheck.h"
#include "app/sealcheck.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

// The JSON report of --check; every key a script may read stays.

namespace {

// The number is also part of the key "interface1", so the two belong together.
constexpr int kPadInterface = 1;

QString hex4(quint16 id)
{
    // Fills up to four lower-case digits, 0x2a giving "002a"; the callers put the "0x" in front.
    return QStringLiteral("%1").arg(id, 4, 16, QLatin1Char('0'));
}

void addConfigJson(const DeskCheck &c, QJsonObject &root)
{
    // Indexed by origins.kind: the order must be that of the enum, and a kind added there needs a
    // word here, or the lookup would read past the end.
    static const char *const kinds[] = {"this-machine", "listed", "every"};
    QJsonArray policies;
    for (const PolicyFile &f : c.browserPolicies)
        policies.append(QJsonObject{{QStringLiteral("path"), f.path},
                                    {QStringLiteral("installed"), f.present},
                                    {QStringLiteral("agrees"), f.agrees}});
    root.insert(
        QStringLiteral("config"),
        QJsonObject{{QStringLiteral("path"), c.config.path},
                    {QStringLiteral("found"), c.config.found},
                    {QStringLiteral("readable"), !c.config.unreadable},
                    {QStringLiteral("problems"), QJsonArray::fromStringList(c.config.problems)}});
    root.insert(QStringLiteral("originPolicy"), QLatin1String(kinds[c.config.origins.kind]));
    // Any source other than File is reported as "build".
    root.insert(QStringLiteral("originsFrom"), c.config.originsFrom == ServiceConfig::File
                                                   ? QStringLiteral("file")
                                                   : QStringLiteral("build"));
    root.insert(QStringLiteral("allowedOrigins"),
                QJsonArray::fromStringList(c.config.origins.origins));
    root.insert(QStringLiteral("invalidOrigins"),
                QJsonArray::fromStringList(c.config.origins.invalid));
    root.insert(QStringLiteral("browserPolicies"), policies);
}

QJsonObject serviceJson(const ServiceState &s)
{
    // The keys come from the table of serviceFields(), and a field without a jsonKey is left out.
    // A field added to that table with a key shows up here without a change.
    QJsonObject service;
    for (const ServiceField &field : serviceFields())
        if (field.jsonKey)
            service.insert(QLatin1String(field.jsonKey), QJsonValue::fromVariant(field.read(s)));
    return service;
}

} // namespace

QByteArray deskCheckJson(const DeskCheck &c)
{
    QJsonArray interfaces;
    for (int n : c.pad.hidInterfaces)
        interfaces.append(n);
    // These four keys are in the report whether or not a pad is attached.
    QJsonObject pad{{QStringLiteral("attached"), c.pad.attached},
                    {QStringLiteral("hidInterfaces"), interfaces},
                    {QStringLiteral("interface1"), c.pad.hidInterfaces.contains(kPadInterface)},
                    {QStringLiteral("canOpen"), c.pad.canOpen}};
    // The details of the device appear only for an attached pad, so a script has to look at
    // "attached" first, or allow for missing keys.
    if (c.pad.attached) {
        pad.insert(QStringLiteral("bus"), c.pad.bus);
        pad.insert(QStringLiteral("address"), c.pad.address);
        pad.insert(QStringLiteral("hidPath"), c.pad.hidPath);
        pad.insert(QStringLiteral("openError"), c.pad.openError);
        pad.insert(QStringLiteral("deviceNode"), c.pad.deviceNode);
        pad.insert(QStringLiteral("deviceNodeExists"), c.pad.deviceNodeExists);
        pad.insert(QStringLiteral("deviceNodeMode"), c.pad.deviceNodeMode);
    }
    QJsonArray holders;
    // The uid is widened to qint64 because QJsonValue has no constructor for uint, and an int
    // would turn ids above 2147483647 negative. A pid of -1 goes out as it is, for a process this
    // user cannot see.
    for (const PortHolder &h : c.port.holders)
        holders.append(QJsonObject{{QStringLiteral("pid"), h.pid},
                                   {QStringLiteral("program"), h.program},
                                   {QStringLiteral("uid"), qint64(h.uid)},
                                   {QStringLiteral("user"), h.user},
                                   {QStringLiteral("address"), h.address}});
    // Indexed by PortFinding::State: 0 is Free, 1 HeldByOwnService and 2 HeldByOther, so "padx42"
    // means this user's own service.
    static const char *const states[] = {"free", "padx42", "other"};
    // The same function decides the exit status of the command, so "canSign" is true exactly when
    // the status is 0.
    QJsonArray problems;
    for (const DeskProblem &p : deskProblems(c))
        problems.append(
            QJsonObject{{QStringLiteral("problem"), p.what}, {QStringLiteral("fix"), p.fix}});
    QJsonArray warnings;
    for (const DeskProblem &w : deskWarnings(c))
        warnings.append(
            QJsonObject{{QStringLiteral("warning"), w.what}, {QStringLiteral("fix"), w.fix}});
    // What was not found is null rather than missing: "udevRule" without a rule, "service" when
    // none answered. The tray's "shown" is joined with the icon's kind because TrayFinding starts
    // with shown set to true; a desk without an icon would otherwise report one as showing.
    QJsonObject root{
        {QStringLiteral("version"), c.version},
        {QStringLiteral("vendorId"), QStringLiteral("0x") + hex4(c.vendorId)},
        {QStringLiteral("productId"), QStringLiteral("0x") + hex4(c.productId)},
        {QStringLiteral("pad"), pad},
        {QStringLiteral("udevRule"),
         c.udevRule.path.isEmpty() ? QJsonValue() : QJsonValue(c.udevRule.path)},
        {QStringLiteral("port"),
         QJsonObject{{QStringLiteral("number"), c.port.port},
                     {QStringLiteral("state"), QLatin1String(states[c.port.state])},
                     {QStringLiteral("holders"), holders}}},
        {QStringLiteral("tray"),
         QJsonObject{{QStringLiteral("available"), c.tray.icon != TrayKind::None},
                     {QStringLiteral("platform"), c.tray.platform},
                     {QStringLiteral("display"), c.tray.display},
                     {QStringLiteral("icon"), trayKindName(c.tray.icon)},
                     {QStringLiteral("shown"), c.tray.icon != TrayKind::None && c.tray.shown},
                     {QStringLiteral("notInstalled"),
                      QJsonArray::fromStringList(c.tray.notInstalled)}}},
        {QStringLiteral("gnomeTray"),
         QJsonObject{{QStringLiteral("state"), gnomeTrayStateName(c.gnomeTray.state)},
                     {QStringLiteral("detail"), c.gnomeTray.detail},
                     {QStringLiteral("extension"), QLatin1String(gnometray::uuid)}}},
        {QStringLiteral("source"),
         c.service ? QStringLiteral("service") : QStringLiteral("inspection")},
        {QStringLiteral("service"), c.service ? QJsonValue(serviceJson(*c.service)) : QJsonValue()},
        {QStringLiteral("log"), c.log},
        {QStringLiteral("session"),
         QJsonObject{{QStringLiteral("state"), sessionStateName(c.session.state)},
                     {QStringLiteral("id"), c.session.id},
                     {QStringLiteral("seat"), c.session.seat}}},
        {QStringLiteral("problems"), problems},
        {QStringLiteral("warnings"), warnings},
        {QStringLiteral("canSign"), problems.isEmpty()}};
    // insert() replaces a key that is already there, so the names added from here on must differ
    // from those above.
    addConfigJson(c, root);
    root.insert(QStringLiteral("penData"), sealJson(c));
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

