/*
 * Checks the lookup of the user behind the far end of a loopback TCP connection, and the decision
 * whether that user may be served. The parsing and matching tests work on fixed table text, so
 * their answers do not depend on what runs on the machine. Their expected owners are tied to the
 * rows of that text by port number, so a changed row means a changed expectation. The last test
 * opens a real connection in this process and puts the same question to the kernel and to the live
 * tables, first while the connection stands and then after it has ended.
 */
#include "web/peerowner.h"

#include <QtTest>

#include <QTcpServer>
#include <QTcpSocket>

#include <sys/socket.h>
#include <unistd.h>

// Both types are columns of the data tables, and addColumn and QFETCH need a meta type for a
// column's type. The macro specialises a Qt template, so it has to stand at global scope, outside
// the unnamed namespace.
Q_DECLARE_METATYPE(std::optional<uint>)
Q_DECLARE_METATYPE(QHostAddress)

namespace {

// Rows as the kernel prints them. Port 12349 is 303D; 127.0.0.1 is 0100007F, ::1 is
// 00000000000000000000000001000000 and ::ffff:127.0.0.1 is 0000000000000000FFFF00000100007F (each
// 32-bit word in this machine's byte order, here little-endian).
const QByteArray kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    // the service's listening socket and its end of the connection from port A1B2
    "   0: 0100007F:303D 00000000:0000 0A 00000000:00000000 00:00000000 00000000  4242        0 "
    "5186 1 00000000a47aa7a9 100 0 0 10 0\n"
    "   1: 0100007F:303D 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000  4242        0 "
    "5190 1 00000000c0ffee00 20 4 30 10 -1\n"
    // the peer of user 1001
    "   2: 0100007F:A1B2 0100007F:303D 01 00000000:00000000 00:00000000 00000000  1001        0 "
    "5191 1 00000000c0ffee01 20 4 30 10 -1\n"
    // a connection of root's
    "   3: 0100007F:C001 0100007F:303D 01 00000000:00000000 00:00000000 00000000     0        0 "
    "5192 1 00000000c0ffee02 20 4 30 10 -1\n"
    // an old connection from port C000, over: the kernel shows uid 0 and no inode
    "   4: 0100007F:C000 0100007F:303D 06 00000000:00000000 03:00000e3a 00000000     0        0 "
    "0 3 00000000c0ffee03\n"
    // user 1005's port A1B3 is connected to another server (port 8080), not to this one
    "   5: 0100007F:A1B3 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1005        0 "
    "5193 1 00000000c0ffee04 20 4 30 10 -1\n"
    // user 1006 on 127.0.0.2
    "   6: 0200007F:A1B2 0100007F:303D 01 00000000:00000000 00:00000000 00000000  1006        0 "
    "5194 1 00000000c0ffee05 20 4 30 10 -1\n"
    // not rows: cut short, and nonsense
    "   7: 0100007F:A1B4 0100007F:303D 01 00000000:00000000\n"
    "   8: zz00007F:A1B5 0100007F:303D 01 00000000:00000000 00:00000000 00000000  1007        0 "
    "5195 1\n"
    "   9: 0100007F:A1B6 0100007F:303D 01 00000000:00000000 00:00000000 00000000  uid        0 "
    "5196 1\n"
    // two rows with the same ends and different owners: no answer rather than a guess
    "  10: 0100007F:A1B7 0100007F:303D 01 00000000:00000000 00:00000000 00000000  1008        0 "
    "5197 1\n"
    "  11: 0100007F:A1B7 0100007F:303D 01 00000000:00000000 00:00000000 00000000     0        0 "
    "5198 1\n";

// The ports are spread over the two texts on purpose: B000 and D000 occur only here and A1B2 only
// in kTcp. The rows that ask for a port over the wrong address family rely on that, so a new row
// should not reuse one of these ports.
const QByteArray kTcp6 =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    // the service on ::1 and the peer of user 1002 on ::1, port B000
    "   0: 00000000000000000000000001000000:303D 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000  4242        0 6001 1 00000000a47aa7b0 100 0 0 10 0\n"
    "   1: 00000000000000000000000001000000:B000 00000000000000000000000001000000:303D 01 "
    "00000000:00000000 00:00000000 00000000  1002        0 6002 1 00000000a47aa7b1 20 4 30 10 "
    "-1\n"
    // an IPv6 socket of user 1003 that reached 127.0.0.1: the service sees 127.0.0.1:D000
    "   2: 0000000000000000FFFF00000100007F:D000 0000000000000000FFFF00000100007F:303D 01 "
    "00000000:00000000 00:00000000 00000000  1003        0 6003 1 00000000a47aa7b2 20 4 30 10 "
    "-1\n";

// The addresses as the service sees them. The peer on port D000 is asked for with v4 too, although
// its row is in the IPv6 table.
const QHostAddress v4(QStringLiteral("127.0.0.1"));
const QHostAddress v6(QStringLiteral("::1"));

} // namespace

