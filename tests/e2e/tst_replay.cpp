// A recorded pad replayed into the real program: the kept recording (the virtual pad recorded
// through hidapi while it played the generated signature and pressed confirm) goes to the
// service byte for byte, with its intervals, and the image the page receives is the one its pen
// reports draw, the golden image of the signature.

#include "pad/padreports.h"
#include "tests/common/replies.h"
#include "tests/common/service.h"
#include "tests/common/signingdesk.h"
#include "tests/common/strokes.h"
#include "tests/common/wsclient.h"
#include "virtualpad/recording.h"

#include <QElapsedTimer>
#include <QImage>
#include <QtTest>

#include <memory>

namespace {
const quint16 kPort = 12349;
} // namespace

class TestReplay : public QObject
{
    Q_OBJECT

    Service service;
    PadWatch watch;
    std::unique_ptr<WsClient> page;

private slots:
    void initTestCase()
    {
        const QString why = openSigningDesk(service, watch, page, kPort);
        QVERIFY2(why.isEmpty(), qPrintable(why));
    }
    void cleanupTestCase()
    {
        const QString report = closeSigningDesk(service, page);
        QVERIFY2(report.isEmpty(), qPrintable(report));
    }

    void recordedSigningDrawsItsReports()
    {
        std::string error;
        const std::optional<std::vector<vpad::RecordedReport>> recording =
            vpad::loadRecording(PADX42_RECORDING, &error);
        QVERIFY2(recording, error.c_str());
        // The recording ends with the confirm message; the reports before it are pen samples.
        QVERIFY(findButton(recording->back().bytes.data(), recording->back().bytes.size()) ==
                PadButton::Confirm);
        QList<strokes::Sample> samples;
        uint64_t recordedUs = 0;
        for (const vpad::RecordedReport &r : *recording) {
            recordedUs += r.intervalUs;
            if (&r != &recording->back()) {
                QVERIFY(r.bytes.size() >= 8 && r.bytes[0] == kPenReportId);
                const PenSample s = decodePenSample(r.bytes.data());
                samples.append({s.x, s.y, s.pressure});
            }
        }
        const QImage expected = strokes::render(samples);

        page->send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE(watch.commands(), (QList<int>{4, 1}));
        // The reader drops what reached the host before the pad took the command: the replay
        // begins once the start is served.
        QTRY_COMPARE(service.startsServed(), 1);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(service.pad(QStringLiteral("replay ") + PADX42_RECORDING, 60000),
                 QStringLiteral("ok replayed %1 reports").arg(recording->size()));
        // The replay keeps the recorded intervals: it takes at least their sum.
        QVERIFY2(uint64_t(clock.nsecsElapsed() / 1000) >= recordedUs,
                 qPrintable(QString::number(clock.elapsed())));
        QTRY_COMPARE_WITH_TIMEOUT(page->received.size(), 2, 10000);
        QCOMPARE(page->received[0], kOk);
        const QImage image = strokes::imageFromReply(page->received[1]);
        QCOMPARE(image.size(), QSize(800, 420));
        QVERIFY(image == expected);
        const QImage golden = QImage(PADX42_GOLDEN).convertToFormat(QImage::Format_ARGB32);
        QVERIFY2(!golden.isNull(), PADX42_GOLDEN);
        QVERIFY(image == golden);
    }
};

QTEST_GUILESS_MAIN(TestReplay)
#include "tst_replay.moc"
