#pragma once

#include "portd/route.h"

#include <string>
#include <sys/types.h>

// What logind knows of a registered service's session, read from its files in /run/systemd
// (sd-login): no D-Bus, no waiting.

// Whether logind runs on this machine.
bool logindRuns();
// The session of the process pid, or where it has none the display session of uid; empty when
// logind knows neither.
std::string sessionOf(pid_t pid, uid_t uid);
// Where that session stands now; Unknown for an empty name.
SessionPlace sessionPlace(const std::string &session);
