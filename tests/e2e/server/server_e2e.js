// The server road from its page (run by server_test.sh inside the server's
// namespace, which it made with the cloud's and the client's):
//   1. the real Zorvane program, its page in headless Chromium: server mode,
//      logging on, permission "lan" set from the page;
//   2. svr_btn_new_client and the code of a client's pending pairing ->
//      "1 Device" -> server_wait -> waiting; the tray says "server ready";
//   3. a zr_testpeer client pairs' key connects over the WAN link: first from
//      a changed device (the server asks "Confirm Client", the page answers
//      yes), then again: "Connected: Laptop", the details, the counters and
//      the log lines appear; with the driver host, the client's adapter
//      reaches the server's LAN but not an Internet address ("lan");
//   4. svr_btn_off with the client connected: the client reads the end record
//      (type 17, reason 2), the page shows "VPN server deactivated", the
//      cloud double records end_connect_svr;
//   5. on again; the double holds its keep-alives back past the limit: the
//      countdown, the probe and a new server_wait, the server back up.
// Every step is printed as it happens.
'use strict';

const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const https = require('node:https');
const net = require('node:net');
const path = require('node:path');
const h = require('../../browser/harness');

const TMP = process.env.ZR_TMP;
const PEER = process.env.ZR_TESTPEER;
const ZRETH_HOST = process.env.ZRETH_HOST || '';
const NS_CLI = process.env.NS_CLI;
const NS_CLOUD = process.env.NS_CLOUD;
const CLOUD_API = process.env.CLOUD_API;
const READY = JSON.parse(fs.readFileSync(path.join(TMP, 'cloud', 'ready.json'), 'utf8'));
const DEPLOY = path.join(TMP, 'zorvane.deploy');
const T0 = Date.now();

function step(text) {
  console.log('[%s s] %s', ((Date.now() - T0) / 1000).toFixed(1), text);
}

// GET /control/<command> of the double, over its HTTPS with its test CA.
function control(command) {
  return new Promise((resolve, reject) => {
    const req = https.get({ host: CLOUD_API, port: READY.https_port, path: '/control/' + command,
      ca: fs.readFileSync(READY.ca_file) }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve(body));
    });
    req.on('error', reject);
  });
}

// One command of the double's line control (the WAN services).
function wanControl(request) {
  return new Promise((resolve, reject) => {
    const s = net.connect(READY.wan_control_port, CLOUD_API, () => s.write(JSON.stringify(request) + '\n'));
    let buf = '';
    s.on('data', (d) => {
      buf += d;
      if (buf.indexOf('\n') >= 0) {
        s.end();
        resolve(JSON.parse(buf));
      }
    });
    s.on('error', reject);
  });
}

async function requests(name) {
  const text = await control('log?name=' + name);
  return text.split('\n').filter((l) => l).map((l) => JSON.parse(l));
}

async function waitRequests(name, count, timeoutMs = 20000) {
  return h.waitFor(count + ' ' + name, async () => {
    const r = await requests(name);
    return r.length >= count ? r : null;
  }, timeoutMs, 100);
}

// A process in the client's namespace whose output lines are kept.
function inClient(args, env, name) {
  const p = spawn('ip', ['netns', 'exec', NS_CLI].concat(args), { env, stdio: ['pipe', 'pipe', 'pipe'] });
  const proc = { p, name, lines: [], exited: false };
  let rest = '';
  p.stdout.on('data', (d) => {
    rest += d;
    const parts = rest.split('\n');
    rest = parts.pop();
    proc.lines.push(...parts);
  });
  p.stderr.on('data', () => {});
  p.on('exit', () => { proc.exited = true; });
  proc.send = (line) => p.stdin.write(line + '\n');
  proc.wait = (pattern, timeoutMs = 20000) => h.waitFor(name + ' to print ' + pattern, () => {
    const l = proc.lines.find((x) => (pattern instanceof RegExp ? pattern.test(x) : x.startsWith(pattern)));
    if (!l && proc.exited) throw new Error(name + ' ended:\n' + proc.lines.join('\n'));
    return l;
  }, timeoutMs);
  proc.stop = async () => {
    if (!proc.exited) {
      proc.send('quit');
      await Promise.race([new Promise((r) => p.on('exit', r)), h.sleep(3000)]);
      if (!proc.exited) p.kill('SIGKILL');
    }
  };
  return proc;
}

function clientEnv(role) {
  const root = path.join(TMP, role);
  fs.mkdirSync(root, { recursive: true });
  return Object.assign({}, process.env, { ZORVANE_ROOT: root, ZORVANE_DEPLOYMENT: DEPLOY,
    ZORVANE_CA_FILE: READY.ca_file });
}

