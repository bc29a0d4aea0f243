// Which registered service the keeper passes a connection to: by the peer's uid from the kernel
// and the session logind knows, never by what a service says of itself beyond "not now".
#include "portd/route.h"

#include <QtTest>

// Tests three functions on plain values, with no socket, kernel or logind involved:
// routeConnection() chooses a registration's id, parseRegistrationMessage() reads what a service
// sends, and registrationFits() decides whether one more registration may be held. The peer's uid
// and whether logind is there are arguments, so a row can state any mix of them. An empty optional
// is a result in its own right: no route, or a message that is a fault.
Q_DECLARE_METATYPE(std::vector<Registration>)
Q_DECLARE_METATYPE(std::optional<unsigned>)
Q_DECLARE_METATYPE(std::optional<int>)

namespace {
using P = SessionPlace;
// The id is what routeConnection() answers with; the serial tells which of two registrations came
// later, the higher being the later.
Registration reg(int id, unsigned uid, bool takes, SessionPlace place, unsigned long long serial)
{
    Registration r;
    r.id = id;
    r.uid = uid;
    r.takesPages = takes;
    r.place = place;
    r.serial = serial;
    return r;
}
// Typed as the column is: QTest compares the type of each value with its column's, so a bare
// std::nullopt or int would not do in the rows.
const std::optional<int> none;
} // namespace

class TestPortRoute : public QObject
{
    Q_OBJECT

private slots:
    // An empty owner means that the peer's uid could not be found. The logind column matters for
    // root's pages: it decides whether a missing front session may be made up for by there being
    // just one user.
    void route_data()
    {
        QTest::addColumn<std::vector<Registration>>("registrations");
        QTest::addColumn<std::optional<unsigned>>("owner");
        QTest::addColumn<bool>("logind");
        QTest::addColumn<std::optional<int>>("expected");

        // Two users, one service each, neither with a known place. The rows that share it differ
        // only in owner and logind.
        const std::vector<Registration> two = {reg(1, 1001, true, P::Unknown, 1),
                                               reg(2, 1002, true, P::Unknown, 2)};
        QTest::newRow("each user's page to its own service (1001)")
            << two << std::optional<unsigned>(1001) << false << std::optional<int>(1);
        QTest::newRow("each user's page to its own service (1002)")
            << two << std::optional<unsigned>(1002) << false << std::optional<int>(2);
        QTest::newRow("a user with no service: closed")
            << two << std::optional<unsigned>(1003) << false << none;
        QTest::newRow("owner not found: closed")
            << two << std::optional<unsigned>() << false << none;
        QTest::newRow("no registration at all")
            << std::vector<Registration>{} << std::optional<unsigned>(1001) << false << none;
        QTest::newRow("a service that takes no pages now gets none")
            << std::vector<Registration>{reg(1, 1001, false, P::Unknown, 1)}
            << std::optional<unsigned>(1001) << false << none;
        // The place overrules the service's word: takesPages is true here and the page is refused
        // still.
        QTest::newRow("a session in the back gets none, whatever the service says")
            << std::vector<Registration>{reg(1, 1001, true, P::Back, 1)}
            << std::optional<unsigned>(1001) << true << none;
        // Front outweighs the serial: id 1 has serial 1 against 2 and is chosen all the same.
        QTest::newRow("two sessions of one user: the one in front, though registered first")
            << std::vector<Registration>{reg(1, 1001, true, P::Front, 1),
                                         reg(2, 1001, true, P::Seatless, 2)}
            << std::optional<unsigned>(1001) << true << std::optional<int>(1);
        QTest::newRow("two sessions of one user, the front one in the back now")
            << std::vector<Registration>{reg(1, 1001, true, P::Back, 1),
                                         reg(2, 1001, true, P::Front, 2)}
            << std::optional<unsigned>(1001) << true << std::optional<int>(2);
        // The serials 1, 5, 3 put the latest in the middle, so taking the first, the last or the
        // highest id would each fail; serial 5 belongs to id 2.
        QTest::newRow("two equal services of one user: the latest")
            << std::vector<Registration>{reg(1, 1001, true, P::Unknown, 1),
                                         reg(2, 1001, true, P::Unknown, 5),
                                         reg(3, 1001, true, P::Unknown, 3)}
            << std::optional<unsigned>(1001) << false << std::optional<int>(2);
        // The uid is a condition, not a preference: being in front does not open a service to
        // another user's page.
        QTest::newRow("another user's service in front is not this user's")
            << std::vector<Registration>{reg(1, 1002, true, P::Front, 1)}
            << std::optional<unsigned>(1001) << true << none;

        // Root's programs: to the session in front.
        QTest::newRow("root: the service in front of its seat")
            << std::vector<Registration>{reg(1, 1001, true, P::Back, 1),
                                         reg(2, 1002, true, P::Front, 2),
                                         reg(3, 1003, true, P::Seatless, 3)}
            << std::optional<unsigned>(0) << true << std::optional<int>(2);
        // For root's pages Seatless is not a weaker Front; with logind there, a lone seatless
        // service is still no choice.
        QTest::newRow("root: a seatless session is not in front")
            << std::vector<Registration>{reg(1, 1003, true, P::Seatless, 1)}
            << std::optional<unsigned>(0) << true << none;
        QTest::newRow("root: in front but taking no pages")
            << std::vector<Registration>{reg(1, 1001, false, P::Front, 1)}
            << std::optional<unsigned>(0) << true << none;
        // Two registrations but one user, 1001, so there is nothing to choose between users; the
        // later one, serial 2, gets the page.
        QTest::newRow("root without logind: the only user's service")
            << std::vector<Registration>{reg(1, 1001, true, P::Unknown, 1),
                                         reg(2, 1001, true, P::Unknown, 2)}
            << std::optional<unsigned>(0) << false << std::optional<int>(2);
        QTest::newRow("root without logind, two users: closed, no user was chosen")
            << two << std::optional<unsigned>(0) << false << none;
        // A service that takes no pages does not count as a second user: without 1002's, only 1001
        // is left and id 1 is the answer, where the row before had none.
        QTest::newRow("root without logind, the other user takes no pages")
            << std::vector<Registration>{reg(1, 1001, true, P::Unknown, 1),
                                         reg(2, 1002, false, P::Unknown, 2)}
            << std::optional<unsigned>(0) << false << std::optional<int>(1);
        // The fallback to the only user belongs to a system without logind. With logind, places
        // that are all Unknown mean that nobody is known to be in front.
        QTest::newRow("root with logind but no session known: closed")
            << two << std::optional<unsigned>(0) << true << none;
        // Id 7 is neither the position in the list, 0, nor the serial, 1, so the answer can only
        // be the id.
        QTest::newRow("a registration of root's own service serves root's page")
            << std::vector<Registration>{reg(7, 0, true, P::Unknown, 1)}
            << std::optional<unsigned>(0) << false << std::optional<int>(7);
    }

