#include "tests/common/inprocess.h"

#include <QtTest>

#include <QJsonDocument>
#include <QJsonObject>

#include <memory>

namespace {
QString typeOf(const QString &text)
{
    return QJsonDocument::fromJson(text.toUtf8())
        .object()
        .value(QLatin1String("typeName"))
        .toString();
}
} // namespace

// The protocol-2 page's own reading of the ink feed, with the test in the reader's place: the
// pad is never opened, so no reader thread runs and the test is the feed's one producer. What
// the page makes of entries outside a signing, of another page's entries and of each kind of
// clear, told apart by what it sends.
class TestProtocol2Feed : public QObject, private InProcessServer
{
    Q_OBJECT

    std::unique_ptr<WsClient> p2;

    // Entries as the reader would push them, one letter each:
    //   A  the feed turned on for this page        a  for another page
    //   S  a start the page did not ask for         P  a pen report
    //   B  cleared by the pad's clear button        K  cleared by the cancel button
    //   R  cleared at a request of the session      G  cleared at a page's request
    //   O  the confirm button
    void push(const QString &entries)
    {
        InkFeed &feed = server->padSession()->ink();
        const uint32_t generation = server->padSession()->requestState().feed.load();
        QVERIFY(generation != 0);
        for (const QChar c : entries) {
            InkEntry e;
            switch (c.toLatin1()) {
            case 'A':
                e.kind = InkEntry::Attached;
                e.ns = generation;
                break;
            case 'a':
                e.kind = InkEntry::Attached;
                e.ns = generation + 1000;
                break;
            case 'S':
                e.kind = InkEntry::Started;
                e.ns = 77;
                break;
            case 'P':
                e.kind = InkEntry::Pen;
                e.x = 5000;
                e.y = 3000;
                e.pressure = 400;
                e.ns = 1;
                break;
            case 'B':
            case 'K':
            case 'R':
            case 'G':
                e.kind = InkEntry::Cleared;
                e.reason = c == QLatin1Char('B')   ? InkEntry::ByButton
                           : c == QLatin1Char('K') ? InkEntry::ByCancel
                           : c == QLatin1Char('R') ? InkEntry::ByRequest
                                                   : InkEntry::ByPage;
                break;
            case 'O':
                e.kind = InkEntry::Confirmed;
                break;
            default:
                QFAIL("unknown entry letter");
            }
            QVERIFY(feed.push(e));
        }
    }

private slots:
    void init()
    {
        startServer();
        p2 = openProtocol2Page();
        QVERIFY(p2);
    }
    void cleanup()
    {
        p2.reset();
        stopServer();
    }

    // Each sequence ends with the page's own Attached and a clear by the button: the PadxClear
    // it answers marks that the page has taken every entry before it.
    void entriesOutsideASigning_data()
    {
        QTest::addColumn<QString>("entries");
        QTest::addColumn<QStringList>("sent"); // the typeNames after the hello
        const QStringList clear{"PadxClear"};
        QTest::addRow("pen reports before any start are no ink") << "APPPB" << clear;
        QTest::addRow("a start the page did not ask for begins nothing") << "ASPPPB" << clear;
        QTest::addRow("a confirm outside a signing sends no data") << "APOPB" << clear;
        QTest::addRow("another page's entries are not this page's") << "BaBPAB" << clear;
        QTest::addRow("cancel and session clears are told by their replies, not here")
            << "AKRB" << clear;
        QTest::addRow("a page clear nobody asked for is not answered") << "AGB" << clear;
        QTest::addRow("each clear button is told")
            << "ABPB" << QStringList{"PadxClear", "PadxClear"};
    }
    void entriesOutsideASigning()
    {
        QFETCH(QString, entries);
        QFETCH(QStringList, sent);
        push(entries);
        const auto types = [this] {
            QStringList t;
            for (int i = 1; i < p2->received.size(); ++i)
                t << typeOf(p2->received[i]);
            return t;
        };
        // Until the last clear is told; whatever came before it is all the page sent.
        QTRY_VERIFY(types().count(QStringLiteral("PadxClear")) >= sent.count("PadxClear"));
        QCOMPARE(types(), sent);
        QVERIFY(!vpad::isOpen(pad));
    }

    // A clear the page asked for, with the pad closed, is answered at once and never again when
    // an entry for it comes late.
    void pageClearWithThePadClosedIsAnsweredOnce()
    {
        p2->send(QStringLiteral(R"({"typeName":"PadxClear"})"));
        QTRY_COMPARE(p2->received.size(), 2);
        push(QStringLiteral("AGB"));
        QTRY_COMPARE(p2->received.size(), 3);
        QCOMPARE(typeOf(p2->received[1]), QStringLiteral("PadxClear"));
        QCOMPARE(typeOf(p2->received[2]), QStringLiteral("PadxClear"));
    }
};

QTEST_MAIN(TestProtocol2Feed)
#include "tst_protocol2feed.moc"
