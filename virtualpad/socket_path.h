#pragma once

// Where the control socket lives: $PADX42_VPAD_SOCKET, else $XDG_RUNTIME_DIR/padx42-vpad.sock,
// else /tmp/padx42-vpad-$UID.sock. Shared by the server and the command-line client.

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace vpad {

inline std::string defaultSocketPath()
{
    const char *explicitPath = std::getenv("PADX42_VPAD_SOCKET");
    if (explicitPath != nullptr && *explicitPath != '\0')
        return explicitPath;
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0')
        return std::string(runtime) + "/padx42-vpad.sock";
    return "/tmp/padx42-vpad-" + std::to_string(getuid()) + ".sock";
}

} // namespace vpad
