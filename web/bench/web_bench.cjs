// Frames per second of the web client (headless Chromium, through the
// gateway) and of the native client (SDL's dummy driver), in the same run,
// on two recorded workloads: a streamed 640x480 image per frame, and 1020
// shapes per frame. Then the round trip of PKT_REFRESH and its KEEP_ALIVE:
// native client direct, web client through the gateway.
//
//   node web_bench.cjs RECORDINGS_DIR [RUNS]
//
// A small server plays each recording's packets in step: it sends a frame,
// then waits for its KEEP_ALIVE. Prints median and range of RUNS runs.
'use strict';
const fs = require('fs');
const path = require('path');
const { launch } = require('../tests/browser.cjs');
const { start, stop, waitExit, tcpServer } = require('../tests/support.cjs');

const BIN = process.env.VELLITOR_BIN;
const GATEWAY = process.env.VELLITOR_WEB;
const dir = process.argv[2];
const runs = Number(process.argv[3] || 3);
const PINGS = 300;

// The server's side of a recording: the hello and the packets, grouped in
// frames that end with PKT_REFRESH. (Only the container is read here.)
function frames(file) {
  const b = fs.readFileSync(file);
  let o = 16;
  let hello = null;
  const out = [];
  let cur = [];
  while (o < b.length) {
    const direction = b[o], kind = b[o + 1], len = b.readUInt32LE(o + 10);
    const data = b.subarray(o + 14, o + 14 + len);
    o += 14 + len;
    if (direction !== 0) continue;
    if (kind === 0) hello = data;
    else if (kind === 1) {
      cur.push(data);
      if (data.length === 1 && data[0] === 0) {
        out.push(Buffer.concat(cur));
        cur = [];
      }
    }
  }
  return { hello, frames: out };
}

// Serves one client: the frames in step, then PINGS refresh round trips.
// Resolves with { fps, rtt: [ms...] }.
function serve(session) {
  return new Promise((resolve, reject) => {
    let done;
    const server = tcpServer((sock) => {
      sock.setNoDelay(true);
      let buf = Buffer.alloc(0);
      let want = null;
      sock.on('data', (d) => {
        buf = Buffer.concat([buf, d]);
        if (want && buf.length >= want.n) {
          const w = want;
          want = null;
          const got = buf.subarray(0, w.n);
          buf = buf.subarray(w.n);
          w.resolve(got);
        }
      });
      sock.on('error', () => {});
      const read = (n) => new Promise((res) => {
        if (buf.length >= n) {
          const got = buf.subarray(0, n);
          buf = buf.subarray(n);
          res(got);
        } else want = { n, resolve: res };
      });
      (async () => {
        await read(3);
        sock.write(session.hello);
        const t0 = process.hrtime.bigint();
        for (const f of session.frames) {
          sock.write(f);
          await read(1);
        }
        const t1 = process.hrtime.bigint();
        const rtt = [];
        for (let i = 0; i < PINGS; i++) {
          const a = process.hrtime.bigint();
          sock.write(Buffer.from([0]));
          await read(1);
          rtt.push(Number(process.hrtime.bigint() - a) / 1e6);
        }
        sock.end();
        done({ fps: session.frames.length / (Number(t1 - t0) / 1e9), rtt });
      })().catch(reject);
    });
    done = (r) => {
      server.then((s) => s.close());
      resolve(r);
    };
    server.then((s) => session.onListen(s.address().port));
  });
}

async function native(session) {
  let client;
  const result = serve({ ...session, onListen: async (port) => {
    client = await start(BIN, ['127.0.0.1', String(port)], { env: { SDL_VIDEODRIVER: 'dummy', SDL_AUDIODRIVER: 'dummy' } });
  } });
  const r = await result;
  await waitExit(client, 30000, 'the native client');
  return r;
}

