#pragma once

#include <QString>
#include <QTest>

// Once a test function has failed, the functions after it are skipped, each naming it. A fault
// that breaks every function then fails the program in the time of one wait, not of one wait
// per function and data row. Call note() from cleanup() and, in init():
//     if (const QString why = firstFailure.skipReason(); !why.isEmpty())
//         QSKIP(qPrintable(why));
class FirstFailure
{
public:
    // why: what the skipped functions are told besides the name of the one that failed.
    explicit FirstFailure(const QString &reason) : why(reason) {}

    void note()
    {
        if (!QTest::currentTestFailed() || !name.isEmpty())
            return;
        name = QString::fromLatin1(QTest::currentTestFunction());
        if (const char *tag = QTest::currentDataTag(); tag && *tag)
            name += QStringLiteral("(%1)").arg(QString::fromUtf8(tag));
    }

    // Empty while no function has failed.
    QString skipReason() const
    {
        return name.isEmpty() ? QString() : QStringLiteral("not run: %1 failed, %2").arg(name, why);
    }

private:
    QString why;
    QString name;
};
