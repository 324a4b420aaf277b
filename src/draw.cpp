// Drawing primitives, the compressed image blit and window control.
//
// Everything lands in the renderer's back buffer and stays invisible until
// PKT_REFRESH presents it. Handlers read their payload one fixed-size piece
// at a time and draw each record as it arrives; a short read abandons the
// packet and leaves what was drawn so far.
//
// SDL batches the draw calls; a handler flushes them before it returns (and
// after every ellipse), so the queue never outlives a packet or grows with
// what a few bytes can ask for, and whatever happens between packets (window
// events, resizes) meets the back buffer as if each call had drawn at once.
#include "draw.h"

#include <SDL2_gfxPrimitives.h>
#include <lz4.h>

#include <cstdlib>
#include <cstring>

#include "main.h"
#include "vellitor/byteorder.h"
#include "wire.h"

// Last: on X11 builds it brings Xlib and its macros (None, Status, Bool).
#include <SDL_syswm.h>

namespace vellitor {

void refresh(SDL_Renderer* r) { SDL_RenderPresent(r); }

void setRendererColor(SDL_Renderer* r, SDL_Color c) { SDL_SetRenderDrawColor(r, c.r, c.g, c.b, c.a); }

void fillScreen(SDL_Renderer* r, SDL_Color c) {
    setRendererColor(r, c);
    SDL_RenderClear(r);
}

void drawPoint(SDL_Renderer* r, Sint16 x, Sint16 y, SDL_Color c) {
    setRendererColor(r, c);
    SDL_RenderDrawPoint(r, x, y);
}

void fillRect(SDL_Renderer* r, SDL_Rect rect, SDL_Color c) {
    setRendererColor(r, c);
    SDL_RenderFillRect(r, &rect);
}

void drawRect(SDL_Renderer* r, SDL_Rect rect, SDL_Color c) {
    setRendererColor(r, c);
    SDL_RenderDrawRect(r, &rect);
}

// Radii of 32768 and more keep their low 16 bits and turn negative on
// purpose: SDL2_gfx then draws nothing for them.
void fillEllipse(SDL_Renderer* r, SDL_Rect rect, SDL_Color c) {
    filledEllipseRGBA(r, (Sint16)rect.x, (Sint16)rect.y, (Sint16)rect.w, (Sint16)rect.h, c.r, c.g, c.b, c.a);
}

void drawEllipse(SDL_Renderer* r, SDL_Rect rect, SDL_Color c) {
    ellipseRGBA(r, (Sint16)rect.x, (Sint16)rect.y, (Sint16)rect.w, (Sint16)rect.h, c.r, c.g, c.b, c.a);
}

static SDL_Color wireColor(const Uint8* b) { return SDL_Color{b[0], b[1], b[2], 255}; }

// Lands the draw calls queued so far. Without a renderer nothing was queued,
// and the flush would only leave an error text behind.
static void flushDraws() {
    if (renderer != nullptr) SDL_RenderFlush(renderer);
}

void handleRefresh() {
    refresh(renderer);
    Uint8 reply = KEEP_ALIVE;
    secure_send(socket, &reply, 1);
}

void handleFillScreen() {
    Uint8 b[3];
    if (secure_recv(socket, b, 3) != 3) return;
    fillScreen(renderer, wireColor(b));
    flushDraws();
}

void handlePoints() {
    Uint8 header[4];
    if (secure_recv(socket, header, 4) != 4) return;
    SDL_Color color = wireColor(header + 1);
    for (int i = 0; i < header[0]; i++) {
        Uint8 p[POINT_RECORD_LEN];
        if (secure_recv(socket, p, POINT_RECORD_LEN) != POINT_RECORD_LEN) break;
        drawPoint(renderer, read_s16le(p), read_s16le(p + 2), color);
    }
    flushDraws();
}

void handleShapes(Uint8 type) {
    Uint8 count;
    if (secure_recv(socket, &count, 1) != 1) return;
    for (int i = 0; i < count; i++) {
        Uint8 s[SHAPE_RECORD_LEN];
        if (secure_recv(socket, s, SHAPE_RECORD_LEN) != SHAPE_RECORD_LEN) break;
        SDL_Rect rect = {read_s16le(s), read_s16le(s + 2), read_u16le(s + 4), read_u16le(s + 6)};
        SDL_Color color = wireColor(s + 8);
        switch (type) {
        case PKT_FILL_RECTS: fillRect(renderer, rect, color); break;
        case PKT_DRAW_RECTS: drawRect(renderer, rect, color); break;
        case PKT_FILL_ELLIPSES: fillEllipse(renderer, rect, color); break;
        case PKT_DRAW_ELLIPSES: drawEllipse(renderer, rect, color); break;
        }
        // One ellipse can be over 100000 calls: each lands on its own.
        if (type == PKT_FILL_ELLIPSES || type == PKT_DRAW_ELLIPSES) flushDraws();
    }
    flushDraws();
}

// The image buffers and texture are kept from one image to the next and
// grown only when an image needs more, so a frame costs no allocation, page
// faults or clearing of fresh memory. Anything above KEPT_IMAGE_BYTES (a
// 3840x2160 frame fits) goes again after its image: one huge image does not
// hold memory for good.
static const Uint64 KEPT_IMAGE_BYTES = 32u << 20;
static Uint8* compressedBuffer = nullptr;
static Uint32 compressedCapacity = 0;
static Uint8* decodedBuffer = nullptr;
static Uint32 decodedCapacity = 0;
static SDL_Texture* imageTexture = nullptr;
static SDL_Renderer* imageTextureRenderer = nullptr;
static int imageTextureW = 0, imageTextureH = 0;

// The kept buffer when it holds size bytes, else a new one in its place;
// null when there is no room.
static Uint8* imageBuffer(Uint8** buffer, Uint32* capacity, Uint32 size) {
    if (*buffer != nullptr && *capacity >= size) return *buffer;
    free(*buffer);
    *buffer = (Uint8*)malloc(size);
    *capacity = *buffer != nullptr ? size : 0;
    return *buffer;
}

static void trimImageBuffer(Uint8** buffer, Uint32* capacity) {
    if (*capacity <= KEPT_IMAGE_BYTES) return;
    free(*buffer);
    *buffer = nullptr;
    *capacity = 0;
}

static void releaseImageTexture() {
    if (imageTexture != nullptr) SDL_DestroyTexture(imageTexture);
    imageTexture = nullptr;
    imageTextureRenderer = nullptr;
    imageTextureW = imageTextureH = 0;
}

// A texture of at least w x h: the kept one when it is big enough, else one
// that covers it and the images before it, while that stays small.
static SDL_Texture* imageTextureFor(SDL_Renderer* r, int w, int h) {
    if (imageTexture != nullptr && imageTextureRenderer == r && w <= imageTextureW && h <= imageTextureH)
        return imageTexture;
    int tw = imageTextureRenderer == r ? SDL_max(w, imageTextureW) : w;
    int th = imageTextureRenderer == r ? SDL_max(h, imageTextureH) : h;
    if ((Uint64)tw * (Uint64)th * 4 > KEPT_IMAGE_BYTES) {
        tw = w;
        th = h;
    }
    releaseImageTexture();
    // Too large for the renderer: null, and the image is skipped.
    imageTexture = SDL_CreateTexture(r, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STREAMING, tw, th);
    if (imageTexture == nullptr) return nullptr;
    imageTextureRenderer = r;
    imageTextureW = tw;
    imageTextureH = th;
    // What a texture made from an RGBA surface would take over from it.
    SDL_SetTextureBlendMode(imageTexture, SDL_BLENDMODE_BLEND);
    return imageTexture;
}

void releaseImageBuffers() {
    releaseImageTexture();
    free(compressedBuffer);
    free(decodedBuffer);
    compressedBuffer = decodedBuffer = nullptr;
    compressedCapacity = decodedCapacity = 0;
}

// The kept texture's pixels, locked, when a block can be decoded straight
// into them: the texture is exactly w wide, at least h high, and holds the
// whole block. Saves copying the image once more. Only a texture an earlier
// image made is used: a new one is made (and cleared) only for a block that
// has decoded, so a header alone cannot fill memory. Null when there is no
// such texture.
static Uint8* lockKeptTexture(SDL_Renderer* r, Sint16 w, Sint16 h, Uint32 decompressedSize) {
    if (imageTexture == nullptr || imageTextureRenderer != r || imageTextureW != w || imageTextureH < h ||
        (Uint64)w * (Uint64)imageTextureH * 4 < decompressedSize)
        return nullptr;
    void* pixels = nullptr;
    int pitch = 0;
    if (SDL_LockTexture(imageTexture, nullptr, &pixels, &pitch) != 0) return nullptr;
    if ((Uint64)pitch != (Uint64)w * 4) {
        SDL_UnlockTexture(imageTexture);
        return nullptr;
    }
    return (Uint8*)pixels;
}

void blitLZ4Image(SDL_Renderer* r, const Uint8* compressed, int compressedSize, Uint32 decompressedSize,
                  Sint16 x, Sint16 y, Sint16 w, Sint16 h) {
    if (w <= 0 || h <= 0 || decompressedSize == 0) return;
    Uint8* inTexture = lockKeptTexture(r, w, h, decompressedSize);
    Uint8* decoded =
        inTexture != nullptr ? inTexture : imageBuffer(&decodedBuffer, &decodedCapacity, decompressedSize);
    if (decoded == nullptr) return;
    // The caller keeps both sizes below 2^31, so they fit the decoder's ints.
    // Its capacity is the packet's size, whatever the texture or buffer holds.
    int result =
        LZ4_decompress_safe((const char*)compressed, (char*)decoded, compressedSize, (int)decompressedSize);
    if (inTexture != nullptr) SDL_UnlockTexture(imageTexture);
    // What a failed or short block left in the texture is never drawn: every
    // image writes its own pixels there before they are copied out.
    if (result <= 0) {
        SDL_Log("LZ4 Decompression Failed!");
    } else if ((Uint64)result >= (Uint64)w * (Uint64)h * 4) {
        // Fewer decoded bytes than w * h * 4 cannot make the image (64-bit:
        // 32767 * 32767 * 4 overflows 32 bits). Longer blocks are drawn from
        // their first w * h * 4 bytes: the rows of the image.
        SDL_Texture* texture = inTexture != nullptr ? imageTexture : imageTextureFor(r, w, h);
        if (texture != nullptr) {
            SDL_Rect area = {0, 0, w, h};
            SDL_Rect dst = {x, y, w, h};
            if (inTexture == nullptr) SDL_UpdateTexture(texture, &area, decoded, w * 4);
            SDL_RenderCopy(r, texture, &area, &dst);
            SDL_RenderFlush(r);
            if ((Uint64)imageTextureW * (Uint64)imageTextureH * 4 > KEPT_IMAGE_BYTES) releaseImageTexture();
        }
    }
    trimImageBuffer(&decodedBuffer, &decodedCapacity);
}

void handleLZ4Image() {
    Uint8 header[LZ4_IMAGE_HEADER_LEN];
    if (secure_recv(socket, header, LZ4_IMAGE_HEADER_LEN) != LZ4_IMAGE_HEADER_LEN) return;
    Uint32 compressedSize = read_u32le(header);
    Uint32 decompressedSize = read_u32le(header + 4);
    Sint16 x = read_s16le(header + 8);
    Sint16 y = read_s16le(header + 10);
    Sint16 w = read_s16le(header + 12);
    Sint16 h = read_s16le(header + 14);

    // Sizes the receive and the decoder cannot take, or a block we have no
    // room for: consume it in pieces so the stream stays in step, draw nothing.
    if (compressedSize > MAX_RECV || decompressedSize > MAX_RECV) {
        secure_skip(socket, compressedSize);
        return;
    }
    Uint8* compressed =
        imageBuffer(&compressedBuffer, &compressedCapacity, compressedSize > 0 ? compressedSize : 1);
    if (compressed == nullptr) {
        secure_skip(socket, compressedSize);
        return;
    }
    if (secure_recv(socket, compressed, (int)compressedSize) == (int)compressedSize) {
        blitLZ4Image(renderer, compressed, (int)compressedSize, decompressedSize, x, y, w, h);
    }
    trimImageBuffer(&compressedBuffer, &compressedCapacity);
}

// The largest window the client makes. Its pixels are held at least twice,
// 4 bytes each (the window's surface or the renderer's back buffer, and what
// the window system keeps), and a 16-bit size names up to 65535 x 65535: 16
// GiB a copy. The budget is the area of an 8K screen (7680 x 4320, 133 MB a
// copy), the largest screens made; a window cannot show more pixels than its
// screen has. A side stops at 16384, beyond which SDL makes no window at all,
// and at the renderer's largest texture.
const int MAX_WINDOW_SIDE = 16384;
const Sint64 MAX_WINDOW_PIXELS = 7680 * 4320;

bool fitWindowSize(int w, int h, int maxTextureW, int maxTextureH, int* fitW, int* fitH) {
    int maxW = maxTextureW > 0 ? SDL_min(maxTextureW, MAX_WINDOW_SIDE) : MAX_WINDOW_SIDE;
    int maxH = maxTextureH > 0 ? SDL_min(maxTextureH, MAX_WINDOW_SIDE) : MAX_WINDOW_SIDE;
    *fitW = w;
    *fitH = h;
    if (w <= maxW && h <= maxH && (Sint64)w * h <= MAX_WINDOW_PIXELS) return false;
    // One scale for both sides keeps the shape the game asked for.
    double scale = 1.0;
    if (w > maxW) scale = (double)maxW / w;
    if (h > maxH) scale = SDL_min(scale, (double)maxH / h);
    double area = (double)w * h * scale * scale;
    if (area > (double)MAX_WINDOW_PIXELS) scale *= SDL_sqrt((double)MAX_WINDOW_PIXELS / area);
    // A side of 0 stays 0 (SDL's to deal with); no other side shrinks to 0.
    // The small allowance lets a side that comes out whole (5760.0) stay so.
    *fitW = w == 0 ? 0 : SDL_max(1, SDL_min(maxW, (int)(w * scale + 1e-6)));
    *fitH = h == 0 ? 0 : SDL_max(1, SDL_min(maxH, (int)(h * scale + 1e-6)));
    while ((Sint64)*fitW * *fitH > MAX_WINDOW_PIXELS) {
        if (*fitW >= *fitH)
            (*fitW)--;
        else
            (*fitH)--;
    }
    return true;
}

void limitWindowSize(int w, int h, int* fitW, int* fitH) {
    int maxTextureW = 0, maxTextureH = 0;
    SDL_RendererInfo info;
    if (renderer != nullptr && SDL_GetRendererInfo(renderer, &info) == 0) {
        maxTextureW = info.max_texture_width;
        maxTextureH = info.max_texture_height;
    }
    if (fitWindowSize(w, h, maxTextureW, maxTextureH, fitW, fitH))
        SDL_Log("Window size %dx%d is too large: using %dx%d", w, h, *fitW, *fitH);
}

void handleSetWindowSize() {
    Uint8 b[4];
    if (secure_recv(socket, b, 4) != 4) return;
    int w = 0, h = 0;
    limitWindowSize(read_u16le(b), read_u16le(b + 2), &w, &h);
    SDL_SetWindowSize(window, w, h);
}

#if defined(SDL_VIDEO_DRIVER_X11)
// The client runs in the C locale. There SDL gives an ASCII title the
// properties X tools expect (WM_NAME a STRING, _NET_WM_NAME a UTF8_STRING),
// but for any other title Xlib takes the UTF-8 bytes for Latin-1 in WM_NAME
// and leaves _NET_WM_NAME at the previous title when a character does not
// convert. (In a UTF-8 locale SDL types WM_NAME "UTF-8", which X tools cannot
// decode, even for ASCII.) So such titles get both properties again here:
// _NET_WM_NAME the bytes as they are; WM_NAME their Latin-1 form as a STRING
// where every character has one, else the bytes as a UTF8_STRING.
static void writeX11Title(SDL_Window* w, const char* title) {
    size_t n = strlen(title);
    bool ascii = true;
    for (size_t i = 0; i < n; ++i) ascii = ascii && (Uint8)title[i] < 0x80;
    if (ascii) return;

    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(w, &info) || info.subsystem != SDL_SYSWM_X11) return;
    Display* dpy = info.info.x11.display;
    Window xw = info.info.x11.window;
    Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom netWmName = XInternAtom(dpy, "_NET_WM_NAME", False);

