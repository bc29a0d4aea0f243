// Where padx42 finds the port: the keeper's socket only in root's own directory, and what
// --check names as a problem.
#include "app/portplace.h"

#include <QTemporaryDir>
#include <QtTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// Tests three functions whose results feed one another: PortKeeper::place() judges a directory,
// and the Place it yields is an input of portPlaceLine() and of portSquatters(), whose findings
// squatterProblem() words. Only the test of place() touches the disk, building real files with
// real owners, so it needs root; the other two work on values made in memory. The metatype
// declarations let the enum and the holder list pass through QTest's columns and QFETCH.
Q_DECLARE_METATYPE(PortKeeper::Place)
Q_DECLARE_METATYPE(PortHolder)

namespace {
// Rows write a holder whose process can't be seen as pid -1 with an empty program; the expected
// text then says so in place of pid and name.
PortHolder holder(uint uid, qint64 pid, const QString &program, const QString &address)
{
    PortHolder h;
    h.uid = uid;
    h.pid = pid;
    h.program = program;
    h.address = address;
    return h;
}

// Binding is what creates the socket's file, and closing the descriptor does not remove it. Nobody
// listens on it afterwards, so place() has only the file itself to go by. If socket() fails,
// bind() fails on -1 and the result is false.
bool makeSocket(const QString &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    // Copies at most the size of sun_path and always ends it with NUL, so a temporary path that is
    // too long is cut rather than written past the array.
    qstrncpy(a.sun_path, QFile::encodeName(path).constData(), sizeof a.sun_path);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}
} // namespace

class TestPortPlace : public QObject
{
    Q_OBJECT

private slots:
    // 0755 leaves writing to the owner alone. 0775 adds the group's bit 0020 and 0777 both 0022;
    // either one makes a socket of root's count as Absent, since someone else could have put it
    // there.
    void place_data()
    {
        QTest::addColumn<QString>("layout"); // what the directory holds, see place()
        QTest::addColumn<int>("dirMode");
        QTest::addColumn<uint>("owner"); // of the socket or the takeover file
        QTest::addColumn<PortKeeper::Place>("expected");
        using P = PortKeeper::Place;
        QTest::newRow("root's socket in root's directory") << "socket" << 0755 << 0u << P::Socket;
        QTest::newRow("a directory others may write to") << "socket" << 0777 << 0u << P::Absent;
        QTest::newRow("a directory its group may write to") << "socket" << 0775 << 0u << P::Absent;
        QTest::newRow("a socket of another user") << "socket" << 0755 << 4242u << P::Absent;
        // Root owns this file and its directory, so only the file's type can lead to Absent.
        QTest::newRow("a file where the socket should be")
            << "file-as-socket" << 0755 << 0u << P::Absent;
        QTest::newRow("the takeover file") << "takeover" << 0755 << 0u << P::Coming;
        QTest::newRow("a takeover file of another user")
            << "takeover" << 0755 << 4242u << P::Absent;
        // With both present the socket wins: the takeover file means Coming only as long as there
        // is no socket.
        QTest::newRow("socket and takeover file") << "both" << 0755 << 0u << P::Socket;
        QTest::newRow("an empty directory") << "empty" << 0755 << 0u << P::Absent;
        QTest::newRow("no directory") << "none" << 0755 << 0u << P::Absent;
    }

    // Lays out one directory per row, under a temporary one that is removed at the end. As the
    // test runs as root, the directory is root's in each layout that has one; the owner column
    // changes only the entries inside.
    void place()
    {
        // Giving files to uid 4242 takes root's rights, and without root the directory would
        // belong to the wrong user for the rows that expect Socket or Coming.
        if (::getuid() != 0)
            QSKIP("needs root: the keeper's directory is root's");
        QFETCH(QString, layout);
        QFETCH(int, dirMode);
        QFETCH(uint, owner);
        QFETCH(PortKeeper::Place, expected);
        QTemporaryDir top;
        QVERIFY(top.isValid());
        const QString dir = top.path() + QStringLiteral("/padx42");
        if (layout != QLatin1String("none")) {
            QVERIFY(QDir().mkdir(dir));
            // Set apart from mkdir, whose mode the umask cuts: under 022 a wished 0777 would end
            // as 0755, and the rows on writable directories would test nothing.
            QCOMPARE(::chmod(QFile::encodeName(dir).constData(), mode_t(dirMode)), 0);
        }
        const QString socketPath = dir + QStringLiteral("/portd.sock");
        const QString takeover = dir + QStringLiteral("/takeover");
        QStringList made;
        if (layout == QLatin1String("socket") || layout == QLatin1String("both")) {
            QVERIFY(makeSocket(socketPath));
            made << socketPath;
        }
        // "both" passes this block and the one before it, so it gets two entries. "file-as-socket"
        // puts an ordinary file under the socket's name.
        if (layout == QLatin1String("takeover") || layout == QLatin1String("both") ||
            layout == QLatin1String("file-as-socket")) {
            const QString path = layout == QLatin1String("file-as-socket") ? socketPath : takeover;
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            made << path;
        }
        // Only what this row made changes hands; "empty" and "none" leave the list empty. lchown
        // acts on the entry itself and would not follow a link.
        for (const QString &path : made)
            QCOMPARE(::lchown(QFile::encodeName(path).constData(), owner, owner), 0);
        QCOMPARE(PortKeeper::place(dir), expected);
    }

