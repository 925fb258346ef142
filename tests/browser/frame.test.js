// The program's frame and main page in headless Chromium: the first frame,
// the mode choice across restarts, About and the debug code, the overlay
// message boxes, the single instance, the bridge's access rules, and the
// window's close.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const h = require('./harness');

after(() => h.closeBrowser());

async function withApp(options, body) {
  const app = await h.startProgram(options);
  try {
    await body(app);
  } finally {
    await app.cleanup();
  }
}

function request(app, { method = 'GET', pathname = '/main.html', headers = {}, body } = {}) {
  const u = new URL(app.origin);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: u.hostname, port: u.port, method, path: pathname, headers }, (res) => {
      let data = '';
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on('error', reject);
    if (body) req.write(body);
    req.end();
  });
}

test('the first frame: chooser, disclaimer, version; the html folder goes once it is shown', async () => {
  await withApp({}, async (app) => {
    const html = path.join(app.root, 'LocalAppData', 'Zorvane', 'html');
    const page = await h.openPage(app);
    await page.waitFrame(0);
    await page.waitText('main_txt_version', '1.8.31');
    await page.waitDialog('main_dlg_disclaimer', true);
    await page.screenshot('frame0-disclaimer');
    await h.waitFor('the html folder to go', () => !fs.existsSync(html));
    assert.ok(fs.existsSync(path.dirname(html)), 'the Zorvane folder itself stays');
    await page.click('dlg_btn_agree');
    await page.waitDialog('main_dlg_disclaimer', false);
    await page.screenshot('frame0');
    // Reloading the page (the folder is gone) shows the chooser without the disclaimer.
    await page.page.reload();
    await page.waitFrame(0);
    await h.sleep(300);
    assert.equal(await page.dialogOpen('main_dlg_disclaimer'), false);
    await page.close();
  });
});

test('client and server choice survive a restart; the switch goes back to the chooser', async () => {
  await withApp({}, async (first) => {
    let page = await h.openPage(first);
    await page.waitFrame(0);
    await page.click('dlg_btn_agree');
    await page.click('main_btn_client');
    await page.waitFrame(1);
    await page.screenshot('frame1');
    await page.close();
    await first.stop();

    let again = await h.startProgram({ root: first.root });
    page = await h.openPage(again);
    await page.waitFrame(1);
    await page.click('main_btn_switch');
    await page.waitFrame(0);
    await page.click('main_btn_server');
    await page.waitFrame(2);
    await page.screenshot('frame2');
    await page.close();
    await again.stop();

    again = await h.startProgram({ root: first.root });
    page = await h.openPage(again);
    await page.waitFrame(2);
    await page.close();
    await again.stop();
  });
});

test('About shows the debug code and last pair id; the code follows its rule', async () => {
  await withApp({}, async (app) => {
    const page = await h.openPage(app);
    await page.waitFrame(0);
    await page.click('dlg_btn_agree');
    await page.click('main_btn_about');
    await page.waitDialog('main_dlg_about');
    assert.equal(await page.page.inputValue('#main_inp_debug_code'), '');
    assert.equal(await page.text('main_txt_about_pairid'), '');
    await page.screenshot('about');
    await page.click('main_dlg_about_cancel');
    await page.waitDialog('main_dlg_about', false);

    const cases = [
      // [typed, box text or null, code shown when About opens again]
      ['glosk_tazop5', null, 'GLOSK_TAZOP5'],
      ['a'.repeat(61), 'Invalid debug code.', 'GLOSK_TAZOP5'],
      ['has space', 'Invalid debug code.', 'GLOSK_TAZOP5'],
      ['x:y@z', null, 'X:Y@Z'],
      ['a'.repeat(60), null, 'A'.repeat(60)],
      ['', null, ''],
    ];
    for (const [typed, box, shown] of cases) {
      await page.click('main_btn_about');
      await page.waitDialog('main_dlg_about');
      await page.page.fill('#main_inp_debug_code', typed);
      await page.click('main_dlg_about_ok');
      if (box) {
        const b = await page.waitBox();
        assert.equal(b.text, box, typed);
        assert.equal(b.caption, 'Zorvane');
        await page.answerBox('ok');
      }
      await page.waitDialog('main_dlg_about', false);
      await page.click('main_btn_about');
      await page.waitDialog('main_dlg_about');
      assert.equal(await page.page.inputValue('#main_inp_debug_code'), shown, typed);
      await page.click('main_dlg_about_cancel');
      await page.waitDialog('main_dlg_about', false);
    }

    // A typed "&" never leaves the page: the dialog says so and stays open.
    await page.click('main_btn_about');
    await page.waitDialog('main_dlg_about');
    await page.page.fill('#main_inp_debug_code', 'GLOSK&pref_mode_client_or_server=2');
    await page.click('main_dlg_about_ok');
    await page.waitText('main_dlg_about', /cannot be used/);
    assert.equal(await page.dialogOpen('main_dlg_about'), true);
    await page.click('main_dlg_about_cancel');
    await page.waitDialog('main_dlg_about', false);
    await page.click('main_btn_about');
    await page.waitDialog('main_dlg_about');
    assert.equal(await page.page.inputValue('#main_inp_debug_code'), '');
    await page.close();
  });
});

