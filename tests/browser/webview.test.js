// The web view's own dialogs and statement order, on the loopback bridge in
// headless Chromium, driven through zr_webview_probe: a yes/no question and
// its answer, message boxes one after another, 300 statements in order, the
// logon prompt, and an answer that cannot be given twice.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const h = require('./harness');

after(() => h.closeBrowser());

const PROBE = process.env.ZORVANE_WEBVIEW_PROBE ||
  path.resolve(__dirname, '../../build/native/tests/browser/zr_webview_probe');

function pageDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvane-probe-page-'));
  fs.writeFileSync(path.join(dir, 'main.html'),
    '<!DOCTYPE html><html><head><meta charset="utf-8"></head><body data-frame="0">' +
    '<script>window.inline = 1;</script><script src="page.js"></script></body></html>');
  fs.writeFileSync(path.join(dir, 'page.js'), 'window.answers = []; window.seen = [];');
  return dir;
}

test('questions, boxes, prompts and statements through the bridge', async () => {
  const dir = pageDir();
  const app = await h.startProgram({ program: PROBE, args: [dir] });
  try {
    const page = await h.openPage(app);
    const list = (name) => page.page.evaluate((n) => window[n].slice(), name);
    assert.equal(await page.page.evaluate(() => window.inline), undefined, 'inline scripts do not run');

    await page.post('ask');
    const q = await page.waitBox();
    assert.deepEqual(q, { kind: 'yesno', caption: 'Confirm Client', text: 'Is this\nyour device?' });
    await page.screenshot('yes-no');
    await page.answerBox('yes');
    await h.waitFor('the yes', async () => (await list('answers')).length === 1);
    await page.post('ask');
    await page.answerBox('no');
    await h.waitFor('the no', async () => (await list('answers')).length === 2);
    assert.deepEqual(await list('answers'), ['yes', 'no']);

    // The same answer posted again (box 1 again) is not taken twice.
    const cookie = (await page.context.cookies()).find((c) => c.name === 'zrsession').value;
    const u = new URL(app.origin);
    const status = await new Promise((resolve, reject) => {
      const req = http.request({
        host: u.hostname, port: u.port, method: 'POST', path: '/box',
        headers: { Host: u.host, Origin: app.origin, Cookie: 'zrsession=' + cookie },
      }, (res) => { res.resume(); res.on('end', () => resolve(res.statusCode)); });
      req.on('error', reject);
      req.end('id=1&answer=yes');
    });
    assert.equal(status, 200);
    await h.sleep(300);
    assert.deepEqual(await list('answers'), ['yes', 'no']);

    await page.post('boxes');
    assert.equal((await page.waitBox(/first/)).text, 'first');
    await page.answerBox('ok');
    assert.equal((await page.waitBox(/second/)).text, 'second');
    await page.answerBox('ok');

    await page.post('order');
    await h.waitFor('300 statements', async () => (await list('seen')).length === 300);
    assert.deepEqual(await list('seen'), Array.from({ length: 300 }, (_, i) => i));

    await page.post('logon');
    await page.answerBox({ user: 'z\u00fcri', password: 'p&ss=w\u00f6rd' });
    await h.waitFor('the logon answer', async () => (await list('answers')).length === 3);
    assert.equal((await list('answers'))[2], 'z\u00fcri:10');
    await page.post('logon');
    await page.answerBox('cancel');
    await h.waitFor('the cancel', async () => (await list('answers')).length === 4);
    assert.equal((await list('answers'))[3], 'cancel');

    // A page that loads while a question waits draws it again; what was
    // queued for the old page is not run in the new one.
    await page.post('ask');
    await page.waitBox();
    await page.page.reload();
    await page.page.waitForFunction(() => Array.isArray(window.answers));
    const again = await page.waitBox();
    assert.equal(again.kind, 'yesno');
    await page.answerBox('yes');
    await h.waitFor('the answer after the reload', async () => (await list('answers')).length === 1);
    assert.deepEqual(await list('answers'), ['yes']);
    assert.deepEqual(await list('seen'), []);

    // Closing the page's window is the window's close.
    await page.close();
    assert.equal(await Promise.race([app.exited, h.sleep(15000).then(() => 'running')]), 0);
    assert.match(app.stdout, /closed/);
  } finally {
    await app.cleanup();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
