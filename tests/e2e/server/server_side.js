// The server side of a road run from another namespace (./run demo, the
// client's road): the real Zorvane program as the server in its own network
// namespace, its page in a headless Chromium of that namespace, turned on
// from the page by pairing with the code a client shows.
//
//   const srv = require('<tree>/tests/e2e/server/server_side');
//   const server = await srv.startServer({ ns: NS_SRV, tmp: TMP, env: {
//     ZORVANE_DEPLOYMENT: deployFile, ZORVANE_CA_FILE: caFile }, log,
//     control });                     // control(command) -> the double's answer text
//   await server.pairAndTurnOn(code, { permission: 'all' });
//                                     // server frame, the permission set from
//                                     // the page, new client, the code -> waiting
//   await server.waitConnected();     // "Connected: ..." on its page
//   await server.turnOff();           // svr_btn_off, "VPN server deactivated" / "... turned off"
//   await server.stop();
//
// Each step is printed through `log` as it happens: the page's status lines,
// the tray's "server ready" text, and (with `control`, the cloud double's
// control endpoint) the server_wait and end_connect_svr requests the double
// recorded. The program's store is `tmp`/zorvane-server.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');
const h = require('../../browser/harness');

async function startServer(options) {
  const ns = options.ns;
  const log = options.log || ((t) => console.log(t));
  const root = path.join(options.tmp, 'zorvane-server');
  fs.mkdirSync(root, { recursive: true });
  // The program and the browser both in the server's namespace: the page
  // bridge listens on that namespace's loopback.
  const wrapper = path.join(options.tmp, 'chromium-in-' + ns);
  fs.writeFileSync(wrapper, '#!/bin/sh\nexec ip netns exec ' + ns + ' ' +
    (process.env.ZORVANE_CHROMIUM || '/usr/bin/chromium') + ' "$@"\n');
  fs.chmodSync(wrapper, 0o755);
  const app = await h.startProgram({ root, program: 'ip', args: ['netns', 'exec', ns, options.program || h.PROGRAM],
    env: options.env || {} });
  const browser = await chromium.launch({ executablePath: wrapper, headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'] });
  const context = await browser.newContext({ viewport: { width: 582, height: 728 } });
  const raw = await context.newPage();
  await raw.goto(app.url);
  // The harness's page helpers over this page.
  const page = new h.ZorvanePage(context, raw, app);
  await page.waitFrame(0);

  let lastStatus = '';
  const watch = setInterval(async () => {
    try {
      const s = (await page.text('svr_txt_status')) + ' / ' + (await page.text('svr_txt_activate'));
      if (s !== lastStatus && s !== ' / ') log('  server page: ' + s);
      lastStatus = s;
    } catch (e) { /* the page is closing */ }
  }, 200);
  let seen = {};
  async function recorded(name) {
    if (!options.control) return [];
    const text = await options.control('log?name=' + name);
    const all = text.split('\n').filter((l) => l).map((l) => JSON.parse(l));
    for (let i = seen[name] || 0; i < all.length; ++i) {
      const r = all[i];
      log('  cloud double recorded: ' + name + (r.fields && r.fields.pairId ? ' pairId=' + r.fields.pairId : '') +
          (r.msg_text ? ' msg="' + r.msg_text + '"' : ''));
    }
    seen[name] = all.length;
    return all;
  }

  const server = {
    app, page,
    async pairAndTurnOn(code, choices = {}) {
      if (await page.dialogOpen('main_dlg_disclaimer')) await page.click('dlg_btn_agree');
      await page.click('main_btn_server');
      await page.waitFrame(2);
      log('Zorvane server: server frame shown in its namespace ' + ns);
      if (choices.permission) {
        await page.click('svr_txt_permission');
        await page.waitDialog('svr_dlg_permission');
        await page.page.click('#svr_opt_permission_' + choices.permission);
        await page.click('svr_dlg_permission_ok');
        await page.waitDialog('svr_dlg_permission', false);
        // lan, lancast and all first warn about the firewall.
        if (['lan', 'lancast', 'all'].includes(choices.permission)) {
          await page.waitDialog('main_dlg_prompt');
          await page.click('main_dlg_prompt_ok');
        }
        log('Zorvane server: permission ' + await page.text('svr_txt_permission_details'));
      }
      await page.click('svr_btn_new_client');
      await page.waitDialog('svr_dlg_pairing');
      await page.answerDialog('svr_dlg_pairing', code);
      log('Zorvane server: typed the pairing code ' + code);
      await page.waitText('svr_txt_paired_clients', /Device/, 20000);
      // A client that waits already connects at once.
      await page.waitText('svr_txt_activate', /^(Waiting for Connection...|Connected: .*)$/, 30000);
      await recorded('server_pairing');
      await recorded('server_wait');
      const tray = await h.waitFor('the tray\'s server ready', () =>
        app.stderr.split('\n').find((l) => /tray .*server ready/.test(l)), 10000);
      log('Zorvane server tray: ' + tray.replace(/^.*tip=/, ''));
    },
    async waitConnected(timeoutMs = 60000) {
      await page.waitText('svr_txt_activate', /^Connected: /, timeoutMs);
      log('Zorvane server: ' + await page.text('svr_txt_activate') + ' (' + await page.text('svr_txt_connect_details1') +
          ')');
    },
    async turnOff() {
      await page.click('svr_btn_off');
      await page.waitText('svr_txt_status', /VPN server (deactivated|turned off)/, 15000);
      log('Zorvane server turned off: ' + await page.text('svr_txt_status'));
      await h.sleep(1500);  // the end report goes a second later
      await recorded('end_connect_svr');
    },
    async stop() {
      clearInterval(watch);
      try { await context.close(); } catch (e) { /* gone */ }
      await browser.close();
      await app.stop();
    },
  };
  return server;
}

module.exports = { startServer };
