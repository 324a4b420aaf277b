// One connection to a game server through the gateway: the handshake, then
// every packet handled as the native client handles it, in arrival order.
import { AudioOut } from './audio';
import { ByteQueue } from './bytequeue';
import { Keyboard, mouseReport } from './input';
import { decodeBlock } from './lz4';
import {
  Framebuffer, blendImage, drawPoint, drawRect, ellipse, fillRect, fillScreen, rgb,
} from './raster';

export const GREETING = 'VC1';
export const REPLY = 'VS1';
export const KEEP_ALIVE = 0x01;

const PKT_REFRESH = 0x00;
const PKT_FILL_SCREEN = 0x01;
const PKT_LZ4_IMAGE = 0x02;
const PKT_POINTS = 0x03;
const PKT_FILL_RECTS = 0x04;
const PKT_DRAW_RECTS = 0x05;
const PKT_FILL_ELLIPSES = 0x06;
const PKT_DRAW_ELLIPSES = 0x07;
const PKT_AUDIO = 0x0a;
const PKT_GET_KEYBOARD = 0x80;
const PKT_GET_MOUSE = 0x81;
const PKT_SET_WINDOW_SIZE = 0xc0;
const PKT_SET_WINDOW_TITLE = 0xc1;
const PKT_SET_WINDOW_POSITION = 0xc2;

const MAX_COUNT = 0x7fffffff;
// A packet body this page holds at once; a larger image or chunk is read
// through and dropped (a 4K frame, raw, is 33 MB).
const MAX_HELD = 256 * 1024 * 1024;
// The largest window a canvas takes.
const MAX_SIDE = 16384;

export interface Hooks {
  frame?(fb: Framebuffer): void;
  audio?(samples: Uint8Array, queued: boolean): void;
  log?(line: string): void;
  ended?(message: string): void;
}

export interface Pointer {
  x: number;
  y: number;
  buttons: number; // SDL's mask
}

export class Session {
  fb: Framebuffer | null = null;
  private ws: WebSocket | null = null;
  private queue = new ByteQueue();
  private stage: 'reply' | 'size' | 'packets' | 'ended' = 'reply';
  private skipping = 0; // bytes of a dropped packet still to come
  private pendingSize: [number, number] | null = null;

  constructor(
    private canvas: HTMLCanvasElement,
    private keyboard: Keyboard,
    private pointer: Pointer,
    private audio: AudioOut,
    private hooks: Hooks,
  ) {}

  connect(url: string): void {
    const ws = new WebSocket(url);
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    ws.onopen = () => ws.send(new TextEncoder().encode(GREETING));
    ws.onmessage = (ev: MessageEvent) => {
      if (this.stage === 'ended') return;
      this.queue.push(new Uint8Array(ev.data as ArrayBuffer));
      try {
        this.pump();
      } catch (e) {
        this.end('The page failed on the data from the server: ' + String(e));
      }
    };
    ws.onclose = (ev: CloseEvent) => {
      if (this.stage === 'ended') return;
      // The gateway names its reason when it closes: the game server cannot
      // be reached, or it closed the connection.
      const why = ev.reason ? ev.reason : 'the connection closed';
      if (this.stage === 'reply') this.end(`Failed to receive handshake reply: ${why}`);
      else if (this.stage === 'size') this.end(`Failed to receive window size: ${why}`);
      else this.end(`Failed to receive packet type: ${why}`);
    };
  }

  private log(line: string): void {
    console.log(line);
    if (this.hooks.log) this.hooks.log(line);
  }

  private end(message: string): void {
    if (this.stage === 'ended') return;
    this.stage = 'ended';
    this.log(message);
    if (this.ws && this.ws.readyState <= WebSocket.OPEN) this.ws.close();
    if (this.hooks.ended) this.hooks.ended(message);
  }

  private send(bytes: Uint8Array<ArrayBuffer>): void {
    if (this.ws && this.ws.readyState === WebSocket.OPEN) this.ws.send(bytes);
  }

