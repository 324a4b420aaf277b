// Drawing: the server's drawing vocabulary and its control of the window.
#ifndef VELLITOR_DRAW_H
#define VELLITOR_DRAW_H

#include <SDL.h>

namespace vellitor {

// Operations on a renderer. None examines the library's result.
void refresh(SDL_Renderer* r);
void setRendererColor(SDL_Renderer* r, SDL_Color c);
void fillScreen(SDL_Renderer* r, SDL_Color c);
void drawPoint(SDL_Renderer* r, Sint16 x, Sint16 y, SDL_Color c);
void fillRect(SDL_Renderer* r, SDL_Rect rect, SDL_Color c);
void drawRect(SDL_Renderer* r, SDL_Rect rect, SDL_Color c);
void fillEllipse(SDL_Renderer* r, SDL_Rect rect, SDL_Color c);
void drawEllipse(SDL_Renderer* r, SDL_Rect rect, SDL_Color c);
void blitLZ4Image(SDL_Renderer* r, const Uint8* compressed, int compressedSize, Uint32 decompressedSize,
                  Sint16 x, Sint16 y, Sint16 w, Sint16 h);
// Frees the buffers and the texture that images keep for the next one; call
// before the renderer goes.
void releaseImageBuffers();

// SDL_SetWindowTitle, and on X11 the window's title properties in the forms X
// tools decode whatever the characters.
void setWindowTitle(SDL_Window* w, const char* title);

// The window size to use for a request of w x h: the request itself, or, when
// it is larger than the client affords (sides up to 16384 and the renderer's
// largest texture where that is given as nonzero, the area up to that of
// 7680 x 4320), the largest size within that of the same shape. True when it
// had to be made smaller. A side of 0 stays 0.
bool fitWindowSize(int w, int h, int maxTextureW, int maxTextureH, int* fitW, int* fitH);
// fitWindowSize with the limits of the current renderer (none yet: the budget
// alone); logs "Window size WxH is too large: using WxH" when it shrinks one.
// The window-size message and PKT_SET_WINDOW_SIZE both go through it.
void limitWindowSize(int w, int h, int* fitW, int* fitH);

// Packet handlers: each reads its payload from socket after the type byte.
void handleRefresh();
void handleFillScreen();
void handlePoints();
void handleShapes(Uint8 type);  // PKT_FILL_RECTS to PKT_DRAW_ELLIPSES
void handleLZ4Image();
void handleSetWindowSize();
void handleSetWindowTitle();
void handleSetWindowPosition();

}  // namespace vellitor

#endif
