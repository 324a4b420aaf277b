// The back buffer and the drawing primitives, pixel for pixel as the native
// client's software renderer and its ellipse library draw them: integer
// coordinates, opaque colours, inclusive line ends, the same clipping, and
// the same 32-bit and 16-bit wrap-around where the native code has it.

export class Framebuffer {
  width: number;
  height: number;
  image: ImageData;
  pixels: Uint32Array; // one little-endian RGBA word per pixel

  constructor(width: number, height: number) {
    this.width = width;
    this.height = height;
    this.image = new ImageData(Math.max(width, 1), Math.max(height, 1));
    this.pixels = new Uint32Array(this.image.data.buffer);
    this.pixels.fill(0xff000000); // a new window starts black
  }
}

// An opaque colour as the word the framebuffer stores.
export function rgb(r: number, g: number, b: number): number {
  return (0xff000000 | (b << 16) | (g << 8) | r) >>> 0;
}

const s16 = (v: number): number => (v << 16) >> 16;

export function fillScreen(fb: Framebuffer, color: number): void {
  fb.pixels.fill(color);
}

export function drawPoint(fb: Framebuffer, x: number, y: number, color: number): void {
  if (x < 0 || y < 0 || x >= fb.width || y >= fb.height) return;
  fb.pixels[y * fb.width + x] = color;
}

// A rectangle as the renderer queues it: truncated to integers, at least one
// pixel wide and high, then clipped to the target.
function fillQueuedRect(fb: Framebuffer, x: number, y: number, w: number, h: number, color: number): void {
  x = Math.trunc(x);
  y = Math.trunc(y);
  w = Math.max(Math.trunc(w), 1);
  h = Math.max(Math.trunc(h), 1);
  const x0 = Math.max(x, 0);
  const y0 = Math.max(y, 0);
  const x1 = Math.min(x + w, fb.width);
  const y1 = Math.min(y + h, fb.height);
  if (x1 <= x0 || y1 <= y0) return;
  const p = fb.pixels;
  if (x1 - x0 === 1) {
    for (let i = y0 * fb.width + x0, end = y1 * fb.width; i < end; i += fb.width) p[i] = color;
    return;
  }
  for (let row = y0; row < y1; row++) p.fill(color, row * fb.width + x0, row * fb.width + x1);
}

export function fillRect(fb: Framebuffer, x: number, y: number, w: number, h: number, color: number): void {
  fillQueuedRect(fb, x, y, w, h, color);
}

// A polyline of axis-aligned segments, drawn as the renderer draws lines:
// each segment becomes a one-pixel-wide rectangle; zero-length inner
// segments are skipped, and the last point is left out only when the line
// closes on its start.
function drawAxisLines(fb: Framebuffer, pts: number[], color: number): void {
  const count = pts.length / 2;
  let drewLine = false;
  let drawLast = false;
  for (let i = 0; i < count - 1; i++) {
    const ax = pts[2 * i], ay = pts[2 * i + 1], bx = pts[2 * i + 2], by = pts[2 * i + 3];
    const sameX = ax === bx;
    const sameY = ay === by;
    if (i === count - 2) {
      if (!drewLine || bx !== pts[0] || by !== pts[1]) drawLast = true;
    } else if (sameX && sameY) {
      continue;
    }
    const last = drawLast ? 1 : 0;
    if (sameX) {
      const minY = Math.min(ay, by), maxY = Math.max(ay, by);
      let ry = minY;
      if (!drawLast && by < ay) ry += 1;
      fillQueuedRect(fb, ax, ry, 1, maxY - minY + last, color);
    } else if (sameY) {
      const minX = Math.min(ax, bx), maxX = Math.max(ax, bx);
      let rx = minX;
      if (!drawLast && bx < ax) rx += 1;
      fillQueuedRect(fb, rx, ay, maxX - minX + last, 1, color);
    }
    // Only axis-aligned lines are ever drawn here.
    drewLine = true;
  }
}

