#include "pad/keptlines.h"

#include <QtTest>

// The lines that scripts read, each held to its text: only a deliberate change of what those
// scripts see changes a row here. The tests of each part find the lines in the service's own
// output, by their texts.
class TestKeptLines : public QObject
{
    Q_OBJECT

private slots:
    void text_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("text");
        QTest::addRow("hid_init failed")
            << QByteArray(keptline::initFailed) << QByteArray("Init failed");
        QTest::addRow("the pad not opened: two blanks between the words")
            << QByteArray(keptline::openFailed) << QByteArray("Open  failed");
        QTest::addRow("the result of opening the pad for a page, before 0 or -1")
            << QByteArray(keptline::openResult) << QByteArray("ret =");
        QTest::addRow("after ret = -1")
            << QByteArray(keptline::pageOpenFailed) << QByteArray("open failed");
        QTest::addRow("the signer confirmed")
            << QByteArray(keptline::confirmed) << QByteArray("OK");
        QTest::addRow("the server listens, before its port")
            << QByteArray(keptline::listening) << QByteArray("Chatserver listening on port");
        QTest::addRow("a page became the active one: one blank before web, two after")
            << QByteArray(keptline::pageLogin) << QByteArray(" web  login");
        QTest::addRow("the page asked to close")
            << QByteArray(keptline::closeSocket) << QByteArray("TavoCloseSocket");
        QTest::addRow("before the image's path")
            << QByteArray(keptline::imagePath) << QByteArray("Path=");
    }
    void text()
    {
        QFETCH(QByteArray, line);
        QFETCH(QByteArray, text);
        QCOMPARE(line, text);
    }
};

QTEST_GUILESS_MAIN(TestKeptLines)
#include "tst_keptlines.moc"
