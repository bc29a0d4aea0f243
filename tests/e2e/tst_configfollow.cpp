#include "tests/common/replies.h"
#include "tests/common/service.h"
#include "tests/common/wsclient.h"

#include <QtTest>

#include <QFile>
#include <QTemporaryDir>

#include <memory>

namespace {
const quint16 kPort = 12349;

bool writeFile(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

QByteArray listing(const char *origin)
{
    return QByteArray("[web]\nallowed-origins=") + origin + '\n';
}

// What a page of the origin gets: "served" when its TavoCloseSign is answered, "closed CODE
// REASON" when the service closes it first, "nothing" when neither comes within a few seconds.
QString pageOf(const QString &origin)
{
    WsClient page(origin);
    if (!page.open(kPort))
        return QStringLiteral("no connection");
    page.send(QStringLiteral("TavoCloseSign"));
    if (!QTest::qWaitFor([&page] { return page.isDisconnected || !page.received.isEmpty(); },
                         5000))
        return QStringLiteral("nothing");
    if (page.isDisconnected)
        return QStringLiteral("closed %1 %2").arg(page.closeCode).arg(page.closeReason);
    if (page.received != QStringList{kError})
        return page.received.join(QLatin1Char(' '));
    // The page leaves, so that the next one can be the active page.
    page.send(QStringLiteral("TavoCloseSocket"));
    if (!QTest::qWaitFor([&page] { return page.isDisconnected; }, 5000))
        return QStringLiteral("served, and not closed at its TavoCloseSocket");
    return QStringLiteral("served");
}
} // namespace

// The running program follows /etc/padx42/padx42.conf (here the file PADX42_CONFIG names): a
// file rewritten to list another origin holds for the next page, without a restart.
class TestConfigFollow : public QObject
{
    Q_OBJECT

private slots:
    void rewrittenListHoldsForTheNextPage()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("padx42.conf"));
        QVERIFY(writeFile(file, listing("https://a.example")));
        qputenv("PADX42_CONFIG", QFile::encodeName(file));
        Service service;
        QVERIFY2(service.start(), qPrintable(service.log()));

        const QString refused = QStringLiteral("closed 1008 origin not allowed");
        QCOMPARE(pageOf(QStringLiteral("https://a.example")), QStringLiteral("served"));
        QCOMPARE(pageOf(QStringLiteral("https://b.example")), refused);

        QVERIFY(writeFile(file, listing("https://b.example")));
        // Within about two seconds; each look is a page of its own.
        QTRY_COMPARE_WITH_TIMEOUT(pageOf(QStringLiteral("https://b.example")),
                                  QStringLiteral("served"), 3000);
        QCOMPARE(pageOf(QStringLiteral("https://a.example")), refused);
        QVERIFY(service.running());
        QVERIFY2(!Service::hasSanitizerReport(service.log()), qPrintable(service.log()));
    }
};

QTEST_GUILESS_MAIN(TestConfigFollow)
#include "tst_configfollow.moc"
