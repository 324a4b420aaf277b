// Keyboard and mouse state for the reports the server asks for. Keys are
// tracked by their physical position (KeyboardEvent.code) as the USB HID
// usage numbers that SDL uses for scancodes, so a report lists the same key
// codes, in the same order, as the native client's.

const CODE_TO_SCANCODE: { [code: string]: number } = {
  Enter: 40, Escape: 41, Backspace: 42, Tab: 43, Space: 44, Minus: 45, Equal: 46,
  BracketLeft: 47, BracketRight: 48, Backslash: 49, Semicolon: 51, Quote: 52, Backquote: 53,
  Comma: 54, Period: 55, Slash: 56, CapsLock: 57,
  PrintScreen: 70, ScrollLock: 71, Pause: 72, Insert: 73, Home: 74, PageUp: 75, Delete: 76,
  End: 77, PageDown: 78, ArrowRight: 79, ArrowLeft: 80, ArrowDown: 81, ArrowUp: 82, NumLock: 83,
  NumpadDivide: 84, NumpadMultiply: 85, NumpadSubtract: 86, NumpadAdd: 87, NumpadEnter: 88,
  Numpad0: 98, NumpadDecimal: 99, IntlBackslash: 100, ContextMenu: 101, Power: 102, NumpadEqual: 103,
  Help: 117, AudioVolumeMute: 127, AudioVolumeUp: 128, AudioVolumeDown: 129, NumpadComma: 133,
  IntlRo: 135, KanaMode: 136, IntlYen: 137, Convert: 138, NonConvert: 139, Lang1: 144, Lang2: 145,
  ControlLeft: 224, ShiftLeft: 225, AltLeft: 226, MetaLeft: 227,
  ControlRight: 228, ShiftRight: 229, AltRight: 230, MetaRight: 231,
};
for (let i = 0; i < 26; i++) CODE_TO_SCANCODE['Key' + String.fromCharCode(65 + i)] = 4 + i;
for (let i = 1; i <= 9; i++) CODE_TO_SCANCODE['Digit' + i] = 29 + i;
CODE_TO_SCANCODE['Digit0'] = 39;
for (let i = 1; i <= 12; i++) CODE_TO_SCANCODE['F' + i] = 57 + i;
for (let i = 13; i <= 24; i++) CODE_TO_SCANCODE['F' + i] = 91 + i;
for (let i = 1; i <= 9; i++) CODE_TO_SCANCODE['Numpad' + i] = 88 + i;

// The SDL scancode of a KeyboardEvent.code; -1 for keys SDL has none for.
export function scancodeOf(code: string): number {
  const s = CODE_TO_SCANCODE[code];
  return s === undefined ? -1 : s;
}

const PUNCTUATION: { [scancode: number]: number } = {
  39: 0x30, 40: 0x0d, 41: 0x1b, 42: 0x08, 43: 0x09, 44: 0x20, 45: 0x2d, 46: 0x3d, 47: 0x5b, 48: 0x5d,
  49: 0x5c, 51: 0x3b, 52: 0x27, 53: 0x60, 54: 0x2c, 55: 0x2e, 56: 0x2f, 57: 0x8c,
  79: 0x83, 80: 0x82, 81: 0x81, 82: 0x80, 98: 0xa2, 99: 0xa3,
};

// The report's one-byte key code of a scancode: fixed, whatever the layout.
export function scancodeToAscii(s: number): number {
  if (s >= 4 && s <= 29) return 0x61 + s - 4;
  if (s >= 30 && s <= 38) return 0x31 + s - 30;
  if (s >= 58 && s <= 69) return 0x8d + s - 58;
  if (s >= 73 && s <= 78) return 0xa9 + s - 73;
  if (s >= 84 && s <= 88) return 0xa4 + s - 84;
  if (s >= 89 && s <= 97) return 0x99 + s - 89;
  if (s >= 224 && s <= 231) return 0x84 + s - 224;
  const p = PUNCTUATION[s];
  return p === undefined ? 0 : p;
}

export const KEYBOARD_REPORT = 3;
const KEYBOARD_REPORT_MAX = 255;

// Held keys by scancode; the keys that the browser names but SDL does not
// count as held keys without a code, after every scancode, as SDL's
// scancodes above its table do.
export class Keyboard {
  private held = new Set<number>();
  private unknown = new Set<string>();

  down(code: string): void {
    const s = scancodeOf(code);
    if (s >= 0) this.held.add(s);
    else if (code !== '') this.unknown.add(code);
  }
  up(code: string): void {
    const s = scancodeOf(code);
    if (s >= 0) this.held.delete(s);
    else this.unknown.delete(code);
  }
  releaseAll(): void {
    this.held.clear();
    this.unknown.clear();
  }
  report(): Uint8Array<ArrayBuffer> {
    const out = new Uint8Array(KEYBOARD_REPORT_MAX);
    out[0] = KEYBOARD_REPORT;
    let p = 2;
    const sorted = Array.from(this.held).sort((a, b) => a - b);
    for (const s of sorted) {
      if (p === KEYBOARD_REPORT_MAX) break;
      out[p++] = scancodeToAscii(s);
    }
    for (let i = 0; i < this.unknown.size && p < KEYBOARD_REPORT_MAX; i++) out[p++] = 0;
    out[1] = p - 2;
    return out.slice(0, p);
  }
}

// Browser button bits (1 left, 2 right, 4 middle, 8 back, 16 forward) as
// SDL's mask (1 left, 2 middle, 4 right, 8 X1, 16 X2).
export function sdlButtons(buttons: number): number {
  return (buttons & 1) | ((buttons & 4) >> 1) | ((buttons & 2) << 1) | (buttons & 24);
}

export function mouseReport(x: number, y: number, buttons: number): Uint8Array<ArrayBuffer> {
  const out = new Uint8Array(5);
  out[0] = x & 0xff;
  out[1] = (x >> 8) & 0xff;
  out[2] = y & 0xff;
  out[3] = (y >> 8) & 0xff;
  out[4] = buttons & 0xff;
  return out;
}
