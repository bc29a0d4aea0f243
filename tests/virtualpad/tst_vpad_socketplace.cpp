// The control socket's place and owner: pen lines (a signature) never go to a socket, or through
// a folder, of another user, on the server's side (the preload library) and the client's
// (padx42-vpadctl), with the default place and with an explicit path. Run in a mount namespace of
// its own (isolated.sh), so /tmp is the test's: sockets of another user are planted there as
// another user would, which takes root (the rules themselves are checked without).

#include "tests/common/childprocess.h"
#include "virtualpad/socket_path.h"

#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Checks the place and owner rules twice: as plain functions over made-up stat values, then by
// running the real programs against sockets and folders planted in /tmp. In the planted tests,
// makeFolder() comes first, then a Planted listener whose ok must be checked, then the program
// under test with an environment built from cleanEnv(). The listener runs in a forked child and
// passes on what it was sent through a pipe, so the client test can prove that nothing arrived as
// well as read the refusal. The rows reuse the same fixed paths, so init() has to clear them
// before each one.
constexpr uid_t kOther = 65534; // nobody: another user of this machine

// Sets the two fields the rows vary, the mode and the owner, and leaves the rest zero. The word
// struct is needed because stat is also the name of a function.
struct stat statOf(mode_t type, mode_t mode, uid_t owner)
{
    struct stat st;
    std::memset(&st, 0, sizeof st);
    st.st_mode = type | mode;
    st.st_uid = owner;
    return st;
}

// A listener another user planted: bound at path by this process, the file then given to
// fileOwner, listening as listenAs (the user the kernel names to whoever connects). Each
// connection's bytes go, in order, to a pipe; received() reads them up to a last connection of
// the test's own that sends "END".
class Planted
{
public:
    // The order matters. This process binds the socket and gives the file away while it still has
    // the rights to, then the child changes user before it calls listen(): Linux reports to a
    // connecting client the credentials held at listen(), not those of the file's owner. The two
    // users can therefore differ, as in the "peer" row. On an early return ok stays false.
    Planted(const QByteArray &where, uid_t fileOwner, uid_t listenAs) : path(where)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        // The zeroed struct and the copy of at most size - 1 bytes keep sun_path terminated.
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.constData(), sizeof addr.sun_path - 1);
        // bind() creates the socket file and fails if the path already exists, so a leftover of an
        // earlier row would stop this one here.
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (listener < 0 ||
            ::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            ::chown(path.constData(), fileOwner, fileOwner) != 0 ||
            ::chmod(path.constData(), 0666) != 0)
            return;
        // The child leaves through _exit() or a signal, so it runs none of the destructors or exit
        // handlers it shares with the test process.
        pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(fds[0]);
            // Groups change before users: once the user is no longer root, the process may not
            // change its group. "R" is written after listen() has succeeded, so whoever reads it
            // knows that a connection will be taken.
            if (::setresgid(listenAs, listenAs, listenAs) != 0 ||
                ::setresuid(listenAs, listenAs, listenAs) != 0 || ::listen(listener, 8) != 0 ||
                ::write(fds[1], "R", 1) != 1) // listening now
                ::_exit(1);
            // Connections are served one at a time, each read to its end before the next is
            // accepted. That is what puts the bytes in the pipe in connection order, and what
            // makes a final "END" prove that the earlier connections have been drained.
            for (;;) {
                const int fd = ::accept(listener, nullptr, nullptr);
                char chunk[512];
                ssize_t n;
                while (fd >= 0 && (n = ::read(fd, chunk, sizeof chunk)) > 0)
                    if (::write(fds[1], chunk, size_t(n)) != n)
                        ::_exit(1);
                if (fd >= 0)
                    ::close(fd);
            }
        }
        ::close(fds[1]);
        ::close(listener);
        // The parent has closed its copy of the write end, so if the child dies the pipe reports
        // end of file instead of staying silent.
        out = fds[0];
        // Ready once the child listens, as the user it listens as.
        pollfd p{out, POLLIN, 0};
        // A child that failed to change user or to listen exits without writing; poll() then wakes
        // on the hang-up, read() returns 0 and ok becomes false without the full 10 s wait.
        char ready = 0;
        ok = pid > 0 && ::poll(&p, 1, 10000) == 1 && ::read(out, &ready, 1) == 1 && ready == 'R';
    }
    // Runs also when a failed check leaves the test early, so no listener outlives its row.
    // waitpid() reaps the child; the socket file stays for init() to remove.
    ~Planted()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            ::close(out);
    }
    // What the listener was sent before the test's own "END", within 10 s.
    QByteArray received()
    {
        // Call it once the program under test has finished: a connection made after this one would
        // come behind "END" and be missed. If the client sent nothing the pipe holds "END" and the
        // result is empty; if it had sent "ab" the pipe would hold "abEND" and the result would be
        // "ab".
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.constData(), sizeof addr.sun_path - 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            ::write(fd, "END", 3) != 3) {
            ::close(fd);
            // The failures return text rather than an empty array, because empty is what the
            // caller takes as "nothing was sent".
            return "(the planted listener cannot be reached)";
        }
        ::close(fd);
        QByteArray got;
        QElapsedTimer timer;
        timer.start();
        // The bytes may come in several pieces, so the end is looked for in all that has been
        // gathered. Polling for 100 ms at a time lets the 10 s limit be checked even when the pipe
        // is silent.
        while (!got.endsWith("END") && timer.elapsed() < 10000) {
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char chunk[512];
            const ssize_t n = ::read(out, chunk, sizeof chunk);
            // End of file here means the child has gone, so "END" can no longer come.
            if (n <= 0)
                break;
            got.append(chunk, int(n));
        }
        return got.endsWith("END") ? got.chopped(3) : "(no END from the planted listener)";
    }
    // False until the child has reported that it listens; no result of received() means anything
    // before that.
    bool ok = false;

