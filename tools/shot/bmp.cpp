/*
 * Loads a BMP through SDL and repacks it as tight RGB rows, giving nothing when SDL cannot read or
 * convert it.
 */
#include <SDL.h>

#include "image.h"

namespace shot {

std::optional<Image> loadBmp(const std::string& path) {
    SDL_Surface* loaded = SDL_LoadBMP(path.c_str());
    if (loaded == nullptr) return std::nullopt;
    SDL_Surface* s = SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_RGB24, 0);
    SDL_FreeSurface(loaded);
    if (s == nullptr) return std::nullopt;
    Image img;
    img.width = s->w;
    img.height = s->h;
    std::size_t row = static_cast<std::size_t>(s->w) * 3;
    img.rgb.resize(row * s->h);
    SDL_LockSurface(s);
    for (int y = 0; y < s->h; y++) {
        // SDL may pad each line, so pitch can exceed row (width 5: row 15, pitch 16) and the rows
        // are copied singly.
        const auto* src =
            static_cast<const std::uint8_t*>(s->pixels) + static_cast<std::size_t>(y) * s->pitch;
        std::copy(src, src + row, img.rgb.begin() + static_cast<std::ptrdiff_t>(y * row));
    }
    SDL_UnlockSurface(s);
    SDL_FreeSurface(s);
    return img;
}

}  // namespace shot
