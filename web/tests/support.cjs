// Child processes and small helpers shared by the web tests: every wait has
// a time-out, and every process started is stopped at the end.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');

const children = new Set();
process.on('exit', () => {
  for (const c of children) if (c.exitCode === null) c.kill('SIGKILL');
});

// Starts a program; resolves with the process once a stdout line matches
// `ready` (the match is in proc.ready), rejects when it exits first or times out.
function start(cmd, args, { ready, env, cwd, timeoutMs = 30000 } = {}) {
  const proc = spawn(cmd, args, { env: { ...process.env, ...env }, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  children.add(proc);
  proc.out = '';
  proc.err = '';
  proc.exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  proc.stderr.on('data', (d) => (proc.err += d));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${cmd}: not ready in ${timeoutMs} ms:\n${proc.out}${proc.err}`)),
      timeoutMs);
    proc.stdout.on('data', (d) => {
      proc.out += d;
      const m = ready ? proc.out.match(ready) : [];
      if (m) {
        clearTimeout(timer);
        proc.ready = m;
        resolve(proc);
      }
    });
    if (!ready) {
      clearTimeout(timer);
      resolve(proc);
    }
    proc.exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`${cmd} ended (${code ?? signal}) before it was ready:\n${proc.out}${proc.err}`));
    });
  });
}

async function waitExit(proc, timeoutMs, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not end in ${timeoutMs} ms`)), timeoutMs);
  });
  try {
    return await Promise.race([proc.exited, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

function stop(proc) {
  if (proc && proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
}

async function until(fn, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'vellitor-web-test-'));
}

// A 24- or 32-bit BMP as SDL saves it: { width, height, rgb } with rgb the
// pixels top row first, 3 bytes each.
function readBmp(file) {
  const b = fs.readFileSync(file);
  const offset = b.readUInt32LE(10);
  const width = b.readInt32LE(18);
  let height = b.readInt32LE(22);
  const bpp = b.readUInt16LE(28);
  if (bpp !== 24 && bpp !== 32) throw new Error(`${file}: ${bpp} bits per pixel`);
  const topDown = height < 0;
  height = Math.abs(height);
  const bytes = bpp / 8;
  const stride = (width * bytes + 3) & ~3;
  const rgb = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y++) {
    const row = offset + (topDown ? y : height - 1 - y) * stride;
    for (let x = 0; x < width; x++) {
      const p = row + x * bytes;
      const o = (y * width + x) * 3;
      rgb[o] = b[p + 2];
      rgb[o + 1] = b[p + 1];
      rgb[o + 2] = b[p];
    }
  }
  return { width, height, rgb };
}

// A loopback TCP server that plays a script against one client; resolves
// with its port.
function tcpServer(onConnection) {
  return new Promise((resolve) => {
    const server = net.createServer(onConnection);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

module.exports = { start, stop, waitExit, until, tempDir, readBmp, tcpServer };