export function drawRect(fb: Framebuffer, x: number, y: number, w: number, h: number, color: number): void {
  const r = x + w - 1;
  const b = y + h - 1;
  drawAxisLines(fb, [x, y, r, y, r, b, x, b, x, y], color);
}

// A two-point line is drawn with both ends: min to max inclusive.
function vline(fb: Framebuffer, x: number, y1: number, y2: number, color: number): void {
  y1 = s16(y1);
  y2 = s16(y2);
  const top = Math.min(y1, y2);
  fillQueuedRect(fb, s16(x), top, 1, Math.max(y1, y2) - top + 1, color);
}

function hline(fb: Framebuffer, x1: number, x2: number, y: number, color: number): void {
  x1 = s16(x1);
  x2 = s16(x2);
  const left = Math.min(x1, x2);
  fillQueuedRect(fb, left, s16(y), Math.max(x1, x2) - left + 1, 1, color);
}

function quadrants(fb: Framebuffer, x: number, y: number, dx: number, dy: number, filled: boolean, color: number): void {
  dx = s16(dx);
  dy = s16(dy);
  if (dx === 0) {
    if (dy === 0) {
      drawPoint(fb, x, y, color);
    } else {
      const ypdy = s16(y + dy), ymdy = s16(y - dy);
      if (filled) {
        vline(fb, x, ymdy, ypdy, color);
      } else {
        drawPoint(fb, x, ypdy, color);
        drawPoint(fb, x, ymdy, color);
      }
    }
    return;
  }
  const xpdx = s16(x + dx), xmdx = s16(x - dx), ypdy = s16(y + dy), ymdy = s16(y - dy);
  if (filled) {
    vline(fb, xpdx, ymdy, ypdy, color);
    vline(fb, xmdx, ymdy, ypdy, color);
  } else {
    drawPoint(fb, xpdx, ypdy, color);
    drawPoint(fb, xmdx, ypdy, color);
    drawPoint(fb, xpdx, ymdy, color);
    drawPoint(fb, xmdx, ymdy, color);
  }
}

// The ellipse library's midpoint ellipse with overscan, in 32-bit integer
// arithmetic that wraps as the native code's does for the largest radii.
export function ellipse(fb: Framebuffer, x: number, y: number, rxIn: number, ryIn: number, filled: boolean, color: number): void {
  x = s16(x);
  y = s16(y);
  const rx = s16(rxIn), ry = s16(ryIn);
  if (rx < 0 || ry < 0) return;
  if (rx === 0) {
    if (ry === 0) drawPoint(fb, x, y, color);
    else vline(fb, x, y - ry, y + ry, color);
    return;
  }
  if (ry === 0) {
    hline(fb, x - rx, x + rx, y, color);
    return;
  }
  const imul = Math.imul;
  let rxi = rx, ryi = ry;
  const overscan = rxi >= 512 || ryi >= 512 ? 1 : rxi >= 256 || ryi >= 256 ? 2 : 4;
  let oldX = 0, scrX = 0;
  let oldY = ryi, scrY = ryi;
  quadrants(fb, x, y, 0, ry, filled, color);

  rxi = imul(rxi, overscan);
  ryi = imul(ryi, overscan);
  const rx2 = imul(rxi, rxi);
  const rx22 = (rx2 + rx2) | 0;
  const ry2 = imul(ryi, ryi);
  const ry22 = (ry2 + ry2) | 0;
  let curX = 0;
  let curY = ryi;
  let deltaX = 0;
  let deltaY = imul(rx22, curY);

  let error = (ry2 - imul(rx2, ryi) + ((rx2 / 4) | 0)) | 0;
  // The native build enters this loop without testing: its compiler takes
  // deltaY (a product of squares) for non-negative, which it is not once the
  // radii are large enough for it to wrap.
  do {
    curX = (curX + 1) | 0;
    deltaX = (deltaX + ry22) | 0;
    error = (error + ((deltaX + ry2) | 0)) | 0;
    if (error >= 0) {
      curY = (curY - 1) | 0;
      deltaY = (deltaY - rx22) | 0;
      error = (error - deltaY) | 0;
    }
    scrX = (curX / overscan) | 0;
    scrY = (curY / overscan) | 0;
    if (scrX !== oldX) {
      quadrants(fb, x, y, scrX, scrY, filled, color);
      oldX = scrX;
      oldY = scrY;
    }
  } while (deltaX <= deltaY);

  if (curY > 0) {
    const curXp1 = (curX + 1) | 0;
    const curYm1 = (curY - 1) | 0;
    error =
      (imul(imul(ry2, curX), curXp1) + (((ry2 + 3) / 4) | 0) + imul(imul(rx2, curYm1), curYm1) - imul(rx2, ry2)) | 0;
    while (curY > 0) {
      curY = (curY - 1) | 0;
      deltaY = (deltaY - rx22) | 0;
      error = (error + rx2) | 0;
      error = (error - deltaY) | 0;
      if (error <= 0) {
        curX = (curX + 1) | 0;
        deltaX = (deltaX + ry22) | 0;
        error = (error + deltaX) | 0;
      }
      scrX = (curX / overscan) | 0;
      scrY = (curY / overscan) | 0;
      if (scrX !== oldX) {
        oldY--;
        for (; oldY >= scrY; oldY--) {
          quadrants(fb, x, y, scrX, oldY, filled, color);
          if (filled) oldY = scrY - 1; // one line per column is enough
        }
        oldX = scrX;
        oldY = scrY;
      }
    }
    if (!filled) {
      oldY--;
      for (; oldY >= 0; oldY--) quadrants(fb, x, y, scrX, oldY, filled, color);
    }
  }
}