// Each test slot here has a _data twin; Qt Test runs the slot once for each row the twin adds. The
// fixture keeps no members, so no row depends on an earlier one.
class TestPeerOwner : public QObject
{
    Q_OBJECT

private slots:
    void procNetAddress_data()
    {
        QTest::addColumn<QByteArray>("hex");
        QTest::addColumn<QString>("address"); // empty: not an address
        QTest::addRow("127.0.0.1") << QByteArray("0100007F") << QStringLiteral("127.0.0.1");
        QTest::addRow("0.0.0.0") << QByteArray("00000000") << QStringLiteral("0.0.0.0");
        // All four bytes differ here, so a wrong byte order shows: 0302010A is read as the bytes
        // 03 02 01 0A and turned round to 0A 01 02 03, which is 10.1.2.3.
        QTest::addRow("10.1.2.3") << QByteArray("0302010A") << QStringLiteral("10.1.2.3");
        QTest::addRow("::1") << QByteArray("00000000000000000000000001000000")
                             << QStringLiteral("::1");
        QTest::addRow("::ffff:127.0.0.1 stays as the table has it")
            << QByteArray("0000000000000000FFFF00000100007F")
            << QStringLiteral("::ffff:127.0.0.1");
        // The bytes turn within each group of eight digits, not over the whole address: 130242FD
        // becomes FD420213, the start of fd42:213, and the last group 01000000 becomes 00000001.
        QTest::addRow("fd42:213::1") << QByteArray("130242FD000000000000000001000000")
                                     << QStringLiteral("fd42:213::1");
        QTest::addRow("lower-case digits") << QByteArray("0100007f") << QStringLiteral("127.0.0.1");
        QTest::addRow("too short") << QByteArray("0100007") << QString();
        // Ten digits whose first eight would be a valid 127.0.0.1. Only 8 or 32 digits make an
        // address, so a good beginning is not enough.
        QTest::addRow("between the two lengths") << QByteArray("0100007F00") << QString();
        QTest::addRow("not hex") << QByteArray("0100007G") << QString();
        QTest::addRow("empty") << QByteArray() << QString();
    }
    void procNetAddress()
    {
        QFETCH(QByteArray, hex);
        QFETCH(QString, address);
        // The leading :: picks the free function; without it the name would mean this slot. The
        // other slots named after the function they test do the same.
        const QHostAddress parsed = ::procNetAddress(hex);
        // A null address is the parser's refusal; it is turned into the empty text that the table
        // uses for it.
        QCOMPARE(parsed.isNull() ? QString() : parsed.toString(), address);
    }

