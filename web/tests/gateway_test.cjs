// The gateway under attack: paths that try to leave its folder, a wrong or
// missing Origin, a message over the size limit, a flood of connections from
// one address, connections that never send a request, and a backend that is
// down. Each is refused or reported cleanly, and the gateway keeps serving.
// Also: bytes go through a bridge unchanged both ways.
'use strict';
const fs = require('fs');
const net = require('net');
const path = require('path');
const { launch } = require('./browser.cjs');
const { start, stop, waitExit, until, tempDir, tcpServer } = require('./support.cjs');

const GATEWAY = process.env.VELLITOR_WEB;
const failures = [];
function check(what, ok, detail = '') {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}${detail ? `: ${detail}` : ''}`);
  if (!ok) failures.push(what);
}

// One raw HTTP exchange: what the gateway answered before it closed (or
// before timeoutMs).
function raw(port, request, timeoutMs = 5000) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    let got = '';
    const timer = setTimeout(() => {
      s.destroy();
      resolve(got);
    }, timeoutMs);
    s.on('connect', () => s.write(request));
    s.on('data', (d) => {
      got += d.toString('latin1');
      // One response is enough: keep-alive would hold the socket open.
      if (/\r\n\r\n/.test(got) && !/Content-Length: (\d+)/i.test(got)) finish();
      const m = got.match(/Content-Length: (\d+)/i);
      if (m && got.length >= got.indexOf('\r\n\r\n') + 4 + Number(m[1])) finish();
    });
    s.on('close', finish);
    s.on('error', finish);
    function finish() {
      clearTimeout(timer);
      s.destroy();
      resolve(got);
    }
  });
}
const status = (response) => (response.match(/^HTTP\/1\.1 (\d+)/) || [])[1] || '(none)';

(async () => {
  const dir = tempDir();
  const root = path.join(dir, 'root');
  fs.mkdirSync(path.join(root, 'sub'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'secret.txt'), 'SECRET-OUTSIDE');
  fs.copyFileSync(path.join(process.env.VELLITOR_WEB_ROOT, 'index.html'), path.join(root, 'index.html'));
  fs.copyFileSync(path.join(process.env.VELLITOR_WEB_ROOT, 'vellitor.js'), path.join(root, 'vellitor.js'));
  fs.writeFileSync(path.join(root, 'sub', 'ok.txt'), 'inside');
  fs.symlinkSync(dir, path.join(root, 'escape'));
  fs.symlinkSync(path.join(dir, 'secret.txt'), path.join(root, 'secret-link.txt'));
  fs.symlinkSync(path.join(root, 'sub', 'ok.txt'), path.join(root, 'inner-link.txt'));

  // The backend echoes every byte and keeps a copy.
  let received = Buffer.alloc(0);
  const echo = await tcpServer((s) => {
    s.on('data', (d) => {
      received = Buffer.concat([received, d]);
      s.write(d);
    });
    s.on('error', () => {});
  });
  const gw = await start(GATEWAY, ['--listen', '127.0.0.1:0', '--backend', `127.0.0.1:${echo.address().port}`,
    '--root', root, '--max-message', '1024', '--max-per-address', '8', '--request-timeout', '2'], {
    ready: /listening on 127\.0\.0\.1:(\d+)/,
  });
  const port = Number(gw.ready[1]);
  const { browser, close } = await launch();
  try {
    // Files: the folder's, and nothing else whatever the path says.
    const index = await raw(port, 'GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n');
    check('GET / serves index.html', status(index) === '200' && index.includes('<canvas'), status(index));
    const ok = await raw(port, 'GET /sub/ok.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n');
    check('a file in a subfolder', status(ok) === '200' && ok.endsWith('inside'), status(ok));
    const inner = await raw(port, 'GET /inner-link.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n');
    check('a link that stays inside', status(inner) === '200' && inner.endsWith('inside'), status(inner));
    for (const p of ['/../secret.txt', '/sub/../../secret.txt', '/%2e%2e/secret.txt', '/..%2fsecret.txt',
      '/%2e%2e%2fsecret.txt', '/sub/%2e%2e/%2e%2e/secret.txt', '/escape/secret.txt', '/secret-link.txt',
      '/..\\secret.txt', '/sub/ok.txt%00.html', '//etc/hostname', '/./sub/ok.txt', '/nothing-here']) {
      const r = await raw(port, `GET ${p} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n`);
      check(`GET ${p} is refused`, status(r) === '404' && !r.includes('SECRET'), status(r));
    }
    const post = await raw(port, 'POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    check('POST is refused', status(post) === '405', status(post));

    // Origin: the gateway's own is let in, others and none are not.
    const upgrade = (origin) =>
      raw(port, 'GET /ws HTTP/1.1\r\nHost: 127.0.0.1:' + port + '\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
        'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n' +
        (origin ? `Origin: ${origin}\r\n` : '') + '\r\n', 1500);
    for (const o of ['http://evil.example', `http://127.0.0.1:${port + 1}`, `https://127.0.0.1:${port}.evil.example`, null]) {
      const r = await upgrade(o);
      check(`Origin ${o} is refused`, status(r) === '403', status(r));
    }
    const good = await upgrade(`http://127.0.0.1:${port}`);
    check('the gateway\'s own origin is accepted', status(good) === '101', status(good));

    // A bridge from the page: bytes unchanged both ways; a message over the
    // limit closes the connection with 1009 and never reaches the backend.
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${port}/sub/ok.txt`);
    received = Buffer.alloc(0);
    const echoed = await page.evaluate(() => new Promise((resolve) => {
      const ws = new WebSocket(`ws://${location.host}/ws`);
      ws.binaryType = 'arraybuffer';
      const all = new Uint8Array(256);
      for (let i = 0; i < 256; i++) all[i] = i;
      const got = [];
      ws.onopen = () => ws.send(all);
      ws.onmessage = (e) => {
        got.push(...new Uint8Array(e.data));
        if (got.length >= 256) {
          ws.close();
          resolve(got);
        }
      };
      setTimeout(() => resolve(got), 10000);
    }));
    check('256 byte values through the bridge and back', echoed.length === 256 && echoed.every((v, i) => v === i),
      `${echoed.length} bytes`);
    check('the backend got them unchanged', received.length === 256 && received.every((v, i) => v === i));
    received = Buffer.alloc(0);
    const closed = await page.evaluate(() => new Promise((resolve) => {
      const ws = new WebSocket(`ws://${location.host}/ws`);
      ws.onopen = () => ws.send(new Uint8Array(1025));
      ws.onclose = (e) => resolve(e.code);
      setTimeout(() => resolve('no close'), 10000);
    }));
    check('a 1025-byte message is refused with close code 1009', closed === 1009, String(closed));
    check('and none of it reached the backend', received.length === 0, `${received.length} bytes`);
    const text = await page.evaluate(() => new Promise((resolve) => {
      const ws = new WebSocket(`ws://${location.host}/ws`);
      ws.onopen = () => ws.send('VC1');
      ws.onclose = (e) => resolve(e.code);
      setTimeout(() => resolve('no close'), 10000);
    }));
    check('a text message is refused with close code 1007', text === 1007, String(text));
    check('and none of it reached the backend either', received.length === 0, `${received.length} bytes`);

    await page.close();
    // A flood from one address: beyond 8 open connections the gateway
    // answers 503 at once; connections that send no request are dropped
    // after the request time-out; then it serves again.
    const sockets = [];
    const answers = [];
    for (let i = 0; i < 20; i++) {
      const s = net.connect(port, '127.0.0.1');
      const entry = { got: '', closedAt: 0 };
      s.on('data', (d) => (entry.got += d));
      s.on('close', () => (entry.closedAt = Date.now()));
      s.on('error', () => {});
      sockets.push(s);
      answers.push(entry);
    }
    const startedAt = Date.now();
    await until(() => answers.filter((a) => a.got.includes('503')).length >= 12, 10000, '503 answers');
    await until(() => answers.every((a) => a.closedAt), 15000, 'the silent connections to be dropped');
    // The browser may still hold a connection or two of its own: at most 8
    // of the 20 get in, the rest are turned away.
    const turnedAway = answers.filter((a) => a.got.includes('503')).length;
    const silent = answers.filter((a) => !a.got.includes('503'));
    check('at most 8 of 20 connections get in, the others are turned away with 503',
      turnedAway >= 12 && silent.length >= 1 && silent.length + turnedAway === 20, `${turnedAway} turned away`);
    const slowest = Math.max(...silent.map((a) => a.closedAt - startedAt));
    check('the silent ones are dropped after the 2 s request time-out', slowest >= 1500 && slowest < 10000,
      `${slowest} ms`);
    const after = await raw(port, 'GET /sub/ok.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n');
    check('the gateway serves again afterwards', status(after) === '200', status(after));

    // A backend that is down: the page says so.
    const closedPort = await new Promise((resolve) => {
      const s = net.createServer();
      s.listen(0, '127.0.0.1', () => {
        const p = s.address().port;
        s.close(() => resolve(p));
      });
    });
    const gw2 = await start(GATEWAY, ['--listen', '127.0.0.1:0', '--backend', `127.0.0.1:${closedPort}`, '--root', root], {
      ready: /listening on 127\.0\.0\.1:(\d+)/,
    });
    try {
      const p2 = await browser.newPage();
      await p2.goto(`http://127.0.0.1:${gw2.ready[1]}/?test`);
      const ended = await until(() => p2.evaluate(() => window.vellitorTest && window.vellitorTest.ended), 20000,
        'the page to report the backend');
      const shown = await p2.$eval('#status', (e) => e.textContent);
      check('a backend that is down is reported on the page', /backend unreachable/.test(ended) && shown === ended,
        ended);
    } finally {
      stop(gw2);
    }
    check('the gateway is still running', gw.exitCode === null);
    for (const s of sockets) s.destroy();
    // With bridges and sessions still open, SIGTERM ends it with status 0
    // (and, in the sanitizer build, without a report).
    const keep = net.connect(port, '127.0.0.1');
    keep.on('error', () => {});
    await new Promise((r) => keep.on('connect', r));
    stop(gw);
    const end = await waitExit(gw, 20000, 'the gateway after SIGTERM');
    check('SIGTERM stops the gateway cleanly', end.code === 0 && !/Sanitizer/.test(gw.err),
      `status ${end.code ?? end.signal}${/Sanitizer/.test(gw.err) ? ', sanitizer report' : ''}`);
    keep.destroy();
  } finally {
    await close();
    stop(gw);
    echo.close();
    fs.rmSync(dir, { recursive: true, force: true });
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