async function web(session, browser) {
  let gw, page;
  const result = serve({ ...session, onListen: async (port) => {
    gw = await start(GATEWAY, ['--listen', '127.0.0.1:0', '--backend', `127.0.0.1:${port}`], {
      ready: /listening on 127\.0\.0\.1:(\d+)/,
    });
    page = await browser.newPage();
    await page.setViewport({ width: 800, height: 600 });
    await page.goto(`http://127.0.0.1:${gw.ready[1]}/`);
  } });
  const r = await result;
  await page.close();
  stop(gw);
  return r;
}

// The gateway's own hop: a 1-byte round trip to an echo server through the
// gateway (a minimal WebSocket client: one masked binary frame out, the
// 3-byte unmasked frame back) against the same round trip over plain TCP.
async function gatewayHop(rounds) {
  const net = require('net');
  const echo = await tcpServer((s) => {
    s.setNoDelay(true);
    s.on('data', (d) => s.write(d));
    s.on('error', () => {});
  });
  const rtt = async (sock, frame, replyLen) => {
    const times = [];
    let pending = null;
    let got = 0;
    sock.on('data', (d) => {
      got += d.length;
      if (pending && got >= replyLen) {
        got -= replyLen;
        const p = pending;
        pending = null;
        p();
      }
    });
    for (let i = 0; i < rounds; i++) {
      const a = process.hrtime.bigint();
      await new Promise((res) => {
        pending = res;
        sock.write(frame);
      });
      times.push(Number(process.hrtime.bigint() - a) / 1e6);
    }
    return median(times);
  };
  const direct = net.connect(echo.address().port, '127.0.0.1');
  direct.setNoDelay(true);
  await new Promise((r) => direct.on('connect', r));
  const tcp = await rtt(direct, Buffer.from([0x42]), 1);
  direct.destroy();
  const gw = await start(GATEWAY, ['--listen', '127.0.0.1:0', '--backend', `127.0.0.1:${echo.address().port}`], {
    ready: /listening on 127\.0\.0\.1:(\d+)/,
  });
  const port = gw.ready[1];
  const ws = net.connect(port, '127.0.0.1');
  ws.setNoDelay(true);
  await new Promise((r) => ws.on('connect', r));
  await new Promise((r) => {
    ws.once('data', r);
    ws.write(`GET /ws HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
      `Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:${port}\r\n\r\n`);
  });
  const mask = [1, 2, 3, 4];
  const frame = Buffer.from([0x82, 0x81, ...mask, 0x42 ^ mask[0]]);
  const through = await rtt(ws, frame, 3);
  ws.destroy();
  stop(gw);
  echo.close();
  return { tcp, through };
}

const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const fmt = (a, d = 1) => `${median(a).toFixed(d)} (${Math.min(...a).toFixed(d)}-${Math.max(...a).toFixed(d)})`;

(async () => {
  const { browser, close } = await launch();
  try {
    const rttNative = [], rttWeb = [];
    for (const name of ['bench_images', 'bench_shapes']) {
      const session = frames(path.join(dir, `${name}.vrec`));
      const fn = [], fw = [];
      for (let i = 0; i < runs; i++) {
        const n = await native(session);
        const w = await web(session, browser);
        fn.push(n.fps);
        fw.push(w.fps);
        rttNative.push(median(n.rtt));
        rttWeb.push(median(w.rtt));
      }
      console.log(`${name.replace('bench_', '')} (${session.frames.length} frames): native ${fmt(fn)} fps, web ${fmt(fw)} fps`);
    }
    console.log(`PKT_REFRESH round trip, median of ${PINGS} per run: native direct ${fmt(rttNative, 3)} ms, ` +
      `web through the gateway ${fmt(rttWeb, 3)} ms`);
    const tcp = [], through = [];
    for (let i = 0; i < runs; i++) {
      const h = await gatewayHop(1000);
      tcp.push(h.tcp);
      through.push(h.through);
    }
    console.log(`1-byte echo round trip, median of 1000 per run: plain TCP ${fmt(tcp, 3)} ms, ` +
      `through the gateway ${fmt(through, 3)} ms`);
  } finally {
    await close();
  }
  process.exit(0);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
