#include "capture/padsession.h"
#include "tests/common/logcapture.h"
#include "tests/common/padcommands.h"
#include "virtualpad/vpad.h"

#include <QtTest>

#include <QFile>
#include <QImage>
#include <QThread>

#include <atomic>
#include <memory>

namespace {

uint16_t rawX(int x)
{
    return uint16_t((x * 10206 + 799) / 800);
}
uint16_t rawY(int y)
{
    return uint16_t((y * 7422 + 479) / 480);
}

// The pad events a session delivered, and on which thread.
struct Delivered
{
    QList<PadEvent> events;
    int offMainThread = 0;
};

QList<int> codes(const QList<PadEvent> &events)
{
    QList<int> out;
    for (PadEvent e : events)
        out << int(e);
    return out;
}

} // namespace

// One pad session on the real hidapi and the virtual bus: what it opens and why an open fails,
// the events of its signing (typed, once each, in order, on the main thread), and nothing of a
// signing that has ended.
class TestPadSession : public QObject
{
    Q_OBJECT

    std::unique_ptr<LogCapture> log;
    std::unique_ptr<PadSession> session;
    Delivered delivered;
    std::atomic<int> raisedCount{0};
    vpad::DeviceId pad = 0;

    QList<int> commands() const { return padCommands(pad); }
    // Counts what the reader raises, on the reader thread itself: what it raised is known
    // before the main thread has had a chance to deliver it.
    void countRaised()
    {
        connect(
            session.get(), &PadSession::raised, this,
            [this](PadEvent, quint32, const QByteArray &) { ++raisedCount; }, Qt::DirectConnection);
    }
    // Waits without going back to the event loop, where the events would be delivered.
    bool waitRaised(int count)
    {
        QElapsedTimer waited;
        waited.start();
        while (raisedCount.load() < count && waited.elapsed() < 5000)
            QThread::msleep(5);
        return raisedCount.load() == count;
    }
    void draw()
    {
        QVERIFY(vpad::sendPen(pad, rawX(100), rawY(100), 0));
        QVERIFY(vpad::sendPen(pad, rawX(400), rawY(200), 900));
        QVERIFY(vpad::waitForHostIdle(pad, 1, 5000));
    }

private slots:
    void init()
    {
        vpad::reset();
        log = std::make_unique<LogCapture>();
        session = std::make_unique<PadSession>();
        delivered = Delivered();
        raisedCount = 0;
        connect(session.get(), &PadSession::padEvent, this, [this](PadEvent event) {
            delivered.events << event;
            if (QThread::currentThread() != thread())
                ++delivered.offMainThread;
        });
    }
    void cleanup()
    {
        session.reset();
        log.reset();
    }

    // Opened, the reader runs and the pad has been reset with the close command; closed, the
    // pad is free again and a new open works as the first did.
    void openAndClose()
    {
        pad = vpad::plug();
        QVERIFY(session->TavoOpenDevice().ok());
        QVERIFY(session->isOpen());
        QCOMPARE(log->count(QStringLiteral("ret = 0")), 1);
        QTRY_COMPARE(commands(), QList<int>{4});
        QVERIFY(vpad::claimed(pad, 1));
        session->TavoCloseDevice();
        QVERIFY(!session->isOpen());
        QVERIFY(!vpad::isOpen(pad));
        QCOMPARE(session->requestState().Register.load(), 1);
        QVERIFY(session->TavoOpenDevice().ok());
        QCOMPARE(session->requestState().Register.load(), 0);
        QTRY_COMPARE(commands(), (QList<int>{4, 4}));
    }

