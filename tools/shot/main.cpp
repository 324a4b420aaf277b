// vellitor-shot: a screenshot of the game as PNG.
//
//   vellitor-shot FRAME.bmp OUT.png        a frame saved by SDL's dummy video driver
//   vellitor-shot --window ID OUT.png      a window on $DISPLAY (ID as xdotool prints it)
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image.h"

static const char kUsage[] = "usage: vellitor-shot FRAME.bmp OUT.png | vellitor-shot --window ID OUT.png\n";

int main(int argc, char** argv) {
    std::optional<shot::Image> img;
    const char* out = nullptr;
    const bool help = argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
    if (help) {
        std::printf("%s", kUsage);
        return 0;
    }
    if (argc == 3) {
        img = shot::loadBmp(argv[1]);
        out = argv[2];
        if (!img) std::fprintf(stderr, "vellitor-shot: cannot read %s\n", argv[1]);
    } else if (argc == 4 && std::strcmp(argv[1], "--window") == 0) {
#if !defined(VELLITOR_SHOT_X11)
        std::fprintf(stderr, "vellitor-shot: built without X11: --window is not available\n");
        return 1;
#endif
        const char* display = std::getenv("DISPLAY");
        img = shot::captureWindow(display ? display : "", std::strtoul(argv[2], nullptr, 0));
        out = argv[3];
        if (!img) std::fprintf(stderr, "vellitor-shot: cannot read window %s\n", argv[2]);
    } else {
        std::fprintf(stderr, "%s", kUsage);
        return 2;
    }
    if (!img) return 1;
    if (!shot::writePng(out, *img)) {
        std::fprintf(stderr, "vellitor-shot: cannot write %s\n", out);
        return 1;
    }
    return 0;
}
