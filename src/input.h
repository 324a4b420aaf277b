// Input reports: what the server learns of the keyboard and mouse, on request.
#ifndef VELLITOR_INPUT_H
#define VELLITOR_INPUT_H

#include <SDL.h>

namespace vellitor {

// The report's own one-byte key code for a scancode; 0 outside the table.
Uint8 scancode_to_ascii(int scancode);

// Fills report (room for KEYBOARD_REPORT_MAX bytes) from a key-state array of
// numkeys entries and returns its length, 2 + n.
int build_keyboard_report(const Uint8* state, int numkeys, Uint8* report);

// Fills the 5-byte mouse report from SDL's position and button mask.
void build_mouse_report(int x, int y, Uint32 buttons, Uint8* report);

// PKT_GET_KEYBOARD and PKT_GET_MOUSE: read SDL's state and send the report.
void send_keyboard();
void send_mouse();

}  // namespace vellitor

#endif
