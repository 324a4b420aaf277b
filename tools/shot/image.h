// Screenshots of the game: a frame that SDL's dummy driver saved as BMP, or
// a window on an X display, written out as PNG.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace shot {

struct Image {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;  // 3 bytes a pixel, rows top first
};

std::optional<Image> loadBmp(const std::string& path);
// The window's contents as the X server shows them; where it cannot read the
// window itself (partly off screen), the part of the screen it covers.
// Built without Xlib (no VELLITOR_SHOT_X11), it never has one.
std::optional<Image> captureWindow(const std::string& display, unsigned long window);
bool writePng(const std::string& path, const Image& image);

}  // namespace shot
