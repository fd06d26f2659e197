// Debian's chromium, headless, driven by playwright-core, against quorvin-serve's WebSockets: the
// chat page reached from the start page and a second one beside it, a line typed in one shown
// in both and the other's leaving noticed; then the browser's own WebSocket on /ws/echo, text
// and ArrayBuffers of several sizes echoed byte-exact, the extension agreed or not, and a close
// with the page's code. Over https the sockets must be wss:// and the browser trusts the test
// certificate's key alone, as in tls_browser_test.mjs.
// Usage: node websocket_browser_test.mjs BASE-URL DEFLATE(0|1) SPKI-SHA256 BINDING
//   (websocket_browser_test.sh starts the server)
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { chromiumArgs, executablePath, makeChecks } from './chromium.mjs';

const [base, deflate, spki, binding] = process.argv.slice(2);
const wsBase = base.replace(/^http/, 'ws');
const label = `${wsBase.split(':')[0]}, deflate ${deflate}`;
const profile = mkdtempSync(join(tmpdir(), 'quorvin-chromium-'));
let context;
const checks = makeChecks();
const { check } = checks;

// Every page's WebSocket addresses and the errors its scripts raise.
const sockets = [];
const pageErrors = [];
async function newPage() {
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  page.on('websocket', (ws) => sockets.push(ws.url()));
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  return page;
}
const shownLines = (page) => page.$$eval('#lines li', (items) => items.map((li) => li.textContent));

try {
  // A persistent profile: chromium honours the SPKI list only with a user data folder of its own.
  context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    args: [...chromiumArgs, `--ignore-certificate-errors-spki-list=${spki}`],
  });

  // The chat: one page through the start page's link, a second opened directly.
  const a = await newPage();
  await a.goto(`${base}/`, { waitUntil: 'load' });
  await Promise.all([a.waitForURL(`${base}/chat.htm`), a.click('main a[href="chat.htm"]')]);
  await a.waitForSelector('#state[data-state="open"]');
  const b = await newPage();
  await b.goto(`${base}/chat.htm`, { waitUntil: 'load' });
  await b.waitForSelector('#state[data-state="open"]');
  const styled = await b.evaluate(() => getComputedStyle(document.querySelector('form.demo button')).backgroundColor);
  check(`${label}: chat page styled by style.css`, () => assert.equal(styled, 'rgb(47, 95, 179)'));
  // Markup in a line is shown as text, never made into elements.
  const line = 'Grüße aus <b>Chromium</b> & 😀';
  await a.fill('#say input[name="line"]', line);
  await a.press('#say input[name="line"]', 'Enter');
  for (const page of [a, b]) {
    await page.waitForFunction((l) => [...document.querySelectorAll('#lines li')].some((li) => li.textContent === l), line);
  }
  const aLines = await shownLines(a);
  const bLines = await shownLines(b);
  check(`${label}: a's lines`, () => assert.deepEqual(aLines,
    ['(someone joined; 1 here)', '(someone joined; 2 here)', line]));
  check(`${label}: b's lines`, () => assert.deepEqual(bLines, ['(someone joined; 2 here)', line]));
  const bold = await a.$$('#lines b');
  check(`${label}: a line's markup stays text`, () => assert.equal(bold.length, 0));
  const cleared = await a.inputValue('#say input[name="line"]');
  check(`${label}: the input is emptied once sent`, () => assert.equal(cleared, ''));
  await b.close();
  await a.waitForFunction(() => [...document.querySelectorAll('#lines li')].some((li) => li.textContent === '(someone left; 1 here)'));
  check(`${label}: a hears b leave`, () => {});
  check(`${label}: the pages' sockets`, () => assert.deepEqual(sockets, [`${wsBase}/ws/chat`, `${wsBase}/ws/chat`]));

  // The browser's WebSocket on /ws/echo: each message compared in the page, byte for byte.
  const echo = await a.evaluate(async (url) => {
    const ws = new WebSocket(url);
    ws.binaryType = 'arraybuffer';
    const inbox = [];
    let wake = () => {};
    ws.onmessage = (e) => { inbox.push(e.data); wake(); };
    const closed = new Promise((resolve) => { ws.onclose = (e) => resolve({ code: e.code, reason: e.reason, clean: e.wasClean }); });
    await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = () => reject(new Error('the socket failed')); });
    const next = async () => {
      while (inbox.length === 0) await new Promise((resolve) => { wake = resolve; });
      return inbox.shift();
    };
    // Exactly `size` bytes of UTF-8, characters of one to four bytes; bytes of every value.
    const text = (size) => {
      let s = 'aé€😀'.repeat(Math.floor(size / 10));
      return s + 'x'.repeat(size - new TextEncoder().encode(s).length);
    };
    const bytes = (size) => {
      const out = new Uint8Array(size);
      let x = size + 1;
      for (let i = 0; i < size; i++) {
        x = (x * 1103515245 + 12345) >>> 0;
        out[i] = x >>> 24;
      }
      return out;
    };
    const results = [];
    for (const size of [0, 125, 126, 65536, 1 << 20]) {
      const t = text(size);
      ws.send(t);
      const gotText = await next();
      results.push({ what: `text of ${size} bytes`, type: typeof gotText, same: gotText === t });
      const sent = bytes(size);
      ws.send(sent.buffer);
      const got = await next();
      const view = got instanceof ArrayBuffer ? new Uint8Array(got) : new Uint8Array();
      const same = view.length === sent.length && view.every((v, i) => v === sent[i]);
      results.push({ what: `ArrayBuffer of ${size} bytes`, type: got instanceof ArrayBuffer ? 'ArrayBuffer' : typeof got, same });
    }
    const extensions = ws.extensions;
    ws.close(4000, 'done here');
    return { results, extensions, close: await closed };
  }, `${wsBase}/ws/echo`);
  for (const { what, type, same } of echo.results) {
    check(`${label}: ${what} echoed`, () => assert.deepEqual({ type, same }, { type: what.startsWith('text') ? 'string' : 'ArrayBuffer', same: true }));
  }
  check(`${label}: extension`, () => assert.match(echo.extensions, deflate === '1' ? /^permessage-deflate/ : /^$/));
  check(`${label}: close answered with the page's code`, () => assert.deepEqual(echo.close, { code: 4000, reason: '', clean: true }));
  check(`${label}: the echo socket`, () => assert.equal(sockets.at(-1), `${wsBase}/ws/echo`));
  check(`${label}: no script errors`, () => assert.deepEqual(pageErrors, []));
  console.log(`interop websocket browser (${label}, ${binding}): ${checks.passed} passed, 0 failed`);
} finally {
  await context?.close();
  rmSync(profile, { recursive: true, force: true });
}
