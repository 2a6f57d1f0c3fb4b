// The spinner's turning and drawing, free of any window system: the angle, the rule that
// decides when a step lets window messages through, and the pixels of one picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vortaq::uninstall {

// Angle of the spinner in 1/1024 of a turn and the step rule.
struct SpinnerModel {
    int32_t Position = 0;
    int32_t Group = 64;

    // Turns by n/1024 of a turn. Returns true when the remainder of Position by Group has
    // changed, which is when the caller lets waiting window messages through: with Group 64
    // every step of 1 does, a step of 64 never does.
    bool Advance(int32_t n);
};

// Off-screen picture: 32 bits per pixel stored blue, green, red, zero (0x00RRGGBB as a
// little-endian word), row 0 at the top; Rows holds the start of every row.
struct SpinnerBitmap {
    int Width = 0;
    int Height = 0;
    std::vector<uint32_t> Pixels;
    std::vector<uint32_t*> Rows;

    // Reallocates only when the size differs; refreshes Rows then.
    void Resize(int width, int height);
    uint32_t At(int x, int y) const { return Rows[static_cast<size_t>(y)][x]; }
};

// Draws the shaded double sector at angle `position` on `background` (0x00RRGGBB) into a
// bitmap of the given size. A zero width or height draws nothing and leaves the bitmap as it is.
void RenderSpinner(SpinnerBitmap& bitmap, int width, int height, int32_t position, uint32_t background);

// The grey pixel value of level g (0..255) in the bitmap's layout.
constexpr uint32_t GreyPixel(uint32_t g) { return g * 0x010101u; }

}  // namespace vortaq::uninstall
