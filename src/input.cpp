// Keyboard and mouse reports, sent only when the server asks. Both show the
// state as of the event drain at the start of the current loop pass.
#include "input.h"

#include <SDL_net.h>

#include "main.h"
#include "vellitor/byteorder.h"
#include "wire.h"

namespace vellitor {

// The table is fixed: layout, modifiers and lock states change no code, and
// letters are always lower case.
Uint8 scancode_to_ascii(int scancode) {
    if (scancode >= SDL_SCANCODE_A && scancode <= SDL_SCANCODE_Z)
        return (Uint8)(KEY_A + scancode - SDL_SCANCODE_A);
    if (scancode >= SDL_SCANCODE_1 && scancode <= SDL_SCANCODE_9)
        return (Uint8)(KEY_1 + scancode - SDL_SCANCODE_1);
    if (scancode >= SDL_SCANCODE_F1 && scancode <= SDL_SCANCODE_F12)
        return (Uint8)(KEY_F1 + scancode - SDL_SCANCODE_F1);
    if (scancode >= SDL_SCANCODE_INSERT && scancode <= SDL_SCANCODE_PAGEDOWN)
        return (Uint8)(KEY_INSERT + scancode - SDL_SCANCODE_INSERT);
    if (scancode >= SDL_SCANCODE_KP_DIVIDE && scancode <= SDL_SCANCODE_KP_ENTER)
        return (Uint8)(KEY_KP_DIVIDE + scancode - SDL_SCANCODE_KP_DIVIDE);
    if (scancode >= SDL_SCANCODE_KP_1 && scancode <= SDL_SCANCODE_KP_9)
        return (Uint8)(KEY_KP_1 + scancode - SDL_SCANCODE_KP_1);
    if (scancode >= SDL_SCANCODE_LCTRL && scancode <= SDL_SCANCODE_RGUI)
        return (Uint8)(KEY_LCTRL + scancode - SDL_SCANCODE_LCTRL);

    switch (scancode) {
    case SDL_SCANCODE_0: return KEY_0;
    case SDL_SCANCODE_RETURN: return KEY_RETURN;
    case SDL_SCANCODE_ESCAPE: return KEY_ESCAPE;
    case SDL_SCANCODE_BACKSPACE: return KEY_BACKSPACE;
    case SDL_SCANCODE_TAB: return KEY_TAB;
    case SDL_SCANCODE_SPACE: return KEY_SPACE;
    case SDL_SCANCODE_MINUS: return KEY_MINUS;
    case SDL_SCANCODE_EQUALS: return KEY_EQUALS;
    case SDL_SCANCODE_LEFTBRACKET: return KEY_LEFTBRACKET;
    case SDL_SCANCODE_RIGHTBRACKET: return KEY_RIGHTBRACKET;
    case SDL_SCANCODE_BACKSLASH: return KEY_BACKSLASH;
    case SDL_SCANCODE_SEMICOLON: return KEY_SEMICOLON;
    case SDL_SCANCODE_APOSTROPHE: return KEY_APOSTROPHE;
    case SDL_SCANCODE_GRAVE: return KEY_GRAVE;
    case SDL_SCANCODE_COMMA: return KEY_COMMA;
    case SDL_SCANCODE_PERIOD: return KEY_PERIOD;
    case SDL_SCANCODE_SLASH: return KEY_SLASH;
    case SDL_SCANCODE_CAPSLOCK: return KEY_CAPSLOCK;
    // Arrows run the other way from their scancodes: up is the lowest code.
    case SDL_SCANCODE_RIGHT: return KEY_RIGHT;
    case SDL_SCANCODE_LEFT: return KEY_LEFT;
    case SDL_SCANCODE_DOWN: return KEY_DOWN;
    case SDL_SCANCODE_UP: return KEY_UP;
    case SDL_SCANCODE_KP_0: return KEY_KP_0;
    case SDL_SCANCODE_KP_PERIOD: return KEY_KP_PERIOD;
    default: return KEY_NONE;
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
    secure_send(socket, report, len);
}

void send_mouse() {
    if (socket == nullptr) return;
    int x = 0, y = 0;
    Uint32 buttons = SDL_GetMouseState(&x, &y);
    Uint8 report[MOUSE_REPORT_LEN];
    build_mouse_report(x, y, buttons, report);
    secure_send(socket, report, MOUSE_REPORT_LEN);
}

}  // namespace vellitor
