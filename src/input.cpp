// Keyboard and mouse reports, sent only when the server asks. Both show the
// state as of the event drain at the start of the current loop pass.
#include "input.h"

#include <SDL_net.h>

#include "main.h"
#include "vellitor/protocol.h"
#include "wire.h"

namespace vellitor {

// The table is fixed: layout, modifiers and lock states change no code, and
// letters are always lower case.
Uint8 scancode_to_ascii(int scancode) {
    if (scancode >= SDL_SCANCODE_A && scancode <= SDL_SCANCODE_Z)
        return (Uint8)('a' + scancode - SDL_SCANCODE_A);
    if (scancode >= SDL_SCANCODE_1 && scancode <= SDL_SCANCODE_9)
        return (Uint8)('1' + scancode - SDL_SCANCODE_1);
    if (scancode >= SDL_SCANCODE_F1 && scancode <= SDL_SCANCODE_F12)
        return (Uint8)(0x8D + scancode - SDL_SCANCODE_F1);
    if (scancode >= SDL_SCANCODE_INSERT && scancode <= SDL_SCANCODE_PAGEDOWN)
        return (Uint8)(0xA9 + scancode - SDL_SCANCODE_INSERT);
    if (scancode >= SDL_SCANCODE_KP_DIVIDE && scancode <= SDL_SCANCODE_KP_ENTER)
        return (Uint8)(0xA4 + scancode - SDL_SCANCODE_KP_DIVIDE);
    if (scancode >= SDL_SCANCODE_KP_1 && scancode <= SDL_SCANCODE_KP_9)
        return (Uint8)(0x99 + scancode - SDL_SCANCODE_KP_1);
    if (scancode >= SDL_SCANCODE_LCTRL && scancode <= SDL_SCANCODE_RGUI)
        return (Uint8)(0x84 + scancode - SDL_SCANCODE_LCTRL);

    switch (scancode) {
    case SDL_SCANCODE_0: return '0';
    case SDL_SCANCODE_RETURN: return 0x0D;
    case SDL_SCANCODE_ESCAPE: return 0x1B;
    case SDL_SCANCODE_BACKSPACE: return 0x08;
    case SDL_SCANCODE_TAB: return 0x09;
    case SDL_SCANCODE_SPACE: return ' ';
    case SDL_SCANCODE_MINUS: return '-';
    case SDL_SCANCODE_EQUALS: return '=';
    case SDL_SCANCODE_LEFTBRACKET: return '[';
    case SDL_SCANCODE_RIGHTBRACKET: return ']';
    case SDL_SCANCODE_BACKSLASH: return '\\';
    case SDL_SCANCODE_SEMICOLON: return ';';
    case SDL_SCANCODE_APOSTROPHE: return '\'';
    case SDL_SCANCODE_GRAVE: return '`';
    case SDL_SCANCODE_COMMA: return ',';
    case SDL_SCANCODE_PERIOD: return '.';
    case SDL_SCANCODE_SLASH: return '/';
    case SDL_SCANCODE_CAPSLOCK: return 0x8C;
    // Arrows run the other way from their scancodes: up is the lowest code.
    case SDL_SCANCODE_RIGHT: return 0x83;
    case SDL_SCANCODE_LEFT: return 0x82;
    case SDL_SCANCODE_DOWN: return 0x81;
    case SDL_SCANCODE_UP: return 0x80;
    case SDL_SCANCODE_KP_0: return 0xA2;
    case SDL_SCANCODE_KP_PERIOD: return 0xA3;
    default: return 0;
    }
}

int build_keyboard_report(const Uint8* state, int numkeys, Uint8* report) {
    report[0] = KEYBOARD_REPORT;
    // An unsigned 8-bit position that stops at 255 caps the report at 253
    // key codes, so both n and the length fit in one byte.
    Uint8 p = 2;
    for (int s = 0; s < numkeys; s++) {
        if (state[s] == 0) continue;
        report[p++] = scancode_to_ascii(s);
        if (p == KEYBOARD_REPORT_MAX) break;
    }
    report[1] = (Uint8)(p - 2);
    return p;
}

void build_mouse_report(int x, int y, Uint32 buttons, Uint8* report) {
    // Low 16 bits of each position, two's complement when negative; nothing clamped.
    write_u16le(report, (Uint16)((Uint32)x & 0xFFFF));
    write_u16le(report + 2, (Uint16)((Uint32)y & 0xFFFF));
    report[4] = (Uint8)(buttons & 0xFF);
}

void send_keyboard() {
    if (socket == nullptr) return;
    Uint8 report[KEYBOARD_REPORT_MAX];
    int numkeys = 0;
    const Uint8* state = SDL_GetKeyboardState(&numkeys);
    int len = build_keyboard_report(state, numkeys, report);
    SDLNet_TCP_Send(socket, report, len);
}

void send_mouse() {
    if (socket == nullptr) return;
    int x = 0, y = 0;
    Uint32 buttons = SDL_GetMouseState(&x, &y);
    Uint8 report[MOUSE_REPORT_LEN];
    build_mouse_report(x, y, buttons, report);
    SDLNet_TCP_Send(socket, report, MOUSE_REPORT_LEN);
}

}  // namespace vellitor
