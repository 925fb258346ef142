// The client road from the page, end to end (run by client_road_test.sh
// inside the client namespace, which it made with the WAN test's network):
// the real Zorvane program as the client (driver host, udhcpc on zreth0),
// driven from its page in headless Chromium, against a zr_testpeer server
// behind the other NAT, through the cloud double. Each step is printed as it
// happens; any failed expectation ends the run with exit code 1.
//
// Environment: NS_CLOUD NS_NATS NS_SRV NS_CLI CLOUD_API CLOUD_PING2 PUB_CLI
// PUB_SRV (wan_env.sh), TMP, ZORVANE_PROGRAM, ZR_TESTPEER, ZRETH_HOST, and
// ZR_DEMO=1 for the demo's shorter road (pair, connect, download, off);
// ZR_ZREXTRA (the installer, with its driver package beside it) installs the
// adapter with "zrextra /d" instead of starting ZRETH_HOST here.
'use strict';

const { spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');

const HERE = __dirname;
const SRC = path.resolve(HERE, '../../..');
const h = require(path.join(SRC, 'tests/browser/harness'));

const E = process.env;
const TMP = E.TMP;
const DEMO = E.ZR_DEMO === '1';
const BUILTIN_KEY = '303132333435363738393a3b3c3d3e3f';
const T0 = Date.now();
const procs = [];

function log(text) {
  process.stdout.write('[' + ((Date.now() - T0) / 1000).toFixed(1).padStart(5) + 's] ' + text + '\n');
}

function check(ok, what) {
  if (!ok) throw new Error('expected: ' + what);
}

// A process in a namespace whose output lines are kept and can be waited for.
function start(ns, args, env, name) {
  const p = spawn('ip', ['netns', 'exec', ns].concat(args), {
    env: Object.assign({}, process.env, env || {}), stdio: ['pipe', 'pipe', 'pipe'] });
  const proc = { p, name, lines: [], exited: false };
  readline.createInterface({ input: p.stdout }).on('line', (l) => proc.lines.push(l));
  readline.createInterface({ input: p.stderr }).on('line', (l) => proc.lines.push('stderr: ' + l));
  p.on('exit', () => { proc.exited = true; });
  procs.push(proc);
  return proc;
}

async function waitLine(proc, pattern, timeoutMs = 20000) {
  return h.waitFor(proc.name + ' to print ' + pattern, async () => {
    const l = proc.lines.find((x) => pattern.test(x));
    if (l) return l;
    if (proc.exited) throw new Error(proc.name + ' exited:\n' + proc.lines.slice(-30).join('\n'));
    return null;
  }, timeoutMs);
}

function run(ns, args, options = {}) {
  const r = spawnSync('ip', ['netns', 'exec', ns].concat(args), Object.assign({ encoding: 'utf8', timeout: 60000 }, options));
  if (r.status !== 0 && !options.allowFail) {
    throw new Error(args.join(' ') + ' failed: ' + r.stdout + r.stderr);
  }
  return r;
}

function sha256(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

async function main() {
  const deploy = path.join(TMP, 'zorvane.deploy');
  // The cloud link on a port of the deployment's choosing; address servers
  // and probe on the service's own.
  fs.writeFileSync(deploy, 'cloud_host = ' + E.CLOUD_API + '\nbuiltin_key = ' + BUILTIN_KEY +
    '\npeer_check_marker = 0x5A3C1E0F\nweb_site = https://www.example.test\ncloud_domain = cloud.example.test\n' +
    'link_host_name = link-0123456789ab.test\ncloud_link_port = 4443\naddress_server_port = 3941\nrestart_probe_port = 3981\n');
  const stateDir = path.join(TMP, 'cloud');
  const cloud = start(E.NS_CLOUD, ['/usr/bin/python3', path.join(SRC, 'tests/e2e/wan/wan_cloud.py'),
    '--deployment', deploy, '--state-dir', stateDir, '--api-host', E.CLOUD_API, '--link-host', E.CLOUD_API,
    '--ping2-host', E.CLOUD_PING2], {}, 'cloud');
  const ready = JSON.parse(await waitLine(cloud, /^\{/, 30000));
  // Every request the double records is printed as it arrives.
  let logged = 0;
  const requestWatch = setInterval(() => {
    let lines = [];
    try { lines = fs.readFileSync(path.join(stateDir, 'requests.jsonl'), 'utf8').split('\n').filter((l) => l); } catch (e) { /* none yet */ }
    for (; logged < lines.length; logged++) {
      const r = JSON.parse(lines[logged]);
      const f = r.fields || {};
      const shown = ['pairId', 'pairCode', 'conId', 'tunFlags', 'flags'].filter((k) => f[k] !== undefined)
        .map((k) => k + '=' + f[k]).join(' ');
      log('  cloud double recorded: ' + r.name + (shown ? ' ' + shown : '') + (r.msg_text ? ' msg="' + r.msg_text + '"' : ''));
    }
  }, 200);
  procs.push({ name: 'request watch', exited: true, stop: async () => clearInterval(requestWatch) });
  check(ready.link_port === 4443, 'the double serves the cloud link on the deployment port: ' + ready.link_port);
  log('cloud double up in its namespace: request API ' + E.CLOUD_API + ':443, cloud link :' + ready.link_port);
  const base = 'https://' + E.CLOUD_API;
  const call = (ns, kind, name, params) => run(ns, ['/usr/bin/python3', path.join(HERE, 'cloud_call.py'),
    '--deployment', deploy, '--ca', ready.ca_file, '--base', base, kind, name, params || '']).stdout.trim();
  const requests = (name) => {
    const out = call(E.NS_CLOUD, 'control', 'log', 'name=' + name);
    return out ? out.split('\n').filter((l) => l).map((l) => JSON.parse(l)) : [];
  };

  // The client PC: driver host (the adapter on a TAP device) and Zorvane.
  const cliRoot = path.join(TMP, 'client');
  fs.mkdirSync(cliRoot, { recursive: true });
  const zrethSocket = path.join(TMP, 'zreth', 'ZRETH');
  const cenv = { ZORVANE_ROOT: cliRoot, ZORVANE_DEPLOYMENT: deploy, ZORVANE_CA_FILE: ready.ca_file,
    ZORVANE_ZRETH_SOCKET: zrethSocket };
  if (E.ZR_ZREXTRA) {
    // The adapter as a user gets it: zrextra /d makes the TAP and its Net-class key and
    // starts the driver host; zrextra /u removes it all at the end.
    const zenv = Object.assign({}, process.env, cenv);
    const r = run(E.NS_CLI, [E.ZR_ZREXTRA, '/d'], { env: zenv });
    log('zrextra /d: ' + r.stdout.trim().split('\n').pop());
    procs.push({ name: 'adapter', exited: true,
      stop: async () => { run(E.NS_CLI, [E.ZR_ZREXTRA, '/u'], { env: zenv, allowFail: true }); } });
  } else {
    const host = start(E.NS_CLI, [E.ZRETH_HOST], cenv, 'zreth_host');
    await waitLine(host, /./, 10000);
    await h.sleep(500);
  }
  const app = await h.startProgram({ root: cliRoot, env: cenv });
  procs.push({ p: app.proc, name: 'Zorvane', lines: [], stop: () => app.stop() });
  const page = await h.openPage(app);
  log('Zorvane client started; its page open in headless Chromium');
  const status = () => page.text('cli_txt_status');
  // Prints every status line the page shows from now on: each text the
  // program sets is caught in the page as it lands.
  await page.page.evaluate(() => {
    window.zrStatusLines = [];
    const el = document.getElementById('cli_txt_status');
    new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.addedNodes) window.zrStatusLines.push(n.textContent);
      }
    }).observe(el, { childList: true });
  });
  const watch = setInterval(async () => {
    try {
      const lines = await page.page.evaluate(() => window.zrStatusLines.splice(0));
      for (const s of lines) if (s) log('  page status: ' + s);
    } catch (e) { /* the page is closing */ }
  }, 100);

  await page.waitFrame(0);
  if (await page.dialogOpen('main_dlg_disclaimer')) await page.click('dlg_btn_agree');
  await page.click('main_btn_client');
  await page.waitFrame(1);
  await page.waitText('cli_txt_selected_server', '(New Server)');

  // 1. Pairing by code.
  await page.click('cli_btn_on');
  await page.waitDialog('cli_dlg_pairing');
  const code = (await page.text('cli_dlg_pairing_code')).trim();
  check(/^[0-9]{6}$/.test(code), 'a six-digit pairing code, got ' + code);
  await page.waitText('cli_txt_pairing_timer', /^Pairing code expires in 09:5[0-9]$/, 5000);
  log('pairing dialog shows the code ' + code + ' and "' + (await page.text('cli_txt_pairing_timer')) + '"');
  let server = null;
  let serverArgs = null;
  let realServer = null;
  const srvRoot = path.join(TMP, 'server');
  fs.mkdirSync(srvRoot, { recursive: true });
  const senv = { ZORVANE_ROOT: srvRoot, ZORVANE_DEPLOYMENT: deploy, ZORVANE_CA_FILE: ready.ca_file };
  if (DEMO) {
    // The demo's server is the real Zorvane program, turned on from its page
    // with the code the client shows (tests/e2e/server/server_side.js).
    const serverSide = require(path.join(SRC, 'tests/e2e/server/server_side'));
    realServer = await serverSide.startServer({ ns: E.NS_SRV, tmp: TMP, log, program: E.ZORVANE_PROGRAM,
      env: { ZORVANE_DEPLOYMENT: deploy, ZORVANE_CA_FILE: ready.ca_file } });
    procs.push({ name: 'Zorvane server', exited: true, stop: () => realServer.stop() });
    await realServer.pairAndTurnOn(code, { permission: 'all' });
    await page.waitText('cli_txt_status', /Pairing successful|VPN|Tunnel|Dhcp/, 15000);
    await page.waitDialog('cli_dlg_pairing', false, 20000);
  } else {
    const svrName = Buffer.from('Desktop').toString('base64').replace(/\+/g, '-').replace(/=/g, '_').replace(/\//g, '.');
    const accepted = call(E.NS_SRV, 'dev', 'server_pairing',
      'seq=1&deviceId=&pairCode=' + code + '&flags=0&svrName=' + svrName + '&hwId=svrHw01');
    const answer = Object.fromEntries(accepted.split('&').map((kv) => [kv.split('=')[0], kv.slice(kv.indexOf('=') + 1)]));
    check(answer.pairKey && answer.pairId, 'the server device is paired: ' + accepted);
    log('server device typed the code: server_pairing answered pair id ' + answer.pairId);
    await page.waitText('cli_txt_status', 'Pairing successful. Waiting for server...', 15000);
    await page.waitText('cli_txt_selected_server', 'Desktop');

    // 2. The server comes up (server_wait and its cloud link): the client connects.
    serverArgs = ['server', '--link', 'wan', '--key', answer.pairKey, '--pair-id', answer.pairId, '--name', 'Laptop',
      '--gateway', 'all'];
    server = start(E.NS_SRV, [E.ZR_TESTPEER].concat(serverArgs), senv, 'server');
    await waitLine(server, /^server_state: up/, 20000);
    log('server waiting on its cloud link (zr_testpeer server with the real gateway)');
    await page.waitDialog('cli_dlg_pairing', false, 20000);
  }

  const www = path.join(TMP, 'www');
  fs.mkdirSync(www);
  const blob = path.join(www, 'blob.bin');
  fs.writeFileSync(blob, crypto.randomBytes(DEMO ? 2 << 20 : 4 << 20));
  const want = sha256(blob);
  start(E.NS_NATS, ['/usr/bin/python3', '-m', 'http.server', '8080', '--bind', '10.201.2.1', '--directory', www],
    {}, 'http');
  await h.waitFor('the web server to listen', () => run(E.NS_NATS, ['curl', '-s', '-o', '/dev/null',
    'http://10.201.2.1:8080/'], { allowFail: true }).status === 0, 10000, 100);
  const script = path.join(TMP, 'udhcpc.sh');
  fs.writeFileSync(script, '#!/bin/sh\ncase "$1" in\n deconfig) ip addr flush dev "$interface"; ip link set "$interface" up ;;\n' +
    ' bound) ip addr add "$ip/$subnet" dev "$interface"; ip route replace 10.201.2.0/24 via "$router" dev "$interface" ;;\nesac\n');
  fs.chmodSync(script, 0o755);

  // Waits for the adapter, runs DHCP on zreth0, downloads through the tunnel.
  async function connectAndDownload(label) {
    await page.waitText('cli_txt_status', /VPN adapter ready, waiting for DHCP|Dhcp successful|Tunnel:/, 60000);
    run(E.NS_CLI, ['ip', 'link', 'set', 'zreth0', 'up']);
    const dhcp = run(E.NS_CLI, ['busybox', 'udhcpc', '-q', '-i', 'zreth0', '-s', script, '-t', '5', '-T', '2', '-n'],
      { allowFail: true });
    check(dhcp.status === 0, 'udhcpc configures zreth0: ' + dhcp.stdout + dhcp.stderr);
    log(label + ': udhcpc configured zreth0 from the adapter link\'s DHCP answer');
    const got = path.join(TMP, 'got-' + label + '.bin');
    const t = Date.now();
    run(E.NS_CLI, ['curl', '-sS', '--max-time', '60', '-o', got, 'http://10.201.2.1:8080/blob.bin']);
    check(sha256(got) === want, 'the same sha256 through the tunnel');
    log(label + ': curl through the tunnel: ' + fs.statSync(got).size + ' bytes in ' + ((Date.now() - t) / 1000).toFixed(1) +
      ' s, sha256 ' + want.slice(0, 16) + '.. verified');
    await page.waitText('cli_txt_activate', 'VPN Connected!', 10000);
  }

  await connectAndDownload('direct');
  const kind = await page.waitText('cli_txt_status', /^Tunnel: aes-256-gcm, direct$/, 10000);
  log('status line: "' + kind + '"');
  const down1 = await page.text('cli_txt_bytes_down');
  const clock1 = await page.text('cli_txt_clock');
  await h.sleep(2200);
  const clock2 = await page.text('cli_txt_clock');
  check(clock2 !== clock1, 'the clock ticks: ' + clock1 + ' -> ' + clock2);
  log('counters: up ' + (await page.text('cli_txt_bytes_up')) + ', down ' + down1 + ', clock ' + clock1 + ' -> ' + clock2);
  for (const id of ['cli_txt_connect_details1', 'cli_txt_connect_details2', 'cli_txt_connect_details3']) {
    const t = await page.text(id);
    check(t && t.length > 8, id + ' is filled');
    log('  ' + id + ': ' + t);
  }
  check(/^Permissions: Unrestricted Network Access$/.test(await page.text('cli_txt_connect_details1')),
    'the server\'s permission in the details');
  check(requests('client_pairing').length === 1 && requests('client_connect').length === 1,
    'one client_pairing and one client_connect recorded');

  if (!DEMO) {
    // 3. The ping tool, through the tunnel.
    await page.click('cli_txt_ping');
    await page.answerDialog('cli_dlg_ping', '10.201.2.1');
    const transcript = await page.waitText('cli_txt_icmp_output', /Ping done\.\n$/, 20000);
    log('ping transcript:\n    ' + transcript.trim().split('\n').join('\n    '));
    check(transcript.startsWith('IP address detected\nPinging 10.201.2.1 with 32 bytes of data:\n'), 'the ping header');
    check((transcript.match(/^Reply from 10\.201\.2\.1 time=[0-9]+ms$/mg) || []).length === 5,
      'five replies through the tunnel, none "-not intercepted"');
    await page.click('cli_dlg_ping_cancel');
  }

  // 4. Turn off: one end_connect, about a second later, with the reason.
  async function turnOff(label) {
    const before = requests('end_connect').length;
    const t = Date.now() / 1000;
    await page.click('cli_btn_off');
    await page.waitText('cli_txt_status', 'Client turned off.', 10000);
    await h.sleep(2500);
    const ends = requests('end_connect');
    check(ends.length === before + 1, 'exactly one end_connect, got ' + (ends.length - before));
    const e = ends[ends.length - 1];
    check(e.msg_text === 'Client turned off.', 'its reason: ' + e.msg_text);
    check(e.known_connection === true, 'it names the connection the double handed out');
    const delay = e.time - t;
    check(delay > 0.8 && delay < 2.5, 'about a second after the off: ' + delay.toFixed(2));
    log(label + ': turned off; the double recorded one end_connect ' + delay.toFixed(1) + ' s later: conId=' +
      e.fields.conId + ' tunFlags=' + e.fields.tunFlags + ' msg="' + e.msg_text + '"');
    run(E.NS_CLI, ['ip', 'addr', 'flush', 'dev', 'zreth0'], { allowFail: true });
  }
  await turnOff('direct');
  if (DEMO) {
    await realServer.turnOff();
    return;
  }

  // 5. Punching blocked: the relay carries the tunnel.
  run(E.NS_CLOUD, ['nft', '-f', '-'], { input: 'table ip zrclipunch {\n chain forward_drop {\n' +
    '  type filter hook forward priority 0; policy accept;\n  meta l4proto udp ip saddr { ' + E.PUB_CLI + ', ' +
    E.PUB_SRV + ' } ip daddr { ' + E.PUB_CLI + ', ' + E.PUB_SRV + ' } drop\n }\n}\n' });
  await page.click('cli_btn_on');
  await connectAndDownload('relay');
  const relayed = await page.waitText('cli_txt_status', /^Tunnel: aes-256-gcm, relayed-nat[0-9]{2}-[0-9]+$/, 10000);
  log('status line: "' + relayed + '"');
  await turnOff('relay');
  run(E.NS_CLOUD, ['nft', 'delete', 'table', 'ip', 'zrclipunch']);

  // 6. errCode 413: the activation message.
  call(E.NS_CLOUD, 'control', 'knob', 'request=client_connect&mode=err_enc&code=413&value=' +
    encodeURIComponent('VPN server is not online.'));
  await page.click('cli_btn_on');
  await page.waitText('cli_txt_status', 'VPN server is not online (413).', 15000);
  const box = await page.waitBox(/A notification has been sent/);
  check(box.text === 'VPN server is not online (413). A notification has been sent to the server device to request ' +
    'activation. Try again after server is activated.', 'the activation box: ' + box.text);
  log('errCode 413: status "VPN server is not online (413)." and the box "' + box.text + '"');
  await page.answerBox('ok');

  // 7. A server with a connection password: the dialog, and a wrong one refused.
  server.p.stdin.write('quit\n');
  await h.waitFor('the first server to end', async () => server.exited, 10000);
  // The server keeps its password in the page's form (modified base64), as
  // the server page stores it.
  const b64m = (t) => Buffer.from(t).toString('base64').replace(/\+/g, '-').replace(/=/g, '_').replace(/\//g, '.');
  server = start(E.NS_SRV, [E.ZR_TESTPEER].concat(serverArgs, ['--password', b64m('right-pass')]), senv, 'server2');
  await waitLine(server, /^server_state: up/, 20000);
  await page.click('cli_btn_on');
  await page.waitText('cli_txt_status', 'VPN Server detected, password needed...', 15000);
  await page.waitDialog('cli_dlg_pass');
  log('flags=1: the password dialog opened');
  await page.answerDialog('cli_dlg_pass', 'wrong-pass');
  const refused = await page.waitText('cli_txt_status', 'Invalid password, please verify and try again', 40000);
  log('wrong password: "' + refused + '"');
  await page.click('cli_btn_on');
  await page.waitDialog('cli_dlg_pass');
  await page.answerDialog('cli_dlg_pass', 'right-pass');
  await page.waitText('cli_txt_status', /VPN adapter ready|Dhcp successful/, 40000);
  log('the right password connects');
  await page.click('cli_btn_off');
  await page.waitText('cli_txt_status', 'Client turned off.', 10000);
  clearInterval(watch);
  await page.close();
}

main().then(() => {
  log(DEMO ? 'demo road done' : 'client road e2e: OK');
}, (e) => {
  log('FAILED: ' + (e && e.stack || e));
  for (const p of procs) {
    if (p.lines && p.lines.length) log(p.name + ' said:\n  ' + p.lines.slice(-25).join('\n  '));
  }
  process.exitCode = 1;
}).finally(async () => {
  for (const p of procs.reverse()) {
    try {
      if (p.stop) await p.stop(); else if (!p.exited) p.p.kill('SIGTERM');
    } catch (e) { /* gone */ }
  }
  await h.closeBrowser();
  setTimeout(() => process.exit(process.exitCode || 0), 300);
});
