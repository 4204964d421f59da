// The inspection page in a real browser: Debian's chromium, headless, driven by puppeteer-core.
// Runs the built ostrel against a sandbox and a small local web server, opens the printed page
// address, and checks what a person would: a visitor's request appears without a reload, its
// details open, Replay adds a marked row, and hostile paths, headers and bodies show as text.
// Leaves a screenshot in the build tree.
//
// Environment: OSTREL_BIN, OSTREL_SANDBOX (built programs), OUT_DIR (for the screenshot),
// CHROMIUM (default /usr/bin/chromium). Without a browser the test fails under CI=true and is
// skipped (exit 77) otherwise.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer, request } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const here = dirname(fileURLToPath(import.meta.url));
const ci = process.env.CI === 'true';
const chromium = process.env.CHROMIUM || '/usr/bin/chromium';
const outDir = process.env.OUT_DIR || here;
const wait = 30000; // generous: a wait only ends this way when something is broken

function unavailable(why) {
  if (ci) {
    console.error(`browser test: ${why}`);
    process.exit(1);
  }
  console.error(`\n*** browser test SKIPPED: ${why} ***\n`);
  process.exit(77);
}

if (!existsSync(chromium)) unavailable(`no browser at ${chromium} (scripts/install-deps installs chromium)`);
if (!existsSync(join(here, 'node_modules', 'puppeteer-core'))) {
  // The lock file pins every package; npm ci installs exactly that and downloads no browser.
  const r = spawnSync('npm', ['ci', '--no-audit', '--no-fund', '--ignore-scripts'], { cwd: here, stdio: 'inherit' });
  if (r.status !== 0) unavailable('npm ci in tests/browser failed');
}
const { default: puppeteer } = await import('puppeteer-core');

const work = mkdtempSync(join(tmpdir(), 'ostrel-browser-'));
const children = [];
let browser;

