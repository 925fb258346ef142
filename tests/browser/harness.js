// The page-test harness: starts the real Zorvane program with a throw-away
// store and runtime folder, opens its page in headless Chromium
// (playwright-core over Debian's chromium) and drives it by element id.
//
//   const h = require('./harness');
//   const app = await h.startProgram();          // ZORVANE_BROWSER=none
//   const page = await h.openPage(app);          // follows the launch address
//   await page.waitFrame(0);
//   await page.click('main_btn_client');
//   await page.waitText('cli_txt_status', /Ready/);
//   await page.answerDialog('cli_dlg_server_ip', '192.0.2.1');
//   const box = await page.waitBox();            // {kind, caption, text}
//   await page.answerBox('yes');
//   await page.close(); await app.stop();
//
// startProgram(options): env (extra environment), root / runtime (reuse a
// folder, for restarts), args. The program's standard error is kept in
// app.stderr (tray and open lines), its standard output in app.stdout.
// Everything is cleaned up by app.stop() / app.cleanup().
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const PROGRAM = process.env.ZORVANE_PROGRAM ||
  path.resolve(__dirname, '../../build/native/app/Zorvane');
const CHROMIUM = process.env.ZORVANE_CHROMIUM || '/usr/bin/chromium';
const SHOTS = process.env.ZORVANE_SCREENSHOTS || path.join(os.tmpdir(), 'zorvane-shots');

function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

async function waitFor(what, fn, timeoutMs = 10000, stepMs = 50) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await sleep(stepMs);
  }
  throw new Error('timed out waiting for ' + what);
}

// Starts the program; resolves once its page address exists.
async function startProgram(options = {}) {
  const root = options.root || fs.mkdtempSync(path.join(os.tmpdir(), 'zorvane-root-'));
  const runtime = options.runtime || path.join(root, 'run');
  const pageUrl = path.join(runtime, 'page-url');
  try { fs.unlinkSync(pageUrl); } catch (e) { /* first start */ }
  const env = Object.assign({}, process.env, {
    ZORVANE_ROOT: root,
    ZORVANE_RUNTIME_DIR: runtime,
    ZORVANE_BROWSER: 'none',
    ZORVANE_OPEN: 'none',
    ZORVANE_NOTIFY: 'none',
  }, options.env || {});
  const proc = spawn(options.program || PROGRAM, options.args || [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const app = {
    proc, root, runtime, stdout: '', stderr: '', exitCode: undefined, started: Date.now(),
    exited: null,
  };
  app.exited = new Promise((resolve) => proc.on('exit', (code, signal) => {
    app.exitCode = code === null ? signal : code;
    resolve(app.exitCode);
  }));
  proc.stdout.on('data', (d) => { app.stdout += d; });
  proc.stderr.on('data', (d) => { app.stderr += d; });
  app.url = null;
  if (options.waitForPage !== false) {
    app.url = await waitFor('the page address', () => {
      if (app.exitCode !== undefined) throw new Error('Zorvane exited with ' + app.exitCode + ': ' + app.stderr);
      try { return fs.readFileSync(pageUrl, 'utf8').trim(); } catch (e) { return null; }
    });
  }
  app.origin = app.url ? app.url.replace(/(http:\/\/[^/]+).*/, '$1') : null;
  app.stop = async () => {
    if (app.exitCode === undefined) {
      proc.kill('SIGTERM');
      await Promise.race([app.exited, sleep(3000)]);
      if (app.exitCode === undefined) proc.kill('SIGKILL');
      await app.exited;
    }
  };
  app.cleanup = async () => {
    await app.stop();
    if (!options.root) fs.rmSync(root, { recursive: true, force: true });
  };
  return app;
}

let sharedBrowser = null;
async function browser() {
  if (!sharedBrowser) {
    sharedBrowser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
    });
  }
  return sharedBrowser;
}

async function closeBrowser() {
  if (sharedBrowser) await sharedBrowser.close();
  sharedBrowser = null;
}

class ZorvanePage {
  constructor(context, page, app) {
    this.context = context;
    this.page = page;
    this.app = app;
    this.console = [];
    page.on('console', (m) => this.console.push(m.text()));
    page.on('pageerror', (e) => this.console.push('pageerror: ' + e.message));
  }

