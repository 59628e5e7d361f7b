// Outside input the real program must take without losing more than it has to: half a UTF-16
// character in a command, a PDF too large for the page, a "Covers" that is a file and a document
// named on the command line whose name is not UTF-8.
import assert from 'node:assert/strict';
import { chmodSync, closeSync, mkdirSync, openSync, readFileSync, writeFileSync, ftruncateSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { binary, dialogWindow, identifier, inPage, makeHome, pressIn, sleep, startApp, waitFor, windowsNamed } from './harness.mjs';

describe('hostile input through the bridge', () => {
  let app;
  before(async () => {
    app = await startApp({ name: 'hostile-bridge' });
  });
  after(async () => {
    await app?.quit();
  });

  test('a lone surrogate in a command’s text is stored as U+FFFD instead of losing the call', async () => {
    assert.equal(await inPage(app, `return window.velumoraTesting.bridge.storeWrite('half.json', 'a\\ud800b');`), null);
    assert.equal(readFileSync(join(app.dataDir, 'half.json'), 'utf8'), 'a\ufffdb');
  });

  test('a PDF larger than the page can hold is refused with its size, before it is read', async () => {
    const path = join(app.homeDir, 'huge.pdf');
    const fd = openSync(path, 'w');
    ftruncateSync(fd, 4 * 1024 ** 3); // sparse: no block of it on the disk
    closeSync(fd);
    const answer = await inPage(
      app,
      `try { await window.velumoraTesting.bridge.readFile(args[0]); return 'read'; } catch (error) { return String(error); }`,
      path,
    );
    assert.equal(answer, 'The file is 4 GiB; files larger than 2 GiB cannot be opened.');
  });

  test('opening that PDF tells the reader why, over the library', async () => {
    const path = join(app.homeDir, 'huge.pdf');
    await inPage(app, `window.velumoraTesting.app.openPath(args[0]); return null;`, path);
    await dialogWindow('Velumora');
    for (let i = 0; i < 50 && windowsNamed('Velumora').length < 2; i++) await sleep(100);
    assert.equal(windowsNamed('Velumora').length, 2, 'the message box is open');
    await sleep(300);
    app.screenshotScreen('hostile-huge-pdf');
    await pressIn('Velumora', 'Return');
  });
});

describe('hostile folders and names at the start', () => {
  let app;
  let homeDir;
  before(async () => {
    homeDir = makeHome();
    const dataDir = join(homeDir, '.local/share', identifier);
    mkdirSync(dataDir, { recursive: true });
    writeFileSync(join(dataDir, 'Covers'), 'a file where the covers folder goes');
    // A name with a Latin-1 byte: the driver passes arguments as text, so a wrapper adds it.
    const latin1 = Buffer.concat([Buffer.from(join(homeDir, 'caf')), Buffer.from([0xe9]), Buffer.from('.pdf')]);
    writeFileSync(latin1, '%PDF-1.4\n');
    const wrapper = join(homeDir, 'start-with-latin1-name.sh');
    writeFileSync(wrapper, `#!/bin/sh\nexec "${binary}" "$@" "$(printf '${join(homeDir, 'caf')}\\351.pdf')"\n`);
    chmodSync(wrapper, 0o755);
    app = await startApp({ name: 'hostile-start', homeDir, program: wrapper });
  });
  after(async () => {
    await app?.quit();
  });

  test('the library starts, and the reader is told of the covers and the unreadable name at once', async () => {
    await waitFor(app, `return document.querySelector('.library') !== null || document.body.textContent.includes('could not start');`, 'a view');
    const text = await app.driver.executeScript('return document.body.textContent');
    assert.doesNotMatch(text, /could not start/);
    // The main window and the message box carry the same title.
    await dialogWindow('Velumora');
    for (let i = 0; i < 50 && windowsNamed('Velumora').length < 2; i++) await sleep(100);
    assert.equal(windowsNamed('Velumora').length, 2);
    await sleep(500);
    app.screenshotScreen('hostile-start-notice');
    // The library still saves; only covers are off.
    assert.equal(await inPage(app, `return window.velumoraTesting.bridge.storeWrite('probe.json', '[]');`), null);
  });
});
