// Real input through the browser: keys and mouse events sent to the page by
// Chromium produce the keyboard and mouse reports the native client sends
// for the same keys and pointer (the examples of docs/protocol.md). A small
// server on loopback asks for the reports; the page is reached through the
// gateway.
'use strict';
const { launch } = require('./browser.cjs');
const { start, stop, until, tcpServer } = require('./support.cjs');

const GATEWAY = process.env.VELLITOR_WEB;
const hex = (b) => Buffer.from(b).toString('hex').replace(/(..)/g, '$1 ').trim();

// The server side of one connection: the handshake, then requests on demand.
function serverSide(socket) {
  let buf = Buffer.alloc(0);
  const waiters = [];
  socket.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    while (waiters.length && buf.length >= waiters[0].n) {
      const w = waiters.shift();
      const out = buf.subarray(0, w.n);
      buf = buf.subarray(w.n);
      w.resolve(out);
    }
  });
  const read = (n) =>
    new Promise((resolve, reject) => {
      if (buf.length >= n) {
        const out = buf.subarray(0, n);
        buf = buf.subarray(n);
        resolve(out);
        return;
      }
      const timer = setTimeout(() => reject(new Error(`no ${n}-byte reply in 30 s`)), 30000);
      waiters.push({ n, resolve: (b) => (clearTimeout(timer), resolve(b)) });
    });
  return {
    async handshake() {
      const greeting = await read(3);
      if (greeting.toString() !== 'VC1') throw new Error(`greeting ${hex(greeting)}`);
      socket.write(Buffer.from([0x56, 0x53, 0x31, 0x80, 0x02, 0xe0, 0x01])); // VS1, 640 x 480
      socket.write(Buffer.from([0x01, 10, 20, 30, 0x00])); // PKT_FILL_SCREEN, PKT_REFRESH
      const ka = await read(1);
      if (ka[0] !== 0x01) throw new Error(`KEEP_ALIVE ${hex(ka)}`);
    },
    async keyboard() {
      socket.write(Buffer.from([0x80]));
      const head = await read(2);
      return Buffer.concat([head, await read(head[1])]);
    },
    async mouse() {
      socket.write(Buffer.from([0x81]));
      return read(5);
    },
  };
}

(async () => {
  let conn;
  const connected = new Promise((resolve) => {
    conn = resolve;
  });
  const server = await tcpServer((socket) => conn(serverSide(socket)));
  const gw = await start(GATEWAY, ['--listen', '127.0.0.1:0', '--backend', `127.0.0.1:${server.address().port}`], {
    ready: /listening on 127\.0\.0\.1:(\d+)/,
  });
  const { browser, close } = await launch();
  const failures = [];
  const check = (what, got, want) => {
    const ok = hex(got) === want;
    console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}: ${hex(got)}${ok ? '' : ` (want ${want})`}`);
    if (!ok) failures.push(what);
  };
  try {
    const page = await browser.newPage();
    // The canvas is shown at twice its size: positions must still be game pixels.
    await page.setViewport({ width: 1400, height: 1100 });
    await page.goto(`http://127.0.0.1:${gw.ready[1]}/?test`);
    const s = await connected;
    await s.handshake();
    await page.click('#screen');
    const kb = page.keyboard;

    check('no key held', await s.keyboard(), '03 00');
    await kb.down('KeyA');
    await kb.down('ShiftLeft');
    check('A and left Shift', await s.keyboard(), '03 02 61 85');
    await kb.up('KeyA');
    await kb.up('ShiftLeft');
    for (const k of ['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight']) await kb.down(k);
    check('the four arrows', await s.keyboard(), '03 04 83 82 81 80');
    for (const k of ['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight']) await kb.up(k);
    for (const k of ['Numpad0', 'Digit0', 'Numpad1', 'Digit1']) await kb.down(k);
    check('digits and keypad digits', await s.keyboard(), '03 04 31 30 99 a2');
    for (const k of ['Numpad0', 'Digit0', 'Numpad1', 'Digit1']) await kb.up(k);
    for (const k of ['F12', 'Space', 'F1', 'Escape', 'Enter']) await kb.down(k);
    check('Enter, Escape, Space, F1, F12', await s.keyboard(), '03 05 0d 1b 20 8d 98');
    for (const k of ['F12', 'Space', 'F1', 'Escape', 'Enter']) await kb.up(k);
    await kb.down('NumLock');
    check('Num Lock, a key without a code', await s.keyboard(), '03 01 00');
    await kb.up('NumLock');
    check('all keys let go', await s.keyboard(), '03 00');
    // Keys held while the page loses focus are let go.
    await kb.down('KeyW');
    await kb.down('ControlLeft');
    check('W and left Ctrl', await s.keyboard(), '03 02 77 84');
    const other = await browser.newPage();
    await other.bringToFront();
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    check('after the page lost focus', await s.keyboard(), '03 00');
    await page.bringToFront();
    await kb.up('KeyW');
    await kb.up('ControlLeft');

    const box = await page.$eval('#screen', (c) => {
      const r = c.getBoundingClientRect();
      return { left: r.left, top: r.top, scale: r.width / c.width };
    });
    if (box.scale !== 2) throw new Error(`the canvas is shown at ${box.scale}x, not 2x`);
    const at = (x, y) => [box.left + (x + 0.5) * box.scale, box.top + (y + 0.5) * box.scale];
    await page.mouse.move(...at(10, 300));
    await page.mouse.down({ button: 'left' });
    check('x 10, y 300, left button', await s.mouse(), '0a 00 2c 01 01');
    await page.mouse.down({ button: 'right' });
    check('left and right buttons', await s.mouse(), '0a 00 2c 01 05');
    // Held, the pointer is followed outside the canvas: x -1.
    await page.mouse.move(box.left - 1, box.top + 20.5 * box.scale);
    check('dragged left of the canvas', await s.mouse(), 'ff ff 14 00 05');
    await page.mouse.up({ button: 'left' });
    await page.mouse.up({ button: 'right' });
    await page.mouse.move(...at(639, 479));
    await page.mouse.down({ button: 'right' });
    check('bottom-right pixel, right button', await s.mouse(), '7f 02 df 01 04');
    await page.mouse.up({ button: 'right' });
    await page.mouse.move(...at(256, 7));
    await page.mouse.down({ button: 'middle' });
    check('x 256, middle button', await s.mouse(), '00 01 07 00 02');
    await page.mouse.up({ button: 'middle' });
    check('no button', await s.mouse(), '00 01 07 00 00');

    // Shown smaller than its size: still game pixels.
    await page.setViewport({ width: 500, height: 400 });
    await until(() => page.$eval('#screen', (c) => c.getBoundingClientRect().width < c.width), 5000, 'the canvas to shrink');
    const small = await page.$eval('#screen', (c) => {
      const r = c.getBoundingClientRect();
      return { left: r.left, top: r.top, sx: r.width / c.width, sy: r.height / c.height };
    });
    await page.mouse.move(small.left + 320.5 * small.sx, small.top + 240.5 * small.sy);
    check('the centre of a canvas shown small', await s.mouse(), '40 01 f0 00 00');
  } finally {
    await close();
    stop(gw);
    server.close();
  }
  if (failures.length) {
    console.log(`FAIL: ${failures.length} cases`);
    process.exit(1);
  }
  console.log('PASS');
  process.exit(0);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
