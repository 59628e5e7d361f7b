// The shell in the real program: window, asset scheme, security policy, command channel, storage.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';

import { mainWindowId, sleep, startApp, windowGeometry } from './harness.mjs';

describe('shell', () => {
  let app;
  before(async () => {
    app = await startApp({ name: 'shell' });
  });
  after(async () => {
    await app?.quit();
  });

  test('main window: title, size, centred, minimum size', async () => {
    assert.equal(await app.driver.getTitle(), 'Velumora');
    const id = mainWindowId();
    const screen = execFileSync('xdpyinfo', { encoding: 'utf8' }).match(/dimensions:\s+(\d+)x(\d+)/);
    const geometry = windowGeometry(id);
    assert.equal(geometry.width, 1180);
    // The menu bar sits inside the window above the page.
    assert.equal(geometry.height, 760);
    assert.equal(geometry.x, Math.floor((Number(screen[1]) - 1180) / 2));
    assert.equal(geometry.y, Math.floor((Number(screen[2]) - 760) / 2));
    app.screenshotScreen('shell-window');

    execFileSync('xdotool', ['windowsize', id, '400', '300']);
    await sleep(500);
    const shrunk = windowGeometry(id);
    assert.ok(shrunk.width >= 840 && shrunk.height >= 540, JSON.stringify(shrunk));
    execFileSync('xdotool', ['windowsize', id, '1180', '760']);
  });

  test('asset scheme: fallbacks, types and the policy on HTML only', async () => {
    const result = await app.driver.executeAsyncScript(`
      const done = arguments[0];
      (async () => {
        const get = async (path) => {
          const r = await fetch(path);
          return { status: r.status, type: r.headers.get('content-type'), csp: r.headers.get('content-security-policy'), text: await r.text() };
        };
        const css = [...document.querySelectorAll('link[rel=stylesheet]')].map((l) => new URL(l.href).pathname)[0];
        return {
          index: await get('/index.html'), root: await get('/'), reader: await get('/reader'),
          readerHtml: await get('/reader.html'), unknown: await get('/no/such/page'), css: await get(css),
          flip: await get('/page-flip.browser.js'),
        };
      })().then(done, (e) => done({ error: String(e) }));`);
    assert.equal(result.error, undefined, result.error);
    assert.equal(result.root.text, result.index.text);
    assert.equal(result.unknown.text, result.index.text);
    assert.equal(result.reader.text, result.readerHtml.text);
    assert.notEqual(result.reader.text, result.index.text);
    assert.match(result.index.text, /<div id="app"><\/div>/);
    assert.equal(result.index.type, 'text/html');
    assert.equal(result.css.type, 'text/css');
    assert.equal(result.flip.type, 'text/javascript');
    for (const page of [result.index, result.readerHtml]) {
      assert.match(page.csp, /^default-src 'self' velumora: velumora:\/\/localhost; img-src/);
      assert.match(page.csp, /script-src 'self' 'wasm-unsafe-eval'( 'sha256-[A-Za-z0-9+/=]+')+; connect-src/);
      assert.match(page.csp, /; style-src 'self' 'unsafe-inline'; /);
      assert.equal(page.csp.split('; ').length, 9);
    }
    assert.equal(result.css.csp, null);
  });

  test('eval is refused while WebAssembly compiles', async () => {
    const result = await app.driver.executeAsyncScript(`
      const done = arguments[0];
      let evalResult;
      try { eval('1 + 1'); evalResult = 'allowed'; } catch (e) { evalResult = e.name; }
      let fnResult;
      try { new Function('return 1')(); fnResult = 'allowed'; } catch (e) { fnResult = e.name; }
      // The smallest module: magic number and version.
      WebAssembly.compile(new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0]))
        .then(() => done({ evalResult, fnResult, wasm: 'compiled' }), (e) => done({ evalResult, fnResult, wasm: String(e) }));`);
    assert.deepEqual(result, { evalResult: 'EvalError', fnResult: 'EvalError', wasm: 'compiled' });
  });

  test('the book page loads in a frame of the main page; inline styles apply', async () => {
    const result = await app.driver.executeAsyncScript(`
      const done = arguments[0];
      const frame = document.createElement('iframe');
      frame.style.width = '321px';
      frame.style.border = '0';
      frame.onload = () => done({ path: frame.contentWindow.location.pathname, width: frame.getBoundingClientRect().width });
      frame.onerror = () => done({ error: 'failed' });
      frame.src = '/reader.html';
      document.body.append(frame);`);
    assert.deepEqual(result, { path: '/reader.html', width: 321 });
  });

  test('command channel: unknown names, a wrong key, a working command', async () => {
    assert.deepEqual(await app.invoke('nope', {}), { ok: false, error: 'Command nope not found' });
    assert.deepEqual(await app.invoke('Debug_log', { message: 'x' }), { ok: false, error: 'Command Debug_log not found' });

    const forged = await app.driver.executeAsyncScript(`
      const done = arguments[0];
      fetch('/__ipc/debug_log', { method: 'POST', headers: { 'x-velumora-key': 'AAAAAAAAAAAAAAAAAAAA', 'content-type': 'application/json' },
        body: JSON.stringify({ message: 'forged-call-reached-the-back-end' }) })
        .then(async (r) => done({ status: r.status, body: await r.text() }), (e) => done({ error: String(e) }));`);
    assert.equal(forged.status, 403);
    const keyless = await app.driver.executeAsyncScript(`
      const done = arguments[0];
      fetch('/__ipc/debug_log', { method: 'POST', body: '{"message":"keyless-call-reached-the-back-end"}' })
        .then((r) => done(r.status), (e) => done(String(e)));`);
    assert.equal(keyless, 403);

    assert.deepEqual(await app.invoke('debug_log', { message: 'genuine-call' }), { ok: true, value: null });
    await sleep(200);
    assert.match(app.output(), /\[webview\] genuine-call\n/);
    assert.doesNotMatch(app.output(), /reached-the-back-end/);
  });

  test('window calls: title and theme', async () => {
    assert.deepEqual(await app.invoke('plugin:window|set_title', { title: 'Moby Dick - Velumora' }), { ok: true, value: null });
    const id = execFileSync('xdotool', ['search', '--sync', '--name', '^Moby Dick - Velumora$'], { encoding: 'utf8', timeout: 5000 }).trim();
    assert.ok(id.length > 0);
    for (const theme of ['dark', 'light', null])
      assert.deepEqual(await app.invoke('plugin:window|set_theme', { theme }), { ok: true, value: null });
    await app.invoke('plugin:window|set_title', { title: 'Velumora' });
  });

  test('the shell object is frozen and the alert is routed natively', async () => {
    const result = await app.driver.executeScript(`
      const shell = window.velumoraShell;
      let replaced = true;
      try { window.velumoraShell = {}; replaced = window.velumoraShell !== shell; } catch { replaced = false; }
      return { frozen: Object.isFrozen(shell), replaced, alertNative: /\\[native code\\]/.test(String(window.alert)) };`);
    assert.deepEqual(result, { frozen: true, replaced: false, alertNative: false });
  });
});

test('local storage survives a restart', async () => {
  const first = await startApp({ name: 'storage-1' });
  const homeDir = first.homeDir;
  try {
    await first.driver.executeScript("localStorage.setItem('appearance', 'dark')");
  } finally {
    await first.quit();
  }
  const second = await startApp({ name: 'storage-2', homeDir });
  try {
    assert.equal(await second.driver.executeScript("return localStorage.getItem('appearance')"), 'dark');
  } finally {
    await second.quit();
  }
});