  private pump(): void {
    const q = this.queue;
    for (;;) {
      if (this.stage === 'ended') return;
      if (this.skipping > 0) {
        this.skipping -= q.skip(this.skipping);
        if (this.skipping > 0) return;
      }
      if (this.stage === 'reply') {
        if (q.length < 3) return;
        const answer = q.take(3);
        const text = String.fromCharCode(answer[0], answer[1], answer[2]);
        if (text !== REPLY) {
          const shown = text.split('\0')[0];
          this.end(`Unexpected server reply: ${shown}`);
          return;
        }
        this.log('Handshake successful!');
        this.stage = 'size';
        continue;
      }
      if (this.stage === 'size') {
        if (q.length < 4) return;
        const w = q.u16(0), h = q.u16(2);
        q.skip(4);
        this.openWindow(w, h);
        this.stage = 'packets';
        continue;
      }
      if (q.length < 1) return;
      const need = this.packetLength();
      if (need < 0) return;
      if (!this.handle(need)) return;
    }
  }

  // Bytes in the whole packet at the head of the queue, -1 until its header
  // is there. Types without a handler are one byte.
  private packetLength(): number {
    const q = this.queue;
    const type = q.peek(0);
    switch (type) {
      case PKT_REFRESH: case PKT_GET_KEYBOARD: case PKT_GET_MOUSE: return 1;
      case PKT_FILL_SCREEN: return 4;
      case PKT_LZ4_IMAGE: return q.length < 17 ? -1 : 17 + q.u32(1);
      case PKT_POINTS: return q.length < 2 ? -1 : 5 + 4 * q.peek(1);
      case PKT_FILL_RECTS: case PKT_DRAW_RECTS: case PKT_FILL_ELLIPSES: case PKT_DRAW_ELLIPSES:
        return q.length < 2 ? -1 : 2 + 11 * q.peek(1);
      case PKT_AUDIO: return q.length < 5 ? -1 : 5 + q.u32(1);
      case PKT_SET_WINDOW_SIZE: case PKT_SET_WINDOW_POSITION: return 5;
      case PKT_SET_WINDOW_TITLE: return q.length < 2 ? -1 : 2 + q.peek(1);
      default: return 1;
    }
  }

  // Handles the packet at the head of the queue; false when it needs more bytes.
  private handle(length: number): boolean {
    const q = this.queue;
    const type = q.peek(0);
    // Bodies too large to hold are read through and dropped.
    if ((type === PKT_LZ4_IMAGE || type === PKT_AUDIO) && length > MAX_HELD) {
      const header = type === PKT_LZ4_IMAGE ? 17 : 5;
      const size = length - header;
      if (type === PKT_LZ4_IMAGE && size <= MAX_COUNT && q.u32(5) !== 0) this.log('Image too large for the page, skipped');
      q.skip(header);
      this.skipping = size;
      return true;
    }
    if (q.length < length) return false;
    const p = q.take(length);
    const fb = this.fb!;
    const s16 = (i: number) => ((p[i] | (p[i + 1] << 8)) << 16) >> 16;
    const u16 = (i: number) => p[i] | (p[i + 1] << 8);
    switch (type) {
      case PKT_REFRESH:
        this.present();
        this.send(new Uint8Array([KEEP_ALIVE]));
        break;
      case PKT_FILL_SCREEN:
        fillScreen(fb, rgb(p[1], p[2], p[3]));
        break;
      case PKT_POINTS: {
        const color = rgb(p[2], p[3], p[4]);
        for (let i = 0, o = 5; i < p[1]; i++, o += 4) drawPoint(fb, s16(o), s16(o + 2), color);
        break;
      }
      case PKT_FILL_RECTS: case PKT_DRAW_RECTS: case PKT_FILL_ELLIPSES: case PKT_DRAW_ELLIPSES:
        for (let i = 0, o = 2; i < p[1]; i++, o += 11) {
          const x = s16(o), y = s16(o + 2), w = u16(o + 4), h = u16(o + 6);
          const color = rgb(p[o + 8], p[o + 9], p[o + 10]);
          if (type === PKT_FILL_RECTS) fillRect(fb, x, y, w, h, color);
          else if (type === PKT_DRAW_RECTS) drawRect(fb, x, y, w, h, color);
          else ellipse(fb, x, y, w, h, type === PKT_FILL_ELLIPSES, color);
        }
        break;
      case PKT_LZ4_IMAGE:
        this.image(p);
        break;
      case PKT_AUDIO: {
        const samples = p.subarray(5);
        if (samples.length > 0) {
          const queued = this.audio.queue(samples);
          if (this.hooks.audio) this.hooks.audio(samples, queued);
        }
        break;
      }
      case PKT_GET_KEYBOARD:
        this.send(this.keyboard.report());
        break;
      case PKT_GET_MOUSE:
        this.send(mouseReport(this.pointer.x, this.pointer.y, this.pointer.buttons));
        break;
      case PKT_SET_WINDOW_SIZE:
        this.resize(u16(1), u16(3));
        break;
      case PKT_SET_WINDOW_TITLE: {
        const bytes = p.subarray(2);
        const zero = bytes.indexOf(0);
        document.title = new TextDecoder().decode(zero >= 0 ? bytes.subarray(0, zero) : bytes);
        break;
      }
      case PKT_SET_WINDOW_POSITION:
        break; // a page cannot move its window
      default:
        this.log(`Unknown packet type: 0x${type.toString(16).padStart(2, '0')}`);
    }
    return true;
  }

