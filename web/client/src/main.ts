// The page: a canvas showing the session's back buffer, scaled to fit the
// window; keyboard and mouse state for the reports; a line that says how the
// session ended. With ?test in the URL it keeps every presented frame (read
// back from the canvas), every audio chunk and every log line on
// window.vellitorTest for the tests.
import { AudioOut } from './audio';
import { Keyboard, scancodeOf, sdlButtons } from './input';
import { Framebuffer } from './raster';
import { Hooks, Pointer, Session } from './session';

interface TestHooks {
  frames: Uint8Array[];
  sizes: [number, number][];
  audio: number[][];
  log: string[];
  ended: string | null;
}

declare global {
  interface Window {
    vellitorTest?: TestHooks;
  }
}

const canvas = document.getElementById('screen') as HTMLCanvasElement;
const status = document.getElementById('status') as HTMLElement;
const keyboard = new Keyboard();
const pointer: Pointer = { x: 0, y: 0, buttons: 0 };
const audio = new AudioOut();
const params = new URLSearchParams(location.search);
const testing = params.has('test');

const hooks: Hooks = {
  ended(message: string) {
    status.textContent = message;
    status.className = 'ended';
  },
};
if (testing) {
  const t: TestHooks = { frames: [], sizes: [], audio: [], log: [], ended: null };
  window.vellitorTest = t;
  const readback = canvas.getContext('2d', { willReadFrequently: true })!;
  hooks.frame = (fb: Framebuffer) => {
    const img = readback.getImageData(0, 0, fb.width, fb.height);
    t.frames.push(new Uint8Array(img.data.buffer));
    t.sizes.push([fb.width, fb.height]);
  };
  hooks.audio = (samples: Uint8Array, queued: boolean) => {
    if (queued) t.audio.push(Array.from(samples));
  };
  hooks.log = (line: string) => t.log.push(line);
  const shown = hooks.ended!;
  hooks.ended = (message: string) => {
    t.ended = message;
    shown(message);
  };
}

// The canvas keeps the game's pixels and is shown as large as fits, by whole
// multiples when it can, without smoothing.
function fit(): void {
  const w = canvas.width, h = canvas.height;
  const room = { w: window.innerWidth - 16, h: window.innerHeight - 48 };
  let scale = Math.min(room.w / w, room.h / h);
  if (scale >= 1) scale = Math.floor(scale);
  scale = Math.max(scale, 0.1);
  canvas.style.width = `${Math.round(w * scale)}px`;
  canvas.style.height = `${Math.round(h * scale)}px`;
}
window.addEventListener('resize', fit);

// Keys: by physical position; held keys are let go when the page loses focus.
function keyEvent(e: KeyboardEvent, down: boolean): void {
  audio.resume();
  if (down) keyboard.down(e.code);
  else keyboard.up(e.code);
  const browserKey = e.ctrlKey || e.metaKey || e.code === 'F5' || e.code === 'F11' || e.code === 'F12';
  if (!browserKey && scancodeOf(e.code) >= 0) e.preventDefault();
}
window.addEventListener('keydown', (e) => keyEvent(e, true));
window.addEventListener('keyup', (e) => keyEvent(e, false));
function letGo(): void {
  keyboard.releaseAll();
  pointer.buttons = 0;
}
window.addEventListener('blur', letGo);
document.addEventListener('visibilitychange', () => {
  if (document.hidden) letGo();
});

// The mouse in game pixels, whatever size the canvas is shown at. While a
// button is held the pointer is followed outside the canvas too.
function pointerEvent(e: PointerEvent | MouseEvent): void {
  const r = canvas.getBoundingClientRect();
  if (r.width > 0 && r.height > 0) {
    pointer.x = Math.floor(((e.clientX - r.left) * canvas.width) / r.width);
    pointer.y = Math.floor(((e.clientY - r.top) * canvas.height) / r.height);
  }
  pointer.buttons = sdlButtons(e.buttons);
}
canvas.addEventListener('pointerdown', (e) => {
  audio.resume();
  canvas.focus();
  canvas.setPointerCapture(e.pointerId);
  pointerEvent(e);
  e.preventDefault();
});
canvas.addEventListener('pointermove', pointerEvent);
canvas.addEventListener('pointerup', pointerEvent);
canvas.addEventListener('contextmenu', (e) => e.preventDefault());

async function start(): Promise<void> {
  // Where the browser lets sound start without a gesture (the tests allow
  // it), wait for it so that the first chunks are heard.
  await audio.started(testing ? 2000 : 0);
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const url = `${scheme}//${location.host}/ws`;
  status.textContent = 'Click the game for sound. Keys and mouse go to the game while the page has focus.';
  const session = new Session(canvas, keyboard, pointer, audio, hooks);
  session.connect(url);
  fit();
}
void start();
