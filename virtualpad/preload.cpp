// Loaded with LD_PRELOAD beneath an unchanged program: plugs the default pad and starts the
// control socket before the program's main runs.
//
// PADX42_VPAD_LAYOUT picks the layout plugged at start ("none" for an empty bus);
// PADX42_VPAD_REFUSE_OPEN=1 makes that device refuse libusb_open with LIBUSB_ERROR_ACCESS from
// the start, as a device node without rights for this user does;
// PADX42_VPAD_SOCKET overrides the socket path.

#include "virtualpad/commands.h"
#include "virtualpad/control_server.h"
#include "virtualpad/socket_path.h"
#include "virtualpad/vpad.h"

#include <cstdio>
#include <cstdlib>

namespace {

__attribute__((constructor)) void startVirtualPad()
{
    const char *requested = std::getenv("PADX42_VPAD_LAYOUT");
    const std::string name = requested != nullptr && *requested != '\0' ? requested : "pad";
    std::string plugged = "no device";
    if (name != "none") {
        std::optional<vpad::DeviceLayout> layout = vpad::DeviceLayout::named(name);
        if (!layout) {
            std::fprintf(stderr, "padx42-vpad: unknown layout %s, plugging the pad\n",
                         name.c_str());
            layout = vpad::DeviceLayout::pad();
        }
        const vpad::DeviceId id = vpad::plug(*layout);
        vpad::setDefaultTarget(id);
        plugged = "device " + std::to_string(id) + " plugged";
        const char *refuse = std::getenv("PADX42_VPAD_REFUSE_OPEN");
        if (refuse != nullptr && std::string(refuse) == "1") {
            vpad::setOpenRefused(id, true);
            plugged += " (open refused)";
        }
    }
    const std::string path = vpad::defaultSocketPath();
    std::string error;
    if (!vpad::startControlServer(path, &error)) {
        std::fprintf(stderr, "padx42-vpad: %s; %s, no control socket\n", error.c_str(),
                     plugged.c_str());
        return;
    }
    std::atexit(vpad::finishControlServer);
    std::fprintf(stderr, "padx42-vpad: %s, control socket %s\n", plugged.c_str(), path.c_str());
}

} // namespace