    void socketOwner_data()
    {
        QTest::addColumn<QHostAddress>("peer");
        // An int, because literals such as 0xA1B2 are ints and a value streamed into a row must
        // have exactly its column's type. The slot narrows it to quint16.
        QTest::addColumn<int>("peerPort");
        QTest::addColumn<QHostAddress>("self");
        QTest::addColumn<std::optional<uint>>("owner");
        QTest::addRow("IPv4: the peer's row") << v4 << 0xA1B2 << v4 << std::optional<uint>(1001);
        // Uid 0 is a real answer and has to stay distinct from an empty optional, which means that
        // no owner was found.
        QTest::addRow("IPv4: root's program") << v4 << 0xC001 << v4 << std::optional<uint>(0);
        QTest::addRow("IPv6: the peer's row on ::1")
            << v6 << 0xB000 << v6 << std::optional<uint>(1002);
        QTest::addRow("an IPv6 socket that reached 127.0.0.1: its row is v4-mapped in tcp6")
            << v4 << 0xD000 << v4 << std::optional<uint>(1003);
        QTest::addRow("the peer given v4-mapped finds the IPv4 row")
            << QHostAddress(QStringLiteral("::ffff:127.0.0.1")) << 0xA1B2 << v4
            << std::optional<uint>(1001);
        QTest::addRow("missing row: nobody") << v4 << 0xE000 << v4 << std::optional<uint>();
        // Port B000 does exist, but on ::1 in the other table, so a match by port alone would
        // wrongly give 1002.
        QTest::addRow("the IPv6 peer's port over IPv4: nobody")
            << v4 << 0xB000 << v4 << std::optional<uint>();
        QTest::addRow("the IPv4 peer's port over IPv6: nobody")
            << v6 << 0xA1B2 << v6 << std::optional<uint>();
        // Row 4 matches in both addresses and ports; only its state 06 rules it out. Its uid
        // column says 0, and root is an allowed owner, so taking the row at its word would let the
        // peer in.
        QTest::addRow("a connection that is over (TIME_WAIT, shown as root's): nobody")
            << v4 << 0xC000 << v4 << std::optional<uint>();
        // Row 5 has the right local end, but its remote port is 1F90, which is 8080, so the remote
        // end has to be compared as well.
        QTest::addRow("the port is connected elsewhere, not to the service: nobody")
            << v4 << 0xA1B3 << v4 << std::optional<uint>();
        // Rows 2 and 6 share the port A1B2 and the remote end; the local address alone separates
        // user 1001 from user 1006.
        QTest::addRow("another loopback address with the same port: its own owner")
            << QHostAddress(QStringLiteral("127.0.0.2")) << 0xA1B2 << v4
            << std::optional<uint>(1006);
        QTest::addRow("a row cut short: nobody") << v4 << 0xA1B4 << v4 << std::optional<uint>();
        QTest::addRow("a row with an address that is no address: nobody")
            << v4 << 0xA1B5 << v4 << std::optional<uint>();
        QTest::addRow("a row without a number for its uid: nobody")
            << v4 << 0xA1B6 << v4 << std::optional<uint>();
        // Rows 10 and 11 name 1008 and 0. Taking the first or the last match would make the answer
        // depend on the order of the table.
        QTest::addRow("two rows that disagree: nobody")
            << v4 << 0xA1B7 << v4 << std::optional<uint>();
    }
    void socketOwner()
    {
        QFETCH(QHostAddress, peer);
        QFETCH(int, peerPort);
        QFETCH(QHostAddress, self);
        QFETCH(std::optional<uint>, owner);
        QCOMPARE(::socketOwner(kTcp, kTcp6, peer, quint16(peerPort), self, 12349), owner);
        // Without the tables there is nobody to find.
        QCOMPARE(::socketOwner(QByteArray(), QByteArray(), peer, quint16(peerPort), self, 12349),
                 std::optional<uint>());
    }

    // The rule has two ways in: the owner equals the service's user, or the owner is root.
    // Anything else is refused, an unknown owner included.
    void isPeerOwnerAllowed_data()
    {
        QTest::addColumn<std::optional<uint>>("owner");
        QTest::addColumn<uint>("service");
        QTest::addColumn<bool>("allowed");
        QTest::addRow("the service's own user") << std::optional<uint>(1000) << 1000u << true;
        QTest::addRow("root") << std::optional<uint>(0) << 1000u << true;
        QTest::addRow("another user") << std::optional<uint>(1001) << 1000u << false;
        // An empty optional must not be read as uid 0, or every failed lookup would count as root.
        QTest::addRow("an owner that cannot be found") << std::optional<uint>() << 1000u << false;
        QTest::addRow("a service run by root: root") << std::optional<uint>(0) << 0u << true;
        QTest::addRow("a service run by root: a user") << std::optional<uint>(1000) << 0u << false;
    }
    void isPeerOwnerAllowed()
    {
        QFETCH(std::optional<uint>, owner);
        QFETCH(uint, service);
        QFETCH(bool, allowed);
        QCOMPARE(::isPeerOwnerAllowed(owner, service), allowed);
    }

