// Headless Chromium for the web tests and scripts/web.sh, driven through
// puppeteer-core from the build's npm folder (VELLITOR_WEB_NPM).
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');

const npm = process.env.VELLITOR_WEB_NPM;
if (!npm) throw new Error('VELLITOR_WEB_NPM is not set (the build folder web/npm)');
const puppeteer = require(path.join(npm, 'node_modules', 'puppeteer-core'));

const CHROMIUM = process.env.VELLITOR_CHROMIUM || '/usr/bin/chromium';

// A fresh browser with an empty profile of its own; close() removes it.
// args: Chromium's switches beyond the usual ones.
async function launch({ args = [] } = {}) {
  if (!fs.existsSync(CHROMIUM)) {
    throw new Error(`${CHROMIUM} is missing: run scripts/install-deps.sh (Debian package chromium)`);
  }
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vellitor-chromium-'));
  const browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    userDataDir: profile,
    protocolTimeout: 120000,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required',
      '--disable-dev-shm-usage', '--mute-audio', ...args,
    ],
  });
  const close = async () => {
    await browser.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { browser, close };
}

module.exports = { launch };
