// What the program does when things go wrong around it: the web view's own menu kept off the book,
// a page process that dies, quitting with a page that runs away, a second program on the same
// data folder, library documents that cannot be read, and a data folder that takes no writes.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { writeBookPdf } from './fixtures.mjs';
import {
  appEnvironment,
  binary,
  inPage,
  makeHome,
  pressIn,
  pressKeys,
  sleep,
  startApp,
  waitForExit,
  windowsNamed,
} from './harness.mjs';
import { contextClick, focusWindow, readerReady, screenPoint, storedHistory, waitForHistory } from './views.mjs';

/** The page processes (WebKitWebProcess) the program started. */
function webProcesses(pid) {
  let children = [];
  try {
    children = execFileSync('pgrep', ['-P', String(pid)], { encoding: 'utf8' }).trim().split('\n').filter(Boolean).map(Number);
  } catch {
    return [];
  }
  return children.filter((child) => {
    try {
      return readFileSync(`/proc/${child}/comm`, 'utf8').trim().startsWith('WebKitWebProces');
    } catch {
      return false;
    }
  });
}

/** Mapped pop-up windows on the screen (menus are override-redirect windows). */
function popupCount() {
  const tree = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' });
  const ids = [...tree.matchAll(/^\s+(0x[0-9a-f]+) /gm)].map((m) => m[1]);
  let count = 0;
  for (const id of ids) {
    let info;
    try {
      info = execFileSync('xwininfo', ['-id', id], { encoding: 'utf8' });
    } catch {
      continue;
    }
    if (/Map State: IsViewable/.test(info) && /Override Redirect State: yes/.test(info)) count += 1;
  }
  return count;
}