private:
    QByteArray path;
    // Stays -1 until fork() succeeds. The destructor's test for a positive value matters, since
    // kill() with -1 signals every process the caller may signal.
    pid_t pid = -1;
    int out = -1;
};

// Starts from the real environment without the variables that could choose a place, so the outcome
// depends on the row and not on the session the tests run in. Rows that need one of them put it
// back.
QProcessEnvironment cleanEnv()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    env.remove(QStringLiteral("PADX42_VPAD_SOCKET"));
    env.remove(QStringLiteral("TMPDIR"));
    return env;
}

// mkdir() applies the umask, so chmod() sets the exact mode afterwards: with umask 022 a folder
// asked for as 0777 would come out as 0755 and the "open" row would no longer test a writable
// folder. It fails if the folder exists.
bool makeFolder(const QString &path, mode_t mode, uid_t owner)
{
    const QByteArray p = QFile::encodeName(path);
    return ::mkdir(p.constData(), mode) == 0 && ::chmod(p.constData(), mode) == 0 &&
           ::chown(p.constData(), owner, owner) == 0;
}

} // namespace

class VpadSocketPlace : public QObject
{
    Q_OBJECT

    const QString privateFolder = QStringLiteral("/tmp/padx42-vpad-%1").arg(::getuid());

    void needRoot()
    {
        // Root is needed to chown() files to user 65534 and to let the child of Planted become
        // that user.
        if (::geteuid() != 0)
            QSKIP("planting another user's socket takes root");
        if (!QFileInfo(QStringLiteral("/tmp")).isWritable())
            QSKIP("no /tmp of the test's own");
    }

private slots:
    // Qt Test calls this before each data row, not once per test function. Both mkdir() and bind()
    // fail on a path that exists, so what the last row left has to go first.
    void init()
    {
        QDir(privateFolder).removeRecursively();
        QDir(QStringLiteral("/tmp/planted")).removeRecursively();
        QFile::remove(QStringLiteral("/tmp/padx42-vpad-%1.sock").arg(::getuid()));
    }

