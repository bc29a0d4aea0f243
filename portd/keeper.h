#pragma once

#include "portd/log.h"
#include "portd/route.h"

#include <vector>

// The keeper's loop: the listening sockets it was handed (registration sockets, Unix
// SOCK_SEQPACKET; the port, TCP), and the services registered with it. It accepts each page's
// connection, finds the owner of the peer socket, passes the connection on to that user's
// service and closes its own copy: it never reads nor writes a byte of a connection, and keeps
// nothing of it once passed.
class Keeper
{
public:
    // Sorts the descriptors into registration and TCP listeners; false (with a line in the log)
    // when one is neither.
    bool adopt(const std::vector<int> &fds);
    // Serves until stopFd can be read (0; -1: never) or a listening socket fails (1).
    int run(int stopFd);

private:
    struct Service
    {
        int fd = -1;
        int pid = 0;
        std::string session; // logind's, found when it registered
        bool answered = false;
        Registration r;
    };
    void acceptRegistrations(int listener);
    // Reads what a service sent; false when it is to be dropped.
    bool readService(Service &service);
    void drop(size_t index, Priority priority, const char *why);
    void acceptPages(int listener);
    void route(int connection);

    std::vector<int> registrationListeners;
    std::vector<int> portListeners;
    std::vector<Service> services;
    unsigned long long nextSerial = 1;
    int nextId = 1;
};
