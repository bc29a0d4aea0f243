/*
 * Checks the text that passes between a page and the service, and the rule for which pages may
 * connect. Messages are searched for command words, replies are compared with their exact bytes,
 * and a saved picture must come back whole out of its base64 form. The origin tests follow the
 * path of a setting: its text is split into entries, the entries are normalised and sorted into a
 * policy, and the policy is asked about the origin that a connection names. Normalising is tested
 * on its own as well, because both the entries and the asking origin have to end up in the same
 * spelling for a match.
 */
#include "web/origins.h"
#include "web/protocol.h"

#include <QtTest>

#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

// Lets WebCommand be a column type in commands_data and be fetched again by the slot.
Q_DECLARE_METATYPE(WebCommand)

class TestProtocol : public QObject
{
    Q_OBJECT

private slots:
    // The command word may stand anywhere in the message and in any case. When several are present
    // a fixed rank decides, not their order: close socket, then close sign, then start.
    void commands_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<WebCommand>("command");
        QTest::addRow("start") << "TavoStartSign" << WebCommand::StartSign;
        QTest::addRow("start in capitals") << "TAVOSTARTSIGN" << WebCommand::StartSign;
        QTest::addRow("start in small letters") << "tavostartsign" << WebCommand::StartSign;
        // The message is searched as text, so the word counts inside a JSON value without the
        // object having a particular shape.
        QTest::addRow("start inside a JSON object")
            << R"({"cmd":"TavoStartSign","id":7})" << WebCommand::StartSign;
        QTest::addRow("close sign") << "TavoCloseSign" << WebCommand::CloseSign;
        QTest::addRow("close socket") << "TavoCloseSocket" << WebCommand::CloseSocket;
        // Start comes first in the message and still loses, which tells the rank apart from taking
        // the first match.
        QTest::addRow("close sign wins over start")
            << "TavoStartSign TavoCloseSign" << WebCommand::CloseSign;
        QTest::addRow("close socket wins over close sign")
            << "TavoCloseSign,TavoCloseSocket" << WebCommand::CloseSocket;
        // The two words touch and differ in case, so neither a separator nor a word boundary is
        // required.
        QTest::addRow("close socket wins over start")
            << "tavostartsignTAVOCLOSESOCKET" << WebCommand::CloseSocket;
        QTest::addRow("empty") << "" << WebCommand::None;
        QTest::addRow("unknown text") << "hello" << WebCommand::None;
        QTest::addRow("keyword with a blank inside") << "Tavo StartSign" << WebCommand::None;
        QTest::addRow("truncated keyword") << "TavoStartSig" << WebCommand::None;
        // Qt Test turns a plain literal in a row into a QString from UTF-8, so this text arrives
        // as real characters and not as single bytes.
        QTest::addRow("non-Latin text") << "开始签字" << WebCommand::None;
    }
    void commands()
    {
        QFETCH(QString, message);
        QFETCH(WebCommand, command);
        QCOMPARE(findCommand(message), command);
    }

    void eventReplies_data()
    {
        // An int, so that rows can also hold numbers such as 4 and -1; the slot casts them to
        // PadEvent.
        QTest::addColumn<int>("padEvent");
        // The expected replies are wrapped in QByteArray because a bare literal would be streamed
        // as a QString and not fit this column.
        QTest::addColumn<QByteArray>("utf8");
        QTest::addRow("0 confirm") << 0 << QByteArray(R"({"typeName":"TavoOK"})");
        // A hex escape takes in all hex digits that follow it. The last one here is ended by the
        // exclamation mark; a letter from a to f or a digit in its place would change the byte.
        QTest::addRow("2 confirm with nothing drawn")
            << 2
            << QByteArray("{\"typeName\":\"TavoUnSign\",\"message\":\"+"
                          "\xe8\xaf\xb7\xe7\xa1\xae\xe8\xae\xa4\xe6\x98\xaf\xe5\x90\xa6"
                          "\xe7\xad\xbe\xe5\xad\x97!\"}");
        QTest::addRow("3 cancel") << 3 << QByteArray(R"({"typeName":"TavoCancel"})");
        QTest::addRow("4 gets no reply") << 4 << QByteArray();
        QTest::addRow("-1 gets no reply") << -1 << QByteArray();
        // An empty reply here leaves the answer to imageReply, which needs the encoded picture as
        // well as the event.
        QTest::addRow("1 is the image reply, not a fixed text") << 1 << QByteArray();
    }
    void eventReplies()
    {
        QFETCH(int, padEvent);
        QFETCH(QByteArray, utf8);
        QCOMPARE(eventReply(PadEvent(padEvent)).toUtf8(), utf8);
    }

    // The comparison covers the whole text, so the order of the fields and the absence of blanks
    // are fixed too, not only the message.
    void closeSignReplyText()
    {
        QCOMPARE(closeSignReply().toUtf8(),
                 QByteArray("{\"typeName\":\"TavoError\",\"message\":\""
                            "\xe5\xbc\x80\xe5\xa7\x8b\xe7\xad\xbe\xe5\xad\x97\xe5\xa4\xb1"
                            "\xe8\xb4\xa5\"}"));
    }

    // The base64 goes in as it is: + / and = need no escaping in JSON, and the slash must not turn
    // into \/. With no picture the message field stays, but empty.
    void imageReplyText()
    {
        QCOMPARE(imageReply("QUJD+/8="),
                 QString(R"({"typeName":"TavoSignBase64","message":"QUJD+/8="})"));
        QCOMPARE(imageReply(QByteArray()),
                 QString(R"({"typeName":"TavoSignBase64","message":""})"));
    }

    void originLists_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("origins");
        QTest::addRow("empty") << "" << QStringList();
        QTest::addRow("one") << "https://shop.example" << QStringList{"https://shop.example"};
        // Runs of separators give no empty entries: the leading blank, the semicolon with a blank
        // behind it and the two blanks at the end leave just three. The entries are split here but
        // not normalised.
        QTest::addRow("commas, semicolons and blanks")
            << " https://a.example,http://localhost:8080; https://b.example  "
            << QStringList{"https://a.example", "http://localhost:8080", "https://b.example"};
    }
    void originLists()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, origins);
        QCOMPARE(parseOriginList(text), origins);
    }

    // An empty result means that the text is no origin. The rows down to the extension's origin
    // are accepted and the rest are refused.
    void originNormalised_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("origin");
        QTest::addRow("already normal") << "https://shop.example"
                                        << "https://shop.example";
        QTest::addRow("scheme and host in lower case") << "HTTPS://Shop.EXAMPLE"
                                                       << "https://shop.example";
        QTest::addRow("https's default port dropped") << "https://shop.example:443"
                                                      << "https://shop.example";
        QTest::addRow("http's default port dropped") << "http://a.example:80"
                                                     << "http://a.example";
        // A port is dropped only when it is the default of its own scheme: 80 goes from http but
        // stays on https.
        QTest::addRow("another port kept") << "https://a.example:80"
                                           << "https://a.example:80";
        // The port is read as a number and written again, so 08080 and 8080 give the same origin.
        QTest::addRow("leading zeros of a port") << "http://localhost:08080"
                                                 << "http://localhost:8080";
        // A single slash is forgiven because it adds no path; anything behind it, as in the row
        // with /sign, makes the text more than an origin.
        QTest::addRow("trailing slash dropped") << "https://shop.example/"
                                                << "https://shop.example";
        QTest::addRow("IPv4 address") << "http://127.0.0.1:8000"
                                      << "http://127.0.0.1:8000";
        QTest::addRow("IPv6 address") << "http://[::1]:8000"
                                      << "http://[::1]:8000";
        QTest::addRow("IPv6 address, upper case") << "https://[FE80::1]"
                                                  << "https://[fe80::1]";
        QTest::addRow("an extension's origin") << "chrome-extension://abcdef"
                                               << "chrome-extension://abcdef";
        QTest::addRow("a path") << "https://shop.example/sign"
                                << "";
        QTest::addRow("a query") << "https://shop.example?x=1"
                                 << "";
        QTest::addRow("a fragment") << "https://shop.example#x"
                                    << "";
        QTest::addRow("a user") << "https://me@shop.example"
                                << "";
        QTest::addRow("no scheme") << "shop.example"
                                   << "";
        QTest::addRow("no host") << "https://"
                                 << "";
        // A colon without a number is refused and not taken for the default port.
        QTest::addRow("an empty port") << "https://shop.example:"
                                       << "";
        QTest::addRow("port 0") << "https://shop.example:0"
                                << "";
        // Ports run from 1 to 65535. 65536 is the first value that no longer fits in 16 bits,
        // where it would wrap to 0.
        QTest::addRow("port out of range") << "https://shop.example:65536"
                                           << "";
        QTest::addRow("a wildcard") << "https://*.example"
                                    << "";
        // Blanks are parseOriginList's business; an entry that still has one around it when it
        // gets here is refused.
        QTest::addRow("blanks around") << " https://shop.example"
                                       << "";
        QTest::addRow("the opaque origin") << "null"
                                           << "";
        QTest::addRow("empty") << ""
                               << "";
    }
    void originNormalised()
    {
        QFETCH(QString, text);
        QFETCH(QString, origin);
        QCOMPARE(normaliseOrigin(text), origin);
    }

    // No entries and a list of unusable ones are different cases: the first gives ThisMachine, the
    // second stays Listed. Entries that cannot be used are reported in invalid just as they were
    // written.
    void originPolicyFromEntries_data()
    {
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QStringList>("origins");
        QTest::addColumn<QStringList>("invalid");
        QTest::addRow("no entry: this machine's pages")
            << QStringList() << int(OriginPolicy::ThisMachine) << QStringList() << QStringList();
        QTest::addRow("* alone: every page")
            << QStringList{"*"} << int(OriginPolicy::Every) << QStringList() << QStringList();
        QTest::addRow("origins, normalised, once each")
            << QStringList{"HTTPS://Shop.example:443/", "https://shop.example", "http://[::1]:80"}
            << int(OriginPolicy::Listed) << QStringList{"https://shop.example", "http://[::1]"}
            << QStringList();
        QTest::addRow("a typo is kept out, the rest stays")
            << QStringList{"shop.example", "https://branch.example:8443"}
            << int(OriginPolicy::Listed) << QStringList{"https://branch.example:8443"}
            << QStringList{"shop.example"};
        // The star has its meaning only as the sole entry. Beside others it lands in invalid, so
        // adding it to a list by mistake does not open the service to every page.
        QTest::addRow("* beside an origin is a mistake, not every page")
            << QStringList{"https://shop.example", "*"} << int(OriginPolicy::Listed)
            << QStringList{"https://shop.example"} << QStringList{"*"};
        // Falling back to ThisMachine here would admit pages that the list was not meant to name,
        // so the policy stays a list with nothing in it.
        QTest::addRow("only mistakes: a list that allows no page")
            << QStringList{"https://shop.example/sign", "https://*.example", "null"}
            << int(OriginPolicy::Listed) << QStringList()
            << QStringList{"https://shop.example/sign", "https://*.example", "null"};
    }
    void originPolicyFromEntries()
    {
        QFETCH(QStringList, entries);
        QFETCH(int, kind);
        QFETCH(QStringList, origins);
        QFETCH(QStringList, invalid);
        const OriginPolicy policy = ::originPolicyFromEntries(entries);
        // Kind is compared as an int because the column is one, which saves declaring a meta type
        // for the enum.
        QCOMPARE(int(policy.kind), kind);
        QCOMPARE(policy.origins, origins);
        QCOMPARE(policy.invalid, invalid);
    }

    void originAllowed_data()
    {
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QString>("origin");
        QTest::addColumn<bool>("result");
        const QStringList none;
        // Its first entry is spelt with a capital and a slash, so the rows for this list also
        // depend on the entries being normalised.
        const QStringList shop{"https://Shop.example/", "http://localhost:8080"};
        QTest::addRow("no list: a page on 127.0.0.1") << none << "http://127.0.0.1:8642" << true;
        QTest::addRow("no list: localhost over https, any port, any case")
            << none << "https://LocalHost:8443" << true;
        QTest::addRow("no list: [::1]") << none << "http://[::1]:8000" << true;
        QTest::addRow("no list: [::1] with the default port")
            << none << "https://[::1]:443" << true;
        QTest::addRow("no list: a web site") << none << "https://any.example" << false;
        QTest::addRow("no list: another loopback address") << none << "http://127.0.0.2" << false;
        // The host is compared whole; a test for a beginning would let this one through.
        QTest::addRow("no list: a site named like localhost")
            << none << "http://localhost.evil.example" << false;
        QTest::addRow("no list: another scheme on localhost") << none << "ftp://localhost" << false;
        QTest::addRow("no list: a page from a file (the opaque origin)") << none << "null" << false;
        // Empty and null are different answers: a missing Origin header is let in under either
        // policy tried here, while a page that sends null is refused by both.
        QTest::addRow("no list: a local program sends no Origin") << none << "" << true;
        QTest::addRow("*: any site") << QStringList{"*"} << "https://any.example" << true;
        QTest::addRow("*: even the opaque origin") << QStringList{"*"} << "null" << true;
        QTest::addRow("* beside an origin lets in no other site")
            << QStringList{"*", "https://shop.example"} << "https://any.example" << false;
        QTest::addRow("no Origin header: a program, not a page") << shop << "" << true;
        QTest::addRow("listed, spelt otherwise on both sides")
            << shop << "HTTPS://shop.example:443" << true;
        QTest::addRow("listed with a port") << shop << "http://localhost:8080" << true;
        QTest::addRow("listed host, other port") << shop << "http://localhost:8081" << false;
        // Without a port http means 80, and the entry for localhost is on 8080, so the two differ.
        QTest::addRow("listed host, default port of the other scheme")
            << shop << "http://localhost" << false;
        QTest::addRow("listed host, other scheme") << shop << "http://shop.example" << false;
        QTest::addRow("a subdomain of a listed host") << shop << "https://a.shop.example" << false;
        QTest::addRow("a listed host as a suffix") << shop << "https://evilshop.example" << false;
        QTest::addRow("a host that begins with a listed one")
            << shop << "https://shop.example.evil.com" << false;
        QTest::addRow("a listed host without a port, on another port")
            << shop << "https://shop.example:8443" << false;
        QTest::addRow("the opaque origin of a sandboxed page") << shop << "null" << false;
        // A list replaces the rule for this machine and does not extend it, so local pages have to
        // be listed as well.
        QTest::addRow("a list does not add this machine's other pages")
            << shop << "http://127.0.0.1:8642" << false;
        QTest::addRow("an entry that is no origin matches nothing")
            << QStringList{"https://shop.example/x"} << "https://shop.example" << false;
        QTest::addRow("a list of mistakes does not fall back to this machine")
            << QStringList{"shop.example"} << "http://127.0.0.1" << false;
    }
    void originAllowed()
    {
        QFETCH(QStringList, entries);
        QFETCH(QString, origin);
        QFETCH(bool, result);
        // Each row builds its policy from the raw entries, so this checks the normalising and the
        // decision together.
        QCOMPARE(isOriginAllowed(::originPolicyFromEntries(entries), origin), result);
    }

    void encodeMissingOrBrokenFile_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addRow("no file") << QByteArray();
        QTest::addRow("not an image") << QByteArray("this is not a picture");
        // The length is given because the literal holds zero bytes, at the first of which a
        // QByteArray built without one would stop. The 16 bytes are the 8 of the PNG signature, 4
        // of the chunk length and 4 of the chunk's name, with no image data behind them.
        QTest::addRow("truncated PNG") << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    }
    void encodeMissingOrBrokenFile()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        const QString path = dir.filePath("sign.png");
        // Empty content stands for the row without a file, so nothing is created and the path
        // stays missing.
        if (!content.isEmpty()) {
            // The file object lives only in this block; leaving it closes the file and writes out
            // what is buffered before encodeImageFile reads the path.
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        // A missing file and a broken one give the same result, empty bytes, which is how a caller
        // can tell that there is no picture.
        QCOMPARE(encodeImageFile(path), QByteArray());
    }

    // The reply carries a fresh PNG encoding of the same picture: same size, same pixels,
    // standard base64 with padding and no line break.
    void encodeSignatureImage()
    {
        QImage image(800, 420, QImage::Format_ARGB32_Premultiplied);
        // A new QImage holds undefined pixels, so it is filled first. The transparent ground also
        // gives the later check of the alpha channel something to find.
        image.fill(Qt::transparent);
        {
            // The painter has its own block so that it has finished with the image before the
            // image is saved.
            QPainter painter(&image);
            // Smoothed edges give partly transparent pixels, so the comparison at the end covers
            // more than plain black and fully clear ones.
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(QPen(Qt::black, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            painter.drawLine(30, 40, 700, 380);
        }
        QTemporaryDir dir;
        const QString path = dir.filePath("sign.png");
        QVERIFY(image.save(path));

        const QByteArray base64 = encodeImageFile(path);
        QVERIFY(!base64.isEmpty());
        QVERIFY(!base64.contains('\n'));
        // Padding brings the length to a multiple of four. Together with the pattern below, which
        // has + and / but not - and _, it rules out the URL-safe alphabet and missing padding.
        QCOMPARE(base64.size() % 4, 0);
        QVERIFY(QRegularExpression("^[A-Za-z0-9+/]+={0,2}$")
                    .match(QString::fromLatin1(base64))
                    .hasMatch());

        const QByteArray png = QByteArray::fromBase64(base64);
        QVERIFY(png.startsWith("\x89PNG\r\n\x1a\n"));
        QImage decoded;
        QVERIFY(decoded.loadFromData(png, "PNG"));
        QCOMPARE(decoded.size(), QSize(800, 420));
        QVERIFY(decoded.hasAlphaChannel());
        // Compared with the file read back and not with the image painted above: PNG stores
        // colours without premultiplied alpha, so saving may round them. Both sides are converted
        // because QImage calls pictures of different formats unequal.
        QCOMPARE(decoded.convertToFormat(QImage::Format_ARGB32),
                 QImage(path).convertToFormat(QImage::Format_ARGB32));
    }
};

// Painting lines on a QImage works without a QGuiApplication, so no display is needed; drawing
// text would need one for its fonts.
QTEST_GUILESS_MAIN(TestProtocol)
#include "tst_protocol.moc"
