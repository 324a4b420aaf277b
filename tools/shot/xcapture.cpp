/*
 * Reads a window's pixels from an X server as RGB. captureWindow() installs an error handler that
 * just records a failure, tries the window itself through grab(), and if that fails grabs the part
 * of the root window it covers; the old handler goes back before the display closes. Without
 * VELLITOR_SHOT_X11 the function returns nothing.
 */
#include "image.h"

#if defined(VELLITOR_SHOT_X11)

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <memory>

namespace shot {

namespace {

// A failed request (a window that vanished, one partly off screen) must not
// end the program, as Xlib's default handler would.
bool xFailed = false;
int onXError(Display*, XErrorEvent*) {
    xFailed = true;
    return 0;
}

// Position of the lowest set bit: 0xFF00 gives 8. A zero mask gives 0 instead of looping forever.
int lowBit(unsigned long mask) {
    int n = 0;
    while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        n++;
    }
    return n;
}

// Scales a colour field of any width to 0..255: under mask 0xF800, 16 out of 31 gives 16 * 255 /
// 31 = 131. A zero mask returns early because max would be 0.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
    if (mask == 0) return 0;
    unsigned long v = (pixel & mask) >> lowBit(mask);
    unsigned long max = mask >> lowBit(mask);
    return static_cast<std::uint8_t>(v * 255 / max);
}

std::optional<Image> grab(Display* dpy, Window win, int x, int y, int w, int h) {
    xFailed = false;
    XImage* xi =
        XGetImage(dpy, win, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
    // X errors arrive asynchronously; this round trip makes sure onXError has run before xFailed
    // is read.
    XSync(dpy, False);
    if (xi == nullptr || xFailed) {
        if (xi != nullptr) XDestroyImage(xi);
        return std::nullopt;
    }
    Image img;
    img.width = w;
    img.height = h;
    img.rgb.resize(static_cast<std::size_t>(w) * h * 3);
    std::uint8_t* out = img.rgb.data();
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++) {
            unsigned long p = XGetPixel(xi, i, j);
            *out++ = channel(p, xi->red_mask);
            *out++ = channel(p, xi->green_mask);
            *out++ = channel(p, xi->blue_mask);
        }
    XDestroyImage(xi);
    return img;
}

}  // namespace

std::optional<Image> captureWindow(const std::string& display, unsigned long window) {
    std::unique_ptr<Display, int (*)(Display*)> dpy(XOpenDisplay(display.empty() ? nullptr : display.c_str()),
                                                    XCloseDisplay);
    if (!dpy) return std::nullopt;
    auto previous = XSetErrorHandler(onXError);
    std::optional<Image> result;
    XWindowAttributes attr;
    xFailed = false;
    if (XGetWindowAttributes(dpy.get(), window, &attr) != 0 && !xFailed && attr.map_state == IsViewable &&
        (attr.visual->c_class == TrueColor || attr.visual->c_class == DirectColor)) {
        result = grab(dpy.get(), window, 0, 0, attr.width, attr.height);
        if (!result) {
            // Part of it is off screen: read what the screen shows of it.
            Window root = attr.root, child;
            int rx = 0, ry = 0;
            XTranslateCoordinates(dpy.get(), window, root, 0, 0, &rx, &ry, &child);
            // Clips the window to the screen: at rx = -50 with width 200, x0 is 0 and x1 is 150,
            // so 150 columns are read.
            int x0 = std::max(0, rx), y0 = std::max(0, ry);
            int x1 = std::min(rx + attr.width, WidthOfScreen(attr.screen));
            int y1 = std::min(ry + attr.height, HeightOfScreen(attr.screen));
            if (x1 > x0 && y1 > y0) result = grab(dpy.get(), root, x0, y0, x1 - x0, y1 - y0);
        }
    }
    XSetErrorHandler(previous);
    return result;
}

}  // namespace shot

#else  // built without Xlib: no display to read from

namespace shot {

std::optional<Image> captureWindow(const std::string&, unsigned long) { return std::nullopt; }

}  // namespace shot

#endif
