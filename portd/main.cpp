// padx42-portd: holds padx42's port for the whole machine and passes each page's connection to
// the padx42 of the user whose program opened it. Started by systemd (padx42-portd.socket),
// which hands it the listening sockets.
#include "portd/keeper.h"

#include <csignal>
#include <cstdio>
#include <systemd/sd-daemon.h>

int main()
{
    std::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
    const int n = sd_listen_fds(1);
    if (n <= 0) {
        std::fprintf(stderr, "padx42-portd: no sockets were passed; it is started by "
                             "padx42-portd.socket (LISTEN_FDS)\n");
        return 1;
    }
    std::vector<int> fds;
    for (int i = 0; i < n; ++i)
        fds.push_back(SD_LISTEN_FDS_START + i);
    Keeper keeper;
    if (!keeper.adopt(fds))
        return 1;
    std::fprintf(stderr, "padx42-portd: holding the port on %d sockets\n", n);
    return keeper.run();
}
