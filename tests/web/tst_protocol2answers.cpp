#include "tests/common/inprocess.h"
#include "tests/common/replies.h"
#include "web/protocol2page.h"

#include <QtTest>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QThread>

#include <memory>

namespace {
const QString kClear = QStringLiteral(R"({"typeName":"PadxClear"})");

int pointCount(const QString &message)
{
    return replyObject(message).value(QLatin1String("points")).toArray().size();
}
} // namespace

// What a protocol-2 page sends for what the reader hands it, counted exactly, with the real
// reader on the virtual pad: one answer for each clear however the clears follow each other, and
// the signature's data only with the image of the confirm it belongs to.
class TestProtocol2Answers : public QObject, private InProcessServer
{
    Q_OBJECT

    std::unique_ptr<WsClient> p2;

    // A protocol-2 page, with its hello, signing: TavoStartSign once the reader has served it.
    bool openAndSign()
    {
        p2 = openProtocol2Page();
        if (!p2)
            return false;
        startSign();
        return !QTest::currentTestFailed();
    }

    // TavoStartSign, once the reader has served it: the pad has its sign command and every
    // report from now on is the signing's.
    void startSign()
    {
        const int signs = commands(pad).count(1);
        p2->send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE(commands(pad).count(1), signs + 1);
        QTRY_COMPARE(server->padSession()->requestState().startTaken.load(),
                     server->padSession()->requestState().restart.load());
    }

    // A confirm with nothing drawn: its TavoUnSign follows whatever the reader handed the page
    // before it.
    void unsignedConfirm()
    {
        const int before = p2->received.count(kUnsign);
        QVERIFY(vpad::sendButton(pad, vpad::Button::Confirm));
        QTRY_COMPARE(p2->received.count(kUnsign), before + 1);
    }

private slots:
    void init() { startServer(); }
    void cleanup()
    {
        p2.reset();
        stopServer();
    }

    // Clears of the page (P) and of the pad's clear button (B), in turns within one signing:
    // each is answered with one PadxClear, whatever came before it. Each waits for the answers
    // so far; an unsigned confirm's reply at the end is the barrier for any answer too many.
    void eachClearIsAnsweredOnce_data()
    {
        QTest::addColumn<QString>("clears");
        QTest::addRow("page clears one after another") << "PPPP";
        QTest::addRow("page and pad clears in turns") << "PBPBPB";
        QTest::addRow("pad clears after a page clear") << "PBBB";
        QTest::addRow("page clears after pad clears") << "BBPP";
    }
    void eachClearIsAnsweredOnce()
    {
        QFETCH(QString, clears);
        QVERIFY(openAndSign());
        int answered = 0;
        for (const QChar c : clears) {
            if (c == QLatin1Char('P'))
                p2->send(QStringLiteral(R"({"typeName":"PadxClear"})"));
            else
                QVERIFY(vpad::sendButton(pad, vpad::Button::Clear));
            ++answered;
            QTRY_VERIFY(p2->received.count(kClear) >= answered);
        }
        unsignedConfirm();
        QCOMPARE(p2->received.count(kClear), clears.size());
        // Nothing else came: the hello, the clears, the confirm's two replies.
        QCOMPARE(replyTypes(p2->received, 1).mid(clears.size()),
                 (QStringList{"TavoOK", "TavoUnSign"}));
    }

    // A TavoStartSign right behind a confirm, before that confirm's image has come: the image
    // and the data of that confirm go to nobody or come whole, and the confirm right after the
    // restart, with nothing drawn in the new start, is unsigned and has no data. Each PadxSignData
    // follows an image and holds that confirm's points.
    void signDataAfterARestart_data()
    {
        QTest::addColumn<bool>("beforeTheReplies"); // the restart before the confirm's TavoOK
        QTest::addRow("as the reader takes the confirm") << true;
        QTest::addRow("after the confirm's TavoOK") << false;
    }
    void signDataAfterARestart()
    {
        QFETCH(bool, beforeTheReplies);
        QVERIFY(openAndSign());
        for (int i = 0; i < 10; ++i)
            QVERIFY(vpad::sendPen(pad, uint16_t(3000 + 40 * i), uint16_t(3000 + 20 * i), 500));
        QVERIFY(vpad::sendButton(pad, vpad::Button::Confirm));
        // The reader logs the confirm before it marks it for the page and writes the image: the
        // restart is sent as soon as it is seen, before this thread goes back to its event loop
        // (where the confirm's events would be delivered).
        if (beforeTheReplies) {
            QElapsedTimer waited;
            waited.start();
            while (!log->contains(QStringLiteral("OK")) && waited.elapsed() < 5000)
                QThread::yieldCurrentThread();
            QVERIFY(log->contains(QStringLiteral("OK")));
        } else {
            QTRY_VERIFY(p2->received.contains(kOk));
        }
        startSign();
        unsignedConfirm();
        // A signing of its own after it, confirmed; its image's data is sent with it.
        const int from = p2->received.size();
        for (int i = 0; i < 6; ++i)
            QVERIFY(vpad::sendPen(pad, uint16_t(5000 + 40 * i), uint16_t(3000 + 20 * i), 500));
        QVERIFY(vpad::sendButton(pad, vpad::Button::Confirm));
        QTRY_VERIFY(replyTypes(p2->received, from).contains(QStringLiteral("TavoSignBase64")));
        QVERIFY(p2->settled());
        const QStringList types = replyTypes(p2->received);
        const QString all = types.join(QLatin1Char(' '));
        QVERIFY2(types.last() == QLatin1String("PadxSignData"), qPrintable(all));
        QCOMPARE(pointCount(p2->received.last()), 6);
        // Each image has its data right behind it, and each data its image right before it.
        for (int i = 0; i < types.size(); ++i) {
            if (types[i] == QLatin1String("TavoSignBase64"))
                QVERIFY2(i + 1 < types.size() && types[i + 1] == QLatin1String("PadxSignData"),
                         qPrintable(all));
            if (types[i] != QLatin1String("PadxSignData"))
                continue;
            QVERIFY2(i > 0 && types[i - 1] == QLatin1String("TavoSignBase64"), qPrintable(all));
            QVERIFY2(pointCount(p2->received[i]) > 0, qPrintable(all));
        }
    }
};

QTEST_MAIN(TestProtocol2Answers)
#include "tst_protocol2answers.moc"
