// Files dragged over and dropped on the window reach the page as drop events; the page never
// navigates to a dropped file.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { dragPointer, mainWindowId, sleep, startApp, startDragSource, windowGeometry } from './harness.mjs';

let app;
before(async () => {
  app = await startApp({ name: 'drops' });
});
after(async () => {
  await app?.quit();
});

test('drag over, leave, and drop', async () => {
  const book = join(app.homeDir, 'Dropped Book.pdf');
  writeFileSync(book, '%PDF-1.4\n');
  await app.driver.executeScript(`window.__drops = [];
    for (const name of ['velumora://drag-enter', 'velumora://drag-over', 'velumora://drop', 'velumora://drag-leave'])
      window.velumoraShell.listen(name, (e) => window.__drops.push([name.slice(11), e.payload]));`);
  const win = windowGeometry(mainWindowId());
  const source = await startDragSource(app, win.x + win.width + 20, win.y + 40, [book]);
  try {
    const grip = { x: win.x + win.width + 60, y: win.y + 80 };
    const inside = { x: win.x + 400, y: win.y + 300 };
    const outside = { x: win.x + win.width + 200, y: win.y + 500 };
    // Over the window, out again, back over it, then drop.
    await dragPointer(grip, [inside, outside, inside]);
    execFileSync('xdotool', ['mouseup', '1']);
    await sleep(800);
    const drops = await app.driver.executeScript('return window.__drops');
    const kinds = drops.map(([kind]) => kind);
    assert.deepEqual(drops.filter(([k]) => k === 'drag-enter').map(([, p]) => p), [{ paths: [book] }, { paths: [book] }]);
    assert.ok(kinds.includes('drag-over'), kinds.join(' '));
    assert.equal(kinds.filter((k) => k === 'drag-leave').length, 1, kinds.join(' '));
    assert.deepEqual(drops.at(-1), ['drop', { paths: [book] }]);
    assert.equal(kinds.indexOf('drag-leave') < kinds.lastIndexOf('drag-enter'), true);
    assert.equal(new URL(await app.driver.getCurrentUrl()).pathname, '/index.html');
  } finally {
    source.kill();
  }
});
