// The server side's short road, run from the client's namespace (by
// server_test.sh ... demo): server_side.js starts the Zorvane server in its
// own namespace and pairs it from its page with the code of a client's
// pending pairing; a zr_testpeer client connects through the cloud double;
// the server is turned off from its page. Each step is printed.
'use strict';

const fs = require('node:fs');
const https = require('node:https');
const path = require('node:path');
const { spawn } = require('node:child_process');
const h = require('../../browser/harness');
const srv = require('./server_side');

const TMP = process.env.ZR_TMP;
const READY = JSON.parse(fs.readFileSync(path.join(TMP, 'cloud', 'ready.json'), 'utf8'));
const DEPLOY = path.join(TMP, 'zorvane.deploy');
const T0 = Date.now();
const log = (t) => console.log('[%s s] %s', ((Date.now() - T0) / 1000).toFixed(1).padStart(5), t);

function control(command) {
  return new Promise((resolve, reject) => {
    https.get({ host: process.env.CLOUD_API, port: READY.https_port, path: '/control/' + command,
      ca: fs.readFileSync(READY.ca_file) }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve(body));
    }).on('error', reject);
  });
}

async function main() {
  const env = { ZORVANE_DEPLOYMENT: DEPLOY, ZORVANE_CA_FILE: READY.ca_file };
  const server = await srv.startServer({ ns: process.env.NS_SRV, tmp: TMP, env, log, control,
    program: process.env.ZORVANE_PROGRAM });
  let client = null;
  try {
    const [code, pairId] = (await control('pending?cli_name=Laptop&hw_id=CliHw01')).split(' ');
    log('a client shows the pairing code ' + code);
    await server.pairAndTurnOn(code);
    const key = await control('pair_key?pair_id=' + pairId);
    const root = path.join(TMP, 'demo-client');
    fs.mkdirSync(root, { recursive: true });
    client = spawn(process.env.ZR_TESTPEER, ['client', '--link', 'wan', '--key', key, '--pair-id', pairId,
      '--device', 'CliHw01'], { env: Object.assign({}, process.env, env, { ZORVANE_ROOT: root }),
      stdio: ['pipe', 'ignore', 'ignore'] });
    log('zr_testpeer client connects through the cloud');
    await server.waitConnected();
    await server.turnOff();
    log('server side done');
  } finally {
    if (client) client.kill();
    await server.stop();
  }
}

main().then(() => process.exit(0), (e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
