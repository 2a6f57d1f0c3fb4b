#include "spinner_model.h"

#include <cmath>

namespace vortaq::uninstall {

bool SpinnerModel::Advance(int32_t n) {
    const int32_t old = Position % Group;
    // The sum is taken in 64 bits so that no step can overflow; the remainder keeps the sum's sign.
    Position = static_cast<int32_t>((static_cast<int64_t>(Position) + n) % 1024);
    return Position % Group != old;
}

void SpinnerBitmap::Resize(int width, int height) {
    if (width == Width && height == Height) return;
    Width = width;
    Height = height;
    Pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
    Rows.resize(static_cast<size_t>(height));
    for (int y = 0; y < height; ++y) Rows[static_cast<size_t>(y)] = Pixels.data() + static_cast<size_t>(y) * width;
}

void RenderSpinner(SpinnerBitmap& bitmap, int width, int height, int32_t position, uint32_t background) {
    if (width <= 0 || height <= 0) return;
    bitmap.Resize(width, height);

    const double theta = position * 0.006135923151542565;  // 2*pi/1024
    const double s = std::sin(theta);
    const double c = std::cos(theta);
    const double cx = width * 0.5;
    const double cy = height * 0.5;
    const double r = cx < cy ? cx : cy;
    const double r2 = r * r;
    const double k = 255.0 / r;

    for (int y = 0; y < height; ++y) {
        uint32_t* row = bitmap.Rows[static_cast<size_t>(y)];
        const double dy = y - cy;
        for (int x = 0; x < width; ++x) {
            const double dx = x - cx;
            const double d2 = dx * dx + dy * dy;
            uint32_t pixel = background;
            if (r2 > d2) {
                if (d2 == 0.0) {
                    // The exact centre (both sides even) lies on every axis: full brightness.
                    pixel = GreyPixel(255);
                } else {
                    const double dist = std::sqrt(d2);
                    // Within 45 degrees of the axis at angle theta, on either side of the centre.
                    if (std::fabs(c * dx + s * dy) / dist > 0.7071067811865476) {
                        double g = std::nearbyint(255.0 - k * dist);
                        if (g < 0) g = 0;
                        pixel = GreyPixel(static_cast<uint32_t>(g));
                    }
                }
            }
            row[x] = pixel;
        }
    }
}

}  // namespace vortaq::uninstall
