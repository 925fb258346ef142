// The discover dialog from the page (run by lan_test.sh inside its client
// namespace, with wsdd, the zeroconf publisher and the hostile responder
// still up): the real Zorvane program in client mode, driven from its page
// in headless Chromium. Search must list wsdd's host and the zeroconf host by
// name; choosing the zeroconf host must open "smb://10.77.0.3" (the
// program's open line; ZORVANE_OPEN=none starts nothing). Exit code 1 on any
// failed expectation.
// Environment: TMP (the test's folder, with zorvane.deploy), ZORVANE_PROGRAM.
'use strict';

const path = require('node:path');

const SRC = path.resolve(__dirname, '../../..');
const h = require(path.join(SRC, 'tests/browser/harness'));

function check(ok, what) {
  if (!ok) throw new Error('expected: ' + what);
}

async function main() {
  const app = await h.startProgram({ env: { ZORVANE_DEPLOYMENT: path.join(process.env.TMP, 'zorvane.deploy') } });
  let page = null;
  try {
    page = await h.openPage(app);
    await page.waitFrame(0);
    if (await page.dialogOpen('main_dlg_disclaimer')) await page.click('dlg_btn_agree');
    await page.click('main_btn_client');
    await page.waitFrame(1);
    await page.click('cli_txt_discover');
    await page.waitDialog('cli_dlg_discover');
    await page.click('cli_dlg_discover_ok');
    const entries = () => page.page.$$eval('#cli_dlg_discover .zr-discover-list a', (els) => els.map((e) => e.textContent));
    const shown = await h.waitFor('both devices in the dialog', async () => {
      const items = await entries();
      return items.includes('ZRHOSTB/ZRGROUP (10.77.0.2)') && items.includes('ZRSHARE. (10.77.0.3)') ? items : null;
    }, 30000);
    console.log('page dialog lists: ' + shown.join(', '));
    await page.page.click('#cli_dlg_discover a[data-host="10.77.0.3"]');
    await h.waitFor('the share to open', async () => /zorvane: open smb:\/\/10\.77\.0\.3\b/.test(app.stderr), 10000);
    check(!/zorvane: open smb:\/\/10\.77\.0\.[^3]/.test(app.stderr), 'no other share opened');
    console.log('page: choosing 10.77.0.3 opened smb://10.77.0.3');
  } finally {
    if (page) await page.close();
    await h.closeBrowser();
    await app.cleanup();
  }
}

main().then(() => process.exit(0), (e) => {
  console.error('FAIL: ' + e.message);
  process.exit(1);
});
