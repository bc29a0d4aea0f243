#include "pad/padconnection.h"
#include "web/chatserver.h"
#include "web/framemendtap.h"
#include "web/protocol.h"
#include "web/protocol2.h"
#include "web/protocol2page.h"

#include <QtTest>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <set>
#include <utility>

namespace {

// docs/protocol.md, read once.
const QString &doc()
{
    static const QString text = [] {
        QFile file(QStringLiteral(PADX42_SOURCE_DIR "/docs/protocol.md"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }();
    return text;
}

// The lines of the document from the heading (a whole line, "### Close codes") to the next
// heading of the same or a higher level; empty when there is no such heading. Within: the
// heading after that one ("## Protocol 2"), where the same heading stands in both protocols.
QStringList section(const QString &heading, const QString &within = QString())
{
    const QStringList lines = doc().split(QLatin1Char('\n'));
    const int level = int(heading.indexOf(QLatin1Char(' ')));
    const int start =
        int(lines.indexOf(heading, within.isEmpty() ? 0 : std::max(0, int(lines.indexOf(within)))));
    if (start < 0)
        return {};
    QStringList out;
    for (int i = start + 1; i < lines.size(); ++i) {
        const QString &line = lines[i];
        const int hashes = int(line.indexOf(QRegularExpression(QStringLiteral("[^#]"))));
        if (line.startsWith(QLatin1Char('#')) && hashes <= level &&
            line.at(hashes) == QLatin1Char(' '))
            break;
        out << line;
    }
    return out;
}

// The rows of the first table in the lines, its header and divider left out; each cell trimmed.
QList<QStringList> tableOf(const QStringList &lines)
{
    QList<QStringList> rows;
    bool inTable = false;
    for (const QString &line : lines) {
        if (!line.startsWith(QLatin1Char('|'))) {
            if (inTable)
                break;
            continue;
        }
        inTable = true;
        QStringList cells = line.split(QLatin1Char('|'));
        cells = cells.mid(1, cells.size() - 2);
        for (QString &cell : cells)
            cell = cell.trimmed();
        rows << cells;
    }
    return rows.mid(2);
}

// The text between the first pair of backquotes in a cell; the cell itself without any.
QString quoted(const QString &cell)
{
    const int open = int(cell.indexOf(QLatin1Char('`')));
    const int close = open < 0 ? -1 : int(cell.indexOf(QLatin1Char('`'), open + 1));
    return close < 0 ? cell : cell.mid(open + 1, close - open - 1);
}

// Every ```json block of the lines, in order.
QStringList jsonBlocks(const QStringList &lines)
{
    QStringList blocks;
    bool in = false;
    QString block;
    for (const QString &line : lines) {
        if (!in && line == QLatin1String("```json")) {
            in = true;
            block.clear();
        } else if (in && line == QLatin1String("```")) {
            in = false;
            blocks << block;
        } else if (in) {
            block += line;
        }
    }
    return blocks;
}

QJsonObject object(const QString &text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

template <typename Points> Points pointsOf(const QJsonObject &message)
{
    Points points;
    for (const QJsonValue &v : message.value(QLatin1String("points")).toArray()) {
        const QJsonArray a = v.toArray();
        points.push_back(InkPoint{uint16_t(a[0].toInt()), uint16_t(a[1].toInt()),
                                  uint16_t(a[2].toInt()), qRound64(a[3].toDouble() * 1e6)});
    }
    return points;
}

// The example of a protocol-2 message as the service's own function writes the same values.
QString writtenByTheService(const QString &example)
{
    const QJsonObject m = object(example);
    const QString type = m.value(QLatin1String("typeName")).toString();
    if (type == QLatin1String("PadxHello")) {
        const QJsonObject pad = m.value(QLatin1String("pad")).toObject();
        return helloMessage({m.value(QLatin1String("version")).toString(),
                             quint16(pad.value(QLatin1String("vendorId")).toInt()),
                             quint16(pad.value(QLatin1String("productId")).toInt()),
                             pad.value(QLatin1String("attached")).toBool()});
    }
    if (type == QLatin1String("PadxInk"))
        return inkMessage(pointsOf<std::vector<InkPoint>>(m));
    if (type == QLatin1String("PadxSignData"))
        return signDataMessage(pointsOf<std::deque<InkPoint>>(m),
                               quint64(m.value(QLatin1String("dropped")).toInt()));
    if (type == QLatin1String("PadxClear"))
        return clearMessage();
    if (type == QLatin1String("PadxBusy"))
        return busyMessage();
    if (type == QLatin1String("PadxPad"))
        return padMessage(m.value(QLatin1String("attached")).toBool());
    if (type == QLatin1String("PadxSealed")) {
        // The example's data is cut short: the service's message around it, with its data.
        const QString written = sealedMessage(QByteArray("\x30\x80", 2));
        const QString data = m.value(QLatin1String("data")).toString();
        return QString(written).replace(QStringLiteral("MIA="), data);
    }
    if (type == QLatin1String("PadxError")) {
        const QString code = m.value(QLatin1String("code")).toString();
        if (code == QLatin1String("unknown-message"))
            return unknownMessageError(m.value(QLatin1String("about")).toString());
        if (code == QLatin1String("bad-message"))
            return badMessageError(m.value(QLatin1String("about")).toString(),
                                   m.value(QLatin1String("message")).toString());
        if (code == QLatin1String("seal-failed"))
            return sealFailedError(m.value(QLatin1String("message")).toString());
        return noPadMessage(m.value(QLatin1String("reason")).toString(),
                            m.value(QLatin1String("message")).toString());
    }
    return QStringLiteral("(the service writes no %1)").arg(type);
}

// The ids, user and details the document's examples use.
constexpr quint16 kDocVendor = 0xf042, kDocProduct = 0x0042;
const QString kDocUser = QStringLiteral("ana");

int numberBefore(const QString &text, const QString &after)
{
    const QRegularExpression re(QStringLiteral("([0-9][0-9,]*) ") +
                                QRegularExpression::escape(after));
    const QRegularExpressionMatch match = re.match(text);
    return match.hasMatch() ? match.captured(1).remove(QLatin1Char(',')).toInt() : -1;
}

} // namespace

// docs/protocol.md held against the code: its tables of close codes, of the reasons of
// PadxError, of the keywords and the replies, its examples of each message and its bounds. A
// changed code and a wrong document both fail here.
class TestProtocolDoc : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(!doc().isEmpty(), "docs/protocol.md could not be read"); }

    void closeCodes()
    {
        const QList<QStringList> rows = tableOf(section(QStringLiteral("### Close codes")));
        QVERIFY(!rows.isEmpty());
        std::set<std::pair<int, QString>> documented, used;
        for (const QStringList &row : rows) {
            QCOMPARE(row.size(), 3);
            bool ok = false;
            const int code = row[0].toInt(&ok);
            QVERIFY2(ok, qPrintable(row[0]));
            const QString reason = row[1] == QLatin1String("(empty)") ? QString() : quoted(row[1]);
            QVERIFY2(documented.insert({code, reason}).second, qPrintable(row.join('|')));
        }
        for (const PageClose &close : pageCloses())
            used.insert({close.code, QString::fromLatin1(close.reason)});
        const auto text = [](const std::set<std::pair<int, QString>> &closes) {
            QStringList out;
            for (const auto &close : closes)
                out << QStringLiteral("%1 \"%2\"").arg(close.first).arg(close.second);
            return out;
        };
        QCOMPARE(text(documented), text(used));
        // The busy close that the PadxBusy section names.
        QVERIFY(used.count({kBusyCloseCode, busyCloseReason()}));
        QVERIFY(section(QStringLiteral("#### `PadxBusy`"))
                    .join(' ')
                    .contains(QStringLiteral("code **%1** and reason `%2`")
                                  .arg(kBusyCloseCode)
                                  .arg(busyCloseReason())));
    }

    void padErrorReasons()
    {
        const QList<QStringList> rows = tableOf(section(QStringLiteral("#### `PadxError`")));
        QStringList documented;
        for (const QStringList &row : rows) {
            QCOMPARE(row.size(), 2);
            documented << quoted(row[0]);
        }
        const QList<PadFailure> failures{PadFailure::NotAttached, PadFailure::NoInterface,
                                         PadFailure::Access, PadFailure::OpenFailed,
                                         PadFailure::UsbError};
        QStringList reasons;
        for (PadFailure failure : failures)
            reasons << padFailureReason(failure);
        QCOMPARE(documented, reasons);
        QCOMPARE(padFailureReason(PadFailure::None), QString());

        // Each message as padx42 --check writes it, for the document's ids, user and details.
        for (int i = 0; i < rows.size(); ++i) {
            PadOpenResult result;
            result.failure = failures[i];
            result.hidInterfaces = QStringLiteral("0");
            result.detail = failures[i] == PadFailure::Access ? QStringLiteral("LIBUSB_ERROR_ACCESS")
                                                              : QStringLiteral("LIBUSB_ERROR_IO");
            QCOMPARE(quoted(rows[i][1]),
                     padFailureText(result, kDocVendor, kDocProduct, kDocUser));
        }
    }

    // Every example of a message the service sends is what the service writes for its values,
    // byte for byte; each message of the code has its example.
    void serviceMessages()
    {
        QStringList headings;
        for (const QString &line : section(QStringLiteral("## Protocol 2")))
            if (line.startsWith(QLatin1String("#### `Padx")))
                headings << quoted(line);
        const QStringList sent{"PadxHello", "PadxInk", "PadxClear", "PadxSignData",
                               "PadxSealed", "PadxPad", "PadxBusy", "PadxError"};
        QCOMPARE(headings, sent);
        QStringList types;
        for (const QString &example :
             {helloMessage({}), inkMessage({}), clearMessage(), signDataMessage({}, 0),
              sealedMessage(QByteArray("\x30\x80", 2)), padMessage(true), busyMessage(),
              unknownMessageError(QStringLiteral("PadxFoo")),
              noPadMessage(QStringLiteral("access"), QString())}) {
            const QString type = object(example).value(QLatin1String("typeName")).toString();
            if (!types.contains(type))
                types << type;
        }
        QCOMPARE(types, sent);

        int examples = 0;
        for (const QString &heading : headings) {
            const QStringList blocks = jsonBlocks(section(QStringLiteral("#### `%1`").arg(heading)));
            QVERIFY2(!blocks.isEmpty(), qPrintable(heading));
            for (const QString &example : blocks) {
                QCOMPARE(writtenByTheService(example), example);
                ++examples;
            }
        }
        // The no-pad example names a failure as padx42 --check does.
        PadOpenResult notAttached;
        notAttached.failure = PadFailure::NotAttached;
        QVERIFY(jsonBlocks(section(QStringLiteral("#### `PadxError`")))
                    .contains(noPadMessage(
                        padFailureReason(PadFailure::NotAttached),
                        padFailureText(notAttached, kDocVendor, kDocProduct, kDocUser))));
        QVERIFY(examples >= sent.size());
    }

    void pageMessages()
    {
        const QList<QStringList> rows = tableOf(
            section(QStringLiteral("### Page to service"), QStringLiteral("## Protocol 2")));
        QCOMPARE(rows.size(), 3);
        QCOMPARE(parsePage2Message(quoted(rows[0][0])).kind, Page2Message::Clear);
        QCOMPARE(parsePage2Message(quoted(rows[0][0])).typeName, QStringLiteral("PadxClear"));
        // The bind as the table writes it, with a document's 64 hex digits in place.
        const QString bind = quoted(rows[1][0]).replace(QStringLiteral("<64 hex>"),
                                                         QString(64, QLatin1Char('a')));
        QCOMPARE(parsePage2Message(bind).kind, Page2Message::Bind);
        // Every other Padx message is unknown, the service's own names among them.
        for (const char *name : {"PadxHello", "PadxInk", "PadxFoo"})
            QCOMPARE(parsePage2Message(QStringLiteral("{\"typeName\":\"%1\"}").arg(name)).kind,
                     Page2Message::Unknown);
    }

    // The first protocol: the keywords in the order the table lists them, and each reply.
    void protocol1()
    {
        const QList<QStringList> keywords = tableOf(section(QStringLiteral("### Page to service")));
        QCOMPARE(keywords.size(), 4);
        const QList<WebCommand> order{WebCommand::CloseSocket, WebCommand::CloseSign,
                                      WebCommand::StartSign, WebCommand::None};
        for (int i = 0; i < 3; ++i)
            QCOMPARE(findCommand(quoted(keywords[i][0])), order[i]);
        QCOMPARE(findCommand(QStringLiteral("none of them")), order[3]);
        QVERIFY(keywords[1][1].contains(QLatin1Char('`') + closeSignReply() + QLatin1Char('`')));

        QString replyText;
        for (const QStringList &row : tableOf(section(QStringLiteral("### Service to page"))))
            replyText += row.join(QLatin1Char('|')) + QLatin1Char('\n');
        for (const QString &reply :
             {eventReply(PadEvent::Confirmed), eventReply(PadEvent::ConfirmedUnsigned),
              eventReply(PadEvent::Cancelled), imageReply("<base64 PNG>")})
            QVERIFY2(replyText.contains(QLatin1Char('`') + reply + QLatin1Char('`')),
                     qPrintable(reply));
    }

    // The numbers the text gives for the service's bounds.
    void bounds()
    {
        const QString p2 = section(QStringLiteral("## Protocol 2")).join(QLatin1Char(' '));
        QCOMPARE(numberBefore(p2, QStringLiteral("ms (125 a second)")),
                 Protocol2Page::kInkIntervalMs);
        QCOMPARE(numberBefore(p2, QStringLiteral("a second)")), 1000 / Protocol2Page::kInkIntervalMs);
        QCOMPARE(numberBefore(p2, QStringLiteral("points (an hour")),
                 int(Protocol2Page::kSignDataCap));
        QVERIFY(p2.contains(QStringLiteral("the service looks twice a second")));
        QVERIFY(section(QStringLiteral("### Close codes"))
                    .join(' ')
                    .contains(QStringLiteral("at once (%1)").arg(ChatServer::kMaxConnections)));
        QCOMPARE(Protocol2Page::kPadPollMs, 500);
        const QString frames = section(QStringLiteral("### Frames")).join(QLatin1Char(' '));
        QCOMPARE(numberBefore(frames, QStringLiteral("s after its last bytes came")) * 1000,
                 FrameMendTap::kFrameWaitMs);
        QCOMPARE(numberBefore(frames, QStringLiteral("MiB: 1009")) * quint64(1024 * 1024),
                 ChatServer::kMaxIncomingBytes);
        QVERIFY(frames.contains(QStringLiteral("the reason `%1`")
                                    .arg(QLatin1String(FrameMendTap::kUnmaskedFrameCloseReason))));
    }
};

QTEST_GUILESS_MAIN(TestProtocolDoc)
#include "tst_protocoldoc.moc"