    void route()
    {
        QFETCH(std::vector<Registration>, registrations);
        QFETCH(std::optional<unsigned>, owner);
        QFETCH(bool, logind);
        QFETCH(std::optional<int>, expected);
        const std::optional<int> got = routeConnection(registrations, owner, logind);
        // Compared first because a failed QCOMPARE leaves the function: past this line an expected
        // id means that got holds one too, and may be dereferenced.
        QCOMPARE(got.has_value(), expected.has_value());
        if (expected)
            QCOMPARE(*got, *expected);
    }

    void messages_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("expected"); // 1 takes pages, 0 takes none, -1 a fault
        QTest::newRow("A") << QByteArray("A") << 1;
        QTest::newRow("I") << QByteArray("I") << 0;
        QTest::newRow("empty") << QByteArray() << -1;
        QTest::newRow("two bytes") << QByteArray("AA") << -1;
        QTest::newRow("lower case") << QByteArray("a") << -1;
        QTest::newRow("a keeper's message") << QByteArray("R") << -1;
        // Built with a count, since QByteArray("\0") would stop at the NUL and repeat the empty
        // row. This one has a length of 1.
        QTest::newRow("NUL") << QByteArray(1, '\0') << -1;
    }

    void messages()
    {
        QFETCH(QByteArray, data);
        QFETCH(int, expected);
        // The length goes along, so "AA" is told from "A" and a NUL from nothing.
        const std::optional<bool> got = parseRegistrationMessage(data.constData(), data.size());
        // The condition asks whether there is a value, not whether it is true: "I" gives an
        // optional holding false, hence 0, while a fault gives -1.
        QCOMPARE(got ? int(*got) : -1, expected);
    }

    // The bounds: 128 registrations at once, 8 for one user.
    void bounds()
    {
        std::vector<Registration> held;
        // Asks before each addition, with 0 to 7 held, so the eighth is still let in and the
        // ninth, asked for below, is not.
        for (int i = 0; i < 8; ++i) {
            QVERIFY(registrationFits(held, 1001));
            held.push_back(reg(i, 1001, true, P::Unknown, i));
        }
        QVERIFY(!registrationFits(held, 1001));
        // A user at the limit does not use up another user's share.
        QVERIFY(registrationFits(held, 1002));
        held.clear();
        // Each registration has a uid of its own, 2000 to 2127, so the bound for one user can't be
        // what refuses uid 5000; only the total of 128 can.
        for (int i = 0; i < 128; ++i)
            held.push_back(reg(i, 2000 + i, true, P::Unknown, i));
        QVERIFY(!registrationFits(held, 5000));
        // Back to 127 held, where one more fits again.
        held.pop_back();
        QVERIFY(registrationFits(held, 5000));
    }
};

// Creates no application object, which is enough as long as no test here needs an event loop.
QTEST_APPLESS_MAIN(TestPortRoute)
#include "tst_portroute.moc"
