// A WebSocket client over a raw socket (plain or TLS) for the gateway's
// tests: it sends whatever request headers a test wants (X-Forwarded-For and
// Forwarded included, which a browser's WebSocket cannot), and a player that
// speaks the Vellitor client's side of the protocol over it, without drawing.
// Every wait has a time-out.
'use strict';
const crypto = require('crypto');
const net = require('net');
const tls = require('tls');

// Opens GET /ws. Resolves with { status, response, ws } once the gateway has
// answered the upgrade (ws is null unless the status is 101), or with status
// '(none)' when it closed or did not answer in timeoutMs.
// opts: { tls: { ca } for wss, headers: { name: value }, localAddress, origin }
function connect(port, opts = {}, timeoutMs = 10000) {
  return new Promise((resolve) => {
    const host = '127.0.0.1';
    const sock = opts.tls
      ? tls.connect({ port, host, ca: opts.tls.ca, servername: 'localhost', localAddress: opts.localAddress })
      : net.connect({ port, host, localAddress: opts.localAddress });
    const key = crypto.randomBytes(16).toString('base64');
    const scheme = opts.tls ? 'https' : 'http';
    let head = Buffer.alloc(0);
    let done = false;
    const timer = setTimeout(() => finish('(none)'), timeoutMs);
    function finish(status, ws = null) {
      if (done) return;
      done = true;
      clearTimeout(timer);
      if (!ws) sock.destroy();
      resolve({ status, response: head.toString('latin1'), ws, localPort: sock.localPort });
    }
    sock.on(opts.tls ? 'secureConnect' : 'connect', () => {
      let req = `GET /ws HTTP/1.1\r\nHost: ${host}:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
        `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n` +
        `Origin: ${opts.origin || `${scheme}://${host}:${port}`}\r\n`;
      for (const [name, value] of Object.entries(opts.headers || {})) {
        for (const v of [].concat(value)) req += `${name}: ${v}\r\n`;
      }
      sock.write(req + '\r\n');
    });
    sock.on('error', () => finish('(none)'));
    sock.on('close', () => finish('(none)'));
    const onHead = (d) => {
      head = Buffer.concat([head, d]);
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) return;
      sock.off('data', onHead);
      const text = head.subarray(0, end).toString('latin1');
      const status = (text.match(/^HTTP\/1\.1 (\d+)/) || [])[1] || '(none)';
      const accept = (text.match(/\r\nSec-WebSocket-Accept: *(\S+)/i) || [])[1];
      const want = crypto.createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
      if (status !== '101' || accept !== want) return finish(status);
      const ws = new Socket(sock);
      finish(status, ws);
      ws.feed(head.subarray(end + 4));
    };
    sock.on('data', onHead);
  });
}

// The browser's end of an open WebSocket: the server's binary messages as
// one byte stream, read with read(n).
class Socket {
  constructor(sock) {
    this.sock = sock;
    this.raw = Buffer.alloc(0);
    this.data = Buffer.alloc(0);
    this.closeCode = null;
    this.waiters = [];
    this.closed = new Promise((resolve) => sock.on('close', resolve));
    sock.on('data', (d) => this.feed(d));
    sock.on('close', () => this.wake());
  }

  feed(d) {
    this.raw = Buffer.concat([this.raw, d]);
    for (;;) {
      const b = this.raw;
      if (b.length < 2) break;
      const opcode = b[0] & 0x0f;
      let len = b[1] & 0x7f;
      let at = 2;
      if (len === 126) {
        if (b.length < 4) break;
        len = b.readUInt16BE(2);
        at = 4;
      } else if (len === 127) {
        if (b.length < 10) break;
        len = Number(b.readBigUInt64BE(2));
        at = 10;
      }
      if (b[1] & 0x80) at += 4;  // the server never masks; tolerated anyway
      if (b.length < at + len) break;
      const payload = b.subarray(at, at + len);
      this.raw = b.subarray(at + len);
      if (opcode === 0x2 || opcode === 0x0) this.data = Buffer.concat([this.data, payload]);
      else if (opcode === 0x8) {
        this.closeCode = payload.length >= 2 ? payload.readUInt16BE(0) : 1005;
        this.frame(0x8, payload.subarray(0, 2));
      } else if (opcode === 0x9) this.frame(0xa, payload);
    }
    this.wake();
  }

  wake() {
    const w = this.waiters;
    this.waiters = [];
    for (const f of w) f();
  }

  frame(opcode, payload) {
    if (this.sock.destroyed) return;
    const mask = crypto.randomBytes(4);
    const len = payload.length;
    const head = len < 126 ? Buffer.from([0x80 | opcode, 0x80 | len])
      : Buffer.from([0x80 | opcode, 0x80 | 126, len >> 8, len & 0xff]);
    const body = Buffer.from(payload);
    for (let i = 0; i < body.length; i++) body[i] ^= mask[i % 4];
    this.sock.write(Buffer.concat([head, mask, body]));
  }

  send(bytes) {
    this.frame(0x2, Buffer.from(bytes));
  }

  // The next n bytes from the server, or null when the connection ends or
  // timeoutMs passes first.
  async read(n, timeoutMs = 10000) {
    const deadline = Date.now() + timeoutMs;
    while (this.data.length < n) {
      if (this.sock.destroyed || this.closeCode !== null || Date.now() > deadline) return null;
      await new Promise((resolve) => {
        const t = setTimeout(resolve, Math.max(1, deadline - Date.now()));
        this.waiters.push(() => {
          clearTimeout(t);
          resolve();
        });
      });
    }
    const got = this.data.subarray(0, n);
    this.data = this.data.subarray(n);
    return got;
  }

  close() {
    this.sock.destroy();
  }
}

// The length of the packet at the front of b (docs/protocol.md, section 4),
// or 0 when b holds only part of it.
function packetLength(b) {
  if (b.length < 1) return 0;
  const need = (n) => (b.length >= n ? n : 0);
  switch (b[0]) {
    case 0x00: case 0x80: case 0x81: return 1;
    case 0x01: return need(4);
    case 0x02: return b.length < 5 ? 0 : need(17 + b.readUInt32LE(1));
    case 0x03: return b.length < 2 ? 0 : need(5 + 4 * b[1]);
    case 0x04: case 0x05: case 0x06: case 0x07: return b.length < 2 ? 0 : need(2 + 11 * b[1]);
    case 0x0a: return b.length < 5 ? 0 : need(5 + b.readUInt32LE(1));
    case 0xc0: case 0xc2: return need(5);
    case 0xc1: return b.length < 2 ? 0 : need(2 + b[1]);
    default: return 1;
  }
}

// Plays as a client that holds no key and never moves: the greeting, then
// every packet read and every request answered, until stop() or the server
// closes. joined resolves true once the server's answer and window size
// came, false when the connection ended before.
function play(ws) {
  let stopped = false;
  let answered;
  const joined = new Promise((resolve) => (answered = resolve));
  const running = (async () => {
    ws.send(Buffer.from('VC1'));
    const reply = await ws.read(7);
    if (!reply || reply.subarray(0, 3).toString('latin1') !== 'VS1') {
      answered(false);
      return;
    }
    answered(true);
    while (!stopped) {
      let n = packetLength(ws.data);
      if (n === 0) {
        const more = await ws.read(ws.data.length + 1, 1000);
        if (more === null) {
          if (ws.closeCode !== null || ws.sock.destroyed) return;
          continue;
        }
        ws.data = Buffer.concat([more, ws.data]);
        continue;
      }
      const p = await ws.read(n);
      if (p[0] === 0x00) ws.send([0x01]);
      else if (p[0] === 0x80) ws.send([0x03, 0x00]);
      else if (p[0] === 0x81) ws.send([0, 0, 0, 0, 0]);
    }
  })();
  return {
    joined,
    stop: async () => {
      stopped = true;
      ws.close();
      await running;
    },
  };
}

module.exports = { connect, play };
