// padx42-portd: holds padx42's port for the whole machine and passes each page's connection to
// the padx42 of the user whose program opened it. Started by systemd (padx42-portd.socket),
// which hands it the listening sockets.
#include "portd/keeper.h"
#include "portd/log.h"

#include <csignal>
#include <cstdio>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

int main()
{
    std::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
    const int n = sd_listen_fds(1);
    if (n <= 0) {
        logLine(Priority::Err, "padx42-portd: no sockets were passed; it is started by "
                               "padx42-portd.socket (LISTEN_FDS)");
        return 1;
    }
    std::vector<int> fds;
    for (int i = 0; i < n; ++i)
        fds.push_back(SD_LISTEN_FDS_START + i);
    Keeper keeper;
    if (!keeper.adopt(fds))
        return 1;
    // systemd's stop (SIGTERM), and SIGINT, end the loop, which says so; without a signalfd they
    // end the process as before.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    const int stopFd = ::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
    if (stopFd < 0)
        sigprocmask(SIG_UNBLOCK, &stops, nullptr);
    logLine(Priority::Notice, "padx42-portd: holding the port on %d sockets", n);
    const int status = keeper.run(stopFd);
    if (status != 0)
        return status;
    signalfd_siginfo stop = {};
    const bool read = ::read(stopFd, &stop, sizeof stop) == ssize_t(sizeof stop);
    const char *name = !read                                ? "a signal"
                       : stop.ssi_signo == unsigned(SIGINT) ? "SIGINT"
                                                            : "SIGTERM";
    logLine(Priority::Notice, "padx42-portd: stopping on %s", name);
    return 0;
}