    // The rules, for a process of user 1000.
    void rules_data()
    {
        // The peer rows leave type and mode at 0, since that rule takes only the user who
        // answered.
        QTest::addColumn<int>("what"); // 0 folder, 1 private folder, 2 socket, 3 peer
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("owner");
        QTest::addColumn<QString>("problem"); // a phrase of it; empty: none
        const int dir = S_IFDIR, sock = S_IFSOCK, link = S_IFLNK, reg = S_IFREG;
        QTest::addRow("folder of its own, 0700") << 0 << dir << 0700 << 1000 << "";
        QTest::addRow("root's folder, 0755") << 0 << dir << 0755 << 0 << "";
        // Writable by all, yet accepted: in a sticky folder users can't rename or delete each
        // other's entries. Without that bit the same write permission is refused, as the 0777 row
        // below shows.
        QTest::addRow("root's sticky /tmp, 1777") << 0 << dir << 01777 << 0 << "";
        QTest::addRow("another user's folder")
            << 0 << dir << 0700 << 1001 << "belongs to user 1001";
        // The sticky bit does not help here, because a folder's owner may still remove what others
        // put in it.
        QTest::addRow("another user's sticky folder")
            << 0 << dir << 01777 << 1001 << "belongs to user 1001";
        QTest::addRow("its own folder others may write")
            << 0 << dir << 0777 << 1000 << "may be written by others";
        // Write permission for the group alone is enough to refuse: 0775 lacks the write bit for
        // others but has the group's.
        QTest::addRow("root's folder its group may write")
            << 0 << dir << 0775 << 0 << "may be written by others";
        QTest::addRow("a file, not a folder") << 0 << reg << 0700 << 1000 << "is not a folder";
        // The private folder is held to a stricter rule: 0750 is refused although the group can't
        // write, and root's ownership, accepted for an ordinary folder, is refused too.
        QTest::addRow("private: its own, 0700") << 1 << dir << 0700 << 1000 << "";
        QTest::addRow("private: its own, 0750") << 1 << dir << 0750 << 1000 << "has mode 0750";
        QTest::addRow("private: root's") << 1 << dir << 0700 << 0 << "belongs to user 0";
        // The type is that of the link itself, as lstat() gives it, so what the link points to
        // plays no part.
        QTest::addRow("private: a link") << 1 << link << 0777 << 1000 << "symbolic link";
        QTest::addRow("socket of its own") << 2 << sock << 0600 << 1000 << "";
        QTest::addRow("root's socket") << 2 << sock << 0600 << 0 << "";
        QTest::addRow("another user's socket")
            << 2 << sock << 0666 << 1001 << "belongs to user 1001";
        QTest::addRow("a link where the socket goes")
            << 2 << link << 0777 << 1000 << "symbolic link";
        QTest::addRow("a file where the socket goes")
            << 2 << reg << 0600 << 1000 << "is not a socket";
        QTest::addRow("answered by its own program") << 3 << 0 << 0 << 1000 << "";
        QTest::addRow("answered by root's") << 3 << 0 << 0 << 0 << "";
        QTest::addRow("answered by another user's")
            << 3 << 0 << 0 << 1001 << "program of user 1001";
    }
    void rules()
    {
        QFETCH(int, what);
        QFETCH(int, type);
        QFETCH(int, mode);
        QFETCH(int, owner);
        QFETCH(QString, problem);
        const struct stat st = statOf(mode_t(type), mode_t(mode), uid_t(owner));
        // The last argument of folderProblem() selects the stricter private rule; 1000 is the user
        // the process is taken to be.
        const std::string said = what == 0   ? vpad::folderProblem(st, 1000, false)
                                 : what == 1 ? vpad::folderProblem(st, 1000, true)
                                 : what == 2 ? vpad::socketProblem(st, 1000)
                                             : vpad::peerProblem(uid_t(owner), 1000);
        // An accepted row needs its own comparison: every string contains the empty string, so the
        // check below would pass whatever was said.
        if (problem.isEmpty())
            QCOMPARE(QString::fromStdString(said), QString());
        else
            QVERIFY2(QString::fromStdString(said).contains(problem), said.c_str());
    }

