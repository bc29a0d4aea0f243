#pragma once

#include <cstdint>

// From the pad's raw coordinates and pressure to the canvas, in single precision with truncation
// toward zero, so that each raw value lands on the same pixel whatever the compiler.

constexpr int kCanvasWidth = 800;
constexpr int kCanvasHeight = 420;

// The constants of the mapping; protocol 2 tells them to the page as they are.
constexpr int kRawMaxX = 10206;
constexpr int kScaleX = 800;
constexpr int kRawMaxY = 7422;
constexpr int kScaleY = 480;
constexpr float kPressureScale = 0.0009765625f; // 1 / 1024
constexpr int kWidthFactor = 6;
constexpr int kDrawableMinX = 1, kDrawableMaxX = 799, kDrawableMinY = 1, kDrawableMaxY = 409;

inline int mapX(uint16_t rawX)
{
    return static_cast<int>(static_cast<float>(rawX) / float(kRawMaxX) * float(kScaleX));
}

// The y scale is 480, not the canvas height: the lowest rows of the pad's area fall off the
// drawable range.
inline int mapY(uint16_t rawY)
{
    return static_cast<int>(static_cast<float>(rawY) / float(kRawMaxY) * float(kScaleY));
}

// floor(6 * pressure / 1024); 0 is drawn by the painter as its thinnest line.
inline int penWidth(uint16_t pressure)
{
    return static_cast<int>(static_cast<float>(pressure) * kPressureScale * float(kWidthFactor));
}

// A line is drawn only when both of its ends lie in this range.
inline bool inDrawableArea(int x, int y)
{
    return x >= kDrawableMinX && x <= kDrawableMaxX && y >= kDrawableMinY && y <= kDrawableMaxY;
}
