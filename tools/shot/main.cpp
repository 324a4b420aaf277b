// vellitor-shot: a screenshot of the game as PNG.
//
//   vellitor-shot FRAME.bmp OUT.png        a frame saved by SDL's dummy video driver
//   vellitor-shot --window ID OUT.png      a window on $DISPLAY (ID as xdotool prints it)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "image.h"
#include "kit/options.h"

int main(int argc, char** argv) {
    std::string window, first, second;
    kit::OptionParser options("vellitor-shot", "  FRAME.bmp OUT.png, or --window ID OUT.png.");
    options.value("--window", "ID", &window, "a window on $DISPLAY (ID as xdotool prints it) instead of a frame");
    options.positional("FRAME.bmp", &first, "a frame saved by SDL's dummy video driver");
    options.positional("OUT.png", &second, "the screenshot", false);
    options.parseOrExit(argc, argv);

    std::optional<shot::Image> img;
    std::string out;
    if (window.empty()) {
        if (second.empty()) options.fail("missing OUT.png");
        out = second;
        img = shot::loadBmp(first.c_str());
        if (!img) std::fprintf(stderr, "vellitor-shot: cannot read %s\n", first.c_str());
    } else {
        // With --window the one positional is the output.
        if (!second.empty()) options.fail("--window takes no FRAME.bmp");
        out = first;
        char* end = nullptr;
        const unsigned long id = std::strtoul(window.c_str(), &end, 0);
        if (*end != '\0') options.fail("--window takes a window id, not \"" + window + "\"");
#if !defined(VELLITOR_SHOT_X11)
        (void)id;
        std::fprintf(stderr, "vellitor-shot: built without X11: --window is not available\n");
        return 1;
#else
        const char* display = std::getenv("DISPLAY");
        img = shot::captureWindow(display ? display : "", id);
        if (!img) std::fprintf(stderr, "vellitor-shot: cannot read window %s\n", window.c_str());
#endif
    }
    if (!img) return 1;
    if (!shot::writePng(out, *img)) {
        std::fprintf(stderr, "vellitor-shot: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}
