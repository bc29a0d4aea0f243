/*
 * Checks the reading and writing of protocol 2 without a socket, a pad or a page. Qt Test pairs
 * each test slot with the slot of the same name ending in _data, which fills a table, and runs the
 * test once per row. Three tests go inwards, from an address or a message text to a decision; two
 * go outwards, from values to exact text. The rows share no state, so a new case is normally just
 * a new row.
 */
#include "web/protocol2.h"

#include <QtTest>

#include <QJsonDocument>
#include <QUrl>

// Table cells are stored as QVariant, so the enum must be a known metatype before addColumn and
// QFETCH can carry it. The macro has to stand at global scope, ahead of the first use.
Q_DECLARE_METATYPE(Page2Message::Kind)

// Protocol 2's wire formats as plain functions: a request or a message in, a value out; a value
// in, the exact text out.
class TestProtocol2 : public QObject
{
    Q_OBJECT

private slots:
    // Only the path decides: it must be exactly /v2, in lower case, with nothing after it. Host
    // and query play no part.
    void requests_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("protocol2");
        QTest::addRow("/v2 on 127.0.0.1") << "ws://127.0.0.1:12349/v2" << true;
        QTest::addRow("/v2 on ::1") << "ws://[::1]:12349/v2" << true;
        QTest::addRow("/v2 with a query") << "ws://127.0.0.1:12349/v2?page=checkout&x=1" << true;
        QTest::addRow("/v2 with an empty query") << "ws://127.0.0.1:12349/v2?" << true;
        QTest::addRow("the root") << "ws://127.0.0.1:12349/" << false;
        QTest::addRow("no path") << "ws://127.0.0.1:12349" << false;
        QTest::addRow("a trailing slash") << "ws://127.0.0.1:12349/v2/" << false;
        QTest::addRow("capitals") << "ws://127.0.0.1:12349/V2" << false;
        QTest::addRow("a longer name") << "ws://127.0.0.1:12349/v2x" << false;
        QTest::addRow("below it") << "ws://127.0.0.1:12349/v2/ink" << false;
        // The path here is just "/"; a search for v2 in the whole address would wrongly accept
        // this row.
        QTest::addRow("v2 in the query only") << "ws://127.0.0.1:12349/?v2" << false;
        // An encoded slash does not act as a path separator, and even decoded the path would be
        // "//v2", which is still not "/v2".
        QTest::addRow("an encoded slash") << "ws://127.0.0.1:12349/%2Fv2" << false;
        // A percent escape takes exactly two hex digits: %76 is "v" and the 2 after it is an
        // ordinary character, so the path reads /v2.
        QTest::addRow("an encoded letter is that letter (RFC 3986)")
            << "ws://127.0.0.1:12349/%762" << true;
        QTest::addRow("another version") << "ws://127.0.0.1:12349/v3" << false;
    }
    void requests()
    {
        QFETCH(QString, url);
        QFETCH(bool, protocol2);
        QCOMPARE(isProtocol2Request(QUrl(url)), protocol2);
    }

    // The start of the top-level typeName sorts a message: a known name gives its own kind,
    // another name starting with Padx gives Unknown and keeps its name for the error reply, and
    // the rest is NotProtocol2.
    void messages_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<Page2Message::Kind>("kind");
        QTest::addColumn<QString>("typeName");
        using K = Page2Message;
        QTest::addRow("clear") << R"({"typeName":"PadxClear"})" << K::Clear << "PadxClear";
        // Blanks, extra members and their order must not matter, so comparing the raw text with
        // one fixed string would not do.
        QTest::addRow("clear with blanks and another member")
            << " { \"id\" : 3 , \"typeName\" : \"PadxClear\" } " << K::Clear << "PadxClear";
        QTest::addRow("an unknown Padx message")
            << R"({"typeName":"PadxFoo"})" << K::Unknown << "PadxFoo";
        QTest::addRow("Padx alone") << R"({"typeName":"Padx"})" << K::Unknown << "Padx";
        // Once typeName starts with Padx, a keyword elsewhere in the text must not turn the
        // message into that keyword's command.
        QTest::addRow("a Padx message holding a keyword")
            << R"({"typeName":"PadxFoo","x":"TavoCloseSocket"})" << K::Unknown << "PadxFoo";
        QTest::addRow("the clear's name in other letters")
            << R"({"typeName":"padxclear"})" << K::NotProtocol2 << "";
        QTest::addRow("today's keyword") << "TavoStartSign" << K::NotProtocol2 << "";
        QTest::addRow("today's keyword in JSON")
            << R"({"typeName":"TavoStartSign"})" << K::NotProtocol2 << "";
        QTest::addRow("Padx in another member")
            << R"({"type":"PadxClear","cmd":"TavoStartSign"})" << K::NotProtocol2 << "";
        QTest::addRow("typeName not a text")
            << R"({"typeName":["PadxClear"]})" << K::NotProtocol2 << "";
        QTest::addRow("a JSON array") << R"(["PadxClear"])" << K::NotProtocol2 << "";
        // The raw string ends before the object's closing brace, so the text is not valid JSON
        // although the name in it is complete.
        QTest::addRow("JSON cut off") << R"({"typeName":"PadxClear")" << K::NotProtocol2 << "";
        // The whole text has to be one JSON object; a valid object at its start is not enough.
        QTest::addRow("text after the object")
            << R"({"typeName":"PadxClear"} TavoStartSign)" << K::NotProtocol2 << "";
        QTest::addRow("plain text naming Padx") << "PadxClear" << K::NotProtocol2 << "";
        QTest::addRow("empty") << "" << K::NotProtocol2 << "";
    }
    void messages()
    {
        QFETCH(QString, text);
        QFETCH(Page2Message::Kind, kind);
        QFETCH(QString, typeName);
        const Page2Message message = parsePage2Message(text);
        QCOMPARE(message.kind, kind);
        QCOMPARE(message.typeName, typeName);
    }

    // A bind names a document by "sha256:" and 64 hex digits, nothing else; the hash is kept in
    // lower case. Anything else is a bad message, never a bind of something else.
    void binds_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<Page2Message::Kind>("kind");
        QTest::addColumn<QString>("document");
        using K = Page2Message;
        const QString hex =
            QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
        // A template: each arg() call returns a new string and leaves %1 in place here for the
        // next row.
        const QString bind = QStringLiteral(R"({"typeName":"PadxBind","document":"%1"})");
        QTest::addRow("a hash") << bind.arg("sha256:" + hex) << K::Bind << "sha256:" + hex;
        // Capitals are accepted in the digits only; the prefix in capitals is refused further
        // down.
        QTest::addRow("in capitals: kept in lower case")
            << bind.arg("sha256:" + hex.toUpper()) << K::Bind << "sha256:" + hex;
        QTest::addRow("with another member")
            << QStringLiteral(R"({"note":"x","typeName":"PadxBind","document":"sha256:%1"})")
                   .arg(hex)
            << K::Bind << "sha256:" + hex;
        QTest::addRow("63 digits") << bind.arg("sha256:" + hex.left(63)) << K::Bad << "";
        QTest::addRow("65 digits") << bind.arg("sha256:" + hex + "0") << K::Bad << "";
        // 63 digits and a "g" make 64 characters, so the length is right and only the check of
        // each character can refuse it.
        QTest::addRow("not hex") << bind.arg("sha256:" + hex.left(63) + "g") << K::Bad << "";
        QTest::addRow("no prefix") << bind.arg(hex) << K::Bad << "";
        QTest::addRow("another hash") << bind.arg("sha512:" + hex) << K::Bad << "";
        QTest::addRow("the prefix in capitals") << bind.arg("SHA256:" + hex) << K::Bad << "";
        // The doubled backslash puts the JSON escape \n into the text, which the parser turns into
        // a real line break after the 64 digits. A regular expression ending in $ would let that
        // through.
        QTest::addRow("a line break after it") << bind.arg("sha256:" + hex + "\\n") << K::Bad << "";
        QTest::addRow("a blank before it") << bind.arg(" sha256:" + hex) << K::Bad << "";
        QTest::addRow("no document") << R"({"typeName":"PadxBind"})" << K::Bad << "";
        QTest::addRow("the document not a text")
            << R"({"typeName":"PadxBind","document":["sha256:00"]})" << K::Bad << "";
        QTest::addRow("the document empty") << bind.arg("") << K::Bad << "";
    }
    void binds()
    {
        QFETCH(QString, text);
        QFETCH(Page2Message::Kind, kind);
        QFETCH(QString, document);
        const Page2Message message = parsePage2Message(text);
        QCOMPARE(message.kind, kind);
        // Bad messages keep their typeName too, since the bad-message error names the message it
        // is about.
        QCOMPARE(message.typeName, QStringLiteral("PadxBind"));
        QCOMPARE(message.document, document);
        // Holds both ways: a good bind carries no problem text, and a bad one must explain itself.
        QCOMPARE(message.problem.isEmpty(), kind == Page2Message::Bind);
    }

    // Nanoseconds become milliseconds rounded to the microsecond, so at most three decimals, with
    // no trailing zeros and no exponent.
    void milliseconds_data()
    {
        QTest::addColumn<qint64>("ns");
        QTest::addColumn<QByteArray>("text");
        QTest::addRow("zero") << qint64(0) << QByteArray("0");
        QTest::addRow("whole") << qint64(12000000) << QByteArray("12");
        QTest::addRow("a half") << qint64(12500000) << QByteArray("12.5");
        QTest::addRow("microseconds") << qint64(1503250000) << QByteArray("1503.25");
        QTest::addRow("one microsecond") << qint64(1000) << QByteArray("0.001");
        // 999500 ns is 999.5 microseconds, which rounds to 1000 and so to 1 ms; the next row's
        // 1000.499 microseconds rounds down to the same text.
        QTest::addRow("rounded up to a microsecond") << qint64(999500) << QByteArray("1");
        QTest::addRow("rounded down") << qint64(1000499) << QByteArray("1");
        QTest::addRow("ten minutes") << qint64(600000000001) << QByteArray("600000");
        // A time before the zero point is negative and keeps its sign and fraction.
        QTest::addRow("before the start") << qint64(-2500000) << QByteArray("-2.5");
    }
    void milliseconds()
    {
        QFETCH(qint64, ns);
        QFETCH(QByteArray, text);
        QCOMPARE(millisecondsText(ns), text);
    }

    // Each message is built while the table is filled, and its text is compared character by
    // character, so the order of members and the form of numbers are fixed too.
    void texts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // The ids go out as decimal numbers: 0xf042 is 61506 and 0x0042 is 66.
        QTest::addRow("hello")
            << helloMessage({QStringLiteral("0.1.0"), 0xf042, 0x0042, true})
            << R"({"typeName":"PadxHello","version":"0.1.0","protocol":2,"canvas":{"width":800,"height":420},"pad":{"vendorId":61506,"productId":66,"attached":true},"mapping":{"rawMaxX":10206,"scaleX":800,"rawMaxY":7422,"scaleY":480,"pressureScale":0.0009765625,"widthFactor":6,"drawable":{"minX":1,"minY":1,"maxX":799,"maxY":409}}})";
        // The expected text joins an escaped literal and a raw one. With no pad attached, the ids
        // are still sent.
        QTest::addRow("hello with no pad and a version that needs escaping")
            << helloMessage({QStringLiteral("1.0~\"rc\""), 1, 2, false})
            << "{\"typeName\":\"PadxHello\",\"version\":\"1.0~\\\"rc\\\"\"," R"("protocol":2,"canvas":{"width":800,"height":420},"pad":{"vendorId":1,"productId":2,"attached":false},"mapping":{"rawMaxX":10206,"scaleX":800,"rawMaxY":7422,"scaleY":480,"pressureScale":0.0009765625,"widthFactor":6,"drawable":{"minX":1,"minY":1,"maxX":799,"maxY":409}}})";
        // A point is x, y, pressure and time; the time goes in as nanoseconds and out as
        // milliseconds, so 1503250000 becomes 1503.25.
        QTest::addRow("ink")
            << inkMessage({{5130, 2210, 412, 1503250000}, {65535, 0, 1023, 1508310000}})
            << R"({"typeName":"PadxInk","points":[[5130,2210,412,1503.25],[65535,0,1023,1508.31]]})";
        QTest::addRow("ink of one point") << inkMessage({{1, 2, 0, 0}})
                                          << R"({"typeName":"PadxInk","points":[[1,2,0,0]]})";
        QTest::addRow("sign data")
            << signDataMessage({{5130, 2210, 0, 520000}, {5130, 2210, 412, 5600000}}, 0)
            << R"({"typeName":"PadxSignData","points":[[5130,2210,0,0.52],[5130,2210,412,5.6]],"dropped":0})";
        // An empty signature still has its points array, and the dropped count stands beside it.
        QTest::addRow("sign data, none, some dropped")
            << signDataMessage({}, 7) << R"({"typeName":"PadxSignData","points":[],"dropped":7})";
        // The answer to a clear is the same text that a page sends to ask for one.
        QTest::addRow("clear") << clearMessage() << R"({"typeName":"PadxClear"})";
        QTest::addRow("busy") << busyMessage() << R"({"typeName":"PadxBusy"})";
        QTest::addRow("pad gone") << padMessage(false) << R"({"typeName":"PadxPad","attached":false})";
        QTest::addRow("pad back") << padMessage(true) << R"({"typeName":"PadxPad","attached":true})";
        QTest::addRow("no pad")
            << noPadMessage(QStringLiteral("not-attached"),
                            QStringLiteral("no pad with the ids f042:0042 is attached"))
            << R"({"typeName":"PadxError","code":"no-pad","reason":"not-attached","message":"no pad with the ids f042:0042 is attached"})";
        // A quote, a backslash and a line break each need their own JSON escape.
        QTest::addRow("no pad, a user name that needs escaping")
            << noPadMessage(QStringLiteral("access"),
                            QStringLiteral("this user (a\"b\\c\nd) may not open the pad: X"))
            << "{\"typeName\":\"PadxError\",\"code\":\"no-pad\",\"reason\":\"access\","
               "\"message\":\"this user (a\\\"b\\\\c\\nd) may not open the pad: X\"}";
        QTest::addRow("unknown message")
            << unknownMessageError(QStringLiteral("PadxFoo"))
            << R"({"typeName":"PadxError","code":"unknown-message","message":"this service does not know the message PadxFoo","about":"PadxFoo"})";
        QTest::addRow("bad message")
            << badMessageError(QStringLiteral("PadxBind"), QStringLiteral("it needs \"document\""))
            << "{\"typeName\":\"PadxError\",\"code\":\"bad-message\",\"message\":"
               "\"it needs \\\"document\\\"\",\"about\":\"PadxBind\"}";
        // The length is given because the last byte is zero: without it the array would end after
        // three bytes. Four bytes give two base64 groups, the second padded with "==".
        QTest::addRow("sealed") << sealedMessage(QByteArray("\x30\x80\xff\x00", 4))
                                << R"({"typeName":"PadxSealed","format":"cms","data":"MID/AA=="})";
        QTest::addRow("seal failed")
            << sealFailedError(QStringLiteral("no \"cert\""))
            << "{\"typeName\":\"PadxError\",\"code\":\"seal-failed\",\"message\":"
               "\"no \\\"cert\\\"\"}";
        // The one row that is plain text, not JSON.
        QTest::addRow("busy close reason") << busyCloseReason() << "busy";
    }
    void texts()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(text, expected);
        // The text already equals the expected one here; parsing it catches a mistake in JSON
        // syntax that both share.
        if (expected.startsWith(QLatin1Char('{'))) {
            QJsonParseError error;
            QJsonDocument::fromJson(text.toUtf8(), &error);
            QCOMPARE(error.error, QJsonParseError::NoError);
        }
    }
};

// Runs on a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestProtocol2)
#include "tst_protocol2.moc"
