#pragma once

#include <cstdint>

// From the pad's raw coordinates and pressure to the canvas, in single precision with truncation
// toward zero, so that each raw value lands on the same pixel whatever the compiler.

constexpr int kCanvasWidth = 800;
constexpr int kCanvasHeight = 420;

inline int mapX(uint16_t rawX)
{
    return static_cast<int>(static_cast<float>(rawX) / 10206.0f * 800.0f);
}

// The y scale is 480, not the canvas height: the lowest rows of the pad's area fall off the
// drawable range.
inline int mapY(uint16_t rawY)
{
    return static_cast<int>(static_cast<float>(rawY) / 7422.0f * 480.0f);
}

// floor(6 * pressure / 1024); 0 is drawn by the painter as its thinnest line.
inline int penWidth(uint16_t pressure)
{
    return static_cast<int>(static_cast<float>(pressure) * 0.0009765625f * 6.0f);
}

// A line is drawn only when both of its ends lie in this range.
inline bool inDrawableArea(int x, int y)
{
    return x >= 1 && x <= 799 && y >= 1 && y <= 409;
}
