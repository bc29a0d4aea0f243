#include "tests/common/maskedframe.h"
#include "web/framemender.h"

#include <QRandomGenerator>
#include <QtTest>

using namespace maskedframe;

namespace {
// The service's bound on one frame, in bytes.
constexpr quint64 kBound = 2 * 1024 * 1024;

const QByteArray k2 = "\xc3\xa9";         // é
const QByteArray k3 = "\xe7\xad\xbe";     // 签
const QByteArray k4 = "\xf0\x9f\x98\x80"; // 😀

QByteArray keyOf(int i)
{
    const char keys[][5] = {"\x11\x22\x33\x44", "\x9a\x0b\xfc\x5d", "\x01\x80\x7f\xee",
                            "\xc4\x3e\x02\xb9"};
    return QByteArray(keys[i % 4], 4);
}

struct Part
{
    quint8 first;
    QByteArray payload;
};

// The client's bytes for these frames, each with a key of its own.
QByteArray frames(const QList<Part> &parts)
{
    QByteArray out;
    for (int i = 0; i < parts.size(); ++i)
        out += frame(parts[i].first, parts[i].payload, keyOf(i));
    return out;
}

// What a receiver makes of frames: each control frame as it is, each data message whole, in order.
QStringList events(const QList<Frame> &list)
{
    QStringList seen;
    QByteArray message;
    quint8 opcode = 0;
    for (const Frame &f : list) {
        if (f.opcode() >= Close) {
            seen << QStringLiteral("control %1").arg(QString::fromLatin1(f.bytes.toHex()));
            continue;
        }
        if (f.opcode() != Continuation)
            opcode = f.opcode();
        message += f.payload;
        if (f.final()) {
            seen << QStringLiteral("%1 %2").arg(opcode).arg(QString::fromLatin1(message.toHex()));
            message.clear();
        }
    }
    return seen;
}

QByteArray feedInChunks(FrameMender &mender, const QByteArray &input, const QList<int> &sizes)
{
    QByteArray out;
    int pos = 0;
    for (int i = 0; pos < input.size(); ++i) {
        const int n = int(qMin<qsizetype>(sizes[i % sizes.size()], input.size() - pos));
        out += mender.feed(input.mid(pos, n));
        pos += n;
    }
    return out;
}

QList<int> dataLengths(const QList<Frame> &list)
{
    QList<int> lengths;
    for (const Frame &f : list)
        if (f.opcode() < Close)
            lengths << f.payload.size();
    return lengths;
}
} // namespace

// The mender that lets Qt 6 take a text message whose frames end inside a character: the text
// stays the same, no frame but the last ends inside a character, the rest goes on as it came.
class TestFrameMender : public QObject
{
    Q_OBJECT

private slots:
    void mends_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QList<int>>("lengths"); // of the data frames given on
        QTest::addColumn<bool>("validText");     // the text messages are valid UTF-8

        for (const QByteArray &c : {k2, k3, k4})
            for (int at = 1; at < c.size(); ++at)
                QTest::addRow("%d-byte character split after its byte %d", int(c.size()), at)
                    << frames({{Text, "ab" + c.left(at)}, {kFin, c.mid(at) + "cd"}})
                    << QList<int>{2, int(c.size()) + 2} << true;
        QTest::addRow("4-byte character over 3 frames, the middle one 2 bytes")
            << frames({{Text, "a" + k4.left(1)},
                       {Continuation, k4.mid(1, 2)},
                       {kFin, k4.mid(3) + "b"}})
            << QList<int>{1, 0, 5} << true;
        QTest::addRow("3-byte character a byte in each of 3 frames")
            << frames({{Text, "x" + k3.left(1)},
                       {Continuation, k3.mid(1, 1)},
                       {kFin, k3.mid(2) + "y"}})
            << QList<int>{1, 0, 4} << true;
        QTest::addRow("a character split at each end of one frame")
            << frames({{Text, "a" + k3.left(2)},
                       {Continuation, k3.mid(2) + "b" + k2.left(1)},
                       {kFin, k2.mid(1)}})
            << QList<int>{1, 4, 2} << true;
        QTest::addRow("ping, pong and ping between the frames of a split character")
            << frames({{Text, "ab" + k3.left(1)},
                       {kFin | Ping, "hi"},
                       {kFin | Pong, ""},
                       {kFin | Ping, QByteArray(125, 'p')},
                       {kFin, k3.mid(1)}})
            << QList<int>{2, 3} << true;
        QTest::addRow("two messages, each split inside a character")
            << frames({{Text, k4.left(3)},
                       {kFin, k4.mid(3)},
                       {Text, "z" + k2.left(1)},
                       {kFin, k2.mid(1)}})
            << QList<int>{0, 4, 1, 2} << true;
        QTest::addRow("whole characters at each frame's end: as they came")
            << frames({{Text, "a" + k3}, {Continuation, k4}, {kFin, k2}}) << QList<int>{4, 4, 2}
            << true;
        QTest::addRow("a message in one frame")
            << frames({{kFin | Text, "one " + k3}}) << QList<int>{7} << true;
        QTest::addRow("binary in frames split like UTF-8: unchanged")
            << frames({{Binary, "a" + k3.left(1)}, {kFin, k3.mid(1)}, {kFin | Text, k2}})
            << QList<int>{2, 2, 2} << true;
        QTest::addRow("an empty frame with nothing to carry")
            << frames({{Text, ""}, {Continuation, k3.left(2)}, {kFin, k3.mid(2)}})
            << QList<int>{0, 0, 3} << true;

