// Measures the program's start to its first frame and its idle memory; see
// page.bench.sh. The browser and its tab exist before the program starts (as
// a user's browser would); five starts, the median printed.
'use strict';
const fs = require('node:fs');
const h = require('../tests/browser/harness');

function rssKb(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync('/proc/' + pid + '/status', 'utf8'));
  return m ? Number(m[1]) : NaN;
}

(async () => {
  const browser = await h.browser();
  const starts = [];
  const frames = [];
  let rss = 0;
  for (let i = 0; i < 5; ++i) {
    const context = await browser.newContext({ viewport: { width: 582, height: 728 } });
    const tab = await context.newPage();
    const t0 = process.hrtime.bigint();
    const app = await h.startProgram();
    const t1 = process.hrtime.bigint();
    await tab.goto(app.url, { waitUntil: 'commit' });
    await tab.waitForFunction(() => document.body && document.body.getAttribute('data-frame') !== null, null,
      { polling: 5, timeout: 10000 });
    const t2 = process.hrtime.bigint();
    starts.push(Number(t1 - t0) / 1e6);
    frames.push(Number(t2 - t0) / 1e6);
    if (i === 0) {
      await h.sleep(3000);
      rss = rssKb(app.proc.pid);
    }
    await context.close();
    await app.cleanup();
  }
  await h.closeBrowser();
  const median = (a) => a.slice().sort((x, y) => x - y)[Math.floor(a.length / 2)];
  console.log('page start: program start to page address %s ms, to first frame drawn %s ms (aim: < 1000 ms)',
    median(starts).toFixed(0), median(frames).toFixed(0));
  console.log('page start: idle resident memory %s MB with the page open (aim: < 30 MB)', (rss / 1024).toFixed(1));
})().catch((e) => { console.error(e); process.exit(1); });
