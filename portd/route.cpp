/*
 * The choice is one pass over the registrations that keeps the best so far, so their order in the
 * list does not matter while serials differ. No state is kept between calls: place and takesPages
 * must be up to date in the list that is passed in.
 */
#include "portd/route.h"

namespace {
// Better for the choice: a session in front over one that is not known to be.
int rank(SessionPlace place)
{
    return place == SessionPlace::Front ? 1 : 0;
}
} // namespace

std::optional<int> routeConnection(const std::vector<Registration> &registrations,
                                   std::optional<unsigned> owner, bool logindRuns)
{
    if (!owner)
        return std::nullopt;
    const Registration *best = nullptr;
    if (*owner != 0) {
        for (const Registration &r : registrations) {
            if (r.uid != *owner || !r.takesPages || r.place == SessionPlace::Back)
                continue;
            // Rank decides before serial: Front with serial 3 beats Seatless with serial 9;
            // Seatless 4 and Unknown 6 both rank 0, so 6 wins.
            if (!best || rank(r.place) > rank(best->place) ||
                (rank(r.place) == rank(best->place) && r.serial > best->serial))
                best = &r;
        }
        return best ? std::optional<int>(best->id) : std::nullopt;
    }
    bool oneUser = true;
    for (const Registration &r : registrations) {
        if (!r.takesPages)
            continue;
        if (logindRuns) {
            // With no service in front, best stays null and the connection gets none.
            if (r.place == SessionPlace::Front && (!best || r.serial > best->serial))
                best = &r;
            continue;
        }
        // Comparing with the best so far is enough: until oneUser turns false every candidate seen
        // had that uid, and it never turns true again.
        if (best && best->uid != r.uid)
            oneUser = false;
        if (!best || r.serial > best->serial)
            best = &r;
    }
    if (!best || !oneUser)
        return std::nullopt;
    return best->id;
}

std::optional<bool> parseRegistrationMessage(const char *data, long length)
{
    if (length != 1)
        return std::nullopt;
    if (data[0] == 'A')
        return true;
    if (data[0] == 'I')
        return false;
    return std::nullopt;
}

bool registrationFits(const std::vector<Registration> &registrations, unsigned uid)
{
    if (registrations.size() >= size_t(kMaxRegistrations))
        return false;
    int ofUser = 0;
    for (const Registration &r : registrations)
        ofUser += r.uid == uid;
    // Counts those already held, without the newcomer: 7 leave room for one more, 8 do not.
    return ofUser < kMaxRegistrationsPerUser;
}

std::string sessionPlaceName(SessionPlace place)
{
    switch (place) {
    case SessionPlace::Front:
        return "in front";
    case SessionPlace::Seatless:
        return "without a seat";
    case SessionPlace::Back:
        return "not in front";
    case SessionPlace::Unknown:
        break;
    }
    return "no session known";
}
