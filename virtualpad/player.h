#pragma once

// Stroke files: one pen report per line, "x y pressure", '#' starts a comment.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vpad {

struct PenSample
{
    uint16_t x = 0, y = 0, pressure = 0;
};

// The samples of a stroke file; empty with *error set when it cannot be read or a line is not
// three numbers in 0..65535.
std::optional<std::vector<PenSample>> loadStrokes(const std::string &path, std::string *error);

} // namespace vpad