    // A failed open keeps its reason, and the log says it.
    void aFailedOpenSaysWhy_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<QString>("reason");
        QTest::addRow("no pad") << QString() << false << "not-attached";
        QTest::addRow("no interface 1") << "no-if1" << false << "no-interface";
        QTest::addRow("no right to it") << "pad" << true << "access";
    }
    void aFailedOpenSaysWhy()
    {
        QFETCH(QString, layout);
        QFETCH(bool, refused);
        QFETCH(QString, reason);
        if (!layout.isEmpty())
            pad = vpad::plug(*vpad::DeviceLayout::named(layout.toStdString()));
        if (refused)
            vpad::setOpenRefused(pad, true);
        const PadOpenResult result = session->TavoOpenDevice();
        QVERIFY(!result.ok());
        QVERIFY(!session->isOpen());
        QCOMPARE(padFailureReason(result.failure), reason);
        QCOMPARE(log->count(QStringLiteral("ret = -1")), 1);
        QCOMPARE(log->count(QStringLiteral("open failed")), 1);
        const QStringList why =
            log->lines().filter(QStringLiteral("the pad could not be opened: "));
        QCOMPARE(why.size(), 1);
        QVERIFY2(why.first().startsWith(QStringLiteral("the pad could not be opened: ") + reason +
                                        QLatin1Char(' ')),
                 qPrintable(why.first()));
    }

    // The events of a signing reach the main thread typed, each once, in the order raised; the
    // confirm's image is the one the reader wrote.
    void eventsOfTheSigning()
    {
        pad = vpad::plug();
        QVERIFY(session->TavoOpenDevice().ok());
        session->startSign(true);
        QTRY_COMPARE(commands(), (QList<int>{4, 1}));
        draw();
        QVERIFY(vpad::sendButton(pad, vpad::Button::Confirm));
        QVERIFY(vpad::sendButton(pad, vpad::Button::Cancel));
        QVERIFY(vpad::sendButton(pad, vpad::Button::Confirm));
        QTRY_COMPARE(codes(delivered.events), (QList<int>{0, 1, 3, 0, 2}));
        QCOMPARE(delivered.offMainThread, 0);
        // The unsigned confirm asked the pad to sign again.
        QCOMPARE(commands(), (QList<int>{4, 1, 1}));
        // Nothing more: a cancel's event, raised after whatever came before it, is the next.
        QVERIFY(vpad::sendButton(pad, vpad::Button::Cancel));
        QTRY_VERIFY(delivered.events.size() >= 6);
        QCOMPARE(codes(delivered.events), (QList<int>{0, 1, 3, 0, 2, 3}));
        // The image stays the last confirm's with a drawing until the signing ends.
        const QImage image = QImage::fromData(session->lastImage(), "PNG");
        QCOMPARE(image.size(), QSize(800, 420));
        QVERIFY(qAlpha(image.pixel(250, 150)) > 128);
        session->stopSign();
        QCOMPARE(session->lastImage(), QByteArray());
        QTRY_COMPARE(commands(), (QList<int>{4, 1, 1, 4}));
    }

    // Events the reader raised for a signing that ends before they are delivered go to nobody,
    // also when the next signing has begun meanwhile; the next signing starts on an empty canvas.
    void eventsOfAnEndedSigningGoToNobody_data()
    {
        QTest::addColumn<bool>("nextStarts");
        QTest::addRow("no signing after it") << false;
        QTest::addRow("the next signing has started") << true;
    }
    void eventsOfAnEndedSigningGoToNobody()
    {
        QFETCH(bool, nextStarts);
        pad = vpad::plug();
        QVERIFY(session->TavoOpenDevice().ok());
        countRaised();
        session->startSign(true);
        QTRY_COMPARE(commands(), (QList<int>{4, 1}));
        draw();
        QVERIFY(vpad::sendButton(pad, vpad::Button::Confirm));
        // Raised on the reader, not delivered yet: this thread has not been back to its loop.
        QVERIFY(waitRaised(2));
        session->endSigning();
        // The pad is told to stop at once (the command is sent before endSigning returns).
        QCOMPARE(commands(), (QList<int>{4, 1, 4}));
        uint32_t next = 0;
        if (nextStarts)
            next = session->startSign(true);
        QTRY_COMPARE(log->count(QStringLiteral("a signature of a signing that has ended goes to "
                                               "nobody")),
                     1);
        QCOMPARE(log->count(QStringLiteral("a confirm of a signing that has ended goes to nobody")),
                 1);
        QCOMPARE(delivered.events, QList<PadEvent>());
        QCOMPARE(session->lastImage(), QByteArray());
        if (!nextStarts)
            return;
        // The next signing's confirm, with nothing drawn in it, is its own: unsigned. Pressed
        // once the pad has taken its sign command (what came before is nobody's).
        QTRY_COMPARE(session->requestState().startTaken.load(), next);
        QVERIFY(vpad::sendButton(pad, vpad::Button::Confirm));
        QTRY_COMPARE(codes(delivered.events), (QList<int>{0, 2}));
    }

    // A command the pad does not take because it is gone marks the pad connection gone, so that
    // the next signing opens it anew; one it merely refuses does not.
    void aFailedCommandSaysWhy_data()
    {
        QTest::addColumn<bool>("unplugged");
        QTest::addRow("the pad was unplugged") << true;
        QTest::addRow("the pad refuses the report") << false;
    }
    void aFailedCommandSaysWhy()
    {
        QFETCH(bool, unplugged);
        pad = vpad::plug();
        QVERIFY(session->TavoOpenDevice().ok());
        if (unplugged)
            vpad::unplug(pad);
        else
            vpad::setControlFault(pad, vpad::Fault::Refused);
        QVERIFY(!session->TavoSetCmdToDevice(PadCommand::Sign));
        QCOMPARE(
            log->lines().filter(QStringLiteral("the pad did not take the sign command")).size(), 1);
        QCOMPARE(session->padGone(), unplugged);
    }

    // Closing while the reader handles a confirm whose sign command takes the pad's whole
    // time-out: the close returns once the confirm has been handled to its end, and its events
    // go to nobody.
    void closeWaitsForAConfirmInProgress()
    {
        pad = vpad::plug();
        QVERIFY(session->TavoOpenDevice().ok());
        countRaised();
        session->startSign(true);
        QTRY_COMPARE(commands(), (QList<int>{4, 1}));
        vpad::setControlFault(pad, vpad::Fault::Timeout);
        QVERIFY(vpad::sendButton(pad, vpad::Button::Confirm));
        QVERIFY(waitRaised(1));
        session->TavoCloseDevice();
        QCOMPARE(raisedCount.load(), 2);
        QVERIFY(!vpad::isOpen(pad));
        // The reader has ended: whatever it raised is queued to this thread by now.
        QCoreApplication::sendPostedEvents(session.get());
        QCOMPARE(delivered.events, QList<PadEvent>());
    }

    // The resign and complete commands reach the pad, and do what they ask of the reader: the
    // complete command writes the signature image file with what is drawn, the resign command
    // clears the canvas, so that the next confirm's image is blank.
    void resignAndCompleteDoWhatTheyAsk_data()
    {
        QTest::addColumn<int>("command");
        QTest::addColumn<bool>("fileHasStroke"); // right after the command; absent when false
        QTest::addColumn<bool>("confirmHasStroke");
        QTest::addRow("complete: the file holds the stroke, the canvas is cleared")
            << int(PadCommand::Complete) << true << false;
        QTest::addRow("resign: the canvas is cleared, no file is written")
            << int(PadCommand::Resign) << false << false;
        QTest::addRow("sign: nothing asked of the reader")
            << int(PadCommand::Sign) << false << true;
    }
    void resignAndCompleteDoWhatTheyAsk()
    {
        QFETCH(int, command);
        QFETCH(bool, fileHasStroke);
        QFETCH(bool, confirmHasStroke);
        const QString file = QCoreApplication::applicationDirPath() + QStringLiteral("/sign.png");
        QFile::remove(file);
        pad = vpad::plug();
        QVERIFY(session->TavoOpenDevice().ok());
        const uint32_t start = session->startSign(true);
        QTRY_COMPARE(session->requestState().startTaken.load(), start);
        QCOMPARE(commands(), (QList<int>{4, 1}));
        draw();
        QTRY_VERIFY(!session->requestState().Unsign_flage.load());
        QVERIFY(session->TavoSetCmdToDevice(PadCommand(command)));
        QCOMPARE(commands(), (QList<int>{4, 1, command}));
        const PadRequests &requests = session->requestState();
        QTRY_VERIFY(!requests.bClear.load() && !requests.bSave.load());
        QCOMPARE(QFile::exists(file), fileHasStroke);
        if (fileHasStroke) {
            QCOMPARE(qAlpha(QImage(file).pixel(250, 150)), 255);
            QFile::remove(file);
        }
        // The confirm after it: a signature either way (the reader clears, it does not mark
        // the canvas unsigned), with the stroke only where nothing cleared it.
        QVERIFY(vpad::sendButton(pad, vpad::Button::Confirm));
        QTRY_COMPARE(codes(delivered.events), (QList<int>{0, 1}));
        const QImage image = QImage::fromData(session->lastImage(), "PNG");
        QCOMPARE(image.size(), QSize(800, 420));
        QCOMPARE(qAlpha(image.pixel(250, 150)) > 128, confirmHasStroke);
    }

    // A protocol-2 page that becomes active before the previous page is deleted: the previous
    // page's detach, coming after the new page's attach, leaves the new page's feed on, and the
    // reader hands it the ink of its signing.
    void aDetachOfAnotherGenerationLeavesTheFeed()
    {
        pad = vpad::plug();
        QVERIFY(session->TavoOpenDevice().ok());
        InkFeed &feed = session->ink();
        session->attachFeed(7);
        session->attachFeed(8);
        session->detachFeed(7);
        QCOMPARE(session->requestState().feed.load(), 8u);
        const uint32_t start = session->startSign(true);
        QTRY_COMPARE(session->requestState().startTaken.load(), start);
        draw();
        // The confirm's event is the barrier: the reader marks the confirm in the feed before it
        // raises the event.
        QVERIFY(vpad::sendButton(pad, vpad::Button::Confirm));
        QTRY_COMPARE(codes(delivered.events), (QList<int>{0, 1}));
        // What the reader pushed: the attach of the new page (the old page's may come before
        // it), its start, its ink and the confirm.
        QList<int> kinds;
        QList<uint32_t> attached;
        InkEntry entry;
        while (feed.pop(entry)) {
            kinds << int(entry.kind);
            if (entry.kind == InkEntry::Attached)
                attached << uint32_t(entry.ns);
        }
        QVERIFY2(attached == QList<uint32_t>{8} || attached == (QList<uint32_t>{7, 8}),
                 qPrintable(QStringLiteral("%1 attaches, the last to %2")
                                .arg(attached.size())
                                .arg(attached.isEmpty() ? 0 : attached.last())));
        QCOMPARE(kinds.mid(kinds.lastIndexOf(int(InkEntry::Attached))),
                 (QList<int>{InkEntry::Attached, InkEntry::Started, InkEntry::Pen, InkEntry::Pen,
                             InkEntry::Confirmed}));
        // The page that is still attached detaches: the feed goes off.
        session->detachFeed(8);
        QCOMPARE(session->requestState().feed.load(), 0u);
    }

    // hidapi takes one call at a time on a device, its reads aside: the reader's sign command
    // and the main thread's close reach the pad one after the other, even while each waits out
    // the pad's whole time-out, the reader's first.
    void commandsReachThePadOneAtATime()
    {
        pad = vpad::plug();
        QVERIFY(session->TavoOpenDevice().ok());
        QTRY_COMPARE(commands(), QList<int>{4});
        const uint64_t before = vpad::requestCount(pad);
        vpad::setControlFault(pad, vpad::Fault::Timeout);
        session->startSign(true);
        // The reader is in its start's sign command.
        QTRY_COMPARE(vpad::controlsInProgress(pad), 1);
        session->stopSign();
        vpad::setControlFault(pad, vpad::Fault::None);
        QList<vpad::Request> sent;
        for (const vpad::Request &r : vpad::requestsSince(pad, before))
            if (r.kind == vpad::Request::Control && r.bRequest == 0x09) // SET_REPORT
                sent << r;
        QCOMPARE(sent.size(), 2);
        QCOMPARE(int(sent[0].data.at(1)), int(PadCommand::Sign));
        QCOMPARE(int(sent[1].data.at(1)), int(PadCommand::Close));
        QVERIFY(sent[0].thread != sent[1].thread);
        QCOMPARE(sent[0].alongside, 0);
        QCOMPARE(sent[1].alongside, 0);
    }
};

QTEST_MAIN(TestPadSession)
#include "tst_padsession.moc"
