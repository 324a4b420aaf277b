// Who the game server sees behind the gateway. With --send-proxy the demo
// (trusting the gateway with --proxy-from) names each browser by its own
// address and port, not by the gateway's connection; behind a trusted proxy
// the browser is the last X-Forwarded-For entry, for the gateway's limits and
// the server's alike, while the same header from anyone else changes
// nothing. And the gateway serves the page and the WebSocket over TLS.
'use strict';
const { execFileSync, spawnSync } = require('child_process');
const fs = require('fs');
const https = require('https');
const http = require('http');
const path = require('path');
const { launch } = require('./browser.cjs');
const { start, stop, waitExit, until, tempDir } = require('./support.cjs');
const { connect, play } = require('./ws_client.cjs');

const GATEWAY = process.env.VELLITOR_WEB;
const DEMO = process.env.VELLITOR_DEMO;
const failures = [];
function check(what, ok, detail = '') {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}${detail ? `: ${detail}` : ''}`);
  if (!ok) failures.push(what);
}

// A GET over http or https: { status, body }, status '(none)' on failure.
function get(url, options = {}, timeoutMs = 10000) {
  return new Promise((resolve) => {
    const req = (url.startsWith('https') ? https : http).get(url, { ...options, timeout: timeoutMs }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: String(res.statusCode), body }));
    });
    req.on('timeout', () => req.destroy(new Error('timed out')));
    req.on('error', (e) => resolve({ status: '(none)', body: e.message }));
  });
}

// n players at once; resolves with [{ status, joined, localPort, stop }].
async function players(port, n, optsFor) {
  const all = await Promise.all(Array.from({ length: n }, (_, i) => connect(port, optsFor(i))));
  return Promise.all(all.map(async (c) => {
    if (!c.ws) return { status: c.status, joined: false, localPort: c.localPort, stop: async () => {} };
    const p = play(c.ws);
    let timer;
    const joined = await Promise.race([p.joined, new Promise((r) => (timer = setTimeout(() => r(false), 15000)))]);
    clearTimeout(timer);
    return { status: c.status, joined, localPort: c.localPort, stop: p.stop };
  }));
}
const stopAll = (ps) => Promise.all(ps.map((p) => p.stop()));
const log = (proc) => proc.out + proc.err;
const joinedLine = (proc, who) => new RegExp(`vellitor-demo: ${who.replace(/[.[\]]/g, '\\$&')} joined`).test(log(proc));

(async () => {
  const dir = tempDir();
  // Two players at most from one address, as the PROXY header names it.
  const demo = await start(DEMO, ['--host', '127.0.0.1', '--proxy-from', '127.0.0.1', '--max-per-address', '2',
    '--port', '0'], { ready: /listening on 127\.0\.0\.1:(\d+)/ });
  const backend = `127.0.0.1:${demo.ready[1]}`;
  const gw = await start(GATEWAY, ['--listen', '127.0.0.1:0', '--backend', backend, '--send-proxy',
    '--trust-forwarded-from', '127.0.0.1'], { ready: /listening on 127\.0\.0\.1:(\d+)/ });
  const port = Number(gw.ready[1]);
  let tlsGw = null;
  let fwdGw = null;
  let chrome = null;
  try {
    // A browser of its own (no proxy in front): the demo names its address
    // and port as the gateway saw them.
    {
      const [p] = await players(port, 1, () => ({}));
      check('a browser plays through the gateway with --send-proxy', p.joined, p.status);
      await until(() => joinedLine(demo, `127.0.0.1:${p.localPort}`), 10000,
        `the demo to log 127.0.0.1:${p.localPort}`).catch(() => {});
      check('the demo names the browser\'s own address and port', joinedLine(demo, `127.0.0.1:${p.localPort}`),
        `looked for 127.0.0.1:${p.localPort}`);
      await p.stop();
    }

    // 17 browsers behind a trusted proxy, each its own forwarded address: all
    // play, though the gateway allows 16 and the demo 2 from one address.
    {
      const ps = await players(port, 17, (i) => ({ headers: { 'X-Forwarded-For': `203.0.113.99, 192.0.2.${i + 1}` } }));
      const joined = ps.filter((p) => p.joined).length;
      check('17 browsers with distinct forwarded addresses all play', joined === 17, `${joined} of 17`);
      await until(() => ps.every((_, i) => joinedLine(demo, `192.0.2.${i + 1}:0`)), 10000, 'the demo\'s log')
        .catch(() => {});
      const named = ps.filter((_, i) => joinedLine(demo, `192.0.2.${i + 1}:0`)).length;
      check('the demo names each by its forwarded address, not the proxy\'s', named === 17, `${named} of 17`);
      check('and never by the entry before the last', !/203\.0\.113\.99/.test(log(demo)));
      await stopAll(ps);
    }

    // One forwarded address: the demo's bound (2) applies to it.
    {
      const ps = await players(port, 3, () => ({ headers: { 'X-Forwarded-For': '198.51.100.9' } }));
      const joined = ps.filter((p) => p.joined).length;
      check('3 browsers behind one forwarded address: the demo takes 2', joined === 2 &&
        ps.every((p) => p.status === '101'), `${joined} joined`);
      await stopAll(ps);
    }
    // And the gateway's own bound (16) counts that browser, not the proxy.
    {
      const ups = [];
      for (let i = 0; i < 17; i++) ups.push(await connect(port, { headers: { 'X-Forwarded-For': '198.51.100.10' } }));
      const other = await connect(port, { headers: { 'X-Forwarded-For': '198.51.100.11' } });
      check('16 WebSockets from one forwarded address, the 17th refused with 503',
        ups.slice(0, 16).every((u) => u.status === '101') && ups[16].status === '503',
        ups.map((u) => u.status).join(' '));
      check('while another address behind the same proxy still gets in', other.status === '101', other.status);
      check('the gateway logs the refusal by the forwarded address',
        /198\.51\.100\.10 via 127\.0\.0\.1:\d+: too many connections/.test(gw.err), gw.err.split('\n').slice(-3).join(' | '));
      for (const u of [...ups, other]) if (u.ws) u.ws.close();
    }

    // The same header from an address the gateway does not trust (127.0.0.2):
    // ignored. The demo sees 127.0.0.2 for all three, and takes two.
    {
      const ps = await players(port, 3, (i) => ({ localAddress: '127.0.0.2',
        headers: { 'X-Forwarded-For': `192.0.2.${50 + i}`, Forwarded: `for=192.0.2.${60 + i}` } }));
      const joined = ps.filter((p) => p.joined).length;
      check('from an untrusted address the header is ignored: the demo takes 2 of 3', joined === 2, `${joined} joined`);
      const own = ps.filter((p) => p.joined && joinedLine(demo, `127.0.0.2:${p.localPort}`)).length;
      await until(() => ps.filter((p) => p.joined).every((p) => joinedLine(demo, `127.0.0.2:${p.localPort}`)), 10000,
        'the demo\'s log').catch(() => {});
      check('and names them by their own address', ps.filter((p) => p.joined)
        .every((p) => joinedLine(demo, `127.0.0.2:${p.localPort}`)), `${own} at first`);
      check('never by the header\'s', !/192\.0\.2\.(5\d|6\d)/.test(log(demo)) && !/192\.0\.2\.(5\d|6\d)/.test(gw.err));
      await stopAll(ps);
      const ups = [];
      for (let i = 0; i < 17; i++) {
        ups.push(await connect(port, { localAddress: '127.0.0.2', headers: { 'X-Forwarded-For': `192.0.2.${100 + i}` } }));
      }
      check('and the gateway counts them by their own address: the 17th refused',
        ups.slice(0, 16).every((u) => u.status === '101') && ups[16].status === '503', ups.map((u) => u.status).join(' '));
      for (const u of ups) if (u.ws) u.ws.close();
    }

    // Hostile values from the trusted proxy: each is no address, so the
    // proxy's own stands; the gateway answers and goes on.
    {
      const hostile = ['', 'unknown', '192.0.2.256', '[2001:db8::1', 'fe80::1%eth0', '192.0.2.7:99999', '\x7f',
        '1.2.3.4\xff', ','.repeat(3000), '['.repeat(3000), ':'.repeat(3000), '"'.repeat(999), '_:_:_'];
      const statuses = [];
      for (const h of hostile) {
        const c = await connect(port, { headers: { 'X-Forwarded-For': h } });
        statuses.push(c.status);
        if (c.ws) c.ws.close();
      }
      // (A byte that HTTP forbids in a header gets the connection dropped.)
      const alive = await get(`http://127.0.0.1:${port}/`);
      check('hostile X-Forwarded-For values: each answered or dropped, and the gateway goes on',
        statuses.every((st) => ['101', '400', '(none)'].includes(st)) && statuses.filter((st) => st === '101').length >= 10 &&
        gw.exitCode === null && alive.status === '200', statuses.join(' '));
      const [p] = await players(port, 1, () => ({ headers: { 'X-Forwarded-For': '192.0.2.7:99999' } }));
      await until(() => joinedLine(demo, `127.0.0.1:${p.localPort}`), 10000, 'the demo\'s log').catch(() => {});
      check('a bad last entry leaves the proxy\'s own address', p.joined && joinedLine(demo, `127.0.0.1:${p.localPort}`));
      await p.stop();
    }

    // A proxy that writes Forwarded: its last for= names the browser, IPv6
    // and port included; X-Forwarded-For is then someone else's and ignored.
    fwdGw = await start(GATEWAY, ['--listen', '127.0.0.1:0', '--backend', backend, '--send-proxy',
      '--trust-forwarded-from', '127.0.0.1', '--forwarded-header', 'Forwarded'], { ready: /listening on 127\.0\.0\.1:(\d+)/ });
    {
      const fport = Number(fwdGw.ready[1]);
      const [v6] = await players(fport, 1, () => ({ headers: {
        Forwarded: ['for=192.0.2.200', 'for="[2001:db8::7]:4711";proto=https'], 'X-Forwarded-For': '192.0.2.201' } }));
      const [xff] = await players(fport, 1, () => ({ headers: { 'X-Forwarded-For': '192.0.2.202' } }));
      await until(() => joinedLine(demo, '[2001:db8::7]:4711') && joinedLine(demo, `127.0.0.1:${xff.localPort}`), 10000,
        'the demo\'s log').catch(() => {});
      check('Forwarded: the demo names the IPv6 browser and its port', v6.joined && joinedLine(demo, '[2001:db8::7]:4711'));
      check('and X-Forwarded-For is not read then', xff.joined && joinedLine(demo, `127.0.0.1:${xff.localPort}`) &&
        !/192\.0\.2\.20[012]/.test(log(demo)));
      await stopAll([v6, xff]);
    }

    // https and wss with a self-signed certificate for 127.0.0.1.
    const cert = path.join(dir, 'gateway.pem'), key = path.join(dir, 'gateway.key');
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=localhost',
      '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1'], { stdio: 'ignore' });
    const ca = fs.readFileSync(cert);
    // Options that cannot work are refused before anything listens.
    const other = path.join(dir, 'other.key');
    execFileSync('openssl', ['genpkey', '-algorithm', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-out', other],
      { stdio: 'ignore' });
    for (const [what, args, code, message] of [
      ['a certificate without a key', ['--tls-cert', cert], 2, /--tls-cert and --tls-key go together/],
      ['a key that is not the certificate\'s', ['--tls-cert', cert, '--tls-key', other], 1, /not the certificate's/],
      ['a missing certificate', ['--tls-cert', path.join(dir, 'none.pem'), '--tls-key', key], 1, /cannot read/],
      ['a key for a certificate', ['--tls-cert', key, '--tls-key', key], 1, /not a certificate chain/],
      ['a proxy by name', ['--trust-forwarded-from', 'proxy.example'], 2, /wants an IP address/],
      ['a proxy with a zone index', ['--trust-forwarded-from', 'fe80::1%lo'], 2, /wants an IP address/],
      ['an unknown header', ['--forwarded-header', 'X-Real-IP'], 2, /X-Forwarded-For or Forwarded/],
    ]) {
      const r = spawnSync(GATEWAY, ['--listen', '127.0.0.1:0', '--backend', backend, ...args],
        { encoding: 'utf8', timeout: 10000 });
      check(`refused: ${what}`, r.status === code && message.test(r.stderr), `status ${r.status}: ${r.stderr.split('\n')[0]}`);
    }
    tlsGw = await start(GATEWAY, ['--listen', '127.0.0.1:0', '--backend', backend, '--send-proxy',
      '--tls-cert', cert, '--tls-key', key], { ready: /listening on 127\.0\.0\.1:(\d+)/ });
    const tport = Number(tlsGw.ready[1]);
    check('the TLS gateway prints an https URL', new RegExp(`open https://127\\.0\\.0\\.1:${tport}/`).test(tlsGw.out),
      tlsGw.out.trim());
    const page = await get(`https://127.0.0.1:${tport}/`, { ca });
    check('the page over https, the certificate checked', page.status === '200' && page.body.includes('<canvas'),
      page.status);
    const plain = await get(`http://127.0.0.1:${tport}/`, {}, 5000);
    check('plain http on the TLS port gets no page', plain.status !== '200', plain.status);
    const v12 = await get(`https://127.0.0.1:${tport}/`, { ca, maxVersion: 'TLSv1.2' });
    check('a TLS 1.2 client gets it too', v12.status === '200', v12.status);
    {
      const [p] = await players(tport, 1, () => ({ tls: { ca } }));
      check('a player over wss', p.status === '101' && p.joined, p.status);
      await until(() => joinedLine(demo, `127.0.0.1:${p.localPort}`), 10000, 'the demo\'s log').catch(() => {});
      check('the demo names the wss browser\'s address and port', joinedLine(demo, `127.0.0.1:${p.localPort}`));
      await p.stop();
    }
    // The web client itself, in Chromium, over https and wss.
    chrome = await launch({ args: ['--ignore-certificate-errors'] });
    const tab = await chrome.browser.newPage();
    await tab.goto(`https://127.0.0.1:${tport}/?test`);
    const frames = await until(() => tab.evaluate(() => window.vellitorTest && window.vellitorTest.frames.length >= 3 &&
      window.vellitorTest.frames.length), 30000, 'frames in the page').catch((e) => e.message);
    check('the web client plays over https and wss in Chromium', typeof frames === 'number', String(frames));
    await tab.close();
    check('the gateways are still running', gw.exitCode === null && tlsGw.exitCode === null &&
      fwdGw.exitCode === null);
    // SIGTERM ends each with status 0 (and, built with sanitizers, no report).
    for (const [name, g] of [['plain', gw], ['TLS', tlsGw], ['Forwarded', fwdGw]]) {
      stop(g);
      const end = await waitExit(g, 20000, `the ${name} gateway after SIGTERM`);
      const report = /Sanitizer|runtime error/.test(g.err);
      check(`the ${name} gateway stops cleanly`, end.code === 0 && !report,
        `status ${end.code ?? end.signal}${report ? ', sanitizer report' : ''}`);
    }
  } finally {
    if (chrome) await chrome.close();
    stop(tlsGw);
    stop(fwdGw);
    stop(gw);
    stop(demo);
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