async function main() {
  const procs = [];
  const app = await h.startProgram({ env: { ZORVANE_DEPLOYMENT: DEPLOY, ZORVANE_CA_FILE: READY.ca_file } });
  let page;
  try {
    page = await h.openPage(app);
    await page.waitFrame(0);
    await page.click('dlg_btn_agree');
    await page.click('main_btn_server');
    await page.waitFrame(2);
    await page.waitText('svr_txt_paired_clients', 'Empty');
    await page.waitText('svr_txt_status', 'Turn on to allow client connections').catch(() => {});
    step('server frame shown: no paired client');

    await page.click('svr_btn_log_on');
    await page.waitText('svr_txt_log_counter', /^\d+ lines$/);
    await page.click('svr_txt_permission');
    await page.waitDialog('svr_dlg_permission');
    await page.page.click('#svr_opt_permission_lan');
    await page.click('svr_dlg_permission_ok');
    await page.waitText('svr_txt_permission', 'Local Only');
    await page.waitDialog('main_dlg_prompt');
    await page.click('main_dlg_prompt_ok');
    step('permission from the page: ' + await page.text('svr_txt_permission_details'));

    // 2. A client's pending pairing; its code typed into the page.
    const [code, pairId] = (await control('pending?cli_name=Laptop&hw_id=CliHw01')).split(' ');
    await page.click('svr_btn_new_client');
    await page.waitDialog('svr_dlg_pairing');
    await page.answerDialog('svr_dlg_pairing', code);
    await page.waitText('svr_txt_paired_clients', '1 Device', 20000);
    step('paired by code ' + code + ': ' + await page.text('svr_txt_paired_clients'));
    await waitRequests('server_pairing', 1);
    const waits = await waitRequests('server_wait', 1);
    step('cloud requests: server_pairing, server_wait (pairId=' + waits[0].fields.pairId + ')');
    await page.waitText('svr_txt_activate', 'Waiting for Connection...', 20000);
    await h.waitFor('the tray to say server ready', () => /tray .*Zorvane server ready/.test(app.stderr));
    step('tray: ' + app.stderr.split('\n').find((l) => /server ready/.test(l)).trim());
    step('server page: ' + await page.text('svr_txt_status') + ' / ' + await page.text('svr_txt_activate'));

    // 3. The client, first from a device the pairing does not know.
    const key = await control('pair_key?pair_id=' + pairId);
    assert.ok(key, 'the double has the pairing key');
    const clientArgs = [PEER, 'client', '--link', 'wan', '--key', key, '--pair-id', pairId];
    let c = inClient(clientArgs.concat(['--device', 'CliHw99']), clientEnv('client0'), 'client0');
    procs.push(c);
    const box = await page.waitBox(/client device may have changed/, 30000);
    step('server asks: ' + box.caption);
    await page.answerBox('yes');
    await page.waitBox(/Client device 'Laptop' is now updated/);
    await page.answerBox('ok');
    await c.stop();
    await page.waitText('svr_txt_activate', 'Waiting for Connection...', 20000);

    c = inClient(clientArgs.concat(['--device', 'CliHw99']).concat(ZRETH_HOST ? ['--adapter', '1'] : []),
      clientEnv('client'), 'client');
    procs.push(c);
    let host = null;
    if (ZRETH_HOST) {
      host = inClient([ZRETH_HOST], clientEnv('client'), 'zreth_host');
      procs.push(host);
    }
    await page.waitText('svr_txt_activate', 'Connected: Laptop', 40000);
    step('server page: ' + await page.text('svr_txt_activate'));
    for (const id of ['svr_txt_connect_details1', 'svr_txt_connect_details2', 'svr_txt_connect_details3']) {
      await page.waitText(id, /\S/);
      step('  ' + await page.text(id));
    }
    await c.wait('client_state: 2', 20000);
    if (!ZRETH_HOST) {
      for (let i = 0; i < 5; ++i) c.send('send hello server ' + i);
    }
    await page.waitText('svr_txt_clock', /\S/, 5000);
    await page.waitText('svr_txt_bytes_up', /\S/, 5000);
    step('counters: up ' + await page.text('svr_txt_bytes_up') + ', down ' + await page.text('svr_txt_bytes_down') +
         ', time ' + await page.text('svr_txt_clock'));
    const logFile = path.join(app.root, 'state', 'zorvane', 'zrserver.log');
    await h.waitFor('the log to name the client', () => /Connected: Laptop/.test(fs.readFileSync(logFile, 'utf8')));
    step('server log: ' + await page.text('svr_txt_log_counter') + ', with "Connected: Laptop"');

    if (ZRETH_HOST) {
      // The permission seen from the client: its LAN yes, the Internet no.
      await c.wait(/VPN adapter ready/, 30000);
      spawnSync('ip', ['-n', NS_CLI, 'link', 'set', 'zreth0', 'up']);
      const script = path.join(TMP, 'udhcpc.sh');
      fs.writeFileSync(script, '#!/bin/sh\ncase "$1" in bound|renew) ip addr add "$ip/${mask:-24}" dev "$interface";;\nesac\n');
      fs.chmodSync(script, 0o755);
      const dhcp = spawnSync('ip', ['netns', 'exec', NS_CLI, 'busybox', 'udhcpc', '-q', '-i', 'zreth0', '-s', script,
        '-t', '5', '-T', '2', '-n'], { encoding: 'utf8', timeout: 30000 });
      assert.equal(dhcp.status, 0, dhcp.stdout + dhcp.stderr);
      const get = (url) => spawnSync('ip', ['netns', 'exec', NS_CLI, 'curl', '-sS', '--max-time', '8',
        '--interface', 'zreth0', url], { encoding: 'utf8', timeout: 15000 });
      const lan = get('http://' + process.env.SRV_LAN + ':8080/');
      assert.equal(lan.status, 0, 'the server LAN through the tunnel: ' + lan.stderr);
      const inet = get('http://' + process.env.INET_WEB + ':8080/');
      assert.notEqual(inet.status, 0, 'an Internet address through a "lan" server');
      step('from the client: ' + process.env.SRV_LAN + ' answers, ' + process.env.INET_WEB + ' is refused (' +
           inet.stderr.trim() + ')');
      await h.waitFor('the log to note the refusal', () => /denied/.test(fs.readFileSync(logFile, 'utf8')));
    }

    // 4. Off with the client connected.
    await page.click('svr_btn_off');
    await c.wait(/turned off/i, 10000);
    step('client: ' + c.lines.find((l) => /turned off/i.test(l)));
    await page.waitText('svr_txt_status', 'VPN server deactivated', 10000);
    step('server page: ' + await page.text('svr_txt_status'));
    // One report for the rejected first attempt, one for this turn-off.
    const ends = await waitRequests('end_connect_svr', 2, 10000);
    step('cloud requests: end_connect_svr (msg "' + ends[1].msg_text + '")');
    // The client closes its link on the record, so its end usually comes first.
    assert.ok(['VPN server deactivated', 'Connection closed: Client disconnected'].includes(ends[1].msg_text),
      ends[1].msg_text);
    await h.sleep(1500);
    assert.equal((await requests('end_connect_svr')).length, 2, 'one end report per connection');
    await c.stop();
    if (host) await host.stop();

    // 5. On again, then the cloud link falls silent.
    await page.click('svr_btn_on');
    await waitRequests('server_wait', 2);
    await page.waitText('svr_txt_activate', 'Waiting for Connection...', 20000);
    step('on again: server_wait 2; keep-alives now held back');
    await wanControl({ cmd: 'set', keepalive_seconds: 120 });
    await page.waitText('svr_txt_activate', /Restarting server in \d+ seconds/, 60000);
    step('server page: ' + await page.text('svr_txt_status') + ' / ' + await page.text('svr_txt_activate'));
    await wanControl({ cmd: 'set', keepalive_seconds: 5 });
    await page.waitText('svr_txt_activate', 'Verifying service connection...', 15000).catch(() => {});
    await h.waitFor('the probe', async () => (await wanControl({ cmd: 'events' })).events.some((e) => e.what === 'probe'),
      15000, 200);
    step('the double saw the restarter\'s probe');
    await waitRequests('server_wait', 3, 20000);
    await page.waitText('svr_txt_activate', 'Waiting for Connection...', 30000);
    step('restarted: server_wait 3, ' + await page.text('svr_txt_activate'));

    await page.click('svr_btn_off');
    await page.waitText('svr_txt_status', 'VPN server turned off', 10000);
    step('turned off: ' + await page.text('svr_txt_status'));
    await page.screenshot('server-e2e');
  } catch (e) {
    if (page) {
      try {
        console.log('page status: ' + await page.text('svr_txt_status') + ' / ' + await page.text('svr_txt_activate'));
        console.log('page console: ' + page.console.join('\n'));
        await page.screenshot('server-e2e-failed');
      } catch (ignored) { /* the page is gone */ }
    }
    for (const p of procs) console.log('--- ' + p.name + '\n' + p.lines.slice(-30).join('\n'));
    console.log('--- Zorvane stderr\n' + app.stderr.split('\n').slice(-40).join('\n'));
    throw e;
  } finally {
    for (const p of procs) await p.stop();
    if (page) await page.close();
    await h.closeBrowser();
    await app.cleanup();
  }
}

main().then(() => process.exit(0), (e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