    // The client sends nothing to a socket another user planted, wherever it was planted.
    void clientRefusesPlantedSockets_data()
    {
        QTest::addColumn<QString>("place"); // how the socket is found
        QTest::addColumn<QString>("said");  // a phrase of what vpadctl says
        // The phrase stops before the user id, which depends on who runs the test.
        QTest::addRow("no XDG_RUNTIME_DIR: the old place /tmp/padx42-vpad-UID.sock")
            << "old"
            << "no virtual pad at /tmp/padx42-vpad-";
        QTest::addRow("no XDG_RUNTIME_DIR: its private folder made by another user")
            << "private"
            << "belongs to user 65534";
        QTest::addRow("XDG_RUNTIME_DIR of another user") << "runtime"
                                                         << "belongs to user 65534";
        QTest::addRow("explicit path: another user's socket in a folder of root's")
            << "explicit"
            << "belongs to user 65534";
        // File and folder both belong to the client's own user here, so the refusal has to come
        // from asking who answers the connection.
        QTest::addRow("explicit path: a socket of its own answered by another user")
            << "peer"
            << "answered by a program of user 65534";
        QTest::addRow("explicit path: a folder others may write") << "open"
                                                                  << "may be written by others";
    }
    // Each row spoils the place in its own way, runs the real client and expects three things:
    // exit code 2, the reason on standard error and nothing received by the listener. The client
    // runs as root, so root's files count as its own.
    void clientRefusesPlantedSockets()
    {
        needRoot();
        QFETCH(QString, place);
        QFETCH(QString, said);
        QProcessEnvironment env = cleanEnv();
        QString socket;
        uid_t fileOwner = kOther, listenAs = kOther;
        if (place == QLatin1String("old")) {
            socket = QStringLiteral("/tmp/padx42-vpad-%1.sock").arg(::getuid());
        } else if (place == QLatin1String("private")) {
            QVERIFY(makeFolder(privateFolder, 0700, kOther));
            socket = privateFolder + QStringLiteral("/vpad.sock");
        } else {
            // Three folders come out of this: "open" is root's with 0777, "runtime" is user
            // 65534's with 0700, and "explicit" and "peer" get root's with 0700, which passes the
            // folder rule so that the socket itself is judged.
            QVERIFY(makeFolder(QStringLiteral("/tmp/planted"),
                               place == QLatin1String("open") ? 0777 : 0700,
                               place == QLatin1String("runtime") ? kOther : 0));
            socket = QStringLiteral("/tmp/planted/%1.sock").arg(place);
            if (place == QLatin1String("runtime")) {
                // The place is found through the folder here, so the socket must have the file
                // name the client looks for in it.
                env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QStringLiteral("/tmp/planted"));
                socket = QStringLiteral("/tmp/planted/padx42-vpad.sock");
            } else {
                env.insert(QStringLiteral("PADX42_VPAD_SOCKET"), socket);
            }
            // The socket file becomes root's own, so its owner can't be the reason for refusal: in
            // "peer" only the listening user is wrong, in "open" the folder's mode is named.
            if (place == QLatin1String("peer") || place == QLatin1String("open"))
                fileOwner = 0;
        }
        Planted planted(QFile::encodeName(socket), fileOwner, listenAs);
        QVERIFY(planted.ok);

