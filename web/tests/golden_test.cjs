// Replays one recording into the native client (frames saved by SDL's dummy
// driver) and into the web client through the gateway (frames read back from
// the canvas), and requires every frame to be equal, pixel for pixel, the
// same log lines for unknown types and broken images, and both replays to
// pass vellitor-replay's check.
//
//   node golden_test.cjs RECORDING
'use strict';
const fs = require('fs');
const path = require('path');
const { launch } = require('./browser.cjs');
const { start, stop, waitExit, until, tempDir, readBmp } = require('./support.cjs');

const BIN = process.env.VELLITOR_BIN;
const REPLAY = process.env.VELLITOR_REPLAY;
const GATEWAY = process.env.VELLITOR_WEB;
const recording = process.argv[2];
const name = path.basename(recording, '.vrec');

// What make_recordings puts in its sessions besides pixels: the last title,
// and the audio chunks in the order they are queued.
function tone() {
  const t = [];
  for (let i = 0; i < 44100 / 4 + 1; i++) t.push(128 + (Math.floor(i / 50) % 2 ? 60 : -60));
  return t;
}
const EXPECT = {
  window: { title: 'caf\u00e9' },
  misc: { title: '', audio: [[0], tone(), [255, 128, 0]] },
};
const expect = EXPECT[name] || {};
const LOG = /(Unknown packet type: 0x[0-9a-f]{2}|LZ4 Decompression Failed!)/;

async function replay() {
  return start(REPLAY, [recording, '--pace', 'fast', '--check', '--timeout', '120'], {
    ready: /listening on 127\.0\.0\.1:(\d+)/,
  });
}

async function native(dir) {
  const r = await replay();
  const client = await start(BIN, ['127.0.0.1', r.ready[1]], {
    cwd: dir,
    env: { SDL_VIDEODRIVER: 'dummy', SDL_VIDEO_DUMMY_SAVE_FRAMES: '1', SDL_AUDIODRIVER: 'dummy' },
  });
  const rs = await waitExit(r, 240000, 'vellitor-replay (native)');
  await waitExit(client, 60000, 'the native client');
  if (rs.code !== 0) throw new Error(`replay into the native client failed:\n${r.out}${r.err}`);
  const frames = fs.readdirSync(dir).filter((f) => /^SDL_window\d+-\d+\.bmp$/.test(f)).sort();
  const log = client.err.split('\n').concat(client.out.split('\n')).map((l) => (l.match(LOG) || [])[1]).filter(Boolean);
  return { frames: frames.map((f) => readBmp(path.join(dir, f))), log };
}

async function web(browser) {
  const r = await replay();
  const gw = await start(GATEWAY, ['--listen', '127.0.0.1:0', '--backend', `127.0.0.1:${r.ready[1]}`], {
    ready: /listening on 127\.0\.0\.1:(\d+)/,
  });
  try {
    const page = await browser.newPage();
    page.on('pageerror', (e) => console.log(`page error: ${e}`));
    await page.goto(`http://127.0.0.1:${gw.ready[1]}/?test`);
    await until(() => page.evaluate(() => window.vellitorTest && window.vellitorTest.ended), 240000,
      'the web session to end');
    const rs = await waitExit(r, 60000, 'vellitor-replay (web)');
    if (rs.code !== 0) throw new Error(`replay into the web client failed:\n${r.out}${r.err}`);
    const info = await page.evaluate(() => ({
      sizes: window.vellitorTest.sizes,
      log: window.vellitorTest.log,
      audio: window.vellitorTest.audio,
      ended: window.vellitorTest.ended,
      title: document.title,
    }));
    const frames = [];
    for (let i = 0; i < info.sizes.length; i++) {
      const b64 = await page.evaluate((i) => {
        const f = window.vellitorTest.frames[i];
        let s = '';
        for (let o = 0; o < f.length; o += 0x8000) s += String.fromCharCode.apply(null, f.subarray(o, o + 0x8000));
        return btoa(s);
      }, i);
      frames.push({ width: info.sizes[i][0], height: info.sizes[i][1], rgba: Buffer.from(b64, 'base64') });
    }
    return { frames, info };
  } finally {
    stop(gw);
    stop(r);
  }
}

function compare(nat, webf, index) {
  if (nat.width !== webf.width || nat.height !== webf.height) {
    return `frame ${index}: native ${nat.width}x${nat.height}, web ${webf.width}x${webf.height}`;
  }
  let bad = 0;
  let first = null;
  for (let i = 0; i < nat.width * nat.height; i++) {
    const n = nat.rgb.subarray(i * 3, i * 3 + 3);
    const w = webf.rgba.subarray(i * 4, i * 4 + 3);
    if (n[0] !== w[0] || n[1] !== w[1] || n[2] !== w[2]) {
      if (!first) first = `(${i % nat.width}, ${Math.floor(i / nat.width)}): native ${[...n]}, web ${[...w]}`;
      bad++;
    }
  }
  return bad ? `frame ${index}: ${bad} pixels differ, first at ${first}` : null;
}

(async () => {
  const dir = tempDir();
  const { browser, close } = await launch();
  let failed = false;
  try {
    const nat = await native(dir);
    const w = await web(browser);
    console.log(`${name}: native ${nat.frames.length} frames, web ${w.frames.length} frames; web ended: ${w.info.ended}`);
    if (nat.frames.length === 0) throw new Error('the native client presented no frame');
    if (nat.frames.length !== w.frames.length) {
      console.log(`FAIL: frame counts differ`);
      failed = true;
    }
    for (let i = 0; i < Math.min(nat.frames.length, w.frames.length); i++) {
      const diff = compare(nat.frames[i], w.frames[i], i);
      if (diff) {
        console.log(`FAIL: ${diff}`);
        failed = true;
      }
    }
    const webLog = w.info.log.map((l) => (l.match(LOG) || [])[1]).filter(Boolean);
    if (JSON.stringify(webLog) !== JSON.stringify(nat.log)) {
      console.log(`FAIL: log lines differ\n native: ${JSON.stringify(nat.log)}\n web:    ${JSON.stringify(webLog)}`);
      failed = true;
    }
    if (expect.title !== undefined && w.info.title !== expect.title) {
      console.log(`FAIL: page title ${JSON.stringify(w.info.title)}, expected ${JSON.stringify(expect.title)}`);
      failed = true;
    }
    if (expect.audio !== undefined) {
      const want = expect.audio;
      if (JSON.stringify(w.info.audio) !== JSON.stringify(want)) {
        console.log(`FAIL: audio queued ${JSON.stringify(w.info.audio.map((c) => c.length))} bytes per chunk, ` +
          `expected ${JSON.stringify(want.map((c) => c.length))}, or other bytes`);
        failed = true;
      }
    }
  } finally {
    await close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  if (failed) process.exit(1);
  console.log('PASS');
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
