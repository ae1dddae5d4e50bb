// The simulator's web page as a person meets it: the distribution's Chromium,
// driven by playwright-core, on the forwarded HTTP port of a simulator that
// runs in real time on a new data folder. A missing browser or driver fails
// the test (scripts/setup.sh installs both).
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const { once } = require('node:events');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const SIM = process.env.TAVOBAR_SIM;
const CHROMIUM = process.env.TAVO_CHROMIUM || '/usr/bin/chromium';
// The one guard on host time (tests/support/host_guard.h): generous, only a hang reaches it.
const GUARD_MS = 180_000;
const WIFI = ['--wifi', 'Tavobar Sim=tavobar-sim'];
// The back display's left part; its right 12 columns are the status bar.
const BACK_AREA = 148;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A run on a new data folder with its HTTP port forwarded, once the device has joined.
async function startSim(t, options) {
  assert.ok(SIM, 'TAVOBAR_SIM names the simulator');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavobar-web-page-'));
  const port = await freePort();
  const child = spawn(SIM, ['--data', path.join(dir, 'data'), '--no-view', '--run-for', '900000', '--http-port',
    String(port), '--console-port', '0', '--iperf-port', '0', ...options], { stdio: ['ignore', 'ignore', 'pipe'] });
  const run = { port, log: '', url: `http://127.0.0.1:${port}/` };
  child.stderr.on('data', (data) => { run.log += data; });
  t.after(async () => {
    if (child.exitCode === null) {
      child.kill('SIGTERM');
      await once(child, 'exit');
    }
    fs.rmSync(dir, { recursive: true, force: true });
  });
  await new Promise((resolve, reject) => {
    const guard = setTimeout(() => reject(new Error(`not joined in ${GUARD_MS} ms:\n${run.log}`)), GUARD_MS);
    const look = () => {
      if (!run.log.includes('IP: 10.0.2.15')) return;
      clearTimeout(guard);
      resolve();
    };
    child.stderr.on('data', look);
    child.on('exit', (code) => { clearTimeout(guard); reject(new Error(`the simulator ended (${code}):\n${run.log}`)); });
  });
  return run;
}

async function openPage(t) {
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
  t.after(() => browser.close());
  const page = await browser.newPage();
  page.setDefaultTimeout(GUARD_MS);
  await page.addInitScript(`window.backLit = ${backLit};`);
  return page;
}

// In the page: the lit pixels of the back display's left part, as indices.
function backLit(width) {
  const d = document.getElementById('back').getContext('2d').getImageData(0, 0, width, 80).data;
  const lit = [];
  for (let i = 0; i < d.length; i += 4) if (d[i] > 0) lit.push(i / 4);
  return lit;
}

// The welcome on both displays: the front's words in amber (red over green,
// no blue: the frame's blue, green, red came out right), the back's words
// lit. Each lit frame of the welcome lights the same pixels at one level;
// returns them.
async function waitForWelcome(page) {
  await page.waitForFunction(() => {
    const d = document.getElementById('front').getContext('2d').getImageData(0, 0, 72, 16).data;
    let amber = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i] > d[i + 1] && d[i + 1] > 0 && d[i + 2] === 0) amber++;
    return amber > 20;
  }, null, { polling: 50 });
  const lit = await page.waitForFunction((width) => {
    const lit = window.backLit(width);
    return lit.length > 200 ? lit : false;
  }, BACK_AREA, { polling: 50 });
  return lit.jsonValue();
}

// Start pressed: the back display shows what the welcome never lights.
async function pressStartAndWaitForChange(page, welcome) {
  await page.getByRole('button', { name: 'Start' }).click();
  await page.waitForFunction(([width, mask]) => {
    const shown = new Set(mask);
    return window.backLit(width).some((p) => !shown.has(p));
  }, [BACK_AREA, welcome], { polling: 50 });
}

test('on a new card with the API open the page shows both displays live and Start works', async (t) => {
  const run = await startSim(t, [...WIFI, '--api-access', 'open']);
  const page = await openPage(t);
  const reply = await page.goto(run.url);
  assert.strictEqual(reply.status(), 200);
  assert.match(reply.headers()['content-type'], /^text\/html/);
  const welcome = await waitForWelcome(page);
  assert.strictEqual(await page.locator('#key-form').isHidden(), true);
  await page.waitForFunction(() => !document.getElementById('keys').disabled, null, { polling: 50 });
  await pressStartAndWaitForChange(page, welcome);
  await page.locator('#status', { hasText: 'Live' }).waitFor();
});

