// Documents named on the command line and handed over by a second launch; the menu's keys.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, realpathSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { binary, mainWindowId, makeHome, sleep, startApp } from './harness.mjs';

const collectEvents = `
  window.__events = [];
  for (const name of ['open-files', 'menu']) {
    window.velumoraShell.listen(name, (e) => window.__events.push([name, e.payload]));
  }`;

async function events(app, count, timeout = 10000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const got = await app.driver.executeScript('return window.__events');
    if (got.length >= count || Date.now() > deadline) return got;
    await sleep(100);
  }
}

test('command-line documents are queued until the page asks, once, in canonical form', async () => {
  const homeDir = makeHome();
  const books = join(homeDir, 'Books');
  mkdirSync(join(books, 'folder.pdf'), { recursive: true });
  mkdirSync(join(books, 'sub'));
  writeFileSync(join(books, 'one.pdf'), '%PDF-1.4\n');
  writeFileSync(join(books, 'TWO.EPUB'), 'epub');
  writeFileSync(join(books, 'notes.txt'), 'text');
  symlinkSync(join(books, 'one.pdf'), join(books, 'link.pdf'));
  const app = await startApp({
    name: 'cmdline',
    homeDir,
    args: [`${books}/sub/../one.pdf`, join(books, 'notes.txt'), join(books, 'folder.pdf'),
      join(books, 'TWO.EPUB'), join(books, 'link.pdf'), join(books, 'missing.pdf')],
  });
  try {
    const first = await app.invoke('take_opened_files', {});
    const canonical = realpathSync(books);
    assert.deepEqual(first, {
      ok: true,
      value: [join(canonical, 'one.pdf'), join(canonical, 'TWO.EPUB'), join(canonical, 'one.pdf')],
    });
    assert.deepEqual(await app.invoke('take_opened_files', {}), { ok: true, value: [] });
  } finally {
    await app.quit();
  }
});

test('a second launch hands its documents to the running program', async () => {
  const app = await startApp({ name: 'handover' });
  try {
    await app.driver.executeScript(collectEvents);
    assert.deepEqual(await app.invoke('take_opened_files', {}), { ok: true, value: [] });
    const book = join(app.homeDir, 'Later Book.pdf');
    writeFileSync(book, '%PDF-1.4\n');
    const second = spawn(binary, [book, join(app.homeDir, 'nothing.txt')], { env: app.env, stdio: 'ignore' });
    const code = await new Promise((r) => second.once('exit', r));
    assert.equal(code, 0);
    const got = await events(app, 1);
    assert.deepEqual(got, [['open-files', [realpathSync(book)]]]);
  } finally {
    await app.quit();
  }
});

test('menu accelerators send their ids; Control+Q ends the program', async () => {
  const app = await startApp({ name: 'menu-keys' });
  try {
    await app.driver.executeScript(collectEvents);
    const id = mainWindowId();
    execFileSync('xdotool', ['windowfocus', '--sync', id]);
    for (const key of ['ctrl+comma', 'ctrl+bracketleft', 'ctrl+o', 'ctrl+n', 'ctrl+y']) {
      execFileSync('xdotool', ['key', '--clearmodifiers', key]);
      await sleep(150);
    }
    const got = await events(app, 5);
    assert.deepEqual(got, [['menu', 'settings'], ['menu', 'library'], ['menu', 'open'], ['menu', 'newBook'], ['menu', 'history']]);
    app.screenshotScreen('menu-bar');

    const pid = app.pid();
    assert.ok(pid > 0);
    execFileSync('xdotool', ['key', '--clearmodifiers', 'ctrl+q']);
    let alive = true;
    for (let i = 0; i < 50 && alive; i++) {
      await sleep(100);
      try {
        process.kill(pid, 0);
      } catch {
        alive = false;
      }
    }
    assert.equal(alive, false, 'the program still runs after Control+Q');
  } finally {
    await app.quit();
  }
});