test('message boxes are drawn over the page, in order, and alert ids are fixed texts', async () => {
  await withApp({}, async (app) => {
    const page = await h.openPage(app);
    await page.waitFrame(0);
    await page.click('dlg_btn_agree');
    await page.post('method=onAlertById&msgId=nothing_known');
    await page.post('method=onAlertById&msgId=client_disconnect');
    await page.post('method=onAlert&msg=Z\u00fcrich \u2028 <b>bold</b> \'quoted\'');
    let b = await page.waitBox();
    assert.deepEqual(b, { kind: 'ok', caption: 'Zorvane', text: 'Please disconnect VPN client first.' });
    await page.screenshot('message-box');
    await page.answerBox('ok');
    b = await page.waitBox(/Z/);
    assert.equal(b.text, 'Z\u00fcrich \u2028 <b>bold</b> \'quoted\'');
    await page.answerBox('ok');
    await h.sleep(300);
    assert.equal(await page.box(), null, 'the unknown id showed nothing');
    await page.post('method=onAlertById&msgId=server_turnoff');
    assert.equal((await page.waitBox()).text, 'Please turn off VPN server first.');
    await page.close();
  });
});

test('a second start shows the first and exits 0; "close 2" quits the first', async () => {
  await withApp({}, async (first) => {
    const page = await h.openPage(first);
    await page.waitFrame(0);
    const second = await h.startProgram({ root: first.root, waitForPage: false });
    assert.equal(await Promise.race([second.exited, h.sleep(8000).then(() => 'running')]), 0);
    assert.equal(second.stdout.indexOf('page at'), -1, 'the second start opened no page of its own');
    assert.equal(first.exitCode, undefined, 'the first runs on');
    await page.close();

    const sock = net.connect(path.join(first.runtime, 'instance.sock'));
    await new Promise((r) => sock.on('connect', r));
    sock.end('close 2\n');
    assert.equal(await Promise.race([first.exited, h.sleep(8000).then(() => 'running')]), 0);
  });
});

test('the bridge answers 403 to a wrong or reused code, a missing or wrong cookie, Host or Origin', async () => {
  await withApp({}, async (app) => {
    const page = await h.openPage(app);
    await page.waitFrame(0);
    const cookies = await page.context.cookies();
    const session = cookies.find((c) => c.name === 'zrsession');
    assert.ok(session, 'the launch address gave a cookie');
    assert.equal(session.httpOnly, true);
    assert.equal(session.sameSite, 'Strict');
    const host = new URL(app.origin).host;
    const good = { Host: host, Cookie: 'zrsession=' + session.value };
    const launchPath = new URL(app.url).pathname;

    assert.equal((await request(app, { headers: good })).status, 200);
    const refused = [
      { pathname: launchPath, headers: { Host: host } },  // the code was used already
      { pathname: '/launch/0123456789abcdef', headers: { Host: host } },
      { headers: { Host: host } },
      { headers: { Host: host, Cookie: 'zrsession=' + 'f'.repeat(64) } },
      { headers: { Host: 'localhost:' + new URL(app.origin).port, Cookie: good.Cookie } },
      { headers: { Host: 'evil.example', Cookie: good.Cookie } },
      { pathname: '/events', headers: { Host: host } },
      { method: 'POST', pathname: '/msg', headers: good, body: 'method=onButton&btnId=main_btn_server' },
      {
        method: 'POST', pathname: '/msg', headers: Object.assign({ Origin: 'http://evil.example' }, good),
        body: 'method=onButton&btnId=main_btn_server',
      },
      {
        method: 'POST', pathname: '/msg', headers: { Host: host, Origin: app.origin },
        body: 'method=onButton&btnId=main_btn_server',
      },
    ];
    for (const r of refused) {
      assert.equal((await request(app, r)).status, 403, JSON.stringify(r));
    }
    await h.sleep(300);
    assert.equal(await page.frame(), 0, 'no refused message changed anything');
    // The same request with our Origin is the page's own.
    const ok = await request(app, {
      method: 'POST', pathname: '/msg', headers: Object.assign({ Origin: app.origin }, good),
      body: 'method=onButton&btnId=main_btn_server',
    });
    assert.equal(ok.status, 200);
    await page.waitFrame(2);
    await page.close();
  });
});