/** Polls `check` (a function) until it answers true; page scripts may fail while a page reloads. */
async function until(check, what, timeout = 20000) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      if (await check()) return;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? ` (${last.message})` : ''}`);
    await sleep(200);
  }
}

const libraryShown = (app) => inPage(app, `return Boolean(document.querySelector('#app > .library'));`);

async function dismissDialogs(count) {
  for (let i = 0; i < count; i += 1) {
    const before = windowsNamed('Velumora').length;
    await pressIn('Velumora', 'Return');
    await until(async () => windowsNamed('Velumora').length < before, 'the dialog to close', 5000);
  }
}

test('a right-click on the book page opens none of the web view’s menus; a text field keeps its editing menu', async () => {
  const homeDir = makeHome();
  const book = await writeBookPdf(join(homeDir, 'Menus.pdf'), 6);
  const app = await startApp({ name: 'recovery-menus', homeDir, args: [book] });
  try {
    await readerReady(app, 'Menus');
    await inPage(app, `window.velumoraTesting.app.reader.goTo(3);`);
    await until(() => inPage(app, `return window.velumoraTesting.app.reader.currentPage > 0;`), 'a later page');
    const page = await inPage(app, `return window.velumoraTesting.app.reader.currentPage;`);
    const popups = popupCount();
    const { x, y } = await screenPoint(app, '.book-frame', 'Menus');
    execFileSync('xdotool', ['mousemove', String(x), String(y), 'click', '3']);
    await sleep(700);
    app.screenshotScreen('recovery-book-right-click');
    assert.equal(popupCount(), popups, 'a menu opened over the book');
    pressKeys('Escape');
    assert.equal(await inPage(app, `return window.velumoraTesting.app.reader.currentPage;`), page);

    await inPage(app, `window.velumoraTesting.app.showLibrary();`);
    await until(() => libraryShown(app), 'the library');
    await contextClick(app, '.library input[type="search"]');
    await until(async () => popupCount() > popups, 'the editing menu of the search field', 5000);
    app.screenshotScreen('recovery-field-right-click');
    pressKeys('Escape');
  } finally {
    await app.quit();
  }
});

// The driver's session ends with the page's process, so what follows is seen from outside: the
// window's title (the library sets it back to the product's), the notice, and a menu shortcut that
// only a running page answers.
test('a page process that dies: the library is loaded again and the user is told once', async () => {
  const homeDir = makeHome();
  const book = await writeBookPdf(join(homeDir, 'Crash.pdf'), 6);
  const app = await startApp({ name: 'recovery-crash', homeDir, args: [book] });
  try {
    await readerReady(app, 'Crash');
    await waitForHistory(app, (history) => history.length === 1, 'the opened book');
    assert.deepEqual(windowsNamed('Velumora'), []);
    const pages = webProcesses(app.pid());
    assert.ok(pages.length > 0, 'no page process found');
    for (const page of pages) process.kill(page, 'SIGKILL');
    await until(async () => windowsNamed('Velumora').length === 2, 'the library’s window title and the notice');
    await sleep(500);
    app.screenshotScreen('recovery-page-reloaded');
    assert.match(app.output(), /the page's process ended unexpectedly/);
    await dismissDialogs(1);
    assert.equal(windowsNamed('Velumora').length, 1);
    // The reloaded page answers the menu: the Open Book dialog.
    await focusWindow('Velumora');
    pressKeys('ctrl+o');
    await until(async () => windowsNamed('Open Book').length === 1, 'the Open Book dialog', 10000);
    await pressIn('Open Book', 'Escape');
    assert.equal(storedHistory(app).length, 1);
  } finally {
    await app.quit();
  }
});

for (const [how, key, runaway] of [
  ['Ctrl+Q', 'ctrl+q', true],
  ['Close Window', 'ctrl+w', true],
  ['Close Window', 'ctrl+w', false],
]) {
  test(`${how} ends the page’s process with the program${runaway ? ', even one that runs away' : ''}`, async () => {
    const app = await startApp({ name: `recovery-end-${key}` });
    const pid = app.pid();
    const pages = webProcesses(pid);
    try {
      assert.ok(pages.length > 0, 'no page process found');
      if (runaway) await app.driver.executeScript(`setTimeout(() => { for (;;) {} }, 200);`);
      await sleep(500);
      await focusWindow('Velumora');
      pressKeys(key);
      assert.equal(await waitForExit(pid, 10000), true, `the program still runs after ${how}`);
      for (const page of pages) assert.equal(await waitForExit(page, 3000), true, `the page process ${page} outlived the program`);
    } finally {
      for (const page of pages) {
        try {
          process.kill(page, 'SIGKILL');
        } catch {
          // gone
        }
      }
      await app.quit();
    }
  });
}

test('a second program on the same data folder without the hand-over says so and writes nothing', async () => {
  const first = await startApp({ name: 'recovery-first' });
  let second;
  try {
    await until(() => libraryShown(first), 'the library');
    await inPage(first, `window.velumoraTesting.library.libraryStore.createCollection('Kept by the first');`);
    await until(async () => existsSync(join(first.dataDir, 'collections.json')), 'the collection on disk', 5000);
    const snapshot = () =>
      readdirSync(first.dataDir)
        .filter((name) => name !== 'WebKit')
        .map((name) => {
          const info = statSync(join(first.dataDir, name));
          return `${name} ${info.isFile() ? `${info.mtimeMs} ${readFileSync(join(first.dataDir, name), 'base64')}` : 'folder'}`;
        });
    const before = snapshot();
    const windows = windowsNamed('Velumora').length;
    // No session bus at all: the hand-over to the first program cannot happen.
    second = spawn(binary, [], {
      env: appEnvironment(first.homeDir, { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/bus' }),
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let errors = '';
    second.stderr.on('data', (d) => (errors += d));
    const exited = new Promise((done) => second.once('exit', (code) => done(code)));
    await until(async () => windowsNamed('Velumora').length === windows + 1, 'the message of the second program', 15000);
    await sleep(500);
    first.screenshotScreen('recovery-already-running');
    await dismissDialogs(1);
    assert.equal(await Promise.race([exited, sleep(10000).then(() => 'still running')]), 1);
    assert.match(errors, /Velumora is already running with this library\./);
    assert.deepEqual(snapshot(), before);
    // The first goes on saving as before.
    await inPage(first, `window.velumoraTesting.library.libraryStore.createCollection('Still the first');`);
    await until(
      async () => JSON.parse(readFileSync(join(first.dataDir, 'collections.json'), 'utf8')).length === 2,
      'the second collection on disk',
      5000,
    );
  } finally {
    if (second && second.exitCode === null) second.kill('SIGKILL');
    await first.quit();
  }
});

test('library documents that are no text, or a folder, are kept aside and the program starts', async () => {
  const homeDir = makeHome();
  const dataDir = join(homeDir, '.local/share/app.velumora.desktop');
  mkdirSync(join(dataDir, 'collections.json'), { recursive: true });
  writeFileSync(join(dataDir, 'collections.json', 'inside'), 'kept');
  const latin1 = Buffer.from('[{"id": "A", "path": "/books/caf\xe9.pdf"}]', 'latin1');
  writeFileSync(join(dataDir, 'history.json'), latin1);
  const app = await startApp({ name: 'recovery-unreadable', homeDir });
  try {
    await until(() => libraryShown(app), 'the library');
    assert.equal(await inPage(app, `return document.getElementById('app').textContent.includes('could not start');`), false);
    await until(async () => windowsNamed('Velumora').length === 3, 'a notice for each document', 10000);
    await sleep(500);
    app.screenshotScreen('recovery-kept-aside');
    await dismissDialogs(2);
    const kept = readdirSync(dataDir).filter((name) => name.includes('.damaged-')).sort();
    assert.equal(kept.length, 2, kept.join());
    assert.match(kept[0], /^collections\.damaged-\d{8}T\d{6}Z\.json$/);
    assert.equal(readFileSync(join(dataDir, kept[0], 'inside'), 'utf8'), 'kept');
    assert.deepEqual(readFileSync(join(dataDir, kept[1])), latin1);
    assert.deepEqual(JSON.parse(readFileSync(join(dataDir, 'history.json'), 'utf8')), []);
    assert.deepEqual(JSON.parse(readFileSync(join(dataDir, 'collections.json'), 'utf8')), []);
  } finally {
    await app.quit();
  }
});

test('a data folder that takes no writes: the reader is told once, and the book is saved when it can be', async (t) => {
  const homeDir = makeHome();
  const dataDir = join(homeDir, '.local/share/app.velumora.desktop');
  for (const folder of ['Covers', 'WebKit']) mkdirSync(join(dataDir, folder), { recursive: true });
  writeFileSync(join(dataDir, 'history.json'), Buffer.from([0x5b, 0xff, 0x5d]));
  try {
    execFileSync('chattr', ['+i', dataDir], { stdio: 'ignore' });
  } catch {
    t.skip('this file system cannot make a folder immutable');
    return;
  }
  const book = await writeBookPdf(join(homeDir, 'Unsaved.pdf'), 4);
  let app;
  try {
    app = await startApp({ name: 'recovery-read-only', homeDir, args: [book] });
    await until(async () => windowsNamed('Velumora').length === 2, 'the notice of the unreadable history', 15000);
    await readerReady(app, 'Unsaved');
    const toast = () => inPage(app, `return document.getElementById('app-toast')?.textContent ?? null;`);
    await until(async () => (await toast()) !== null, 'the toast of the failed save', 5000);
    app.screenshotScreen('recovery-not-kept-aside');
    await app.screenshot('recovery-save-failed');
    assert.equal(await toast(), 'The library could not be saved: Operation not permitted (os error 1).');
    await dismissDialogs(1);
    assert.deepEqual(readFileSync(join(dataDir, 'history.json')), Buffer.from([0x5b, 0xff, 0x5d]));
    assert.match(app.output(), /running without the data folder's lock/);

    // The folder takes writes again: the next change saves the book, the damaged file goes aside.
    execFileSync('chattr', ['-i', dataDir]);
    await inPage(app, `window.velumoraTesting.library.libraryStore.setFavorite(true, arguments[0]);`, book);
    // Until then the file holds the damaged bytes: what does not parse is waited past.
    await until(() => {
      const history = storedHistory(app);
      return history.length === 1 && history[0].isFavorite && history[0].name === 'Unsaved';
    }, 'the book in the library', 10000);
    assert.equal(readdirSync(dataDir).filter((name) => name.startsWith('history.damaged-')).length, 1);
  } finally {
    try {
      execFileSync('chattr', ['-i', dataDir], { stdio: 'ignore' });
    } catch {
      // already writable
    }
    await app?.quit();
  }
});

// A highlight stored with a member nested deeper than the page can turn back into text: the
// library loads, and every save after it works (a page kept, a favourite), with no failure told.
test('a highlight holding a deeply nested value: the library loads and saves every change', async () => {
  const homeDir = makeHome();
  const dataDir = join(homeDir, '.local/share/app.velumora.desktop');
  mkdirSync(dataDir, { recursive: true });
  const book = await writeBookPdf(join(homeDir, 'Marked.pdf'), 6);
  const depth = 100000;
  const highlight = `{"id": "h1", "page": 1, "start": 0, "end": 2, "text": "a b c", "color": "blue", "created": "2026-01-01T00:00:00Z", "note": ${'['.repeat(depth)}${']'.repeat(depth)}}`;
  const entry = `{"id": "A", "path": ${JSON.stringify(book)}, "name": "Marked", "pageCount": 6, "lastPage": 0, "lastOpened": "2026-01-01T00:00:00Z", "coverAspect": 0.75, "isFavorite": false, "bookmarks": [], "highlights": [${highlight}]}`;
  writeFileSync(join(dataDir, 'history.json'), `[${entry}]`);
  const app = await startApp({ name: 'recovery-deep-value', homeDir });
  try {
    await until(() => libraryShown(app), 'the library');
    assert.equal(await inPage(app, `return window.velumoraTesting.library.libraryStore.highlightCount;`), 1);
    await inPage(app, `window.velumoraTesting.app.openPath(arguments[0]);`, book);
    await readerReady(app, 'Marked');
    await inPage(app, `window.velumoraTesting.app.reader.goTo(3);`);
    await waitForHistory(app, (history) => history[0]?.lastPage >= 2, 'the page kept', 10000);
    await inPage(app, `window.velumoraTesting.library.libraryStore.setFavorite(true, arguments[0]);`, book);
    await waitForHistory(app, (history) => history[0]?.isFavorite === true, 'the favourite kept', 10000);
    const [saved] = storedHistory(app);
    assert.deepEqual(saved.highlights, [{ id: 'h1', page: 1, start: 0, end: 2, text: 'a b c', color: 'blue', created: '2026-01-01T00:00:00Z' }]);
    assert.equal(await inPage(app, `return document.getElementById('app-toast')?.textContent ?? null;`), null);
  } finally {
    await app.quit();
  }
});
