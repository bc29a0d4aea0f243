/*
 * Feeds two sets of hand-made inputs to the session code and compares what comes back: the
 * contents of a property change signal, which must become an ActiveChange, and a SessionFinding,
 * which must become a line, a problem and a state name. Qt Test pairs each test slot with the
 * _data slot of the same name and runs it once per row, so a new case is a new row. The rows are
 * independent and the class holds no state. The inputs are built in place, so no bus is needed.
 */
#include "app/sessionwatch.h"

#include <QtTest>

// addColumn and QFETCH carry the values in QVariants, which need these types declared as metatypes
// before the class uses them.
Q_DECLARE_METATYPE(ActiveChange)
Q_DECLARE_METATYPE(SessionFinding)

// What logind's signals say of the session, and what --check says of it; no bus.
class TestSessionWatch : public QObject
{
    Q_OBJECT

private slots:
    // The first three columns are the arguments of D-Bus's PropertiesChanged signal in its order:
    // the interface, the properties with new values, and the names of those that changed without a
    // value being sent.
    void activeChange_data()
    {
        QTest::addColumn<QString>("interface");
        QTest::addColumn<QVariantMap>("changed");
        QTest::addColumn<QStringList>("invalidated");
        QTest::addColumn<ActiveChange>("change");
        const QString session = login1::sessionInterface;
        const QString active = QStringLiteral("Active");
        QTest::addRow("the session goes to the back")
            << session << QVariantMap{{active, false}} << QStringList() << ActiveChange::Inactive;
        QTest::addRow("the session comes to the front")
            << session << QVariantMap{{active, true}} << QStringList() << ActiveChange::Active;
        QTest::addRow("with other properties beside it")
            << session
            << QVariantMap{{QStringLiteral("IdleHint"), true}, {active, false},
                           {QStringLiteral("State"), QStringLiteral("online")}}
            << QStringList() << ActiveChange::Inactive;
        // The changed map is empty and the name stands second in the list, so the whole list has
        // to be searched.
        QTest::addRow("Active invalidated, without its value: ask")
            << session << QVariantMap() << QStringList{QStringLiteral("IdleHint"), active}
            << ActiveChange::Ask;
        // QVariant::toBool() turns the string "yes" into true, so a plain conversion would report
        // Active here. The type has to be checked before the value is used.
        QTest::addRow("Active of a type that is no boolean: ask")
            << session << QVariantMap{{active, QStringLiteral("yes")}} << QStringList()
            << ActiveChange::Ask;
        QTest::addRow("other properties only")
            << session << QVariantMap{{QStringLiteral("IdleHint"), true}}
            << QStringList{QStringLiteral("State")} << ActiveChange::Unknown;
        // Active stands in both the map and the list, and either would give an answer for the
        // session interface. The interface name must rule out both.
        QTest::addRow("another interface's Active")
            << QStringLiteral("org.freedesktop.login1.Seat") << QVariantMap{{active, false}}
            << QStringList{active} << ActiveChange::Unknown;
        QTest::addRow("the name in another case is another property")
            << session << QVariantMap{{QStringLiteral("active"), false}} << QStringList()
            << ActiveChange::Unknown;
    }
    void activeChange()
    {
        QFETCH(QString, interface);
        QFETCH(QVariantMap, changed);
        QFETCH(QStringList, invalidated);
        QFETCH(ActiveChange, change);
        // The leading :: is needed: inside the class the slot's name hides the free function, and
        // the slot takes no arguments.
        QCOMPARE(::activeChange(interface, changed, invalidated), change);
    }

    // One finding feeds all three texts, so each row also keeps the line, the problem and the
    // state name in step with each other.
    void checkSaysWhatTheServiceDoes_data()
    {
        QTest::addColumn<SessionFinding>("session");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("problem"); // empty: none
        QTest::addColumn<QString>("state");
        // A finding built with no values must mean that there is no logind, so the default state
        // matters as much as the text.
        QTest::addRow("no logind")
            << SessionFinding{} << QStringLiteral("no logind on the system bus: padx42 holds the "
                                                  "port whichever session is in front")
            << QString() << QStringLiteral("no-logind");
        // The last field holds the D-Bus error name, which the line quotes in brackets. A missing
        // session is no problem to report, since the port is held anyway.
        QTest::addRow("logind knows no session of this process")
            << SessionFinding{SessionFinding::NoSession, {}, {},
                              QStringLiteral("org.freedesktop.login1.NoSessionForPID")}
            << QStringLiteral("logind knows no session of this process "
                              "(org.freedesktop.login1.NoSessionForPID): padx42 holds the port "
                              "whichever session is in front")
            << QString() << QStringLiteral("no-session");
        QTest::addRow("in front")
            << SessionFinding{SessionFinding::Active, QStringLiteral("3"), QStringLiteral("seat0"),
                              {}}
            << QStringLiteral("3 on seat0, active: padx42 serves pages while it stays in front")
            << QString() << QStringLiteral("active");
        // The one row here with a problem text: it repeats the session id and seat, "3" and
        // "seat0", from the finding.
        QTest::addRow("at the back")
            << SessionFinding{SessionFinding::Inactive, QStringLiteral("3"),
                              QStringLiteral("seat0"), {}}
            << QStringLiteral("3 on seat0, not active: padx42 holds neither the port nor the pad "
                              "until this session is in front again")
            << QStringLiteral("this session (3) is not the active one of seat0: another user's "
                              "session is in front, and has the pad")
            << QStringLiteral("inactive");
        // An empty seat must read as "on no seat", not leave a gap in the line.
        QTest::addRow("a session without a seat")
            << SessionFinding{SessionFinding::Active, QStringLiteral("c2"), QString(), {}}
            << QStringLiteral("c2 on no seat, active: padx42 serves pages while it stays in front")
            << QString() << QStringLiteral("active");
    }
    void checkSaysWhatTheServiceDoes()
    {
        QFETCH(SessionFinding, session);
        QFETCH(QString, line);
        QFETCH(QString, problem);
        QFETCH(QString, state);
        QCOMPARE(sessionFindingText(session), line);
        // A null and an empty QString compare equal, so either one counts as no problem.
        QCOMPARE(sessionProblem(session), problem);
        QCOMPARE(sessionStateName(session.state), state);
    }
};

QTEST_GUILESS_MAIN(TestSessionWatch)
#include "tst_sessionwatch.moc"