  // The element's text as the page shows it (setText decoded it already).
  async text(id) {
    return this.page.evaluate((i) => {
      const e = document.getElementById(i);
      return e ? e.textContent : null;
    }, id);
  }

  async waitText(id, pattern, timeoutMs = 10000) {
    return waitFor(id + ' to match ' + pattern, async () => {
      const t = await this.text(id);
      if (t === null) return null;
      const ok = pattern instanceof RegExp ? pattern.test(t) : typeof pattern === 'function' ? pattern(t) : t === pattern;
      return ok ? t : null;
    }, timeoutMs);
  }

  // The frame shown now: 0 chooser, 1 client, 2 server (null before the first).
  async frame() {
    return this.page.evaluate(() => {
      const f = document.body.getAttribute('data-frame');
      return f === null ? null : Number(f);
    });
  }

  async waitFrame(n, timeoutMs = 10000) {
    return waitFor('frame ' + n, async () => (await this.frame()) === n, timeoutMs);
  }

  async click(id) {
    await this.page.click('#' + id);
  }

  async isActive(id) {
    return this.page.evaluate((i) => document.getElementById(i).classList.contains('active'), id);
  }

  async dialogOpen(id) {
    return this.page.evaluate((i) => {
      const e = document.getElementById(i);
      return !!e && e.classList.contains('in') && e.style.display !== 'none';
    }, id);
  }

  async waitDialog(id, open = true, timeoutMs = 10000) {
    return waitFor(id + (open ? ' open' : ' closed'), async () => (await this.dialogOpen(id)) === open, timeoutMs);
  }

  // Types into the dialog's input and presses its OK button.
  async answerDialog(id, input) {
    await this.waitDialog(id, true);
    const field = await this.page.$('#' + id + ' .zr-dlg-input');
    if (field && input !== undefined) await field.fill(String(input));
    await this.page.click('#' + id + '_ok');
  }

  // The overlay box shown now: {kind: 'ok'|'yesno'|'logon', caption, text}, or null.
  async box() {
    return this.page.evaluate(() => {
      const o = document.getElementById('zr_overlay');
      if (!o) return null;
      return {
        kind: o.getAttribute('data-kind'),
        caption: o.querySelector('.zr-overlay-caption').textContent,
        text: o.querySelector('.zr-overlay-text').textContent,
      };
    });
  }

  async waitBox(pattern, timeoutMs = 10000) {
    return waitFor('a message box' + (pattern ? ' matching ' + pattern : ''), async () => {
      const b = await this.box();
      return b && (!pattern || pattern.test(b.text)) ? b : null;
    }, timeoutMs);
  }

  // 'ok', 'yes', 'no'; or {user, password} / 'cancel' for the logon prompt.
  async answerBox(answer) {
    await this.waitBox();
    if (answer && typeof answer === 'object') {
      await this.page.fill('#zr_cred_user', answer.user);
      await this.page.fill('#zr_cred_password', answer.password);
      await this.page.click('#zr_cred_ok');
    } else if (answer === 'cancel') {
      await this.page.click('#zr_cred_cancel');
    } else {
      await this.page.click('#zr_box_' + answer);
    }
  }

  // Sends a message as the page would (window.external.postMessage).
  async post(text) {
    await this.page.evaluate((t) => window.external.postMessage(t), text);
  }

  async screenshot(name) {
    fs.mkdirSync(SHOTS, { recursive: true });
    const file = path.join(SHOTS, name + '.png');
    await this.page.screenshot({ path: file });
    return file;
  }

  async close() {
    await this.context.close();
  }
}

// Opens the program's page (its one-time launch address) in a new browser context.
async function openPage(app, options = {}) {
  const b = await browser();
  const context = await b.newContext({ viewport: options.viewport || { width: 582, height: 728 } });
  const page = await context.newPage();
  const zp = new ZorvanePage(context, page, app);
  await page.goto(options.url || app.url);
  await page.waitForFunction(() => document.body && document.body.getAttribute('data-frame') !== null,
    null, { timeout: 10000 });
  return zp;
}

module.exports = { startProgram, openPage, browser, closeBrowser, waitFor, sleep, PROGRAM, ZorvanePage };