        ChildProcess ctl;
        ctl.setProcessEnvironment(env);
        // A real pen command, so a client that accepted the place would have coordinates to send.
        // Its own limit of 5 s is well inside the 15 s wait below.
        ctl.start(QStringLiteral(VPADCTL), {"--timeout", "5", "pen", "5000", "3000", "600"});
        QVERIFY(ctl.waitForFinished(15000));
        const QString err = QString::fromUtf8(ctl.readAllStandardError());
        QCOMPARE(ctl.exitCode(), 2);
        QVERIFY2(err.contains(said), qPrintable(err));
        // The message alone would not prove that nothing was sent first. The client has exited by
        // now, so anything it wrote comes before "END".
        QCOMPARE(planted.received(), QByteArray());
    }

    // The server: with no XDG_RUNTIME_DIR it makes a folder of its own, 0700, and a client of
    // the same user reaches it there; it listens at no place another user holds.
    void serverPlace_data()
    {
        QTest::addColumn<QString>("place");
        QTest::addColumn<QString>("said"); // a phrase of what the preload library says
        QTest::addRow("no XDG_RUNTIME_DIR: a private folder of its own")
            << "fresh"
            << "control socket /tmp/padx42-vpad-";
        QTest::addRow("its private folder is another user's") << "private"
                                                              << "belongs to user 65534";
        // The owner is right in this row, so the mode alone causes the refusal.
        QTest::addRow("its private folder has mode 0755") << "wide"
                                                          << "has mode 0755";
        QTest::addRow("explicit path: another user's socket there is left alone")
            << "explicit"
            << "belongs to user 65534";
    }
    // Starts a program under the preload library and reads from standard error where it listens or
    // why it does not. The row without trouble goes on to a client; the others check that the
    // server gave up its socket and left a planted one where it was.
    void serverPlace()
    {
        needRoot();
        QFETCH(QString, place);
        QFETCH(QString, said);
        QProcessEnvironment env = cleanEnv();
        QString socket = privateFolder + QStringLiteral("/vpad.sock");
        // Empty in the "fresh" and "wide" rows, which plant no listener.
        std::unique_ptr<Planted> planted;
        if (place == QLatin1String("private")) {
            QVERIFY(makeFolder(privateFolder, 0700, kOther));
            planted = std::make_unique<Planted>(QFile::encodeName(socket), kOther, kOther);
        } else if (place == QLatin1String("wide")) {
            QVERIFY(makeFolder(privateFolder, 0755, ::getuid()));
        } else if (place == QLatin1String("explicit")) {
            // Root's sticky folder passes the folder rule, so the refusal has to come from the
            // owner of the socket inside it.
            QVERIFY(makeFolder(QStringLiteral("/tmp/planted"), 01777, 0));
            socket = QStringLiteral("/tmp/planted/vpad.sock");
            env.insert(QStringLiteral("PADX42_VPAD_SOCKET"), socket);
            planted = std::make_unique<Planted>(QFile::encodeName(socket), kOther, kOther);
        }
        if (planted)
            QVERIFY(planted->ok);

        ChildProcess probe;
        probe.setProcessEnvironment(env);
        // The probe is never sent "go", so it waits on its standard input for up to 20 s and keeps
        // the process alive while the place is examined.
        probe.start(QStringLiteral(VPAD_RUN), {QStringLiteral(VPAD_PROBE), "--seconds", "20"});
        QVERIFY(probe.waitForStarted(10000));
        QString err;
        QElapsedTimer timer;
        timer.start();
        // Standard error is gathered over several reads until the library's prefix shows up, or
        // for 15 s at most.
        while (!err.contains(QLatin1String("padx42-vpad:")) && timer.elapsed() < 15000) {
            probe.waitForReadyRead(100);
            err += QString::fromUtf8(probe.readAllStandardError());
        }
        QVERIFY2(err.contains(said), qPrintable(err));
        if (place == QLatin1String("fresh")) {
            const QFileInfo folder(privateFolder);
            QCOMPARE(folder.ownerId(), ::getuid());
            // Qt reports the owner's rights and the current user's rights as separate flags; here
            // they are the same user, so 0700 shows as both sets. Comparing for equality also
            // rejects any right of the group or others.
            QCOMPARE(QFile::permissions(privateFolder),
                     QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                         QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
            // The client gets the same environment and no path, so it must work out the same
            // default place as the server by itself.
            ChildProcess ctl;
            ctl.setProcessEnvironment(env);
            ctl.start(QStringLiteral(VPADCTL), {"--timeout", "5", "list"});
            QVERIFY(ctl.waitForFinished(15000));
            QVERIFY2(ctl.exitCode() == 0, ctl.readAllStandardError().constData());
        } else {
            QVERIFY2(err.contains(QLatin1String("no control socket")), qPrintable(err));
            // A planted socket must still exist after the refusal. The "wide" row planted none, so
            // there is nothing to look for.
            QVERIFY(QFileInfo::exists(socket) || place == QLatin1String("wide"));
        }
        // Without "go" the probe would otherwise sit out the rest of its 20 s.
        probe.kill();
        probe.waitForFinished(5000);
    }
};

QTEST_MAIN(VpadSocketPlace)
#include "tst_vpad_socketplace.moc"