function start(program, args, env) {
  const p = spawn(program, args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
  p.out = '';
  p.err = '';
  p.stdout.on('data', (d) => { p.out += d; });
  p.stderr.on('data', (d) => { p.err += d; });
  children.push(p);
  return p;
}

async function until(what, fn) {
  const deadline = Date.now() + wait;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A visitor's request through the sandbox's public edge.
function visit(edge, host, method, path, headers = {}, body = '') {
  return new Promise((resolve, reject) => {
    const u = new URL(edge);
    const req = request({ host: u.hostname, port: u.port, method, path, headers: { Host: host, ...headers } }, (res) => {
      let data = '';
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ status: res.statusCode, body: data }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

async function main() {
  // The sandbox: service API, relay and public edge on loopback.
  const sandbox = start(process.env.OSTREL_SANDBOX, ['--dir', join(work, 'sandbox')]);
  const first = await until('the sandbox', () => sandbox.out.includes('\n') && sandbox.out.split('\n')[0]);
  const sb = JSON.parse(first);

  // The user's local web server.
  const web = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      if (req.url.startsWith('/evil')) {
        res.writeHead(200, { 'Content-Type': 'text/html' });
        res.end('<script>window.__pwned = "response"</script><img src=x onerror="window.__pwned=\'img\'">');
        return;
      }
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ path: req.url, method: req.method, received: body ? JSON.parse(body) : null }));
    });
  });
  await new Promise((r) => web.listen(0, '127.0.0.1', r));
  const webPort = web.address().port;

  const ostrel = start(process.env.OSTREL_BIN, ['http', String(webPort), '--inspect-addr', '127.0.0.1:0'], {
    OSTREL_HOME: join(work, 'home'),
    OSTREL_SERVER: sb.api,
    SSL_CERT_FILE: sb.ca,
    NO_COLOR: '1',
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(work, 'no-bus')}`,
  });
  await until('the tunnel to come online', () => ostrel.out.includes('● online   https://') || ostrel.exitCode !== null);
  assert.ok(ostrel.out.includes('● online'), `ostrel did not come online:\n${ostrel.out}\n${ostrel.err}`);
  const name = /   https:\/\/([a-z0-9-]+)\./.exec(ostrel.out)[1];
  const inspectURL = /\n   Inspect: (http:\/\/127\.0\.0\.1:\d+)\n/.exec(ostrel.out)[1];
  const host = `${name}.${sb.base_domain}`;

  try {
    browser = await puppeteer.launch({
      executablePath: chromium,
      headless: true,
      userDataDir: join(work, 'profile'),
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
             '--disable-background-networking', '--disable-component-update', '--disable-sync',
             '--disable-dev-shm-usage', '--window-size=1440,900'],
    });
  } catch (e) {
    unavailable(`the browser did not start: ${e.message}`);
  }
  const page = await browser.newPage();
  await page.setViewport({ width: 1440, height: 900 });
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('dialog', (d) => { problems.push(`dialog: ${d.message()}`); d.dismiss(); });
  await page.goto(inspectURL, { waitUntil: 'load' });
  await page.waitForFunction(() => document.querySelector('.tunnel .phase')?.textContent === 'online', { timeout: wait });
  await page.evaluate(() => { window.__sameDocument = true; });

  // A visitor's request appears as a row without a reload.
  const answer = await visit(sb.edge, host, 'POST', '/hooks/github?delivery=42',
    { 'Content-Type': 'application/json', 'X-GitHub-Event': 'push' },
    JSON.stringify({ ref: 'refs/heads/main', commits: [{ id: 'c0ffee', message: 'Fix the build' }] }));
  assert.equal(answer.status, 200);
  await page.waitForFunction(() => [...document.querySelectorAll('#list tbody td.path')]
    .some((td) => td.textContent.startsWith('/hooks/github?delivery=42')), { timeout: wait });
  assert.equal(await page.evaluate(() => window.__sameDocument), true, 'the page reloaded');
  await until('the request to finish', () => page.evaluate(() =>
    document.querySelector('#list tbody tr .status')?.textContent === '200'));

  // Its details: the JSON body pretty-printed, the answer, the timing.
  await page.click('#list tbody tr');
  await page.waitForSelector('#replay', { timeout: wait });
  const detail = await page.evaluate(() => document.querySelector('#detail').innerText);
  assert.match(detail, /"ref": "refs\/heads\/main"/);
  assert.match(detail, /X-GitHub-Event/);
  assert.match(detail, /"method": "POST"/);

  // Replay: the local server gets it again and a new row says where it came from.
  await page.click('#replay');
  await page.waitForFunction(() => [...document.querySelectorAll('#list tbody td.path')]
    .some((td) => td.textContent.includes('replay of #1')), { timeout: wait });

  // Hostile path, header and bodies stay text.
  const evilPath = '/evil/<script>window.__pwned="path"</script>?q=<img/src=x/onerror=window.__pwned=1>';
  const evil = await visit(sb.edge, host, 'POST', evilPath,
    { 'Content-Type': 'text/html', 'X-Evil': '<script>window.__pwned="header"</script>' },
    '<img src=x onerror="window.__pwned=\'request body\'"><script>window.__pwned="body"</script>');
  assert.equal(evil.status, 200);
  await page.waitForFunction(() => [...document.querySelectorAll('#list tbody td.path')]
    .some((td) => td.textContent.startsWith('/evil/<script>')), { timeout: wait });
  await until('the hostile request to finish', () => page.evaluate(() =>
    document.querySelector('#list tbody tr .status')?.textContent === '200'));
  await page.evaluate(() => [...document.querySelectorAll('#list tbody tr')]
    .find((tr) => tr.querySelector('td.path').textContent.startsWith('/evil/'))
    .click());
  await page.waitForFunction(() => document.querySelector('#detail').innerText.includes('X-Evil'), { timeout: wait });
  const shown = await page.evaluate(() => ({
    text: document.querySelector('#detail').innerText,
    scripts: document.scripts.length,
    foreignImages: [...document.images].filter((i) => !i.src.startsWith('blob:')).length,
    pwned: window.__pwned,
  }));
  assert.equal(shown.pwned, undefined, 'a captured script ran in the page');
  assert.equal(shown.scripts, 1, 'captured markup became elements');
  assert.equal(shown.foreignImages, 0, 'captured markup became elements');
  assert.ok(shown.text.includes('<script>window.__pwned="header"</script>'), shown.text);
  assert.ok(shown.text.includes('<script>window.__pwned = "response"</script>'), shown.text);
  assert.ok(shown.text.includes('<img src=x onerror="window.__pwned=\'request body\'">'), shown.text);

  // The screenshot: the webhook's details next to the list.
  await page.evaluate(() => [...document.querySelectorAll('#list tbody tr')]
    .find((tr) => tr.querySelector('td.path').textContent === '/hooks/github?delivery=42')
    .click());
  await page.waitForFunction(() => document.querySelector('#detail').innerText.includes('X-GitHub-Event')
    && !document.querySelector('#detail').innerText.includes('replay of'), { timeout: wait });
  mkdirSync(outDir, { recursive: true });
  const shot = join(outDir, 'inspect-page.png');
  await page.screenshot({ path: shot });
  assert.deepEqual(problems, []);
  console.log(`browser test: passed; screenshot ${shot}`);
}

let failed = false;
try {
  await main();
} catch (e) {
  failed = true;
  console.error(e.stack || e);
  for (const c of children) console.error(`--- ${c.spawnfile} output:\n${c.out}\n${c.err}`);
} finally {
  if (browser) await browser.close().catch(() => {});
  for (const c of children.reverse()) {
    if (c.exitCode === null) {
      c.kill(c.spawnfile === process.env.OSTREL_BIN ? 'SIGINT' : 'SIGTERM');
      await new Promise((r) => { c.on('exit', r); setTimeout(r, 5000); });
    }
  }
  rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
