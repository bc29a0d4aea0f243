#pragma once

#include <optional>
#include <string>
#include <vector>

// Which registered padx42 serves a connection to the port: pure logic, no system calls.

// Where a registered service's login session stands, as logind says at the moment a connection
// arrives.
enum class SessionPlace {
    Unknown,  // logind knows no session for it (no logind, or a service outside any session)
    Front,    // the active session of a seat: the one the person at that desk sees
    Seatless, // a session without a seat (ssh, a terminal server's), which logind counts active
    Back,     // a session on a seat that is not in front, or one that has ended
};

struct Registration
{
    int id = 0;              // the keeper's handle for it
    unsigned uid = 0;        // from SO_PEERCRED, never from what it sends
    bool takesPages = false; // the service's own word: it serves now ('A') or not ('I')
    SessionPlace place = SessionPlace::Unknown;
    unsigned long long serial = 0; // order of registration; later is higher
};

// The id of the registration that gets a connection whose peer socket belongs to owner, or none
// (the connection is closed):
// - an unknown owner gets none;
// - a user's program goes to that user's service, one that takes pages and whose session is not
//   in the back; of several, the one in front of a seat, then the latest registered;
// - root's program goes to the service whose session is in front of a seat; where logind runs
//   nowhere (logindRuns false), to the latest service that takes pages provided every such
//   service is of one user; otherwise none, since root's page would go to a user it did not
//   choose.
// A service's word can only take it out of the choice: what decides between users is the uid from
// the kernel and the session from logind.
std::optional<int> routeConnection(const std::vector<Registration> &registrations,
                                   std::optional<unsigned> owner, bool logindRuns);

// A registration message from a service: one byte, 'A' (it takes pages) or 'I' (not now).
// Anything else is a fault of the peer, and the keeper drops the registration.
std::optional<bool> parseRegistrationMessage(const char *data, long length);

// How many registrations the keeper holds at once, and per user: beyond these a new one is
// closed at once, so one user cannot use up the keeper's descriptors.
constexpr int kMaxRegistrations = 128;
constexpr int kMaxRegistrationsPerUser = 8;
bool registrationFits(const std::vector<Registration> &registrations, unsigned uid);

std::string sessionPlaceName(SessionPlace place);