    // A connection of this process over loopback is found as its user's, by asking the kernel
    // and in the tables alike; once the peer has gone, or its connection is over (TIME_WAIT,
    // which the kernel shows as root's), by neither.
    void aConnectionOfThisProcess_data()
    {
        QTest::addColumn<QHostAddress>("address");
        QTest::addColumn<QString>("peerEnds"); // "aborts": RST, no row left; "closes": TIME_WAIT
        // One row for each pairing of address family and ending, four in all. addRow takes a
        // printf format here, so the address goes into the row's name.
        for (const QHostAddress &address : {v4, v6}) {
            const QString name = address.toString();
            QTest::addRow("%s, the peer aborts", qPrintable(name))
                << address << QStringLiteral("aborts");
            QTest::addRow("%s, the peer closes first", qPrintable(name))
                << address << QStringLiteral("closes");
        }
    }
    void aConnectionOfThisProcess()
    {
        QFETCH(QHostAddress, address);
        QFETCH(QString, peerEnds);
        QTcpServer server;
        // Port 0 lets the system choose a free one. A machine without IPv6 loopback cannot listen
        // on ::1, which is a reason to skip the row and not to fail it.
        if (!server.listen(address, 0))
            QSKIP("no such loopback address here");
        QTcpSocket client;
        client.connectToHost(address, server.serverPort());
        QVERIFY(client.waitForConnected(5000));
        QVERIFY(server.waitForNewConnection(5000));
        QTcpSocket *accepted = server.nextPendingConnection();
        QVERIFY(accepted);
        // Copied now because the lookups are repeated after the accepted socket has been deleted,
        // and a disconnected socket no longer reports its peer.
        const QHostAddress peer = accepted->peerAddress(), self = accepted->localAddress();
        const quint16 peerPort = accepted->peerPort(), selfPort = accepted->localPort();
        // Starts false, so the check after the first kernel lookup shows that the call itself set
        // it.
        bool answered = false;
        QCOMPARE(peerOwnerFromKernel(peer, peerPort, self, selfPort, answered),
                 std::optional<uint>(::getuid()));
        QVERIFY(answered);
        QCOMPARE(peerOwnerFromTables(peer, peerPort, self, selfPort),
                 std::optional<uint>(::getuid()));
        // The other way round is the service's own end, not the peer's.
        QCOMPARE(peerOwner(self, selfPort, peer, peerPort), std::optional<uint>(::getuid()));

        if (peerEnds == QLatin1String("aborts")) {
            // A reset: no TIME_WAIT, no row at all.
            const linger reset = {1, 0};
            // The option has to be set while the descriptor is still open, so before abort()
            // closes it. With lingering on and a time of zero, closing sends a reset instead of
            // the usual FIN.
            QCOMPARE(::setsockopt(int(client.socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset,
                                  sizeof reset),
                     0);
            client.abort();
        } else {
            // The side that closes first is the one that goes into TIME_WAIT, so the client must
            // start. Waiting until the accepted socket is unconnected lets the server's end close
            // in its turn, which completes the exchange.
            client.disconnectFromHost();
            QTRY_COMPARE(accepted->state(), QAbstractSocket::UnconnectedState);
        }
        delete accepted;
        // The kernel may take a moment to drop or change the row, so this lookup is repeated until
        // it finds nobody. The two that follow then need a single try.
        QTRY_COMPARE(peerOwnerFromTables(peer, peerPort, self, selfPort), std::optional<uint>());
        QCOMPARE(peerOwnerFromKernel(peer, peerPort, self, selfPort, answered),
                 std::optional<uint>());
        QVERIFY(answered);
        QCOMPARE(peerOwner(peer, peerPort, self, selfPort), std::optional<uint>());
    }
};

// The sockets and the QTRY macros need an event loop but no display, so a QCoreApplication is
// enough.
QTEST_GUILESS_MAIN(TestPeerOwner)
#include "tst_peerowner.moc"
