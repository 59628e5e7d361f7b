// Documents named on the command line and handed over by a second launch; the menu's keys.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, realpathSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { writeBookPdf } from './fixtures.mjs';
import { binary, mainWindowId, makeHome, pressIn, pressKeys, sleep, startApp, waitForExit, windowsNamed } from './harness.mjs';
import { readerReady, waitForHistory } from './views.mjs';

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

// The page takes the queue itself when it starts; what it opened and recorded shows what the
// queue held, and a single book opens without the library shown first. (Which names are kept, their order and repeats: tests/cpp/opened_files_test.cpp.)
test('command-line documents: taken once by the page at start, in canonical form', async () => {
  const homeDir = makeHome();
  const books = join(homeDir, 'Books');
  mkdirSync(join(books, 'folder.pdf'), { recursive: true });
  mkdirSync(join(books, 'sub'));
  await writeBookPdf(join(books, 'one.pdf'), 2);
  writeFileSync(join(books, 'notes.txt'), 'text');
  symlinkSync(books, join(homeDir, 'Shelf'));
  const app = await startApp({
    name: 'cmdline',
    homeDir,
    args: [join(homeDir, 'Shelf') + '/sub/../one.pdf', join(books, 'notes.txt'), join(books, 'folder.pdf'), join(books, 'missing.pdf')],
  });
  try {
    await readerReady(app, 'one');
    // Straight to the book: the library was never shown before it.
    assert.equal(await app.driver.executeScript('return window.velumoraTesting.app.libraryView'), null);
    assert.deepEqual(await app.invoke('take_opened_files', {}), { ok: true, value: [] });
    const history = await waitForHistory(app, (h) => h.length > 0, 'the opened document');
    assert.deepEqual(history.map((entry) => entry.path), [join(realpathSync(books), 'one.pdf')]);
  } finally {
    await app.quit();
  }
});

test('a second launch hands its documents to the running program', async () => {
  const app = await startApp({ name: 'handover' });
  try {
    await app.driver.executeScript(collectEvents);
    assert.deepEqual(await app.invoke('take_opened_files', {}), { ok: true, value: [] });
    const book = await writeBookPdf(join(app.homeDir, 'Later Book.pdf'), 2);
    const second = spawn(binary, [book, join(app.homeDir, 'nothing.txt')], { env: app.env, stdio: 'ignore' });
    const code = await new Promise((r) => second.once('exit', r));
    assert.equal(code, 0);
    const got = await events(app, 1);
    assert.deepEqual(got, [['open-files', [realpathSync(book)]]]);
    await readerReady(app, 'Later Book');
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
    for (const key of ['ctrl+comma', 'ctrl+bracketleft', 'ctrl+y']) {
      pressKeys(key);
      await sleep(150);
    }
    // The last two open their file dialogs, which the page now shows: each is dismissed first.
    for (const [key, title] of [['ctrl+o', 'Open Book'], ['ctrl+n', 'Choose a PDF, an EPUB, a Word or Excel file, or a set of images']]) {
      execFileSync('xdotool', ['windowfocus', '--sync', id]);
      pressKeys(key);
      await pressIn(title, 'Escape');
      for (let i = 0; i < 30 && windowsNamed(title).length > 0; i++) await sleep(100);
      assert.deepEqual(windowsNamed(title), [], `the dialog “${title}” is still open`);
    }
    const got = await events(app, 5);
    assert.deepEqual(got, [['menu', 'settings'], ['menu', 'library'], ['menu', 'history'], ['menu', 'open'], ['menu', 'newBook']]);
    execFileSync('xdotool', ['windowfocus', '--sync', id]);
    app.screenshotScreen('menu-bar');

    const pid = app.pid();
    assert.ok(pid > 0);
    pressKeys('ctrl+q');
    assert.equal(await waitForExit(pid), true, 'the program still runs after Control+Q');
  } finally {
    await app.quit();
  }
});