        // The length header follows the payload's new length, both ways over each boundary.
        QTest::addRow("126 bytes to 125, 125 to 126")
            << frames({{Text, QByteArray(125, 'a') + k2.left(1)},
                       {kFin, k2.mid(1) + QByteArray(124, 'b')}})
            << QList<int>{125, 126} << true;
        QTest::addRow("65536 bytes to 65535, 65535 to 65536")
            << frames({{Text, QByteArray(65535, 'a') + k2.left(1)},
                       {kFin, k2.mid(1) + QByteArray(65534, 'b')}})
            << QList<int>{65535, 65536} << true;
        QTest::addRow("65537 bytes to 65534 and 65535 to 65538")
            << frames({{Text, QByteArray(65534, 'a') + k4.left(3)},
                       {kFin, k4.mid(3) + QByteArray(65534, 'b')}})
            << QList<int>{65534, 65538} << true;
        // A frame of the bound's size that would grow over it: the character goes alone.
        QTest::addRow("a frame of 2 MiB with a character carried into it")
            << frames({{Text, "a" + k3.left(1)}, {kFin, k3.mid(1) + QByteArray(2097150, 'x')}})
            << QList<int>{1, 3, 2097150} << true;

        // What cannot begin a character stays where it is: the receiver still refuses it.
        for (const char *end : {"\xc0", "\xc1", "\xf5", "\xff", "\xe0\x80", "\xed\xa0", "\xf0\x80",
                                "\xf4\x90", "\xbe"}) {
            const QByteArray tail(end);
            QTest::addRow("a frame ending in %s", tail.toHex(' ').constData())
                << frames({{Text, "ab" + tail}, {kFin, "\xad\xbe"}})
                << QList<int>{2 + int(tail.size()), 2} << false;
        }
        QTest::addRow("a message whose last frame ends inside a character")
            << frames({{Text, "ab"}, {kFin, "c" + k3.left(2)}}) << QList<int>{2, 3} << false;
        QTest::addRow("a character cut short by the next one")
            << frames({{Text, "a" + k3.left(1)}, {kFin, "b"}}) << QList<int>{1, 2} << false;
    }
    void mends()
    {
        QFETCH(QByteArray, input);
        QFETCH(QList<int>, lengths);
        QFETCH(bool, validText);

        FrameMender whole(kBound);
        const QByteArray out = whole.feed(input);
        QCOMPARE(whole.heldBytes(), qsizetype(0));
        QVERIFY(!whole.passingThrough());
        QVERIFY(!whole.refused());
        bool ok = false;
        const QList<Frame> in = parse(input, &ok);
        QVERIFY(ok);
        const QList<Frame> given = parse(out, &ok);
        QVERIFY(ok);
        QCOMPARE(events(given), events(in));
        QCOMPARE(dataLengths(given), lengths);
        for (int i = 0, j = 0; i < given.size(); ++i) {
            const Frame &f = given[i];
            QVERIFY(f.masked);
            QVERIFY2(f.shortestForm, qPrintable(QString::number(i)));
            // Control frames and binary ones go on as they came.
            if (f.opcode() >= Close || f.opcode() == Binary) {
                while (in[j].bytes != f.bytes && j + 1 < in.size())
                    ++j;
                QCOMPARE(f.bytes, in[j].bytes);
            }
        }
        // Each frame keeps its own key (the 2 MiB frame that became two frames has it twice).
        if (given.size() == in.size())
            for (int i = 0; i < given.size(); ++i)
                QCOMPARE(given[i].key, in[i].key);
        if (validText) {
            bool inText = false;
            for (const Frame &f : given) {
                if (f.opcode() == Text)
                    inText = true;
                if (inText && (f.opcode() == Text || f.opcode() == Continuation)) {
                    QVERIFY2(QString::fromUtf8(f.payload).toUtf8() == f.payload,
                             f.payload.right(8).toHex(' ').constData());
                    if (f.final())
                        inText = false;
                }
                if (f.opcode() == Binary)
                    inText = false;
            }
        }

        // The same, fed a byte at a time and in chunks of random sizes.
        FrameMender bytewise(kBound);
        if (input.size() < 200000)
            QCOMPARE(feedInChunks(bytewise, input, {1}), out);
        QRandomGenerator random(42);
        for (int round = 0; round < 3; ++round) {
            QList<int> sizes;
            for (int i = 0; i < 64; ++i)
                sizes << int(random.bounded(1, input.size() < 1000 ? 7 : 70000));
            FrameMender chunked(kBound);
            QCOMPARE(feedInChunks(chunked, input, sizes), out);
            QCOMPARE(chunked.heldBytes(), qsizetype(0));
        }
    }

    // An unfinished frame is held back whole, nothing of it given on before its last byte.
    void holdsAnUnfinishedFrame()
    {
        const QByteArray first = frame(Text, "ab" + k3.left(1), keyOf(0));
        const QByteArray second = frame(kFin, k3.mid(1) + QByteArray(300, 'c'), keyOf(1));
        FrameMender mender(kBound);
        QByteArray out = mender.feed(first + second.left(second.size() - 1));
        QCOMPARE(parse(out).size(), 1);
        QCOMPARE(parse(out).first().payload, QByteArray("ab"));
        QCOMPARE(mender.heldBytes(), qsizetype(second.size()));
        out += mender.feed(second.right(1));
        QCOMPARE(mender.heldBytes(), qsizetype(0));
        QCOMPARE(dataLengths(parse(out)), (QList<int>{2, 303}));
    }

    // An unmasked frame stops the mender: the frames before it go on (mended), nothing of it or
    // after it does, and a character's start taken off a frame before it is dropped.
    void refusesUnmaskedFrames_data()
    {
        QTest::addColumn<QByteArray>("before"); // frames mended as usual first
        QTest::addColumn<QByteArray>("unmasked");
        QTest::addColumn<QByteArray>("givenBefore"); // what the frames before come out as
        const QByteArray none;
        QTest::addRow("a text message") << none << unmasked(kFin | Text, "TavoCloseSign") << none;
        QTest::addRow("a non-final text frame that ends inside a character")
            << none << unmasked(Text, "ab" + k3.left(1)) << none;
        QTest::addRow("a binary message") << none << unmasked(kFin | Binary, "b") << none;
        QTest::addRow("a close") << none << unmasked(kFin | Close, "\x03\xe8") << none;
        QTest::addRow("an empty ping") << none << unmasked(kFin | Ping, "") << none;
        QTest::addRow("a frame with a 16-bit length")
            << none
            << QByteArray(1, char(kFin | Text)) + char(126) + QByteArray::fromHex("00c8") +
                   QByteArray(200, 'u')
            << none;
        QTest::addRow("a frame with a 64-bit length")
            << none
            << QByteArray(1, char(kFin | Binary)) + char(127) +
                   QByteArray::fromHex("0000000000010000") + QByteArray(65536, 'u')
            << none;
        QTest::addRow("after a whole message")
            << frame(kFin | Text, "ab") << unmasked(kFin | Text, "x") << frame(kFin | Text, "ab");
        QTest::addRow("the continuation of a split character")
            << frame(Text, "ab" + k3.left(1)) << unmasked(kFin, k3.mid(1) + "c")
            << frame(Text, "ab");
        QTest::addRow("a ping between the frames of a split character")
            << frame(Text, "ab" + k3.left(2)) << unmasked(kFin | Ping, "p") << frame(Text, "ab");
        QTest::addRow("after a split character mended")
            << frame(Text, "ab" + k3.left(1), keyOf(0)) + frame(kFin, k3.mid(1), keyOf(1))
            << unmasked(kFin | Text, "x")
            << frame(Text, "ab", keyOf(0)) + frame(kFin, k3, keyOf(1));
    }
    void refusesUnmaskedFrames()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, unmasked);
        QFETCH(QByteArray, givenBefore);
        const QByteArray after = frame(kFin | Text, "after", keyOf(2));
        const QByteArray input = before + unmasked + after;
        for (const int chunk : {int(input.size()), 1, 3}) {
            FrameMender mender(kBound);
            QCOMPARE(feedInChunks(mender, input, {chunk}).toHex(' '), givenBefore.toHex(' '));
            QVERIFY(mender.refused());
            QVERIFY(!mender.passingThrough());
            QCOMPARE(mender.heldBytes(), qsizetype(0));
            QVERIFY(!mender.holdsUnfinishedFrame());
            QVERIFY(mender.feed(after).isEmpty());
        }
        // Its first two bytes are enough.
        FrameMender early(kBound);
        QCOMPARE(early.feed(before + unmasked.left(2)).toHex(' '), givenBefore.toHex(' '));
        QVERIFY(early.refused());
    }

    // What the mender does not understand goes on as it came, and so does everything after it.
    void passesThrough_data()
    {
        QTest::addColumn<QByteArray>("before"); // frames mended as usual first
        QTest::addColumn<QByteArray>("trigger");
        QTest::addColumn<QByteArray>("givenBefore"); // what the frames before come out as

        const QByteArray none;
        auto header = [](quint8 first, quint8 second, const QByteArray &rest) {
            return QByteArray(1, char(first)) + char(second) + rest;
        };
        const QByteArray key("\x01\x02\x03\x04", 4);
        QTest::addRow("RSV1") << none << frame(kFin | 0x40 | Text, "x") << none;
        QTest::addRow("RSV2 and RSV3") << none << frame(kFin | 0x30 | Text, "x") << none;
        QTest::addRow("opcode 3") << none << frame(kFin | 0x3, "x") << none;
        // Qt reads those faults in the frame's first byte, before its mask bit.
        QTest::addRow("RSV1 on an unmasked frame")
            << none << unmasked(kFin | 0x40 | Text, "x") << none;
        QTest::addRow("a continuation with nothing to continue, unmasked")
            << none << unmasked(kFin | Continuation, "x") << none;
        QTest::addRow("opcode 0xb") << none << frame(kFin | 0xb, "x") << none;
        QTest::addRow("a frame of 2 MiB and a byte: its header alone")
            << none << header(Text, 0x80 | 127, QByteArray::fromHex("0000000000200001") + key)
            << none;
        QTest::addRow("a continuation with nothing to continue")
            << none << frame(kFin | Continuation, "x") << none;
        QTest::addRow("a continuation after a whole message")
            << frame(kFin | Text, "ab") << frame(kFin | Continuation, "x")
            << frame(kFin | Text, "ab");
        QTest::addRow("a text frame inside a text message")
            << frame(Text, "ab") << frame(kFin | Text, "x") << frame(Text, "ab");
        QTest::addRow("a binary frame inside a text message")
            << frame(Text, "ab") << frame(kFin | Binary, "x") << frame(Text, "ab");
        QTest::addRow("a fragmented ping") << none << frame(Ping, "x") << none;
        QTest::addRow("a ping of 126 bytes")
            << none << frame(kFin | Ping, QByteArray(126, 'p')) << none;
        QTest::addRow("a 16-bit length under 126")
            << none << header(kFin | Text, 0x80 | 126, QByteArray::fromHex("007d") + key) << none;
        QTest::addRow("a 64-bit length under 65536")
            << none
            << header(kFin | Text, 0x80 | 127, QByteArray::fromHex("000000000000ffff") + key)
            << none;
        QTest::addRow("a 64-bit length with its top bit set")
            << none
            << header(kFin | Text, 0x80 | 127, QByteArray::fromHex("8000000000000001") + key)
            << none;
        // The start of a character already taken off a frame is dropped: the trigger fails the
        // connection by its header, and in a frame of its own it would fail it for the character.
        QTest::addRow("RSV1 after a split character")
            << frame(Text, "ab" + k3.left(2)) << frame(kFin | 0x40 | Continuation, "x")
            << frame(Text, "ab");
        QTest::addRow("a new text frame after a split character")
            << frame(Text, "ab" + k3.left(1)) << frame(kFin | Text, "x") << frame(Text, "ab");
        QTest::addRow("a fragmented ping after a split character")
            << frame(Text, "ab" + k3.left(1)) << frame(Ping, "x") << frame(Text, "ab");
    }
    void passesThrough()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, trigger);
        QFETCH(QByteArray, givenBefore);
        // A frame that would be mended, after the trigger: unchanged too.
        const QByteArray after =
            frame(Text, "a" + k3.left(1), keyOf(2)) + frame(kFin, k3.mid(1), keyOf(3));
        const QByteArray input = before + trigger + after;
        for (const int chunk : {int(input.size()), 1, 3}) {
            FrameMender mender(kBound);
            const QByteArray out = feedInChunks(mender, input, {chunk});
            QVERIFY(mender.passingThrough());
            QVERIFY(!mender.refused());
            QCOMPARE(mender.heldBytes(), qsizetype(0));
            QCOMPARE(out.toHex(' '), (givenBefore + trigger + after).toHex(' '));
        }
    }
};

QTEST_GUILESS_MAIN(TestFrameMender)
#include "tst_framemender.moc"
