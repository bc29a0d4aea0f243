/*
 * sessionOf finds a session's name, and sessionPlace turns such a name into a place, asking
 * sd-login anew at each call.
 */
#include "portd/sessions.h"

#include <cstdlib>
#include <systemd/sd-login.h>
#include <unistd.h>

bool logindRuns()
{
    return ::access("/run/systemd/seats/", F_OK) == 0;
}

std::string sessionOf(pid_t pid, uid_t uid)
{
    char *name = nullptr;
    if (sd_pid_get_session(pid, &name) < 0 || !name) {
        // The caller owns the string sd-login returns, so each path frees it; freeing null does
        // nothing.
        std::free(name);
        name = nullptr;
        if (sd_uid_get_display(uid, &name) < 0 || !name) {
            std::free(name);
            return std::string();
        }
    }
    std::string session(name);
    std::free(name);
    return session;
}

SessionPlace sessionPlace(const std::string &session)
{
    if (session.empty())
        return SessionPlace::Unknown;
    const int active = sd_session_is_active(session.c_str());
    char *seat = nullptr;
    const bool hasSeat = sd_session_get_seat(session.c_str(), &seat) >= 0 && seat && *seat;
    std::free(seat);
    // Must come before the tests below, where a negative value would count as true and make an
    // ended session Front or Seatless.
    if (active < 0) // the session has ended
        return SessionPlace::Back;
    if (!hasSeat)
        return active ? SessionPlace::Seatless : SessionPlace::Back;
    return active ? SessionPlace::Front : SessionPlace::Back;
}