    // Printable Latin-1 (U+00A0 to U+00FF) comes as the two-byte sequences
    // C2 A0 to C3 BF. No title from the wire is too long for the buffer.
    unsigned char latin1[256];
    size_t len = 0;
    bool isLatin1 = n < sizeof(latin1);
    for (size_t i = 0; i < n && isLatin1; ++i) {
        Uint8 b = (Uint8)title[i];
        if (b < 0x80) {
            latin1[len++] = b;
        } else if ((b == 0xC2 || b == 0xC3) && i + 1 < n && ((Uint8)title[i + 1] & 0xC0) == 0x80) {
            Uint8 c = (Uint8)(((b & 0x03) << 6) | ((Uint8)title[++i] & 0x3F));
            isLatin1 = c >= 0xA0;
            latin1[len++] = c;
        } else {
            isLatin1 = false;
        }
    }

    if (isLatin1)
        XChangeProperty(dpy, xw, XA_WM_NAME, XA_STRING, 8, PropModeReplace, latin1, (int)len);
    else
        XChangeProperty(dpy, xw, XA_WM_NAME, utf8, 8, PropModeReplace, (const unsigned char*)title, (int)n);
    XChangeProperty(dpy, xw, netWmName, utf8, 8, PropModeReplace, (const unsigned char*)title, (int)n);
    XFlush(dpy);
}
#endif

void setWindowTitle(SDL_Window* w, const char* title) {
    SDL_SetWindowTitle(w, title);
#if defined(SDL_VIDEO_DRIVER_X11)
    writeX11Title(w, title);
#endif
}

void handleSetWindowTitle() {
    Uint8 n;
    if (secure_recv(socket, &n, 1) != 1) return;
    // n is at most 255, so the title always fits here and no allocation can fail.
    char title[256];
    if (secure_recv(socket, title, n) != n) return;
    title[n] = '\0';
    setWindowTitle(window, title);
}

void handleSetWindowPosition() {
    Uint8 b[4];
    if (secure_recv(socket, b, 4) != 4) return;
    SDL_SetWindowPosition(window, read_u16le(b), read_u16le(b + 2));
}

}  // namespace vellitor