test('with a key the page asks for it, refuses a wrong one, and with the right one the keys work', async (t) => {
  const KEY = 'web-key1';
  const run = await startSim(t, [...WIFI, '--api-access', `key=${KEY}`]);
  const page = await openPage(t);
  await page.goto(run.url);
  await page.locator('#key').waitFor({ state: 'visible' });
  assert.strictEqual(await page.getByRole('button', { name: 'Start' }).isDisabled(), true);
  await page.locator('#key').fill('wrong-key');
  await page.getByRole('button', { name: 'Connect' }).click();
  await page.locator('#key-note', { hasText: 'Wrong key: the device refused it.' }).waitFor();
  assert.strictEqual(await page.locator('#key-form').isVisible(), true);
  // A second wrong key says so anew.
  await page.locator('#key').fill('wrong-key2');
  await page.getByRole('button', { name: 'Connect' }).click();
  await page.locator('#key-note', { hasText: 'Wrong key: the device refused it. (2 tries)' }).waitFor();

  await page.locator('#key').fill(KEY);
  await page.getByRole('button', { name: 'Connect' }).click();
  const welcome = await waitForWelcome(page);
  assert.strictEqual(await page.locator('#key-form').isHidden(), true);
  await page.waitForFunction(() => !document.getElementById('keys').disabled, null, { polling: 50 });
  // The key stays in this tab alone, never in the page's address nor the log.
  assert.strictEqual(await page.evaluate(() => sessionStorage.getItem('tavobar.apiKey')), KEY);
  assert.ok(!page.url().includes(KEY), page.url());
  await pressStartAndWaitForChange(page, welcome);

  // The same tab again: the key kept for it connects without asking.
  await page.reload();
  await page.waitForFunction((width) => window.backLit(width).length > 0, BACK_AREA, { polling: 50 });
  assert.strictEqual(await page.locator('#key-form').isHidden(), true);
  assert.ok(!run.log.includes(KEY), 'the key is never logged');
});

// Fifty reloads in a row. The test runs in a network of its own whose host
// reuses a few dozen client ports (tests/browser/CMakeLists.txt), so new
// pages come from ports whose last connection the device closed moments
// ago and still holds. Each page asks the API once and is answered within
// five seconds (a SYN left unanswered comes again only after several), and
// both displays are live again.
test('fifty reloads in a row: each page is answered at once and both displays are live', async (t) => {
  const run = await startSim(t, [...WIFI, '--api-access', 'open']);
  const page = await openPage(t);
  let asked = [];
  // What the page met, to say why when it asked again: requests that failed
  // and sockets that closed or erred, with the device's log.
  let events = [];
  const met = (what) => events.push(`${Date.now() % 100000} ${what}`);
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/version') asked.push(r); });
  // The asks of the page in view only: the last page's may still come while
  // the new one loads.
  page.on('framenavigated', (frame) => {
    if (frame !== page.mainFrame()) return;
    met(`page ${frame.url()}`);
    asked = [];
  });
  page.on('requestfailed', (r) => met(`${r.url()} failed: ${r.failure()?.errorText}`));
  page.on('websocket', (ws) => {
    met(`socket ${ws.url()}`);
    ws.on('socketerror', (e) => met(`socket ${ws.url()} error: ${e}`));
    ws.on('close', () => met(`socket ${ws.url()} closed`));
  });
  for (let i = 0; i < 50; i++) {
    events = [];
    const logFrom = run.log.length;
    await (i === 0 ? page.goto(run.url) : page.reload());
    // A new page's canvases start blank: lit ones show frames of its own sockets.
    await waitForWelcome(page);
    await page.locator('#status', { hasText: 'Live' }).waitFor();
    assert.strictEqual(asked.length, 1,
      `page ${i}: asked the API ${asked.length} times\n${events.join('\n')}\n${run.log.slice(logFrom)}`);
    const reply = await asked[0].response();
    assert.ok(reply !== null && reply.status() === 200, `page ${i}: the first request unanswered`);
    await reply.finished();
    const ms = asked[0].timing().responseEnd;
    assert.ok(ms >= 0 && ms < 5000, `page ${i}: the first request answered after ${ms} ms`);
  }
});