  private image(p: Uint8Array): void {
    const v = new DataView(p.buffer, p.byteOffset, p.byteLength);
    const compressed = v.getUint32(1, true);
    const decompressed = v.getUint32(5, true);
    const x = v.getInt16(9, true), y = v.getInt16(11, true), w = v.getInt16(13, true), h = v.getInt16(15, true);
    if (compressed > MAX_COUNT || decompressed > MAX_COUNT) return;
    if (w <= 0 || h <= 0 || decompressed === 0) return;
    // A block of n bytes cannot decode to more than 255 n: the output
    // buffer need not be larger, whatever the header claims.
    const room = Math.min(decompressed, compressed * 255 + 64);
    const out = new Uint8Array(room);
    const got = decodeBlock(p.subarray(17, 17 + compressed), out, decompressed);
    if (got <= 0) {
      this.log('LZ4 Decompression Failed!');
      return;
    }
    if (got < w * h * 4) return; // too few bytes for the image: nothing drawn
    blendImage(this.fb!, out, x, y, w, h);
  }

  private openWindow(w: number, h: number): void {
    this.fb = new Framebuffer(Math.min(Math.max(w, 1), MAX_SIDE), Math.min(Math.max(h, 1), MAX_SIDE));
    document.title = 'Vellitor';
    this.canvas.width = this.fb.width;
    this.canvas.height = this.fb.height;
    window.dispatchEvent(new Event('resize'));
  }

  // As the native window: a new size takes a new, black back buffer; the
  // same size changes nothing; sizes a canvas cannot take are ignored.
  private resize(w: number, h: number): void {
    const fb = this.fb!;
    if (w === 0 || h === 0 || (w === fb.width && h === fb.height)) return;
    if (w > MAX_SIDE || h > MAX_SIDE) {
      this.log(`Window size ${w}x${h} is too large for the page, ignored`);
      return;
    }
    this.fb = new Framebuffer(w, h);
  }

  private present(): void {
    const fb = this.fb!;
    if (this.canvas.width !== fb.width || this.canvas.height !== fb.height) {
      this.canvas.width = fb.width;
      this.canvas.height = fb.height;
      window.dispatchEvent(new Event('resize'));
    }
    const ctx = this.canvas.getContext('2d')!;
    ctx.putImageData(fb.image, 0, 0);
    if (this.hooks.frame) this.hooks.frame(fb);
  }
}