test('closing the page\'s window ends the program when no session runs', async () => {
  await withApp({}, async (app) => {
    const page = await h.openPage(app);
    await page.waitFrame(0);
    await page.close();
    assert.equal(await Promise.race([app.exited, h.sleep(15000).then(() => 'running')]), 0);
  });
});

test('a bad argument is named and exits 2; --help exits 0', async () => {
  const bad = await h.startProgram({ args: ['--bogus'], waitForPage: false });
  assert.equal(await bad.exited, 2);
  assert.match(bad.stderr, /unknown argument: --bogus/);
  await bad.cleanup();
  const help = await h.startProgram({ args: ['--help'], waitForPage: false });
  assert.equal(await help.exited, 0);
  assert.match(help.stdout, /usage: Zorvane/);
  await help.cleanup();
});

test('nothing in the page navigates: links, new windows and forms stay put', async () => {
  await withApp({}, async (app) => {
    const page = await h.openPage(app);
    await page.waitFrame(0);
    await page.click('dlg_btn_agree');
    const before = page.page.url();
    assert.equal(await page.page.evaluate(() => window.open('http://192.0.2.1/')), null);
    await page.page.evaluate(() => {
      const a = document.createElement('a');
      a.id = 'zr_test_link';
      a.href = '/elsewhere.html';
      a.textContent = 'elsewhere';
      document.body.appendChild(a);
      const f = document.createElement('form');
      f.id = 'zr_test_form';
      f.action = '/elsewhere.html';
      document.body.appendChild(f);
    });
    await page.click('zr_test_link');
    await page.click('main_lnk_activate');
    await page.page.evaluate(() => document.getElementById('zr_test_form').requestSubmit());
    await h.sleep(300);
    assert.equal(page.page.url(), before);
    assert.equal(await page.frame(), 0, 'the page was not reloaded');
    await page.close();
  });
});

test('a page that cannot be shown ends the program with a message, not an invisible process', async () => {
  const root = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'zorvane-root-'));
  fs.mkdirSync(path.join(root, 'LocalAppData'));
  fs.writeFileSync(path.join(root, 'LocalAppData', 'Zorvane'), 'a file where the folder should be');
  const app = await h.startProgram({ root, waitForPage: false });
  assert.equal(await Promise.race([app.exited, h.sleep(8000).then(() => 'running')]), 1);
  assert.match(app.stderr, /cannot show the page/);
  await app.cleanup();
  fs.rmSync(root, { recursive: true, force: true });
});

test('the prompt sets what it asked about; the activation dialog starts the server', async () => {
  await withApp({}, async (app) => {
    const store = path.join(app.root, 'HKCU', 'Software', 'Zorvane');
    const values = () => (fs.existsSync(store) ? fs.readdirSync(store).sort() : []);
    const page = await h.openPage(app);
    await page.waitFrame(0);
    await page.click('dlg_btn_agree');
    await page.click('main_btn_server');
    await page.waitFrame(2);

    // The server's permission "all" makes the program open the prompt.
    await page.click('svr_txt_permission');
    await page.waitDialog('svr_dlg_permission');
    await page.page.check('#svr_opt_permission_all');
    await page.click('svr_dlg_permission_ok');
    await page.waitDialog('main_dlg_prompt');
    assert.equal(await page.page.textContent('#main_dlg_prompt .zr-dlg-title'), 'WARNING');
    assert.match(await page.page.textContent('#main_dlg_prompt .zr-dlg-text'), /^Your new permission will allow/);
    await page.screenshot('prompt');
    const before = values();
    await page.click('main_dlg_prompt_ok');
    await page.waitDialog('main_dlg_prompt', false);
    const added = await h.waitFor('the acknowledged setting stored', () => {
      const now = values().filter((v) => before.indexOf(v) < 0);
      return now.length ? now : null;
    });
    assert.equal(added.length, 1, 'one setting: the one the prompt named');
    // The same answer sent again by the page sets nothing more.
    fs.rmSync(path.join(store, added[0]), { recursive: true, force: true });
    await page.post('method=onDlgInput&dlgId=main_dlg_prompt&input=svr_dlg_permission_warning');
    await page.post('method=onDlgInput&dlgId=main_dlg_prompt&input=pref_cli_lan_or_wan');
    await h.sleep(300);
    assert.deepEqual(values().filter((v) => before.indexOf(v) < 0), []);

    // Activation from the chooser: the server frame, and the server turned on.
    await page.click('main_btn_switch');
    await page.waitFrame(0);
    await page.click('main_lnk_activate');
    await page.answerDialog('main_dlg_notification_activate', 'act-7');
    await page.waitFrame(2);
    await h.waitFor('the server on', () => page.isActive('svr_btn_on'));
    await page.close();
  });
});
