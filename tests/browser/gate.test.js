// The logon gate through the page: the page's own credential prompt, PAM
// behind it (libpam-wrapper with pam_matrix and a service file of this
// test's own, so no real account is asked), the same-user rule, and the
// connect that only a passed gate may start.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('./harness');

after(() => h.closeBrowser());

const WRAPPER = '/usr/lib/x86_64-linux-gnu/libpam_wrapper.so';
const MATRIX = '/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so';
const ME = os.userInfo().username;
const OTHER = ME === 'daemon' ? 'bin' : 'daemon';  // another user every Debian system has

function pamEnv(dir) {
  const services = path.join(dir, 'pam.d');
  fs.mkdirSync(services, { recursive: true });
  const passdb = path.join(dir, 'passdb');
  fs.writeFileSync(passdb, `${ME}:right-password:zorvane\n${OTHER}:other-password:zorvane\n`);
  fs.writeFileSync(path.join(services, 'zorvane'),
    ['auth', 'account', 'password', 'session'].map((t) => `${t} required ${MATRIX} passdb=${passdb}`).join('\n') + '\n');
  return {
    LD_PRELOAD: WRAPPER,
    PAM_WRAPPER: '1',
    PAM_WRAPPER_SERVICE_DIR: services,
    ZORVANE_PAM_SERVICE: 'zorvane',
  };
}

async function clientPage(app) {
  const page = await h.openPage(app);
  await page.waitFrame(0);
  await page.click('dlg_btn_agree');
  await page.click('main_btn_client');
  await page.waitFrame(1);
  return page;
}

test('turning the gate on asks for the logon and keeps the result', { skip: !fs.existsSync(WRAPPER) }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvane-pam-'));
  const app = await h.startProgram({ env: pamEnv(dir) });
  try {
    const page = await clientPage(app);
    const cases = [
      // [answer, box text or null]: each turns the gate on and fails back to off
      ['cancel', null],
      [{ user: ME, password: 'wrong' }, 'Windows authentication failed, please try again.'],
      [{ user: OTHER, password: 'other-password' },
        'Logon user different from current user, please use the right account to login.'],
      [{ user: 'no-such-user-zr', password: 'x' }, 'Windows authentication failed, please try again.'],
    ];
    for (const [answer, box] of cases) {
      await page.click('cli_btn_authenticate_on');
      const prompt = await page.waitBox();
      assert.equal(prompt.kind, 'logon');
      assert.equal(prompt.caption, 'Verify your access to this device');
      assert.equal(prompt.text, 'Enter your Windows logon info');
      await page.screenshot('logon-prompt');
      await page.answerBox(answer);
      if (box) {
        assert.equal((await page.waitBox(/./)).text, box, JSON.stringify(answer));
        await page.answerBox('ok');
      }
      await h.waitFor('the toggle back at off', () => page.isActive('cli_btn_authenticate_off'));
    }
    await page.click('cli_btn_authenticate_on');
    await page.answerBox({ user: ME, password: 'right-password' });
    await h.sleep(500);
    assert.equal(await page.box(), null, 'a passed gate shows nothing');
    assert.equal(await page.isActive('cli_btn_authenticate_on'), true);
    await page.close();
    await app.stop();

    // The choice survives a restart; the connect now goes through the gate.
    const again = await h.startProgram({ root: app.root, env: pamEnv(dir) });
    const p2 = await h.openPage(again);
    await p2.waitFrame(1);
    await h.waitFor('the gate shown on', () => p2.isActive('cli_btn_authenticate_on'));

    // A forged "connect after authenticate" from the page alone does nothing.
    const before = await p2.text('cli_txt_status');
    await p2.post('method=onButton&btnId=cli_btn_on_after_authenticate');
    await h.sleep(800);
    assert.equal(await p2.text('cli_txt_status'), before);
    assert.equal(await p2.box(), null);

    await p2.click('cli_btn_on');
    await p2.waitText('cli_txt_status', 'Authenticating user...');
    await p2.answerBox('cancel');
    await p2.waitText('cli_txt_status', 'Authentication cancelled');
    await h.waitFor('the power toggle back at off', () => p2.isActive('cli_btn_off'));

    await p2.click('cli_btn_on');
    await p2.answerBox({ user: ME, password: 'wrong' });
    assert.equal((await p2.waitBox(/authentication failed/)).kind, 'ok');
    await p2.answerBox('ok');
    await p2.waitText('cli_txt_status', 'Authentication failed. Please try again.');

    await p2.click('cli_btn_on');
    await p2.answerBox({ user: ME, password: 'right-password' });
    // The passed gate hands the connect to the client (no server is paired,
    // so it starts pairing).
    await p2.waitText('cli_txt_status', (t) => t !== 'Authenticating user...' && t !== '');
    await p2.close();
    await again.cleanup();
  } finally {
    await app.cleanup();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