    void lines_data()
    {
        QTest::addColumn<PortKeeper::Place>("place");
        QTest::addColumn<QString>("expected");
        QTest::newRow("keeper") << PortKeeper::Place::Socket
                                << "port: held by the system for this user";
        QTest::newRow("none") << PortKeeper::Place::Absent << "port: this service listens itself";
        QTest::newRow("takeover")
            << PortKeeper::Place::Coming
            << "port: the system takes the port once older services let go of it";
    }

    void lines()
    {
        QFETCH(PortKeeper::Place, place);
        QFETCH(QString, expected);
        QCOMPARE(portPlaceLine(place), expected);
    }

    // Who holds 12349, as service of uid 1001 sees it.
    void squatters_data()
    {
        QTest::addColumn<QVector<PortHolder>>("holders");
        QTest::addColumn<PortKeeper::Place>("place");
        QTest::addColumn<QString>("problem"); // empty: none
        // The same holder appears with all three places: uid 0 with no visible process is taken
        // for the system only where the place is Socket or Coming.
        const PortHolder system = holder(0, -1, QString(), QStringLiteral("127.0.0.1"));
        const PortHolder own =
            holder(1001, 77, QStringLiteral("padx42"), QStringLiteral("127.0.0.1"));
        const PortHolder seen =
            holder(1002, 345, QStringLiteral("python3"), QStringLiteral("127.0.0.1"));
        // On ::1, unlike the others, so that the text must take its address from the holder it
        // names.
        const PortHolder unseen = holder(1002, -1, QString(), QStringLiteral("::1"));
        using P = PortKeeper::Place;
        QTest::newRow("the system's sockets")
            << QVector<PortHolder>{system, system} << P::Socket << QString();
        QTest::newRow("the system's sockets while the package takes the port over")
            << QVector<PortHolder>{system} << P::Coming << QString();
        // Of the two holders only uid 1002 is left over: the takeover excuses root's sockets, not
        // a stranger beside them.
        QTest::newRow("a squatter beside the system's sockets during the takeover")
            << QVector<PortHolder>{system, seen} << P::Coming
            << "port 12349 is held by another user: uid 1002 (pid 345, python3) on 127.0.0.1";
        QTest::newRow("this user's own service")
            << QVector<PortHolder>{own} << P::Absent << QString();
        QTest::newRow("nobody") << QVector<PortHolder>{} << P::Absent << QString();
        QTest::newRow("a squatter where the keeper is not")
            << QVector<PortHolder>{seen} << P::Absent
            << "port 12349 is held by another user: uid 1002 (pid 345, python3) on 127.0.0.1";
        QTest::newRow("a squatter not visible, beside the system's sockets")
            << QVector<PortHolder>{system, unseen} << P::Socket
            << "port 12349 is held by another user: uid 1002 (its process is not visible to you) "
               "on ::1";
        // Differs from the takeover row above in the place alone. With Absent no keeper accounts
        // for uid 0, so it is reported like any other foreign user.
        QTest::newRow("root's program without a keeper is no system's")
            << QVector<PortHolder>{system} << P::Absent
            << "port 12349 is held by another user: uid 0 (its process is not visible to you) on "
               "127.0.0.1";
    }

    // 1001 is the uid that asks, which is why the holder "own" is no problem in its row.
    void squatters()
    {
        QFETCH(QVector<PortHolder>, holders);
        QFETCH(PortKeeper::Place, place);
        QFETCH(QString, problem);
        const QVector<PortHolder> found = portSquatters(holders, place, 1001);
        // No squatters is mapped to an empty string here, so squatterProblem() is called only with
        // at least one holder.
        QCOMPARE(found.isEmpty() ? QString() : squatterProblem(12349, found), problem);
    }
};

// Runs with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestPortPlace)
#include "tst_portplace.moc"