// An RGBA image blended over the back buffer by its alpha, with the native
// blitter's arithmetic: red and blue worked in one word, green in another,
// each step (src - dst) * alpha >> 8 in unsigned 32-bit; alpha 255 copies and
// alpha 0 leaves the pixel. rgba holds w * h pixels from offset 0.
export function blendImage(fb: Framebuffer, rgba: Uint8Array, x: number, y: number, w: number, h: number): void {
  let sx = 0, sy = 0, dx = x, dy = y, cw = w, ch = h;
  if (dx < 0) { sx = -dx; cw += dx; dx = 0; }
  if (dy < 0) { sy = -dy; ch += dy; dy = 0; }
  if (dx + cw > fb.width) cw = fb.width - dx;
  if (dy + ch > fb.height) ch = fb.height - dy;
  if (cw <= 0 || ch <= 0) return;
  const dst = fb.pixels;
  for (let row = 0; row < ch; row++) {
    let si = ((sy + row) * w + sx) * 4;
    let di = (dy + row) * fb.width + dx;
    for (let col = 0; col < cw; col++, si += 4, di++) {
      const a = rgba[si + 3];
      if (a === 0) continue;
      const r = rgba[si], g = rgba[si + 1], b = rgba[si + 2];
      if (a === 255) {
        dst[di] = (0xff000000 | (b << 16) | (g << 8) | r) >>> 0;
        continue;
      }
      // The target word as the native window holds it: 0x00RRGGBB.
      const d = dst[di];
      const dr = d & 0xff, dg = (d >>> 8) & 0xff, db = (d >>> 16) & 0xff;
      const s1 = (r << 16) | b;
      let d1 = (dr << 16) | db;
      d1 = (d1 + (Math.imul((s1 - d1) >>> 0, a) >>> 8)) & 0xff00ff;
      const sg = g << 8;
      let d2 = dg << 8;
      d2 = (d2 + (Math.imul((sg - d2) >>> 0, a) >>> 8)) & 0xff00;
      const nr = (d1 >>> 16) & 0xff, nb = d1 & 0xff, ng = (d2 >>> 8) & 0xff;
      dst[di] = (0xff000000 | (nb << 16) | (ng << 8) | nr) >>> 0;
    }
  }
}
