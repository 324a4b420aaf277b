// node screenshot.cjs URL PNG: opens the web client in headless Chromium,
// plays a few seconds (moves, shoots) and saves a screenshot of the page.
'use strict';
const { launch } = require('./browser.cjs');

(async () => {
  const [url, png] = process.argv.slice(2);
  const { browser, close } = await launch();
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1000, height: 760 });
    await page.goto(url);
    await page.click('#screen');
    await new Promise((r) => setTimeout(r, 1500));
    for (const [key, ms] of [['ArrowLeft', 600], ['Space', 100], ['ArrowRight', 900], ['Space', 100]]) {
      await page.keyboard.down(key);
      await new Promise((r) => setTimeout(r, ms));
      await page.keyboard.up(key);
    }
    await new Promise((r) => setTimeout(r, 500));
    await page.screenshot({ path: png });
    const status = await page.$eval('#status', (e) => e.textContent);
    console.log(`page title: ${await page.title()}; status line: ${status}`);
  } finally {
    await close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
